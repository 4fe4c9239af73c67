// The ASIO client: the user-mode ASIO driver of a process, as it talks to the kernel driver. It opens the device's
// ASIO interface, chooses sample type, rate and latency through the private device-control requests, creates the
// shared buffers (one ring per ASIO stream, mapped into its process), starts, and on every run event fills its
// output rings ahead of the driver's position and drains its input rings up to it; then stops, disposes of the
// buffers and closes. A hostile mode does what a faulty or malicious process may do to the driver meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine/user_process.h"

namespace sim {

// The records of the private requests as the ASIO driver lays them out (little-endian ULONGs).
struct AsioWireChannelCounts {
    ULONG Streams, OutputChannels, InputChannels, Reserved;
};
struct AsioWireBufferSizes {
    ULONG Minimum, Maximum, Preferred, Granularity;
};
struct AsioWireLatencies {
    ULONG Input, Output;
};
struct AsioWireHeader {
    ULONG Selected, Direction, Channels, FirstChannel, DataBytes, Position, StartOffset, Threshold, Notify,
        PacketCount;
};
static_assert(sizeof(AsioWireChannelCounts) == 16 && sizeof(AsioWireBufferSizes) == 16 &&
                  sizeof(AsioWireLatencies) == 8 && sizeof(AsioWireHeader) == 40,
              "the records the driver exchanges");
struct AsioWireEntry {
    ULONG IsInput, Channel;
};

struct AsioClientSettings {
    ULONG sampleType = 16;  // ASIOSampleType: 16 Int16LSB, 17 Int24LSB, 18 Int32LSB, 24-27 Int32LSB16..24
    ULONG sampleRate = 48000;
    ULONG latencyIndex = 4;
    ULONG bufferFrames = 0;  // 0: the driver's preferred size
};

// What a hostile process does while it streams.
enum class AsioHostility {
    None,
    RewriteShared,   // on every run event: garbage into every header field and ring of its views, and a
                     // create-buffers request whose entry count does not match its input
    CloseMidStream,  // closes its file after a few run events, without stop or dispose
    ExitWithoutStop, // stops servicing after a few run events; its owner then ends the process
};

// One shared buffer as the client sees it: the view, and what the driver said of it when it was created.
struct AsioClientRing {
    UCHAR* view = nullptr;  // the header; the ring follows it
    AsioWireHeader created{};
    ULONG frameBytes = 0;
};

class AsioClient {
public:
    explicit AsioClient(UserProcess& process);
    ~AsioClient();  // closes the file if still open
    AsioClient(const AsioClient&) = delete;
    AsioClient& operator=(const AsioClient&) = delete;

    // The ASIO interface's symbolic link of a device (its physical device object), empty when it has none enabled.
    static std::u16string FindInterface(PDEVICE_OBJECT physicalDevice);

    NTSTATUS Open(const std::u16string& link);
    // One private request on the file; 32-bit processes send handles and receive addresses as 4 bytes.
    NTSTATUS Request(ULONG code, const void* in, ULONG inSize, void* out, ULONG outSize, ULONG* returned = nullptr);
    // Hands over the notify event and reads the channel counts, then sets sample type, rate and latency index
    // (reading the new latencies) and reads the buffer sizes.
    NTSTATUS Configure(const AsioClientSettings& settings);
    // Creates the buffers for every channel of both directions, with the given buffer size (0: the preferred
    // one), and reads each ring's header.
    NTSTATUS CreateBuffers(ULONG bufferFrames = 0);
    // A create-buffers request with these entries, whatever the count says.
    NTSTATUS CreateBuffersRaw(ULONG entryCount, const std::vector<AsioWireEntry>& entries, ULONG bufferFrames,
                              ULONG answerBytes);
    NTSTATUS Start();
    NTSTATUS Stop();
    NTSTATUS DisposeBuffers();
    NTSTATUS Close();

    // Render data for an output ring: fill exactly bytes (whole frames of that ring) at dst.
    using Fill = std::function<void(size_t ring, UCHAR* dst, ULONG bytes)>;
    // Captured data of an input ring, in order.
    using Drain = std::function<void(size_t ring, const UCHAR* src, ULONG bytes)>;
    // Streams on a thread of the process: after start, the output rings are filled ahead of the driver; then on
    // every run event the output rings are topped up and the input rings drained, until done() holds (checked
    // after each event) or no run event comes for a second of machine time. Answers the number of run events.
    uint64_t Stream(const Fill& fill, const Drain& drain, const std::function<bool()>& done,
                    AsioHostility hostility = AsioHostility::None);

    const AsioWireChannelCounts& Channels() const { return m_Channels; }
    const AsioWireBufferSizes& BufferSizes() const { return m_BufferSizes; }
    const AsioWireLatencies& Latencies() const { return m_Latencies; }
    ULONG BufferFrames() const { return m_BufferFrames; }
    ULONG BytesPerSample() const { return m_BytesPerSample; }
    const std::vector<AsioClientRing>& Rings() const { return m_Rings; }
    bool Running() const { return m_Running; }
    HANDLE RunEvent() const { return m_RunEvent; }
    HANDLE NotifyEvent() const { return m_NotifyEvent; }

private:
    NTSTATUS SendHandle(ULONG code, HANDLE handle);
    NTSTATUS SetValue(ULONG code, ULONG value);

    UserProcess& m_Process;
    HANDLE m_File = nullptr;
    HANDLE m_NotifyEvent = nullptr;
    HANDLE m_RunEvent = nullptr;
    AsioWireChannelCounts m_Channels{};
    AsioWireBufferSizes m_BufferSizes{};
    AsioWireLatencies m_Latencies{};
    ULONG m_SampleRate = 0;
    ULONG m_BytesPerSample = 2;
    ULONG m_BufferFrames = 0;
    std::vector<AsioClientRing> m_Rings;
    bool m_Running = false;
};

}  // namespace sim
