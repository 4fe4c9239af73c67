// The bus side of the USB stream that a wave stream owns, as the stream's transfers go: a run submits three 5 ms
// transfers at once (a render stream has the wave stream fill them then), the first finishing 5 ms after the start
// frame it was given; each finished transfer is counted to its owner (PACKET_DONE, after its data on capture) and
// the next one submitted unless the stream is stopping; a stop returns once none is in flight, before the client
// stops running. A transfer carries the frames of its 5 ms at the rate, a millisecond's share at a time (at
// 44.1 kHz 220 or 221). The frame number is machine time in milliseconds and the device works on every
// millisecond, so a client acting on the same millisecond runs beside it, as on another processor.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <ostream>
#include <thread>
#include <vector>

#include "driver/filters/usb_stream_double.h"
#include "platform/host/kernel_host.h"
#include "platform/kernel.h"

// When the port's service that a finished render transfer asks for runs: whenever its DPC comes, or before or
// after the next transfer is filled (before it, as it may on another processor, the stream's position has moved
// by a transfer that its reads have not yet followed). BetweenStateSteps is Any for the device; a client that
// offers it also runs the service at each step a state change of the stream takes, as a DPC on another processor
// may.
enum class Service { Any, BeforeNextTransfer, AfterNextTransfer, BetweenStateSteps };
// The orders the device itself makes.
inline const std::vector<Service> SERVICE_ORDERS = {Service::Any, Service::BeforeNextTransfer,
                                                   Service::AfterNextTransfer};

inline const char* ServiceName(Service s)
{
    switch (s) {
    case Service::BeforeNextTransfer:
        return "BeforeNextTransfer";
    case Service::AfterNextTransfer:
        return "AfterNextTransfer";
    case Service::BetweenStateSteps:
        return "BetweenStateSteps";
    default:
        return "Any";
    }
}

inline void PrintTo(Service s, std::ostream* out) { *out << ServiceName(s); }

class TransferDevice {
public:
    static constexpr ULONG kMsPerTransfer = 5;
    static constexpr ULONG kTransfers = 3;

    // On capture the device sends a counting pattern: frame k of what it sends holds k + 1 in its first four bytes.
    TransferDevice(platform::Kernel& kernel, wave_fakes::UsbStreamDouble* usb, ULONG rate, ULONG frameBytes,
                   Service service)
        : m_kernel(kernel), m_usb(usb), m_rate(rate), m_frameBytes(frameBytes), m_service(service)
    {
        KeInitializeSpinLock(&m_lock);
        KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
        m_usb->currentFrame = [this] { return static_cast<ULONG>(NowMs()); };
        m_usb->onRun = [this](StreamClient* owner, ULONG startFrame) { Run(owner, startFrame); };
        m_usb->onStop = [this] { Halt(); };
    }
    ~TransferDevice()
    {
        Stop();
        m_usb->currentFrame = nullptr;
        m_usb->onRun = nullptr;
        m_usb->onStop = nullptr;
    }
    TransferDevice(const TransferDevice&) = delete;
    TransferDevice& operator=(const TransferDevice&) = delete;

    void Start()
    {
        m_thread = m_kernel.StartThread([this] { Loop(); });
    }
    // The device goes off the bus: its thread ends and what was in flight never finishes (a stop then waits
    // for nothing).
    void Stop()
    {
        m_quit = true;
        if (m_thread.joinable()) {
            m_kernel.WaitFor([this] { return m_done.load(); }, 100);
            m_thread.join();
        }
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        m_gone = true;
        m_inFlight.clear();
        KeSetEvent(&m_idle, 0, FALSE);
        KeReleaseSpinLock(&m_lock, irql);
    }

    // Render: every finished transfer's bytes, in the order the device played them. Read once it is stopped.
    const std::vector<UCHAR>& Heard() const { return m_heard; }
    size_t HeardBytes() const { return m_heardBytes.load(); }
    // Capture: frames the device has sent.
    ULONG Sent() const { return m_sent.load(); }
    // Where each run began: the bytes heard before it. Read once the device is stopped.
    const std::vector<size_t>& RunStarts() const { return m_runHeard; }

private:
    struct Transfer {
        ULONGLONG due;  // the millisecond it finishes
        std::vector<UCHAR> data;
    };

    ULONGLONG NowMs() const { return static_cast<ULONGLONG>(m_kernel.Now() / 10000); }

    void Run(StreamClient* owner, ULONG startFrame)
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (!m_gone) {
            // A stop let everything in flight finish: what the run plays or sends comes after all that.
            m_runHeard.push_back(m_heardBytes.load());
            m_owner = owner;
            m_running = true;
            m_stopping = false;
            const ULONGLONG now = NowMs();
            const ULONGLONG start = startFrame > now ? startFrame : now + 1;
            m_nextDue = start + kMsPerTransfer;
            KeClearEvent(&m_idle);
            for (ULONG i = 0; i < kTransfers; ++i) {
                Submit();
            }
        }
        KeReleaseSpinLock(&m_lock, irql);
    }

    // The stream's stop: nothing more is submitted, and it waits until what is in flight has finished.
    void Halt()
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        m_stopping = true;
        KeReleaseSpinLock(&m_lock, irql);
        KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
        KeAcquireSpinLock(&m_lock, &irql);
        m_running = false;
        m_owner = nullptr;
        KeReleaseSpinLock(&m_lock, irql);
    }

    // Under m_lock: a render transfer is filled as it is submitted.
    void Submit()
    {
        ULONG frames = 0;
        for (ULONG ms = 0; ms < kMsPerTransfer; ++ms) {
            m_carry += m_rate % 1000;
            frames += m_rate / 1000 + m_carry / 1000;
            m_carry %= 1000;
        }
        Transfer t{m_nextDue, std::vector<UCHAR>(frames * m_frameBytes, 0)};
        m_nextDue += kMsPerTransfer;
        if (!m_usb->IsCapture()) {
            m_usb->Packet(m_owner, STREAM_ENGINE_MSG_RENDER, t.data.data(), static_cast<ULONG>(t.data.size()));
        }
        m_inFlight.push_back(std::move(t));
    }

    void Loop()
    {
        LARGE_INTEGER ms;
        ms.QuadPart = -10000;
        while (!m_quit) {
            KeDelayExecutionThread(KernelMode, FALSE, &ms);
            for (;;) {
                KIRQL irql;
                KeAcquireSpinLock(&m_lock, &irql);
                if (m_inFlight.empty() || m_inFlight.front().due > NowMs()) {
                    KeReleaseSpinLock(&m_lock, irql);
                    break;
                }
                Transfer t = std::move(m_inFlight.front());
                m_inFlight.pop_front();
                StreamClient* owner = m_owner;
                KeReleaseSpinLock(&m_lock, irql);
                Finish(t, owner);
            }
        }
        m_done = true;
    }

    // A transfer finishes: the device has played it or sends its frames; its owner counts it; the next one is
    // submitted unless the stream is stopping.
    void Finish(Transfer& t, StreamClient* owner)
    {
        if (m_usb->IsCapture()) {
            for (size_t i = 0; i + m_frameBytes <= t.data.size(); i += m_frameBytes) {
                const ULONG v = ++m_sent;
                std::memcpy(t.data.data() + i, &v, sizeof v);
            }
            m_usb->Packet(owner, STREAM_ENGINE_MSG_CAPTURE, t.data.data(), static_cast<ULONG>(t.data.size()));
        } else {
            m_heard.insert(m_heard.end(), t.data.begin(), t.data.end());
            m_heardBytes = m_heard.size();
        }
        m_usb->Done(owner, static_cast<ULONG>(t.data.size()));
        if (m_service == Service::BeforeNextTransfer) {
            KeFlushQueuedDpcs();
        }
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (m_running && !m_stopping) {
            Submit();
        }
        if (m_inFlight.empty()) {
            KeSetEvent(&m_idle, 0, FALSE);
        }
        KeReleaseSpinLock(&m_lock, irql);
        if (m_service == Service::AfterNextTransfer) {
            KeFlushQueuedDpcs();
        }
    }

    platform::Kernel& m_kernel;
    wave_fakes::UsbStreamDouble* m_usb;
    const ULONG m_rate;
    const ULONG m_frameBytes;
    ULONG m_carry = 0;  // thousandths of a frame
    const Service m_service;
    KSPIN_LOCK m_lock;
    KEVENT m_idle;  // set while nothing is in flight
    std::deque<Transfer> m_inFlight;
    StreamClient* m_owner = nullptr;
    bool m_running = false;
    bool m_stopping = false;
    bool m_gone = false;
    ULONGLONG m_nextDue = 0;
    std::vector<UCHAR> m_heard;
    std::atomic<size_t> m_heardBytes{0};
    std::atomic<ULONG> m_sent{0};
    std::vector<size_t> m_runHeard;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_done{false};
};
