/*
 * Drives one simulated machine that runs the usbaudio driver against one profiled USB device.
 * Start loads the driver, wraps the device's class-request handler so that sets can be logged,
 * plugs the device and lets it settle; Stop or the destructor unplug it. After that, every other
 * method reaches the driver through the FDO attached to the plugged PDO, using ControlPanel
 * property calls on its topology and wave filters. Set changes a volume, mute or effect control
 * and reports what the device was sent, from the SET_CUR requests gathered in m_sets under
 * m_setsLock while m_loggingSets is on. Play and Record run a stream through an AudioEngine
 * against the bus's isochronous sinks and sources, and both wait on byte counts through
 * WaitForStream.
 */
#include "device_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "clients/audio_engine.h"
#include "clients/control_panel.h"
#include "chips/7250/effect_nodes_7250.h"
#include "core/driver_entry.h"
#include "filters/miniport_topology.h"
#include "platform/host/wave_pin.h"
#include "platform/ks_audio.h"

namespace tool {

namespace {

// Machine time the device gets after its start before the tool looks at it.
constexpr int64_t kSettleMs = 100;

// The KS data format of a pin format: the extensible record with the endpoint's own mask, valid bits and
// sub-format, so that the driver finds the very format it offered.
std::vector<UCHAR> PinDataFormat(const PinFormat& format)
{
    // The KS record and the extensible record carry the same sub-format GUID; a float format
    // differs from PCM only here.
    const GUID& subFormat = format.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = subFormat;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = static_cast<WORD>(format.channels);
    w.Format.nSamplesPerSec = format.rate;
    // nBlockAlign counts the container, not the valid bits: 2 channels of 32-bit containers
    // holding 24 valid bits give 8, and at 48000 Hz nAvgBytesPerSec comes to 384000.
    w.Format.nBlockAlign = static_cast<WORD>(format.channels * format.bits / 8);
    w.Format.nAvgBytesPerSec = format.rate * w.Format.nBlockAlign;
    w.Format.wBitsPerSample = static_cast<WORD>(format.bits);
    // 22 is the byte size of the extensible fields that follow WAVEFORMATEX (valid bits, channel
    // mask and sub-format), as WAVE_FORMAT_EXTENSIBLE requires.
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = static_cast<WORD>(format.validBits);
    w.dwChannelMask = format.channelMask;
    w.SubFormat = subFormat;
    f.WaveFormatExt = w;
    f.DataFormat.SampleSize = w.Format.nBlockAlign;
    // The engine's Open takes the format as a byte vector, so the whole record, FormatSize bytes,
    // is copied out.
    std::vector<UCHAR> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
}

// The statuses the driver answers the tool with, as what they mean to its user.
struct StatusMeaning {
    NTSTATUS status;
    const char* name;
    const char* text;
};
// StatusText searches this table in order. Several statuses share one meaning, and a status not
// listed falls back to its bare number there.
const StatusMeaning kStatusMeanings[] = {
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES", "the driver ran short of memory"},
    {STATUS_NO_MEMORY, "STATUS_NO_MEMORY", "the driver ran short of memory"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER", "the driver does not take that value"},
    {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL", "the device did not answer as the driver expects"},
    {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED", "the driver does not support it"},
    {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED", "the driver does not support it"},
    {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST", "the driver does not serve that request"},
    {STATUS_NOT_FOUND, "STATUS_NOT_FOUND", "the driver has no such control"},
    {STATUS_PROPSET_NOT_FOUND, "STATUS_PROPSET_NOT_FOUND", "the driver has no such control"},
    {STATUS_NO_MATCH, "STATUS_NO_MATCH", "the driver has nothing that matches"},
    {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED", "the device is gone"},
    {STATUS_DEVICE_REMOVED, "STATUS_DEVICE_REMOVED", "the device is gone"},
    {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE", "the device is gone"},
    {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE", "the device is not in a state that allows it"},
    {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY", "the device is busy"},
    {STATUS_RESOURCE_IN_USE, "STATUS_RESOURCE_IN_USE", "it is in use by another client"},
    {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT", "the device did not answer in time"},
    {STATUS_CANCELLED, "STATUS_CANCELLED", "the request was cancelled"},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL", "the request's buffer is too small"},
    {STATUS_INVALID_BUFFER_SIZE, "STATUS_INVALID_BUFFER_SIZE", "the request's buffer is of the wrong size"},
    {STATUS_DEVICE_DATA_ERROR, "STATUS_DEVICE_DATA_ERROR", "the device failed the transfer"},
    {STATUS_IO_DEVICE_ERROR, "STATUS_IO_DEVICE_ERROR", "the device failed the transfer"},
    {STATUS_DEVICE_PROTOCOL_ERROR, "STATUS_DEVICE_PROTOCOL_ERROR", "the device broke the USB protocol"},
    {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED", "the driver denied access"},
};

// Names a node type or pin category for the reports: a known KS GUID becomes its short name, any
// other GUID its braced hex form, and a null pointer an empty string.
std::string GuidText(const GUID* g)
{
    if (g == nullptr) {
        return "";
    }
    struct Known {
        const GUID* guid;
        const char* name;
    };
    static const Known known[] = {
        {&KSNODETYPE_MUTE, "MUTE"}, {&KSNODETYPE_VOLUME, "VOLUME"}, {&KSNODETYPE_MUX, "MUX"},
        {&KSNODETYPE_SUM, "SUM"}, {&KSNODETYPE_AGC, "AGC"}, {&KSNODETYPE_LOUDNESS, "LOUDNESS"},
        {&KSNODETYPE_TONE, "TONE"}, {&KSNODETYPE_DAC, "DAC"}, {&KSNODETYPE_ADC, "ADC"},
        {&KSNODETYPE_DEV_SPECIFIC, "DEV_SPECIFIC"}, {&KSNODETYPE_SPEAKER, "SPEAKER"},
        {&KSNODETYPE_HEADPHONES, "HEADPHONES"}, {&KSNODETYPE_MICROPHONE, "MICROPHONE"},
        {&KSNODETYPE_HEADSET, "HEADSET"}, {&KSNODETYPE_LINE_CONNECTOR, "LINE_CONNECTOR"},
        {&KSNODETYPE_SPDIF_INTERFACE, "SPDIF_INTERFACE"}, {&KSCATEGORY_AUDIO, "AUDIO"}, {&KSNODETYPE_ANALOG_CONNECTOR, "ANALOG_CONNECTOR"},
    };
    for (const auto& k : known) {
        if (IsEqualGUID(*g, *k.guid)) {
            return k.name;
        }
    }
    // A braced GUID is 38 characters, so 40 bytes leave room for the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g->Data1),
                  g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
                  g->Data4[6], g->Data4[7]);
    return text;
}

// The error Play and Record give when the engine's Open fails, naming the format through
// FormatText.
std::string RefusedFormat(const PinFormat& format, NTSTATUS status)
{
    return "the endpoint refused the format " + FormatText(format) + ": " + StatusText(status);
}

// Statuses and jack fields are shown in hex; 16 bytes hold the 0x, up to eight digits and the
// terminator.
std::string Hex(ULONG v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(v));
    return text;
}

// A per-channel LONG or BOOL control of a node: its current value on channel 0 and, when basic support answers,
// its range.
nlohmann::json ReadControl(sim::ControlPanel& panel, ULONG node, ULONG id, bool level)
{
    nlohmann::json c;
    if (level) {
        LONG value = 0;
        NTSTATUS status = panel.GetLevel(node, id, 0, &value);
        if (!NT_SUCCESS(status)) {
            // A failed read leaves only the status in the object, so the report shows why the
            // value is missing and carries no range.
            c["status"] = Hex(static_cast<ULONG>(status));
            return c;
        }
        c["value"] = value;
        // The level is in 1/65536 dB, so -393216 shows as -6 dB.
        c["valueDb"] = value / 65536.0;
        std::vector<uint8_t> support;
        ULONG returned = 0;
        // The description's size first (a range per channel follows the header), then the whole of it.
        ULONG size = sizeof(KSPROPERTY_DESCRIPTION);
        // The first call asks for only the header, to learn DescriptionSize. When it fails or
        // comes back short, size stays at the header's size, the oneRange test below fails, and no
        // range is given.
        if (NT_SUCCESS(panel.BasicSupport(node, KSPROPSETID_Audio, id, size, &support, &returned)) && returned >= size) {
            KSPROPERTY_DESCRIPTION description;
            std::memcpy(&description, support.data(), sizeof description);
            // The size is capped at 4096 bytes so that a large DescriptionSize cannot make the
            // second call ask for a buffer of any size.
            size = std::min<ULONG>(description.DescriptionSize, 4096);
        }
        // The smallest answer that holds one range: the description header, the members header and
        // one LONG stepping entry.
        const ULONG oneRange =
            sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
        const bool whole = size >= oneRange &&
                           NT_SUCCESS(panel.BasicSupport(node, KSPROPSETID_Audio, id, size, &support, &returned));
        if (whole && returned >= size) {
            KSPROPERTY_MEMBERSHEADER members;
            KSPROPERTY_STEPPING_LONG step;
            // Only the first stepping range after the members header is read, matching the
            // channel-0 value read above.
            std::memcpy(&members, support.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof members);
            std::memcpy(&step, support.data() + sizeof(KSPROPERTY_DESCRIPTION) + sizeof members, sizeof step);
            if (members.MembersCount > 0) {
                c["min"] = step.Bounds.SignedMinimum;
                c["max"] = step.Bounds.SignedMaximum;
                c["step"] = step.SteppingDelta;
            }
        }
    } else {
        BOOLEAN on = FALSE;
        NTSTATUS status = panel.GetSwitch(node, id, 0, &on);
        if (!NT_SUCCESS(status)) {
            c["status"] = Hex(static_cast<ULONG>(status));
            return c;
        }
        c["value"] = on != FALSE;
        // A switch gets no basic-support read: its range is always 0 to 1.
        c["min"] = 0;
        c["max"] = 1;
    }
    return c;
}

// The input (numbered from 1, as the node's input pins are) a MUX node passes now; 0 with the status when the
// driver does not say.
ULONG MuxSource(sim::ControlPanel& panel, ULONG node, NTSTATUS* status)
{
    ULONG source = 0;
    *status = panel.Node(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, KSPROPERTY_TYPE_GET, nullptr, 0, &source,
                         sizeof source);
    // On failure the value is 0, so callers must test the status rather than the value; PathNodes
    // and Running both do.
    return NT_SUCCESS(*status) ? source : 0;
}

// Turns a registry key and all its subkeys into JSON: DWORDs become numbers, strings UTF-8,
// multi-strings arrays, and any other type its type number with hex bytes. A subkey appears under
// its name plus a trailing backslash, so it cannot clash with a value's name. A subkey with no
// values anywhere below it is left out.
nlohmann::json RegistryValues(platform::RegistryHive& hive, const std::u16string& path)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& name : hive.ValueNames(path)) {
        auto value = hive.GetValue(path, name);
        // A name that is listed but cannot be read is skipped rather than shown empty.
        if (!value) {
            continue;
        }
        nlohmann::json v;
        if (value->type == REG_DWORD && value->data.size() >= 4) {
            ULONG d;
            std::memcpy(&d, value->data.data(), 4);
            v = d;
        } else if (value->type == REG_SZ) {
            // REG_SZ data is UTF-16 with a terminator. Halving the size drops an odd trailing
            // byte, and every trailing NUL is stripped.
            std::u16string text(value->data.size() / 2, u'\0');
            std::memcpy(text.data(), value->data.data(), text.size() * 2);
            while (!text.empty() && text.back() == u'\0') {
                text.pop_back();
            }
            v = platform::ToU8(text);
        } else if (value->type == REG_MULTI_SZ) {
            v = nlohmann::json::array();
            std::u16string text;
            for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
                // Each character is put together little-endian from two bytes. A NUL ends a
                // string, and empty strings, such as the one before the closing double NUL, are
                // not added.
                const char16_t ch = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
                if (ch != u'\0') {
                    text += ch;
                } else if (!text.empty()) {
                    v.push_back(platform::ToU8(text));
                    text.clear();
                }
            }
        } else {
            std::string hex;
            for (uint8_t b : value->data) {
                char t[4];
                std::snprintf(t, sizeof t, "%02x", b);
                hex += t;
            }
            v = {{"type", value->type}, {"hex", hex}};
        }
        out[platform::ToU8(name)] = v;
    }
    for (const auto& sub : hive.SubKeyNames(path)) {
        nlohmann::json child = RegistryValues(hive, path + u"\\" + sub);
        if (!child.empty()) {
            out[platform::ToU8(sub) + "\\"] = child;
        }
    }
    return out;
}


// The effect settings --set knows: the effect node's name and, for a parameter, its index (-1: the on/off switch).
struct EffectSetting {
    const char* name;
    const GUID* node;
    LONG parameter;
};
// Set looks a name up here before trying volume and mute; the parameter indices come from
// CVhpNode7250.
const EffectSetting kEffectSettings[] = {
    {"virtualiser", &NODE_NAME_VHP_7250, -1},
    {"virtualiser.room", &NODE_NAME_VHP_7250, CVhpNode7250::PARAMETER_ROOM},
    {"virtualiser.flag", &NODE_NAME_VHP_7250, CVhpNode7250::PARAMETER_FLAG},
    {"mixdown", &NODE_NAME_MIXDOWN_7250, -1},
};

// An exact, case-sensitive match; nullptr sends Set on to volume and mute.
const EffectSetting* FindEffectSetting(const std::string& name)
{
    for (const EffectSetting& setting : kEffectSettings) {
        if (name == setting.name) {
            return &setting;
        }
    }
    return nullptr;
}

// The on/off switch (0 or 1) or a parameter (a whole number) of the first effect node of that name.
bool SetEffect(sim::ControlPanel& panel, const EffectSetting& setting, const std::string& value, bool* found,
               std::string* error)
{
    // A value that does not parse becomes 0.5, so the whole-number test rejects it as well.
    // Switches take only 0 or 1; parameters take any whole number that fits a 32-bit signed
    // integer, so 3 passes and 3.5 fails.
    const std::optional<double> parsed = ParseNumber(value);
    const double number = parsed.value_or(0.5);
    if (!parsed || number != std::floor(number) || number < INT32_MIN || number > INT32_MAX ||
        (setting.parameter < 0 && number != 0 && number != 1)) {
        *error = std::string(setting.name) + (setting.parameter < 0 ? " takes 0 or 1" : " takes a whole number") +
                 ", got '" + value + "'";
        return false;
    }
    const auto description = panel.Description();
    // Every node is asked its custom name, and nodes that do not answer CUSTOM_NODE_NAME are
    // passed over.
    for (ULONG i = 0; description != nullptr && i < description->NodeCount; ++i) {
        GUID name = {};
        if (!NT_SUCCESS(panel.Node(i, KSPROPSETID_CustomNode, CUSTOM_NODE_NAME, KSPROPERTY_TYPE_GET, nullptr, 0,
                                   &name, sizeof(name))) ||
            !IsEqualGUID(name, *setting.node)) {
            continue;
        }
        *found = true;
        NTSTATUS status;
        if (setting.parameter < 0) {
            // The switch goes as a ULONG 0 or 1 through the standard device-specific property.
            ULONG on = static_cast<ULONG>(static_cast<LONG>(number));
            status = panel.Node(i, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, KSPROPERTY_TYPE_SET, nullptr, 0,
                                &on, sizeof(on));
        } else {
            // The instance is the parameter index, 1 and the value, with no data buffer; a room of
            // 3 sends {PARAMETER_ROOM, 1, 3}.
            const ULONG instance[3] = {static_cast<ULONG>(setting.parameter), 1,
                                       static_cast<ULONG>(static_cast<LONG>(number))};
            status = panel.Node(i, KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETERS, KSPROPERTY_TYPE_SET, instance,
                                sizeof(instance), nullptr, 0);
        }
        if (!NT_SUCCESS(status)) {
            *error = "the driver refused " + std::string(setting.name) + "=" + value + ": " + StatusText(status);
            return false;
        }
        // Only the first matching node of this filter is set.
        return true;
    }
    // Finding no match in this filter is not an error here; Set decides from found once every
    // filter has been tried.
    return true;
}

// The valid bits asked of a pin's ranges, with the standard rates.
constexpr ULONG kProbeBits[] = {8, 16, 20, 24, 32};

// A format the driver's intersection gave (a KSDATAFORMAT_WAVEFORMATEXTENSIBLE).
bool FormatOf(const std::vector<UCHAR>& bytes, PinFormat* format)
{
    if (bytes.size() < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        return false;
    }
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
    std::memcpy(&f, bytes.data(), sizeof f);
    const WAVEFORMATEXTENSIBLE w = f.WaveFormatExt;
    const GUID sub = w.SubFormat;
    // Rejects a format with no channels, a container that is not a whole number of bytes, or a
    // sub-format other than PCM or IEEE float.
    if (w.Format.nChannels == 0 || w.Format.wBitsPerSample % 8 != 0 ||
        (!IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_PCM) && !IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))) {
        return false;
    }
    format->channels = w.Format.nChannels;
    format->rate = w.Format.nSamplesPerSec;
    format->bits = w.Format.wBitsPerSample;
    format->validBits = w.Samples.wValidBitsPerSample;
    format->channelMask = w.dwChannelMask;
    format->isFloat = IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    return true;
}

}  // namespace

// Gives a status as its meaning to the user, followed by its name and eight hex digits, or the
// bare hex for a status not in the table. The unsigned cast prints a failure status as its full
// bit pattern.
std::string StatusText(NTSTATUS status)
{
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
    for (const StatusMeaning& m : kStatusMeanings) {
        if (m.status == status) {
            return std::string(m.text) + " (" + m.name + ", " + number + ")";
        }
    }
    return std::string("the driver failed with status ") + number;
}

// Only builds the machine; nothing is loaded or plugged until Start.
DeviceSession::DeviceSession(const sim::MachineOptions& options, std::unique_ptr<sim::ProfileDevice> device)
    : m_machine(std::make_unique<sim::Machine>(options)), m_device(std::move(device))
{
}

DeviceSession::~DeviceSession()
{
    // Stop unplugs the device first, so the driver sees the removal while the bus and the machine
    // still exist.
    Stop();
    // The bus's thread belongs to the machine's kernel: the bus goes first.
    m_bus.reset();
    m_machine.reset();
}

void DeviceSession::Stop()
{
    // Stop can be called more than once: clearing m_plugged makes the destructor's call do nothing
    // after an explicit one.
    if (m_plugged != nullptr) {
        m_machine->Unplug(m_plugged);
        m_plugged = nullptr;
    }
}

bool DeviceSession::Start(std::string* error)
{
    // Most later methods test m_plugged, which only the Plug below sets, so they must follow a
    // successful Start.
    NTSTATUS status = m_machine->LoadDriver(u"usbaudio", DriverEntry);
    if (!NT_SUCCESS(status)) {
        *error = "the driver did not load";
        return false;
    }
    m_bus = std::make_unique<sim::UsbPhysicalDevice>(*m_device->usb);
    sim::UsbPhysicalDevice* bus = m_bus.get();
    // Class requests aimed at an endpoint are forwarded to the bus's isochronous side, which holds
    // the endpoints' state.
    m_device->endpointRequests = [bus](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        return bus->Iso().EndpointRequest(setup, data);
    };
    // The class requests the device takes on its interfaces while a control is set: what the device was sent.
    if (const sim::UsbDevice::ControlHandler inner = m_device->usb->Handler()) {
        m_device->usb->SetControlHandler([this, inner](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
            const USBD_STATUS result = inner(setup, data);
            // Only successful host-to-device class requests to an interface are kept (type 1,
            // recipient 1), and only while Set has m_loggingSets on. The lock guards m_sets
            // against Set reading it.
            if (m_loggingSets && USBD_SUCCESS(result) && !setup.In() && setup.Type() == 1 && setup.Recipient() == 1) {
                std::lock_guard<std::mutex> hold(m_setsLock);
                m_sets.push_back({setup, data});
            }
            return result;
        });
    }
    m_plugged = m_machine->Plug(*m_bus);
    // A device that is plugged but not Started reports the driver's start status, for example "the
    // driver did not start the device: the device is busy (...)".
    if (m_plugged == nullptr || m_plugged->state != sim::DeviceState::Started) {
        *error = m_plugged == nullptr ? std::string("the machine did not take the device")
                                      : "the driver did not start the device: " + StatusText(m_plugged->startStatus);
        return false;
    }
    // A device with a status endpoint has its status thread read every terminal and unit once after the start;
    // what the tool shows is what that pass left in the nodes.
    m_machine->Kernel().Sleep(kSettleMs);
    return true;
}

// Lists the topology nodes an endpoint's audio passes through, in breadth-first order from the
// bridge pin. The list is empty when the device is not started, the wave filter has no physical
// connection, or the topology filter has no description.
std::vector<ULONG> DeviceSession::PathNodes(const platform::portcls::Subdevice& filter)
{
    std::vector<ULONG> path;
    if (m_plugged == nullptr || m_plugged->pdo->AttachedDevice == nullptr) {
        return path;
    }
    PDEVICE_OBJECT fdo = m_plugged->pdo->AttachedDevice;
    // The topology pin the wave filter's bridge pin meets: render leaves the wave filter, capture enters it.
    std::u16string topology;
    LONG pin = -1;
    bool capture = false;
    // The direction follows from which side of the connection the wave filter is on; if several
    // connections touch it, the last one read decides.
    for (const auto& c : platform::portcls::PhysicalConnections(fdo)) {
        if (c.from == filter.name) {
            topology = c.to;
            pin = static_cast<LONG>(c.toPin);
        } else if (c.to == filter.name) {
            topology = c.from;
            pin = static_cast<LONG>(c.fromPin);
            capture = true;
        }
    }
    if (pin < 0) {
        return path;
    }
    sim::ControlPanel panel(fdo, topology);
    const auto d = panel.Description();
    if (d == nullptr) {
        return path;
    }
    // Breadth first from the pin, downstream on render and upstream on capture: nearest the stream first. A MUX
    // node passes only the input its source names: the audio takes no other connection into it.
    std::vector<ULONG> muxSource(d->NodeCount, 0);
    for (ULONG i = 0; i < d->NodeCount; ++i) {
        if (d->Nodes[i].Type != nullptr && IsEqualGUID(*d->Nodes[i].Type, KSNODETYPE_MUX)) {
            NTSTATUS status;
            muxSource[i] = MuxSource(panel, i, &status);
            // A failed read becomes ULONG(-1), which matches no pin. A source of 0 makes the node
            // pass every input, the same as a node that is not a MUX.
            muxSource[i] = NT_SUCCESS(status) ? muxSource[i] : ULONG(-1);  // unknown: no input passes
        }
    }
    std::vector<bool> seen(d->NodeCount, false);
    // The search starts at the filter's own pin; KSFILTER_NODE marks the filter side of a
    // connection.
    std::vector<std::pair<ULONG, ULONG>> frontier = {{KSFILTER_NODE, static_cast<ULONG>(pin)}};
    while (!frontier.empty()) {
        std::vector<std::pair<ULONG, ULONG>> next;
        for (const auto& [node, nodePin] : frontier) {
            for (ULONG i = 0; i < d->ConnectionCount; ++i) {
                const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
                const ULONG from = capture ? c.ToNode : c.FromNode;
                const ULONG fromPin = capture ? c.ToNodePin : c.FromNodePin;
                const ULONG to = capture ? c.FromNode : c.ToNode;
                // Only the first step tests the pin; from a node, every connection leaving it
                // counts, whatever its pin. A connection back to the filter ends the walk there,
                // and seen keeps each node once even when the graph has a loop.
                if (from != node || (node == KSFILTER_NODE && fromPin != nodePin) || to == KSFILTER_NODE ||
                    to >= d->NodeCount || seen[to]) {
                    continue;
                }
                // The selector test always uses the connection's ToNode, which is the MUX's input
                // side, in both directions. On render it stops the walk from entering the MUX by
                // another pin; on capture it stops the walk from leaving the MUX upstream by
                // another pin. With source 2, a connection into pin 1 of that MUX is skipped.
                if (c.ToNode < d->NodeCount && muxSource[c.ToNode] != 0 && c.ToNodePin != muxSource[c.ToNode]) {
                    continue;  // an input the selector does not pass
                }
                seen[to] = true;
                path.push_back(to);
                // The pin stored for the next round is never read, since pins are tested only at
                // the filter.
                next.push_back({to, 0});
            }
        }
        frontier = std::move(next);
    }
    return path;
}

// Sets a volume or mute node, or an effect setting, and writes into applied what the driver and
// the device made of it; on any failure it sets error and returns false.
bool DeviceSession::Set(const std::string& node, const std::string& value, const ControlTarget& target,
                        std::string* applied, std::string* error)
{
    applied->clear();
    if (m_plugged == nullptr || m_plugged->pdo->AttachedDevice == nullptr) {
        *error = "the device is not started";
        return false;
    }
    PDEVICE_OBJECT fdo = m_plugged->pdo->AttachedDevice;
    if (const EffectSetting* effect = FindEffectSetting(node)) {
        bool found = false;
        // Every topology filter is tried, and a refusal in any of them returns at once with
        // SetEffect's error.
        for (const auto& s : platform::portcls::Subdevices(fdo)) {
            if (IsEqualGUID(s.portClass, CLSID_PortTopology)) {
                sim::ControlPanel panel(fdo, s.name);
                if (!SetEffect(panel, *effect, value, &found, error)) {
                    return false;
                }
            }
        }
        if (!found) {
            *error = "the device has no " + std::string(effect->name) + " effect";
        }
        return found;
    }
    const GUID* type = node == "volume" ? &KSNODETYPE_VOLUME : node == "mute" ? &KSNODETYPE_MUTE : nullptr;
    if (type == nullptr) {
        *error = "unknown control '" + node + "' (volume, mute, virtualiser, virtualiser.room, virtualiser.flag or mixdown)";
        return false;
    }
    double number = 0;
    if (type == &KSNODETYPE_MUTE) {
        // Mute takes only the literal text 0 or 1, whereas effects parse a number.
        if (value != "0" && value != "1") {
            *error = "mute takes 0 or 1, got '" + value + "'";
            return false;
        }
        number = value == "1" ? 1 : 0;
    } else {
        // The property carries 1/65536 dB in a LONG.
        number = ParseNumber(value).value_or(NAN);
        // The value becomes 1/65536 dB in a LONG, so its size must stay below 32768 dB: 32768 *
        // 65536 is 2^31, one past the LONG maximum.
        if (!std::isfinite(number) || std::fabs(number) >= 32768) {
            *error = "volume takes a number of decibels in decimal (-6, -6.5), got '" + value + "'";
            return false;
        }
    }
    // The node: the first of the type on the endpoint's path, or the one named.
    std::u16string topology;
    // Volume and mute use only the first topology filter, and a numbered target refers to that
    // filter's nodes.
    for (const auto& s : platform::portcls::Subdevices(fdo)) {
        if (IsEqualGUID(s.portClass, CLSID_PortTopology)) {
            topology = s.name;
            break;
        }
    }
    sim::ControlPanel panel(fdo, topology);
    const auto description = panel.Description();
    auto isType = [&](ULONG i) {
        return description != nullptr && i < description->NodeCount && description->Nodes[i].Type != nullptr &&
               IsEqualGUID(*description->Nodes[i].Type, *type);
    };
    long chosen = -1;
    std::string where;
    if (target.endpoint != nullptr) {
        // PathNodes returns nodes nearest first, so the node chosen is the one of that type
        // closest to the stream.
        for (ULONG i : PathNodes(*target.endpoint)) {
            if (isType(i)) {
                chosen = static_cast<long>(i);
                break;
            }
        }
        where = "\"" + target.endpointName + "\"";
        if (chosen < 0) {
            *error = "the path of " + where + " has no " + node + " node";
            return false;
        }
        where = "node " + std::to_string(chosen) + " on the path of " + where;
    } else {
        // A numbered node must exist and be of the asked type. nodeText, when given, is how the
        // user wrote the number, and the message uses it.
        if (target.node < 0 || !isType(static_cast<ULONG>(target.node))) {
            *error = "node " + (target.nodeText.empty() ? std::to_string(target.node) : target.nodeText) + " of \"" +
                     platform::ToU8(topology) + "\" is no " + node + " node";
            return false;
        }
        chosen = target.node;
        where = "node " + std::to_string(chosen);
    }
    const ULONG i = static_cast<ULONG>(chosen);
    // For example, -6.5 dB becomes lround(-6.5 * 65536) = -425984.
    const LONG asked = static_cast<LONG>(std::lround(number * 65536));
    {
        // The log is cleared and logging switched on only around the one property call, so m_sets
        // holds just the requests this set caused.
        std::lock_guard<std::mutex> hold(m_setsLock);
        m_sets.clear();
    }
    m_loggingSets = true;
    NTSTATUS status = type == &KSNODETYPE_VOLUME ? panel.SetLevel(i, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, asked)
                                                 : panel.SetSwitch(i, KSPROPERTY_AUDIO_MUTE, 0, number != 0);
    m_loggingSets = false;
    if (!NT_SUCCESS(status)) {
        *error = "the driver refused " + node + "=" + value + " on " + where + ": " + StatusText(status);
        return false;
    }
    // What the device took: the feature unit's SET_CUR of that control (1.0 and 2.0 alike: mute 1, volume 2; a
    // volume in 1/256 dB of the device's own scale).
    const bool volume = type == &KSNODETYPE_VOLUME;
    // Feature unit control selectors: 1 for mute, 2 for volume.
    const uint8_t selector = volume ? 0x02 : 0x01;
    std::vector<std::pair<std::string, LONG>> took;  // each request's text, and a volume's in 1/65536 dB
    {
        std::lock_guard<std::mutex> hold(m_setsLock);
        for (const ClassSet& s : m_sets) {
            // Keeps only SET_CUR (bRequest 1) of that selector. The high byte of wValue is the
            // selector and its low byte the channel; the high byte of wIndex is the unit.
            if (s.setup.bRequest != 0x01 || (s.setup.wValue >> 8) != selector || s.data.empty()) {
                continue;
            }
            const unsigned unit = s.setup.wIndex >> 8;
            const unsigned channel = s.setup.wValue & 0xFF;
            char text[96];
            if (volume && s.data.size() >= 2) {
                // The volume is a signed 16-bit little-endian value in 1/256 dB: bytes 0x80 0xF9
                // give -1664, shown as -6.5 dB, and times 256 that is -425984 in the driver's
                // 1/65536 dB.
                const int16_t wire = static_cast<int16_t>(s.data[0] | (s.data[1] << 8));
                const unsigned bits = static_cast<uint16_t>(wire);
                // With classVolumeSteps off, the wire value is shown only in hex as the device's
                // own steps, with no decibel reading.
                if (classVolumeSteps) {
                    std::snprintf(text, sizeof text, "%.4g dB (0x%04X on unit %u, channel %u)", wire / 256.0, bits,
                                  unit, channel);
                } else {
                    std::snprintf(text, sizeof text, "0x%04X in its own volume steps (on unit %u, channel %u)", bits,
                                  unit, channel);
                }
                took.push_back({text, LONG(wire) * 256});
            } else {
                // A mute shows its first byte as the number sent; its level of 0 plays no part
                // below.
                std::snprintf(text, sizeof text, "%u (on unit %u, channel %u)", s.data[0], unit, channel);
                took.push_back({text, 0});
            }
        }
    }
    *applied = node + " " + value + (volume ? " dB" : "") + " on " + where + ": " + (volume ? "" : number != 0 ? "muted; " : "unmuted; ");
    std::string tookText;
    for (const auto& [text, level] : took) {
        tookText += (tookText.empty() ? "" : ", ") + text;
    }
    *applied += took.empty() ? "the device was sent no change" : "the device took " + tookText;
    if (volume) {
        // The driver keeps the value asked within the control's range; the device takes it in its own steps.
        const nlohmann::json now = ReadControl(panel, i, KSPROPERTY_AUDIO_VOLUMELEVEL, true);
        const LONG held = now.contains("value") ? now["value"].get<LONG>() : asked;
        // A device's own steps say nothing of decibels here: the driver's value is given beside them.
        bool elsewhere = held != asked;
        bool sameAsDevice = !took.empty() && classVolumeSteps;
        for (const auto& [text, level] : took) {
            elsewhere = elsewhere || (classVolumeSteps && level != asked);
            sameAsDevice = sameAsDevice && level == held;
        }
        char text[160];
        if (!sameAsDevice) {
            std::snprintf(text, sizeof text, "; the driver holds %.4g dB", held / 65536.0);
            *applied += text;
        }
        // The range is added only when something differed and basic support gave a range; asking
        // -200 dB of a control from -60 to 0 dB, for instance, shows that range.
        if (elsewhere && now.contains("min")) {
            std::snprintf(text, sizeof text, "; the control's range is %.4g to %.4g dB in steps of %.4g dB",
                          now["min"].get<LONG>() / 65536.0, now["max"].get<LONG>() / 65536.0,
                          now["step"].get<ULONG>() / 65536.0);
            *applied += text;
        }
    }
    return true;
}

// Empty when the device is not started; otherwise the wave filters in the order Subdevices gives
// them.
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

// Finds the formats the first sink pin of a wave filter accepts by putting single-point client
// ranges, one for each channel count, probe bit depth and rate, to the driver's own intersection.
std::vector<PinFormat> DeviceSession::OfferedFormats(const platform::portcls::Subdevice& filter)
{
    std::vector<PinFormat> out;
    const auto d = platform::ks::DescriptionOf(filter.port);
    if (d == nullptr || d->PinCount == 0) {
        return out;
    }
    // The streaming pin is the one a client connects to (a sink).
    for (ULONG p = 0; p < d->PinCount; ++p) {
        // Pins lie PinSize bytes apart, and that stride is taken from the description rather than
        // from sizeof.
        const auto& pin = *reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) +
                                                                      p * d->PinSize);
        const KSPIN_DESCRIPTOR& k = pin.KsPinDescriptor;
        if (k.Communication != KSPIN_COMMUNICATION_SINK) {
            continue;
        }
        for (ULONG r = 0; r < k.DataRangesCount; ++r) {
            const PKSDATARANGE range = k.DataRanges[r];
            if (range == nullptr) {
                continue;
            }
            const bool attributes = (range->Flags & KSDATARANGE_ATTRIBUTES) != 0;
            if (range->FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
                KSDATARANGE_AUDIO own;
                std::memcpy(&own, range, sizeof own);
                // Channel counts run from 1 to the range's maximum, capped at 32.
                for (ULONG channels = 1; channels <= std::min<ULONG>(own.MaximumChannels, 32); ++channels) {
                    for (ULONG bits : kProbeBits) {
                        if (bits < own.MinimumBitsPerSample || bits > own.MaximumBitsPerSample) {
                            continue;
                        }
                        // The candidates are the standard rates plus the range's own ends, sorted
                        // and made unique. A range from 22050 to 96000 therefore tries 22050
                        // itself, and the test below drops any rate outside the range.
                        std::vector<ULONG> rates(std::begin(kStandardRates), std::end(kStandardRates));
                        rates.push_back(own.MinimumSampleFrequency);
                        rates.push_back(own.MaximumSampleFrequency);
                        std::sort(rates.begin(), rates.end());
                        rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
                        for (ULONG rate : rates) {
                            if (rate < own.MinimumSampleFrequency || rate > own.MaximumSampleFrequency) {
                                continue;
                            }
                            // The client range is pinned to one channel count, one bit depth and
                            // one rate; Flags is cleared so the driver looks for no attribute list
                            // after it.
                            KSDATARANGE_AUDIO client{};
                            client.DataRange = own.DataRange;
                            client.DataRange.FormatSize = sizeof client;
                            client.DataRange.Flags = 0;
                            client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
                            client.MaximumChannels = channels;
                            client.MinimumBitsPerSample = client.MaximumBitsPerSample = bits;
                            client.MinimumSampleFrequency = client.MaximumSampleFrequency = rate;
                            std::vector<UCHAR> result;
                            PinFormat f;
                            // The answer counts only when the driver returned that very point; a
                            // format the driver gives in its place adds nothing here.
                            if (NT_SUCCESS(platform::ks::IntersectFormat(filter.port, p, &client.DataRange, &result)) &&
                                FormatOf(result, &f) && f.channels == channels && f.validBits == bits &&
                                f.rate == rate) {
                                out.push_back(f);
                            }
                        }
                    }
                }
            }
            if (attributes) {
                ++r;  // the range's attribute list
            }
        }
        // Only the first sink pin is probed.
        break;
    }
    // Sorts by float, channels, valid bits, container and rate. The sort is stable so formats
    // equal in those keys keep the order they were found in, and unique then drops exact repeats,
    // channel mask included.
    std::stable_sort(out.begin(), out.end(), [](const PinFormat& a, const PinFormat& b) {
        return std::make_tuple(a.isFloat, a.channels, a.validBits, a.bits, a.rate) <
               std::make_tuple(b.isFloat, b.channels, b.validBits, b.bits, b.rate);
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const PinFormat& a, const PinFormat& b) {
                              return a.isFloat == b.isFloat && a.channels == b.channels && a.validBits == b.validBits &&
                                     a.bits == b.bits && a.rate == b.rate && a.channelMask == b.channelMask;
                          }),
              out.end());
    return out;
}

// Waits on machine time until moved() reaches want, calling progress at each further 1 percent and
// at completion. It fails when the count stops moving for the stall span or limitMs passes, and
// the error says how far the stream got.
bool DeviceSession::WaitForStream(const std::function<size_t()>& moved, size_t want, int64_t limitMs,
                                  const char* what, std::string* error)
{
    double reported = 0;
    size_t last = 0;
    int64_t lastMoved = m_machine->Kernel().Now();
    bool stalled = false;
    const bool whole = m_machine->Kernel().WaitFor(
        [&] {
            const size_t now = moved();
            const int64_t t = m_machine->Kernel().Now();
            if (now != last) {
                last = now;
                lastMoved = t;
            } else if (t - lastMoved >= kStalledMs * 10000) {
                stalled = true;
                return true;
            }
            // A want of 0 counts as done at once.
            const double done = want == 0 ? 1.0 : std::min(1.0, static_cast<double>(now) / static_cast<double>(want));
            if (progress && (done >= reported + 0.01 || done == 1.0) && done > reported) {
                reported = done;
                progress(done);
            }
            return now >= want;
        },
        limitMs, 5);
    // A stall also makes the predicate return true, so stalled must be tested to tell it apart
    // from a finished stream.
    if (whole && !stalled) {
        return true;
    }
    char text[64];
    // The message shows kStalledMs in seconds, so 1500 reads as 1.5 s.
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(kStalledMs) / 1000);
    *error = std::string(what) + " " + std::to_string(last) + " of " + std::to_string(want) + " bytes" +
             (stalled ? std::string(" and then nothing for ") + text + " of machine time"
                      : std::string(" in the stream's length and a second more")) +
             "; the stream stopped";
    return false;
}

// Plays pcm on a wave filter's render pin and returns what the bus's sink for the endpoint
// collected, cut to the byte count that was waited for.
bool DeviceSession::Play(const platform::portcls::Subdevice& filter, const PinFormat& format,
                         const std::vector<uint8_t>& pcm, UCHAR endpoint, std::vector<uint8_t>* received,
                         std::string* error)
{
    sim::AudioEngine engine(m_machine->Kernel());
    size_t offset = 0;
    // 8-bit samples are unsigned: their silence is 0x80.
    const UCHAR silence = format.bits == 8 && !format.isFloat ? 0x80 : 0;
    auto source = [&pcm, &offset, silence](UCHAR* data, size_t bytes) {
        // Once the input runs out, each request is padded with silence; offset keeps counting past
        // the end, so n stays 0.
        const size_t n = std::min(bytes, pcm.size() - std::min(offset, pcm.size()));
        if (n != 0) {
            std::memcpy(data, pcm.data() + offset, n);
        }
        std::memset(data + n, silence, bytes - n);
        offset += bytes;
    };
    NTSTATUS status = engine.Open(m_plugged->pdo->AttachedDevice, filter.name, PinDataFormat(format), {}, source);
    if (!NT_SUCCESS(status)) {
        *error = RefusedFormat(format, status);
        return false;
    }
    status = engine.Start();
    if (!NT_SUCCESS(status)) {
        *error = "the stream did not run";
        return false;
    }
    // The play ends when the device has received the stream's lead, the input and 200 ms more, not at a moment
    // of the clock: what has arrived by a given moment depends on where the transfers stand.
    const uint64_t bytesPerSecond = uint64_t(format.rate) * format.DeviceLayout().BlockAlign();
    const size_t frames = pcm.size() / std::max(format.Layout().BlockAlign(), 1u);
    const size_t want = frames * format.DeviceLayout().BlockAlign() + static_cast<size_t>(bytesPerSecond / 5);
    const int64_t limitMs = static_cast<int64_t>(want * 1000 / std::max<uint64_t>(bytesPerSecond, 1)) + 1000;
    const bool whole = WaitForStream([&] { return m_bus->Iso().SinkSize(endpoint); }, want, limitMs,
                                     "the device received", error);
    // The engine is stopped and the sink read even after a failure, so received shows whatever did
    // arrive.
    engine.Stop();
    *received = m_bus->Iso().SinkBytes(endpoint);
    if (!whole) {
        return false;
    }
    // The device may have received more than want by the time the wait ends, and the extra bytes
    // are dropped.
    received->resize(want);
    return true;
}

}  // namespace tool

namespace tool {

// Gathers every filter's pins with their jacks, its nodes with their current controls, and its
// connections, plus the formats and path of each wave filter. It then adds the physical
// connections and the values under the driver and enum registry keys.
nlohmann::json DeviceSession::Running()
{
    nlohmann::json out;
    out["filters"] = nlohmann::json::array();
    if (m_plugged == nullptr || m_plugged->pdo == nullptr || m_plugged->pdo->AttachedDevice == nullptr) {
        return out;
    }
    for (const auto& s : platform::portcls::Subdevices(m_plugged->pdo->AttachedDevice)) {
        sim::ControlPanel panel(m_plugged->pdo->AttachedDevice, s.name);
        const auto d = panel.Description();
        nlohmann::json f;
        f["name"] = platform::ToU8(s.name);
        f["kind"] = IsEqualGUID(s.portClass, CLSID_PortTopology) ? "topology" : "wave";
        f["pins"] = nlohmann::json::array();
        f["nodes"] = nlohmann::json::array();
        f["connections"] = nlohmann::json::array();
        // A filter without a description is still listed, with empty arrays.
        if (d == nullptr) {
            out["filters"].push_back(f);
            continue;
        }
        for (ULONG i = 0; i < d->PinCount; ++i) {
            const KSPIN_DESCRIPTOR& k = d->Pins[i].KsPinDescriptor;
            nlohmann::json p{{"id", i},
                             {"dataFlow", k.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out"},
                             {"communication", static_cast<int>(k.Communication)},
                             {"category", GuidText(k.Category)},
                             {"dataRanges", k.DataRangesCount}};
            std::vector<KSJACK_DESCRIPTION> jacks;
            const NTSTATUS jackStatus = panel.ReadJacks(i, &jacks);
            // A failed jack read is recorded only for pins with no communication, the bridge pins;
            // on streaming pins it is left out.
            if (!NT_SUCCESS(jackStatus) && k.Communication == KSPIN_COMMUNICATION_NONE) {
                p["jacksStatus"] = Hex(static_cast<ULONG>(jackStatus));
            }
            if (NT_SUCCESS(jackStatus)) {
                p["jacks"] = nlohmann::json::array();
                for (const auto& j : jacks) {
                    p["jacks"].push_back({{"channelMapping", Hex(j.ChannelMapping)},
                                          {"color", Hex(j.Color)},
                                          {"connectionType", j.ConnectionType},
                                          {"geoLocation", j.GeoLocation},
                                          {"genLocation", j.GenLocation},
                                          {"portConnection", j.PortConnection},
                                          {"isConnected", j.IsConnected != 0}});
                }
            }
            f["pins"].push_back(p);
        }
        for (ULONG i = 0; i < d->NodeCount; ++i) {
            const PCNODE_DESCRIPTOR& n = d->Nodes[i];
            nlohmann::json node{{"id", i}, {"type", GuidText(n.Type)}, {"name", GuidText(n.Name)}};
            if (n.Type != nullptr && IsEqualGUID(*n.Type, KSNODETYPE_VOLUME)) {
                node["volume"] = ReadControl(panel, i, KSPROPERTY_AUDIO_VOLUMELEVEL, true);
            } else if (n.Type != nullptr && IsEqualGUID(*n.Type, KSNODETYPE_MUTE)) {
                node["mute"] = ReadControl(panel, i, KSPROPERTY_AUDIO_MUTE, false);
            } else if (n.Type != nullptr && IsEqualGUID(*n.Type, KSNODETYPE_MUX)) {
                NTSTATUS status;
                const ULONG source = MuxSource(panel, i, &status);
                node["muxSource"] = NT_SUCCESS(status) ? nlohmann::json(source)
                                                       : nlohmann::json{{"status", Hex(static_cast<ULONG>(status))}};
            }
            f["nodes"].push_back(node);
        }
        for (ULONG i = 0; i < d->ConnectionCount; ++i) {
            const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
            // Ends at KSFILTER_NODE are written as "filter" so they are not read as a node number.
            auto end = [](ULONG node) { return node == KSFILTER_NODE ? nlohmann::json("filter") : nlohmann::json(node); };
            f["connections"].push_back(
                {{"fromNode", end(c.FromNode)}, {"fromPin", c.FromNodePin}, {"toNode", end(c.ToNode)}, {"toPin", c.ToNodePin}});
        }
        if (IsEqualGUID(s.portClass, CLSID_PortWaveCyclic)) {
            f["formats"] = nlohmann::json::array();
            for (const PinFormat& format : OfferedFormats(s)) {
                f["formats"].push_back(FormatJson(format));
            }
            f["path"] = PathNodes(s);
        }
        out["filters"].push_back(f);
    }
    out["physicalConnections"] = nlohmann::json::array();
    for (const auto& c : platform::portcls::PhysicalConnections(m_plugged->pdo->AttachedDevice)) {
        out["physicalConnections"].push_back({{"from", platform::ToU8(c.from)},
                                              {"fromPin", c.fromPin},
                                              {"to", platform::ToU8(c.to)},
                                              {"toPin", c.toPin}});
    }
    auto& hive = m_machine->Registry();
    out["registry"]["driverKey"] = {{"path", platform::ToU8(m_plugged->node.driverKeyPath)},
                                    {"values", RegistryValues(hive, m_plugged->node.driverKeyPath)}};
    out["registry"]["enumKey"] = {{"path", platform::ToU8(m_plugged->node.enumKeyPath)},
                                  {"values", RegistryValues(hive, m_plugged->node.enumKeyPath)}};
    return out;
}

// Records from a wave filter's capture pin. The bus source for the endpoint is fed by signal and
// the engine reads through the driver; captured gets the engine's bytes, cut to frames times the
// client's block size.
bool DeviceSession::Record(const platform::portcls::Subdevice& filter, const PinFormat& format, size_t frames,
                           UCHAR endpoint, std::function<void(uint8_t* data, ULONG bytes)> signal,
                           std::vector<uint8_t>* captured, std::string* error)
{
    // The device's frame and packet sizes come from the setting the driver selects.
    m_bus->Iso().SetSource(endpoint, 0, [signal](uint8_t* data, ULONG count, ULONG frameBytes, uint64_t) {
        signal(data, count * frameBytes);
    });
    sim::AudioEngine engine(m_machine->Kernel());
    NTSTATUS status = engine.Open(m_plugged->pdo->AttachedDevice, filter.name, PinDataFormat(format), {});
    if (!NT_SUCCESS(status)) {
        *error = RefusedFormat(format, status);
        return false;
    }
    if (!NT_SUCCESS(engine.Start())) {
        *error = "the stream did not run";
        return false;
    }
    // The recording ends when the engine has read the frames asked for, not at a moment of the clock: what
    // arrives by a given moment depends on where the transfers stand.
    const size_t want = frames * format.Layout().BlockAlign();
    // For example, 48000 frames at 48000 Hz allow 1000 + 1000 ms.
    const int64_t limitMs = static_cast<int64_t>(frames * 1000 / std::max(format.rate, 1u)) + 1000;
    const bool whole = WaitForStream([&engine] { return engine.CapturedBytes(); }, want, limitMs,
                                     "the engine read", error);
    engine.Stop();
    *captured = engine.Captured();
    if (!whole) {
        return false;
    }
    captured->resize(want);
    return true;
}

}  // namespace tool
