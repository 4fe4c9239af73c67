/*
 * Drives the kernel driver's private ASIO requests from one simulated user process. Open takes the
 * interface link that FindInterface finds. Configure hands over the notify event, reads the
 * channel counts, sets sample type, rate and latency index, and reads the buffer sizes; what it
 * records (bytes per sample, buffer frames, channel counts) sizes the request and rings that
 * CreateBuffers makes next. Start hands over the run event, and Stream services the shared rings
 * on a process thread until done or a time-out; Stop, DisposeBuffers and Close release things in
 * turn. Handles and ring addresses travel as 4 bytes in a 32-bit process and as 8 otherwise.
 */
#include "clients/asio_client.h"

#include <algorithm>
#include <cstring>

#include "asio/asio_requests.h"
#include "platform/host/io_host.h"

namespace sim {

namespace {

// FindInterface matches this reference string exactly.
constexpr const char16_t* kAsioReference = u"KVASIOPrivateInterface";
// Stream waits at most this long for each run event; a longer gap ends the streaming.
constexpr int64_t kEventTimeoutMs = 1000;

// Type 16 takes 2 bytes and 17 takes 3; every other type, including the 32-bit ones listed in
// AsioClientSettings, takes 4.
ULONG BytesPerSampleOf(ULONG sampleType)
{
    switch (sampleType) {
    case 16: return 2;
    case 17: return 3;
    default: return 4;
    }
}

}  // namespace

AsioClient::AsioClient(UserProcess& process) : m_Process(process) {}

AsioClient::~AsioClient() { Close(); }

// Answers the first enabled interface of that physical device whose reference string matches, or
// an empty string.
std::u16string AsioClient::FindInterface(PDEVICE_OBJECT physicalDevice)
{
    for (const auto& r : platform::DeviceInterfaces()) {
        if (r.physicalDevice == physicalDevice && r.referenceString == kAsioReference && r.enabled) {
            return r.link;
        }
    }
    return {};
}

NTSTATUS AsioClient::Open(const std::u16string& link)
{
    NTSTATUS status = STATUS_SUCCESS;
    m_File = m_Process.OpenFile(link, &status);
    return status;
}

NTSTATUS AsioClient::Request(ULONG code, const void* in, ULONG inSize, void* out, ULONG outSize, ULONG* returned)
{
    // Any request before Open or after Close fails here and never reaches the process.
    if (m_File == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    return m_Process.DeviceIoControl(m_File, code, in, inSize, out, outSize, returned);
}

NTSTATUS AsioClient::SendHandle(ULONG code, HANDLE handle)
{
    // A 32-bit process's handle is 4 bytes wide.
    auto value = reinterpret_cast<ULONG64>(handle);
    // Sending the first 4 bytes of the 64-bit value sends its low half, because the wire order is
    // little-endian.
    return Request(code, &value, m_Process.Is32Bit() ? 4 : 8, nullptr, 0);
}

NTSTATUS AsioClient::SetValue(ULONG code, ULONG value) { return Request(code, &value, sizeof value, nullptr, 0); }

NTSTATUS AsioClient::Configure(const AsioClientSettings& settings)
{
    // The notify event is created and handed over once per client; later Configure calls reuse it.
    if (m_NotifyEvent == nullptr) {
        m_NotifyEvent = m_Process.CreateEvent(false, false);
        NTSTATUS status = SendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, m_NotifyEvent);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Each later step runs only if every earlier one succeeded, so status ends up as the first
    // failure.
    NTSTATUS status = Request(IOCTL_ASIO_GET_CHANNELS, nullptr, 0, &m_Channels, sizeof m_Channels);
    if (NT_SUCCESS(status)) {
        status = SetValue(IOCTL_ASIO_SET_SAMPLE_TYPE, settings.sampleType);
    }
    if (NT_SUCCESS(status)) {
        status = SetValue(IOCTL_ASIO_SET_SAMPLE_RATE, settings.sampleRate);
    }
    if (NT_SUCCESS(status)) {
        // The new latencies come back in the same request.
        ULONG value[2] = {settings.latencyIndex, 0};
        // Only the index goes in, and the same request writes the Input and Output latencies into
        // m_Latencies.
        status = Request(IOCTL_ASIO_SET_LATENCY_INDEX, value, sizeof(ULONG), &m_Latencies, sizeof m_Latencies);
    }
    if (NT_SUCCESS(status)) {
        status = Request(IOCTL_ASIO_GET_BUFFER_SIZE, nullptr, 0, &m_BufferSizes, sizeof m_BufferSizes);
    }
    // These are set even after a failed request, so m_BufferFrames can come from buffer sizes that
    // were never read; with bufferFrames 0 and Preferred 256 it becomes 256.
    m_SampleRate = settings.sampleRate;
    m_BytesPerSample = BytesPerSampleOf(settings.sampleType);
    m_BufferFrames = settings.bufferFrames != 0 ? settings.bufferFrames : m_BufferSizes.Preferred;
    return status;
}

NTSTATUS AsioClient::CreateBuffersRaw(ULONG entryCount, const std::vector<AsioWireEntry>& entries,
                                      ULONG bufferFrames, ULONG answerBytes)
{
    // The request layout is ULONG 0 left zero, ULONG 1 the entry count, ULONG 2 the buffer frames,
    // then two ULONGs (IsInput, Channel) per entry; 2 outputs and 2 inputs give 3 + 8 = 11 ULONGs,
    // or 44 bytes.
    std::vector<ULONG> request(3 + 2 * entries.size());
    request[1] = entryCount;
    request[2] = bufferFrames;
    std::memcpy(request.data() + 3, entries.data(), entries.size() * sizeof(AsioWireEntry));
    std::vector<UCHAR> answer(answerBytes);
    ULONG returned = 0;
    NTSTATUS status = Request(IOCTL_ASIO_CREATE_BUFFERS, request.data(), static_cast<ULONG>(request.size() * 4),
                              answer.data(), answerBytes, &returned);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The rings are rebuilt only after a successful request; every earlier view is dropped.
    m_Rings.clear();
    ULONG width = m_Process.Is32Bit() ? 4 : 8;
    // Each address-wide slot of the returned bytes is one ring view, and a trailing partial slot
    // is ignored; 16 bytes in a 64-bit process give 2 rings. Copying width bytes into a zeroed
    // ULONG64 widens a 32-bit address.
    for (ULONG offset = 0; offset + width <= returned; offset += width) {
        ULONG64 address = 0;
        std::memcpy(&address, answer.data() + offset, width);
        AsioClientRing ring;
        ring.view = reinterpret_cast<UCHAR*>(address);
        if (ring.view != nullptr) {
            // The header is copied once here; Stream takes size and direction from this copy and
            // never from the live header.
            std::memcpy(&ring.created, ring.view, sizeof ring.created);
            // For example, 2 channels of type 17 give 6-byte frames.
            ring.frameBytes = ring.created.Channels * m_BytesPerSample;
        }
        m_Rings.push_back(ring);
    }
    return status;
}

NTSTATUS AsioClient::CreateBuffers(ULONG bufferFrames)
{
    if (bufferFrames != 0) {
        m_BufferFrames = bufferFrames;
    }
    std::vector<AsioWireEntry> entries;
    // Output entries come first (IsInput 0), then inputs, with channels numbered from 0 in each
    // direction.
    for (ULONG c = 0; c < m_Channels.OutputChannels; ++c) {
        entries.push_back({0, c});
    }
    for (ULONG c = 0; c < m_Channels.InputChannels; ++c) {
        entries.push_back({1, c});
    }
    // One user address per ASIO stream: 8 bytes, or 4 in a 32-bit process.
    return CreateBuffersRaw(static_cast<ULONG>(entries.size()), entries, m_BufferFrames,
                            (m_Process.Is32Bit() ? 4 : 8) * m_Channels.Streams);
}

NTSTATUS AsioClient::Start()
{
    if (m_RunEvent == nullptr) {
        m_RunEvent = m_Process.CreateEvent(false, false);
    }
    NTSTATUS status = SendHandle(IOCTL_ASIO_START, m_RunEvent);
    // m_Running reflects only whether the start request succeeded.
    m_Running = NT_SUCCESS(status);
    return status;
}

NTSTATUS AsioClient::Stop()
{
    // The flag is cleared before the request, so it stays false even when the stop fails.
    m_Running = false;
    return Request(IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0);
}

NTSTATUS AsioClient::DisposeBuffers()
{
    // The views are forgotten whatever the dispose request answers.
    m_Rings.clear();
    return Request(IOCTL_ASIO_DISPOSE_BUFFERS, nullptr, 0, nullptr, 0);
}

NTSTATUS AsioClient::Close()
{
    NTSTATUS status = STATUS_SUCCESS;
    // Nothing is closed once the process has ended, but the members are reset either way, so a
    // second Close, as from the destructor, just returns success.
    if (m_File != nullptr && !m_Process.Ended()) {
        status = m_Process.CloseHandle(m_File);
    }
    // Only the file's close status is returned; the results of the event closes are dropped.
    for (HANDLE* h : {&m_NotifyEvent, &m_RunEvent}) {
        if (*h != nullptr && !m_Process.Ended()) {
            m_Process.CloseHandle(*h);
        }
        *h = nullptr;
    }
    m_File = nullptr;
    m_Rings.clear();
    m_Running = false;
    return status;
}

uint64_t AsioClient::Stream(const Fill& fill, const Drain& drain, const std::function<bool()>& done,
                            AsioHostility hostility)
{
    // Per ring: the driver's position last seen, and the bytes written ahead of it (output) or the read cursor
    // (input). Sizes and directions are the client's own copies: the header may say anything meanwhile.
    struct Cursor {
        // The driver's position at the previous service, used to measure how far it has moved
        // since.
        ULONG last = 0;
        uint64_t written = 0;   // output bytes written since start
        uint64_t consumed = 0;  // output bytes the driver took since start
        // The ring offset at the first service; the output offsets in written count from here.
        ULONG start = 0;
    };
    std::vector<Cursor> cursors(m_Rings.size());
    uint64_t events = 0;
    // For each ring, service reads the live Position modulo the copied size, so even a wild header
    // value lands inside the ring.
    auto service = [&](bool first) {
        for (size_t i = 0; i < m_Rings.size(); ++i) {
            const AsioClientRing& r = m_Rings[i];
            ULONG size = r.created.DataBytes;
            // Rings without a view, with zero data bytes or with zero frame bytes are skipped, as
            // when the driver returned a null address.
            if (r.view == nullptr || size == 0 || r.frameBytes == 0) {
                continue;
            }
            UCHAR* ring = r.view + sizeof(AsioWireHeader);
            ULONG position = reinterpret_cast<volatile AsioWireHeader*>(r.view)->Position % size;
            Cursor& c = cursors[i];
            if (first) {
                c.last = c.start = position;
                c.written = c.consumed = 0;
                if (r.created.Direction == 0) {
                    // The driver may be copying the transfers it keeps in flight right now: the client's data
                    // starts after them, with silence before.
                    ULONG threshold = reinterpret_cast<volatile AsioWireHeader*>(r.view)->Threshold;
                    // The skip is the driver's threshold capped at a quarter of the ring and
                    // rounded down to whole frames: size 4096, threshold 1500 and 6-byte frames
                    // give min(1500, 1024) = 1024, less 1024 % 6 = 4, so 1020 bytes of zeros.
                    ULONG skip = std::min(threshold, size / 4);
                    skip -= skip % r.frameBytes;
                    for (ULONG done = 0; done < skip;) {
                        ULONG offset = (c.start + done) % size;
                        ULONG bytes = std::min(skip - done, size - offset);
                        std::memset(ring + offset, 0, bytes);
                        done += bytes;
                    }
                    c.written = skip;
                }
            }
            // How far the driver moved, taken modulo the ring: size 4096, last 4000 and position
            // 96 give (96 + 4096 - 4000) % 4096 = 192. A move of a whole ring reads as 0.
            ULONG moved = (position + size - c.last) % size;
            c.last = position;
            if (r.created.Direction == 1) {
                // Input: everything from the read cursor up to the driver's position.
                ULONG from = (position + size - moved) % size;
                ULONG first_part = std::min(moved, size - from);
                if (first_part > 0) {
                    drain(i, ring + from, first_part);
                }
                if (moved > first_part) {
                    drain(i, ring, moved - first_part);
                }
                continue;
            }
            // Output: keep two buffers' worth (at most half the ring) written ahead of the driver.
            c.consumed += moved;
            // For example, 256 frames with 4-byte frames give 2048, and a 4096-byte ring caps the
            // lead at 2048 too.
            uint64_t lead = std::min<uint64_t>(uint64_t(m_BufferFrames) * 2 * r.frameBytes, size / 2);
            lead -= lead % r.frameBytes;
            // Writes until written is lead bytes ahead of consumed, in chunks that end at the
            // ring's end and are cut to whole frames; a chunk that would hold no whole frame ends
            // the loop.
            while (c.written < c.consumed + lead) {
                ULONG offset = static_cast<ULONG>((c.start + c.written) % size);
                ULONG bytes = static_cast<ULONG>(std::min<uint64_t>(c.consumed + lead - c.written, size - offset));
                bytes -= bytes % r.frameBytes;
                if (bytes == 0) {
                    break;
                }
                fill(i, ring + offset, bytes);
                c.written += bytes;
            }
        }
    };
    // Rotates fixed values through the ten header ULONGs, shifted by the event count, fills each
    // ring's data with the count's low byte, then sends two malformed create-buffers requests
    // whose results are ignored.
    auto hostile = [&] {
        for (const AsioClientRing& r : m_Rings) {
            if (r.view == nullptr) {
                continue;
            }
            auto* h = reinterpret_cast<volatile ULONG*>(r.view);
            ULONG garbage[] = {0xFFFFFFFFu, 7, 0, 0x7FFFFFF0u, 0xFFFFFFF0u, 0x80000000u, 12345, 0xFFFFFFFFu, 1, 0};
            // Ten ULONGs cover the whole 40-byte header.
            for (size_t f = 0; f < 10; ++f) {
                h[f] = garbage[(f + events) % 10];
            }
            std::memset(r.view + sizeof(AsioWireHeader), static_cast<int>(events & 0xFF), r.created.DataBytes);
        }
        // More entries claimed than the input holds, and entries for channels that do not exist.
        std::vector<AsioWireEntry> few = {{0, 0}};
        std::vector<UCHAR> answer((m_Process.Is32Bit() ? 4 : 8) * m_Rings.size());
        // Five ULONGs hold the three leading fields and one entry, yet the count claims 1000.
        std::vector<ULONG> request = {0, 1000, m_BufferFrames, 0, 0};
        Request(IOCTL_ASIO_CREATE_BUFFERS, request.data(), static_cast<ULONG>(request.size() * 4), answer.data(),
                static_cast<ULONG>(answer.size()));
        std::vector<ULONG> strange = {0, 2, m_BufferFrames, 1, 999, 0, 0xFFFFFFFFu};
        Request(IOCTL_ASIO_CREATE_BUFFERS, strange.data(), static_cast<ULONG>(strange.size() * 4), answer.data(),
                static_cast<ULONG>(answer.size()));
    };

    // The lambda captures locals by reference; JoinThreads below keeps them alive until the thread
    // ends.
    m_Process.StartThread([&] {
        // The first fill comes before any run event.
        service(true);
        while (!done()) {
            // Any status other than success, a time-out included, ends streaming; done is checked
            // before each wait.
            if (m_Process.Wait(m_RunEvent, kEventTimeoutMs) != STATUS_SUCCESS) {
                break;
            }
            ++events;
            if (hostility == AsioHostility::RewriteShared) {
                // This mode never services the rings again; it runs until done or a time-out.
                hostile();
                continue;
            }
            if (hostility == AsioHostility::CloseMidStream && events == 5) {
                // The file is closed without stop or dispose, and the views are forgotten.
                m_Process.CloseHandle(m_File);
                m_File = nullptr;
                m_Rings.clear();
                break;
            }
            if (hostility == AsioHostility::ExitWithoutStop && events == 5) {
                break;
            }
            service(false);
        }
    });
    m_Process.JoinThreads();
    // The count includes the event on which the loop broke off.
    return events;
}

}  // namespace sim
