// The audio engine: the system's mixer process as the driver sees it. It opens a wave pin with a format, moves
// it through ACQUIRE and PAUSE to RUN, and on its own thread, every period, reads the pin's position: on render
// it keeps its writes a lead ahead of it, on capture it takes what the port has read out behind it. It checks that
// the position never runs backwards and counts the bytes the position covered. When an interface of the pin's
// filter goes away (the device is being removed), its thread closes the pin on its next wake.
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

    explicit AudioEngine(platform::Kernel& kernel) : m_kernel(kernel) {}
    ~AudioEngine();  // stops and closes the pin
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Opens the pin with a KS data format (an attribute list may follow it).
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
    platform::ks::WavePin* Pin() const { return m_pin.get(); }

private:
    void Loop();
    void Tick();

    platform::Kernel& m_kernel;
    Options m_options;
    Source m_source;
    ULONG m_bytesPerMs = 0;
    std::unique_ptr<platform::ks::WavePin> m_pin;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::vector<std::u16string> m_interfaces;  // of the pin's filter
    int m_notification = 0;
    std::atomic<bool> m_filterGone{false};
    std::atomic<bool> m_closed{false};
    std::mutex m_lock;
    std::vector<UCHAR> m_captured;
    ULONG m_lastPosition = 0;
    std::atomic<ULONGLONG> m_positionBytes{0};
    std::atomic<ULONG> m_largestStep{0};
    std::atomic<bool> m_ranBackwards{false};
    std::atomic<ULONGLONG> m_written{0};
};

}  // namespace sim
