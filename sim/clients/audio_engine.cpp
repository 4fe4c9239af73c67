/*
 * Plays or records through a kernel-streaming wave pin, either over files opened on the filter's
 * device interface or directly on a port object through WavePin. Open finds the filter, watches
 * its interfaces for removal, and creates the pin from a KSPIN_CONNECT followed by the data
 * format. Start steps the pin up to RUN and starts a thread whose Loop sleeps one period at a time
 * and calls Tick. Tick follows the position property and either writes stream data to keep a lead
 * ahead of the write offset or reads captured data until none is left. Stop waits for the loop,
 * closes the pin and drops the notification; the loop closes the pin itself when a watched
 * interface is disabled.
 */
#include "clients/audio_engine.h"

#include <algorithm>
#include <cstring>

#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"
#include "platform/ks_audio.h"

namespace sim {

namespace {

// The pin's direction from its filter's description: capture pins send data out of the filter.
bool IsCapturePin(PUNKNOWN port, ULONG pinId)
{
    // A missing description or pin table, or an out-of-range pin id, answers false, which treats
    // the pin as a render pin.
    const platform::ks::HeldDescription d = platform::ks::DescriptionOf(port);
    if (d == nullptr || d->Pins == nullptr || pinId >= d->PinCount) {
        return false;
    }
    // The entries are stepped through by PinSize bytes, the stride the description declares,
    // rather than by the size of the C type.
    const auto* pin =
        reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) + pinId * d->PinSize);
    return pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
}

}  // namespace

// Stopping ends the thread and closes whatever is still open.
AudioEngine::~AudioEngine() { Stop(); }

// The create name is a backslash, KSSTRING_Pin, and then the raw bytes of the connect record and
// format; one zero byte pads an odd-length format, so a 19-byte format gets one.
std::u16string AudioEngine::PinCreateName(ULONG pinId, const std::vector<UCHAR>& format)
{
    KSPIN_CONNECT connect{};
    connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    connect.PinId = pinId;
    connect.PinToHandle = nullptr;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    std::vector<UCHAR> request(sizeof(connect) + format.size() + (format.size() & 1));
    std::memcpy(request.data(), &connect, sizeof(connect));
    std::memcpy(request.data() + sizeof(connect), format.data(), format.size());
    std::u16string name = std::u16string(u"\\") + KSSTRING_Pin;
    const size_t at = name.size();
    // The request bytes are stored as UTF-16 units; they are binary data, not text.
    name.resize(at + request.size() / sizeof(char16_t));
    std::memcpy(name.data() + at, request.data(), request.size());
    return name;
}

void AudioEngine::Prepare(const std::vector<UCHAR>& format, const Options& options, Source source)
{
    m_options = options;
    m_source = std::move(source);
    // Callers have already checked the size. Bytes per millisecond are truncated: 48000 Hz stereo
    // 16-bit gives 192000 / 1000 = 192, and 44100 Hz with 4-byte frames gives 176.
    const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format.data());
    m_bytesPerMs = wave->WaveFormatEx.nAvgBytesPerSec / 1000;
}

// Watches the filter's interfaces from before the open, so that a removal in between is not missed.
void AudioEngine::Watch(const std::vector<std::u16string>& interfaces)
{
    m_interfaces = interfaces;
    // The notification is registered once; a later Watch only replaces the list the callback
    // checks.
    if (!m_interfaces.empty() && m_notification == 0) {
        m_notification = platform::RegisterDeviceInterfaceNotification([this](const platform::DeviceInterfaceRecord& r) {
            // Only a watched link being disabled sets the flag, and Loop acts on it.
            if (!r.enabled && std::find(m_interfaces.begin(), m_interfaces.end(), r.link) != m_interfaces.end()) {
                m_filterGone = true;
            }
        });
    }
}

NTSTATUS AudioEngine::Open(PDEVICE_OBJECT device, const std::u16string& filterName, const std::vector<UCHAR>& format,
                           const Options& options, Source source)
{
    // A format too short for the wave header, or a second Open while a pin is open, is rejected.
    if (format.size() < KSDATAFORMAT_WAVEFORMATEX_SIZE || m_pinFile != nullptr || m_pin != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Prepare(format, options, std::move(source));
    std::vector<std::u16string> links;
    std::u16string open;
    for (const auto& r : platform::DeviceInterfaces()) {
        bool ofDevice = false;
        // A record belongs to the device when the device is its physical device or is attached
        // anywhere above it.
        for (PDEVICE_OBJECT d = r.physicalDevice; d != nullptr; d = d->AttachedDevice) {
            ofDevice = ofDevice || d == device;
        }
        if (ofDevice && r.referenceString == filterName && r.enabled) {
            links.push_back(r.link);
            // The first matching link is opened, and every matching link is watched.
            if (open.empty()) {
                open = r.link;
            }
        }
    }
    if (open.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    Watch(links);
    NTSTATUS status = platform::OpenDeviceInterfaceFile(open, &m_filterFile);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The pin's direction from the filter the file holds open: its description stays while the file is open,
    // even when the device is pulled meanwhile.
    m_capture = IsCapturePin(platform::portcls::FilterPortOf(m_filterFile), options.pin);
    const std::u16string name = PinCreateName(options.pin, format);
    status = platform::OpenRelatedFile(m_filterFile, name, &m_pinFile);
    if (!NT_SUCCESS(status)) {
        // After a failed pin open the filter file is closed, so a later Open can start over.
        platform::CloseFile(m_filterFile);
        m_filterFile = nullptr;
    }
    return status;
}

NTSTATUS AudioEngine::Open(PUNKNOWN port, const std::vector<UCHAR>& format, const Options& options, Source source)
{
    if (format.size() < KSDATAFORMAT_WAVEFORMATEX_SIZE || m_pinFile != nullptr || m_pin != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Prepare(format, options, std::move(source));
    m_capture = IsCapturePin(port, options.pin);
    Watch(platform::portcls::SubdeviceInterfaces(port));
    return platform::ks::WavePin::Open(port, options.pin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &m_pin);
}

// Goes to the pin file when there is one, otherwise to the pin object; with neither it answers
// STATUS_INVALID_DEVICE_STATE and reports 0 bytes.
NTSTATUS AudioEngine::Request(ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize, ULONG* returned)
{
    ULONG got = 0;
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    if (m_pinFile != nullptr) {
        status = platform::DeviceIoControlFile(m_pinFile, code, in, inSize, out, outSize, &got);
    } else if (m_pin != nullptr) {
        status = m_pin->Request(code, in, inSize, out, outSize, &got);
    }
    if (returned != nullptr) {
        *returned = got;
    }
    return status;
}

NTSTATUS AudioEngine::SetState(KSSTATE state)
{
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    return Request(IOCTL_KS_PROPERTY, &p, sizeof(p), &state, sizeof(state));
}

KSAUDIO_POSITION AudioEngine::Position()
{
    KSPROPERTY p{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION position{};
    // The status is ignored, so a failed query gives a zeroed position.
    Request(IOCTL_KS_PROPERTY, &p, sizeof(p), &position, sizeof(position));
    return position;
}

void AudioEngine::ClosePin()
{
    m_pin.reset();
    platform::CloseFile(m_pinFile);
    m_pinFile = nullptr;
    platform::CloseFile(m_filterFile);
    m_filterFile = nullptr;
}

NTSTATUS AudioEngine::Start()
{
    if (m_pin == nullptr && m_pinFile == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // This is the baseline, so the first Tick measures the step from here.
    m_lastPosition = Position().PlayOffset;
    if (!m_capture) {
        Tick();  // the first lead is written before the stream runs
    }
    // KS moves a pin one state at a time.
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        NTSTATUS status = SetState(state);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The flags are reset before the thread starts, so a restarted engine does not stop at once.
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
    // Closing the pin steps it down to STOP.
    ClosePin();
    // The notification is dropped only after the pin is closed.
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
    // A negative value is a relative delay in 100-nanosecond units: 10 ms gives -100000.
    period.QuadPart = -static_cast<LONGLONG>(m_options.periodMs) * 10000;
    while (!m_stop) {
        KeDelayExecutionThread(KernelMode, FALSE, &period);
        // The flag is checked after each sleep, before the pin is touched again.
        if (m_filterGone) {
            // The device is going: the pin is closed here, on the engine's own thread, as the client is told.
            ClosePin();
            m_closed = true;
            break;
        }
        Tick();
    }
    m_done = true;
}

void AudioEngine::Tick()
{
    const KSAUDIO_POSITION position = Position();
    // A position behind the last one is flagged and no step is counted; the last position is still
    // updated, so the next step starts from the new value.
    if (position.PlayOffset < m_lastPosition) {
        m_ranBackwards = true;
    } else {
        const ULONGLONG step = position.PlayOffset - m_lastPosition;
        m_positionBytes += step;
        if (step > m_largestStep) {
            m_largestStep = static_cast<ULONG>(step);
        }
    }
    m_lastPosition = position.PlayOffset;
    if (!m_capture) {
        // What the engine wrote and the port has not yet taken into its buffer.
        const size_t lead = static_cast<size_t>(m_options.leadMs) * m_bytesPerMs;
        // queued is what was written minus the write offset, clamped at 0; a 40 ms lead at 192
        // bytes per ms is 7680, and written 10000 with offset 4000 gives 6000 queued, so 1680 more
        // bytes are written.
        const size_t queued = static_cast<size_t>(m_written - std::min<ULONGLONG>(m_written, position.WriteOffset));
        // Without a source nothing is written.
        if (queued < lead && m_source) {
            std::vector<UCHAR> data(lead - queued);
            m_source(data.data(), data.size());
            // The write's status is ignored, and m_written advances anyway.
            Request(IOCTL_KS_WRITE_STREAM, data.data(), static_cast<ULONG>(data.size()), nullptr, 0);
            m_written += data.size();
        }
        return;
    }
    std::vector<UCHAR> data(4096);
    // Reads 4096-byte chunks until a read fails or returns nothing.
    for (;;) {
        ULONG n = 0;
        if (!NT_SUCCESS(Request(IOCTL_KS_READ_STREAM, nullptr, 0, data.data(), static_cast<ULONG>(data.size()), &n)) ||
            n == 0) {
            break;
        }
        // The lock guards m_captured against Captured and CapturedBytes calls on other threads.
        std::lock_guard<std::mutex> g(m_lock);
        m_captured.insert(m_captured.end(), data.begin(), data.begin() + n);
    }
}

}  // namespace sim
