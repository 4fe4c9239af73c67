#include "device_session.h"

#include <algorithm>
#include <cstring>

#include "clients/audio_engine.h"
#include "clients/control_panel.h"
#include <cmath>
#include "core/driver_entry.h"
#include "platform/ks_audio.h"

namespace tool {

namespace {

std::vector<UCHAR> PcmPinFormat(WORD channels, DWORD rate, WORD bits)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
    w.Format.wBitsPerSample = bits;
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = bits;
    w.dwChannelMask = channels == 2 ? 0x3 : channels == 1 ? 0x4 : 0;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.WaveFormatExt = w;
    f.DataFormat.SampleSize = w.Format.nBlockAlign;
    std::vector<UCHAR> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
}

}  // namespace

DeviceSession::DeviceSession(const sim::MachineOptions& options, std::unique_ptr<sim::ProfileDevice> device)
    : m_machine(std::make_unique<sim::Machine>(options)), m_device(std::move(device))
{
}

DeviceSession::~DeviceSession()
{
    if (m_plugged != nullptr) {
        m_machine->Unplug(m_plugged);
    }
    // The bus's thread belongs to the machine's kernel: the bus goes first.
    m_bus.reset();
    m_machine.reset();
}

bool DeviceSession::Start(std::string* error)
{
    NTSTATUS status = m_machine->LoadDriver(u"usbaudio", DriverEntry);
    if (!NT_SUCCESS(status)) {
        *error = "the driver did not load";
        return false;
    }
    m_bus = std::make_unique<sim::UsbPhysicalDevice>(*m_device->usb);
    sim::UsbPhysicalDevice* bus = m_bus.get();
    m_device->endpointRequests = [bus](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        return bus->Iso().EndpointRequest(setup, data);
    };
    m_plugged = m_machine->Plug(*m_bus);
    if (m_plugged == nullptr || m_plugged->state != sim::DeviceState::Started) {
        char text[80];
        std::snprintf(text, sizeof text, "the driver did not start the device (status 0x%08X)",
                      m_plugged ? static_cast<unsigned>(m_plugged->startStatus) : 0u);
        *error = text;
        return false;
    }
    return true;
}

bool DeviceSession::Set(const std::string& node, const std::string& value, std::string* error)
{
    const GUID* type = node == "volume" ? &KSNODETYPE_VOLUME : node == "mute" ? &KSNODETYPE_MUTE : nullptr;
    if (type == nullptr) {
        *error = "unknown node '" + node + "' (volume or mute)";
        return false;
    }
    double number = 0;
    size_t used = 0;
    try {
        number = std::stod(value, &used);
    } catch (...) {
        used = 0;
    }
    if (used == 0 || used != value.size() || !std::isfinite(number) || std::fabs(number) > 32767) {
        *error = "bad value '" + value + "' for " + node;
        return false;
    }
    if (m_plugged == nullptr || m_plugged->pdo->AttachedDevice == nullptr) {
        *error = "the device is not started";
        return false;
    }
    for (const auto& s : platform::portcls::Subdevices(m_plugged->pdo->AttachedDevice)) {
        if (!IsEqualGUID(s.portClass, CLSID_PortTopology)) {
            continue;
        }
        sim::ControlPanel panel(s.port);
        const PCFILTER_DESCRIPTOR* description = panel.Description();
        for (ULONG i = 0; description != nullptr && i < description->NodeCount; ++i) {
            const GUID* nodeType = description->Nodes[i].Type;
            if (nodeType == nullptr || !IsEqualGUID(*nodeType, *type)) {
                continue;
            }
            NTSTATUS status =
                type == &KSNODETYPE_VOLUME
                    ? panel.SetLevel(i, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, static_cast<LONG>(std::lround(number * 65536)))
                    : panel.SetSwitch(i, KSPROPERTY_AUDIO_MUTE, 0, number != 0);
            if (!NT_SUCCESS(status)) {
                char text[96];
                std::snprintf(text, sizeof text, "the driver refused %s=%s (status 0x%08X)", node.c_str(),
                              value.c_str(), static_cast<unsigned>(status));
                *error = text;
                return false;
            }
            return true;
        }
    }
    *error = "the device has no " + node + " node";
    return false;
}

std::vector<platform::portcls::Subdevice> DeviceSession::WaveFilters() const
{
    std::vector<platform::portcls::Subdevice> out;
    if (m_plugged == nullptr || m_plugged->pdo == nullptr || m_plugged->pdo->AttachedDevice == nullptr) {
        return out;
    }
    for (const auto& s : platform::portcls::Subdevices(m_plugged->pdo->AttachedDevice)) {
        if (IsEqualGUID(s.portClass, CLSID_PortWaveCyclic)) {
            out.push_back(s);
        }
    }
    return out;
}

bool DeviceSession::Play(const platform::portcls::Subdevice& filter, WORD channels, DWORD rate, WORD bits,
                         const std::vector<uint8_t>& pcm, UCHAR endpoint, std::vector<uint8_t>* received,
                         std::string* error)
{
    sim::AudioEngine engine(m_machine->Kernel());
    size_t offset = 0;
    auto source = [&pcm, &offset](UCHAR* data, size_t bytes) {
        const size_t n = std::min(bytes, pcm.size() - std::min(offset, pcm.size()));
        std::memcpy(data, pcm.data() + offset, n);
        std::memset(data + n, 0, bytes - n);
        offset += bytes;
    };
    NTSTATUS status = engine.Open(filter.port, PcmPinFormat(channels, rate, bits), {}, source);
    if (!NT_SUCCESS(status)) {
        char text[96];
        std::snprintf(text, sizeof text, "the endpoint refused the format (status 0x%08X)", static_cast<unsigned>(status));
        *error = text;
        return false;
    }
    status = engine.Start();
    if (!NT_SUCCESS(status)) {
        *error = "the stream did not run";
        return false;
    }
    const ULONG bytesPerMs = rate / 1000 * channels * bits / 8;
    const ULONG ms = static_cast<ULONG>(pcm.size() / std::max<ULONG>(bytesPerMs, 1)) + 200;
    m_machine->Kernel().Sleep(ms);
    engine.Stop();
    *received = m_bus->Iso().SinkBytes(endpoint);
    return true;
}

}  // namespace tool
