// The audio engine: the system's mixer process as the driver sees it. It opens a wave filter's file through one of
// its interfaces and a pin on it with a KS connect request and a format, moves the pin through ACQUIRE and PAUSE
// to RUN with connection-state requests, and on its own thread, every period, reads the pin's position: on
// render it keeps its writes a lead ahead of what went into the port's buffer, on capture it reads what the port
// took out. It checks that the position never runs backwards and counts the bytes the position covered. When an
// interface of the pin's filter goes away (the device is being removed), its thread closes the pin on its next
// wake. Every request goes through the pin's file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/kernel_host.h"
#include "platform/host/wave_pin.h"

namespace sim {

class AudioEngine {
public:
    // Render data: fill `bytes` bytes at `data`, the next of the stream.
    using Source = std::function<void(UCHAR* data, size_t bytes)>;

    struct Options {
        ULONG pin = 0;
        ULONG periodMs = 5;   // how often the engine wakes
        ULONG leadMs = 20;    // render: how far its writes run ahead of the position
    };

    // The name of a pin's create request on its filter's file: the pin's name, then the KS connect request for
    // the pin and the data format.
    static std::u16string PinCreateName(ULONG pinId, const std::vector<UCHAR>& format);

    explicit AudioEngine(platform::Kernel& kernel) : m_kernel(kernel) {}
    ~AudioEngine();  // stops and closes the pin
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Opens the pin of the wave filter a device registered under a name with a KS data format (an attribute list
    // may follow it).
    NTSTATUS Open(PDEVICE_OBJECT device, const std::u16string& filterName, const std::vector<UCHAR>& format,
                  const Options& options, Source source = nullptr);
    // A filter's port that no device registered (the miniport's own tests): the same requests, handed to the pin
    // as its file would hand them.
    NTSTATUS Open(PUNKNOWN port, const std::vector<UCHAR>& format, const Options& options, Source source = nullptr);
    // ACQUIRE, PAUSE, RUN, then the engine's thread.
    NTSTATUS Start();
    // The thread ends, the pin goes back to STOP and is closed.
    void Stop();
    // The engine closed its pin because the filter's interface went away.
    bool Closed() const { return m_closed.load(); }

    // Capture: the bytes taken so far, and their count.
    std::vector<UCHAR> Captured();
    size_t CapturedBytes();
    // Bytes the position has advanced over in total, the largest single step, and whether it ever ran back.
    ULONGLONG PositionBytes() const { return m_positionBytes; }
    ULONG LargestStep() const { return m_largestStep; }
    bool RanBackwards() const { return m_ranBackwards; }
    ULONGLONG Written() const { return m_written; }

private:
    void Loop();
    void Tick();
    void Prepare(const std::vector<UCHAR>& format, const Options& options, Source source);
    void Watch(const std::vector<std::u16string>& interfaces);
    NTSTATUS Request(ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize, ULONG* returned = nullptr);
    NTSTATUS SetState(KSSTATE state);
    KSAUDIO_POSITION Position();
    void ClosePin();

    platform::Kernel& m_kernel;
    Options m_options;
    Source m_source;
    ULONG m_bytesPerMs = 0;
    bool m_capture = false;
    std::unique_ptr<platform::ks::WavePin> m_pin;  // an unregistered port's pin, without files
    PFILE_OBJECT m_filterFile = nullptr;
    PFILE_OBJECT m_pinFile = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::vector<std::u16string> m_interfaces;  // of the pin's filter
    int m_notification = 0;
    std::atomic<bool> m_filterGone{false};
    std::atomic<bool> m_closed{false};
    std::mutex m_lock;
    std::vector<UCHAR> m_captured;
    ULONGLONG m_lastPosition = 0;
    std::atomic<ULONGLONG> m_positionBytes{0};
    std::atomic<ULONG> m_largestStep{0};
    std::atomic<bool> m_ranBackwards{false};
    std::atomic<ULONGLONG> m_written{0};
};

}  // namespace sim
