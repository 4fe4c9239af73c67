#include "clients/audio_engine.h"

#include <algorithm>

#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"
#include "platform/ks_audio.h"

namespace sim {

AudioEngine::~AudioEngine() { Stop(); }

NTSTATUS AudioEngine::Open(PUNKNOWN port, const std::vector<UCHAR>& format, const Options& options, Source source)
{
    if (format.size() < KSDATAFORMAT_WAVEFORMATEX_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    m_options = options;
    m_source = std::move(source);
    const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format.data());
    m_bytesPerMs = wave->WaveFormatEx.nAvgBytesPerSec / 1000;
    // Watch the filter's interfaces from before the open, so that a removal in between is not missed.
    m_interfaces = platform::portcls::SubdeviceInterfaces(port);
    if (!m_interfaces.empty() && m_notification == 0) {
        m_notification = platform::RegisterDeviceInterfaceNotification([this](const platform::DeviceInterfaceRecord& r) {
            if (!r.enabled && std::find(m_interfaces.begin(), m_interfaces.end(), r.link) != m_interfaces.end()) {
                m_filterGone = true;
            }
        });
    }
    return platform::ks::WavePin::Open(port, options.pin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &m_pin);
}

NTSTATUS AudioEngine::Start()
{
    if (m_pin == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_lastPosition = m_pin->Position();
    if (!m_pin->IsCapture()) {
        Tick();  // the first lead is written before the stream runs
    }
    NTSTATUS status = m_pin->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_stop = false;
    m_done = false;
    m_thread = m_kernel.StartThread([this] { Loop(); });
    return STATUS_SUCCESS;
}

void AudioEngine::Stop()
{
    m_stop = true;
    if (m_thread.joinable()) {
        // The thread wakes on the machine's clock: let it run until it has seen the flag.
        m_kernel.WaitFor([this] { return m_done.load(); }, 10 * m_options.periodMs + 100);
        m_thread.join();
    }
    m_pin.reset();
    if (m_notification != 0) {
        platform::UnregisterDeviceInterfaceNotification(m_notification);
        m_notification = 0;
    }
}

std::vector<UCHAR> AudioEngine::Captured()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_captured;
}

size_t AudioEngine::CapturedBytes()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_captured.size();
}

void AudioEngine::Loop()
{
    LARGE_INTEGER period;
    period.QuadPart = -static_cast<LONGLONG>(m_options.periodMs) * 10000;
    while (!m_stop) {
        KeDelayExecutionThread(KernelMode, FALSE, &period);
        if (m_filterGone) {
            // The device is going: the pin is closed here, on the engine's own thread, as the client is told.
            m_pin.reset();
            m_closed = true;
            break;
        }
        Tick();
    }
    m_done = true;
}

void AudioEngine::Tick()
{
    const ULONG size = m_pin->BufferSize();
    const ULONG position = m_pin->Position();
    if (size != 0) {
        // A step of more than half the buffer can only be the position running back.
        const ULONG step = (position + size - m_lastPosition) % size;
        if (step > size / 2) {
            m_ranBackwards = true;
        } else {
            m_positionBytes += step;
            if (step > m_largestStep) {
                m_largestStep = step;
            }
        }
    }
    m_lastPosition = position;
    if (!m_pin->IsCapture()) {
        const size_t lead = static_cast<size_t>(m_options.leadMs) * m_bytesPerMs;
        const size_t queued = m_pin->Queued();
        if (queued < lead && m_source) {
            std::vector<UCHAR> data(lead - queued);
            m_source(data.data(), data.size());
            m_pin->Write(data.data(), data.size());
            m_written += data.size();
        }
        return;
    }
    std::vector<UCHAR> data(m_pin->Available());
    size_t n = m_pin->Read(data.data(), data.size());
    std::lock_guard<std::mutex> g(m_lock);
    m_captured.insert(m_captured.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace sim
