/*
 * Builds a JSON report of a USB audio device from its descriptors and a few class requests, and
 * renders that report, or a separate running-filter document, as text or as Graphviz.
 * DescribeDevice reads the device descriptor and strings, finds the AudioControl interface, and
 * picks a HAL from its protocol byte and the identification string. It then walks the control
 * descriptors with ControlCollector to fill "entities", and walks the streaming interfaces with
 * StreamCollector. StreamCollector looks those entities up to classify and name each interface,
 * and on 2.0 asks the terminal's clock for its rates. Each failing step writes "error" and returns
 * the report built so far. ReportText and ReportDot read the keys DescribeDevice writes;
 * RunningText and RunningDot read a "filters"/"registry" document produced elsewhere.
 */
#include "device_report.h"

#include <cstdio>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "function/uac2/uac2_clock_entity.h"
#include "hal/hal_identification.h"
#include "hal/uac10_descriptors.h"
#include "hal/uac20_formats.h"
#include "platform/host/kernel_host.h"
#include "platform/usb.h"
#include "endpoint_format.h"
#include "host_files.h"

namespace tool {

namespace {

using nlohmann::json;

// Uppercase, zero-padded to digits, and digits 0 pads nothing: Hex(0x3, 4) is "0003" and Hex(0x3,
// 0) is "3". Sixteen bytes hold the 8 digits of any 32-bit value plus the terminator.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", digits, value);
    return text;
}

// The most a string descriptor holds (its length is one byte).
constexpr ULONG kStringDescriptorBytes = 255;

// A string descriptor in language 0x0409, of at most `bytes` bytes (the identification string as the driver reads
// it: kIdentificationBytes); empty when refused.
std::vector<uint8_t> ReadString(sim::UsbDevice& device, uint8_t index, ULONG bytes = kStringDescriptorBytes)
{
    // The request asks for at most `bytes`; on success the buffer is cut to the length the device
    // actually returned.
    std::vector<uint8_t> buffer(bytes);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, index,
                                 kIdentificationLanguage, buffer.data(), nullptr, ULONG(buffer.size()), nullptr);
    const sim::UsbAnswer answer = device.Process(&urb, 0);
    // A pending answer counts as a refusal because nothing here waits for completion.
    if (answer.pending || !NT_SUCCESS(answer.status)) {
        return {};
    }
    buffer.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
    return buffer;
}

std::string StringText(const std::vector<uint8_t>& d)
{
    // 127 UTF-16 units are enough, since a descriptor of at most 255 bytes has a 2-byte header and
    // at most 253 bytes of text.
    char16_t text[kStringDescriptorBytes / 2];
    const ULONG length = StringDescriptorText(d.data(), ULONG(d.size()), text, ARRAYSIZE(text));
    return platform::ToU8(std::u16string(text, length));
}

std::string TerminalTypeName(unsigned type)
{
    switch (type) {
    case 0x0101: return "USB Streaming";
    case 0x0201: return "Microphone";
    case 0x0202: return "Desktop Microphone";
    case 0x0203: return "Personal Microphone";
    case 0x0204: return "Omni-directional Microphone";
    case 0x0205: return "Microphone Array";
    case 0x0301: return "Speaker";
    case 0x0302: return "Headphones";
    case 0x0304: return "Desktop Speaker";
    case 0x0402: return "Headset";
    case 0x0403: return "Speakerphone";
    case 0x0601: return "Analog Connector";
    case 0x0602: return "Digital Audio Interface";
    case 0x0603: return "Line Connector";
    case 0x0605: return "SPDIF Interface";
    // Types without a name are shown by their four hex digits, e.g. "Terminal 0x0712".
    default: return "Terminal 0x" + Hex(type, 4);
    }
}

// A class request to an interface or an entity of it: IN with room for `data`, or OUT with its bytes; false
// when the device refuses it. data is cut to what came back.
bool ClassRequest(sim::UsbDevice& device, bool in, uint8_t request, uint16_t value, uint16_t index,
                  std::vector<uint8_t>& data)
{
    URB urb{};
    // IN requests allow a short transfer, so a reply shorter than data is accepted; OUT requests
    // leave data's size as it was.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, 0,
                          request, value, index, data.data(), nullptr, ULONG(data.size()), nullptr);
    const sim::UsbAnswer answer = device.Process(&urb, 0);
    if (answer.pending || !NT_SUCCESS(answer.status)) {
        return false;
    }
    if (in) {
        data.resize(urb.UrbControlVendorClassRequest.TransferBufferLength);
    }
    return true;
}

// The rates a 2.0 clock source offers, as the driver's clock node keeps them.
std::vector<ULONG> ClockRates(sim::UsbDevice& device, uint8_t interfaceNumber, uint8_t clockId)
{
    constexpr uint8_t kRange = 0x02;
    constexpr uint16_t kSamplingFrequency = 0x0100;
    // The clock id goes in the high byte and the interface number in the low byte, e.g. clock 5 on
    // interface 0 gives 0x0500.
    const uint16_t index = static_cast<uint16_t>(clockId << 8 | interfaceNumber);
    // The first read fetches the two-byte subrange count plus room for one 12-byte subrange, and
    // the second fetches them all: 3 subranges need 38 bytes.
    std::vector<uint8_t> head(14);
    if (!ClassRequest(device, true, kRange, kSamplingFrequency, index, head) || head.size() < 2) {
        return {};
    }
    const ULONG subranges = head[0] | head[1] << 8;
    std::vector<uint8_t> block(2 + 12 * subranges);
    if (!ClassRequest(device, true, kRange, kSamplingFrequency, index, block) || block.size() < 2 + 12 * subranges) {
        return {};
    }
    // At most 30 rates are kept; OfferedSampleRates returns how many it wrote, and the vector is
    // cut to that.
    std::vector<ULONG> rates(30);
    rates.resize(OfferedSampleRates(block.data(), subranges, rates.data(), ULONG(rates.size())));
    return rates;
}

std::string SubFormatName(const GUID& g)
{
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_PCM)) return "PCM";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) return "IEEE_FLOAT";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL)) return "IEC61937_AC3";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO)) return "IEC61937_WMA_PRO";
    constexpr GUID kRawData = {0x00001A7E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    if (IsEqualGUID(g, kRawData)) return "RAW_DATA";
    return "unknown";
}

// The source ids of a 2.0 terminal or unit, bounded by its length.
std::vector<unsigned> Uac20Sources(const UCHAR* d, ULONG length)
{
    std::vector<unsigned> ids;
    auto list = [&](ULONG countAt) {
        // Reads the count byte at countAt and then that many ids; every index is checked against
        // length, so a short descriptor yields only the ids it actually holds.
        for (ULONG i = 0; countAt < length && i < d[countAt] && countAt + 1 + i < length; ++i) {
            ids.push_back(d[countAt + 1 + i]);
        }
    };
    switch (d[2]) {
    case uac10::kAcOutputTerminal:
    case uac10::kAcFeatureUnit:
        // Output terminals carry one source at byte 7 and feature units one at byte 4; input
        // terminals, clock sources and other kinds fall through with no sources.
        if (length > (d[2] == uac10::kAcFeatureUnit ? 4u : 7u)) {
            ids.push_back(d[d[2] == uac10::kAcFeatureUnit ? 4 : 7]);
        }
        break;
    case uac10::kAcMixerUnit:
    case uac10::kAcSelectorUnit:
        list(4);
        break;
    case uac20::kAcExtensionUnit:
        list(6);
        break;
    default:
        break;
    }
    return ids;
}

// Turns each descriptor the control walk visits into one JSON entity, in walk order, with its id,
// kind, sources and, for terminals, type, name and (on 2.0) clock. A subtype beyond the table, or
// a gap in it, gets an empty kind. On 1.0 sources come from uac10::EntitySources, capped at
// kMaxSources; on 2.0 they come from Uac20Sources.
class ControlCollector : public uac10::IControlSink {
public:
    explicit ControlCollector(bool uac20) : m_uac20(uac20) {}

    NTSTATUS OnEntity(UCHAR subtype, const UCHAR* d, ULONG length) override
    {
        static const char* const kinds[] = {"",           "",       "input terminal", "output terminal",
                                            "mixer unit", "selector unit", "feature unit", "",
                                            "",           "extension unit", "clock source"};
        json e{{"id", d[3]}, {"kind", subtype < std::size(kinds) ? kinds[subtype] : ""}};
        if (subtype == uac10::kAcInputTerminal || subtype == uac10::kAcOutputTerminal) {
            // The terminal type is the little-endian 16-bit value at bytes 4 and 5.
            const unsigned type = d[4] | (d[5] << 8);
            e["terminalType"] = "0x" + Hex(type, 4);
            e["name"] = TerminalTypeName(type);
            const ULONG clockAt = subtype == uac10::kAcInputTerminal ? 7 : 8;
            if (m_uac20 && length > clockAt) {
                e["clock"] = d[clockAt];
            }
        }
        e["sources"] = json::array();
        if (m_uac20) {
            for (unsigned id : Uac20Sources(d, length)) {
                e["sources"].push_back(id);
            }
        } else {
            UCHAR ids[uac10::kMaxSources];
            const ULONG count = uac10::EntitySources(d, length, ids, ARRAYSIZE(ids));
            for (ULONG i = 0; i < count; ++i) {
                e["sources"].push_back(ids[i]);
            }
        }
        entities.push_back(e);
        return STATUS_SUCCESS;
    }
    json entities = json::array();

private:
    bool m_uac20;
};

// Appends one endpoint per streaming interface and adds each format to the most recently added
// endpoint, so the walk must call AddFormat or AddFormats only after that interface's
// OnStreamInterface. m_entities refers to the report's entity list, which must outlive the
// collector. m_rates and m_clock hold the values of the latest 2.0 interface and are what
// AddFormats and SetClockRate use.
class StreamCollector : public uac10::IStreamingSink, public uac20::IStreamingSink {
public:
    // device and controlInterface: where a 2.0 function's clocks are asked for their rates.
    StreamCollector(const json& entities, sim::UsbDevice& device, uint8_t controlInterface)
        : m_entities(entities), m_device(device), m_controlInterface(controlInterface)
    {
    }

    NTSTATUS OnStreamInterface(UCHAR number, UCHAR link, bool* capture) override
    {
        const json* terminal = Entity(link);
        // The link must name an input or output terminal; an interface linked to an output
        // terminal is capture, one linked to an input terminal is render.
        if (!terminal || ((*terminal)["kind"] != "input terminal" && (*terminal)["kind"] != "output terminal")) {
            return STATUS_INVALID_PARAMETER;
        }
        *capture = (*terminal)["kind"] == "output terminal";
        endpoints.push_back({{"interface", number}, {"capture", *capture}, {"terminalLink", link},
                             {"name", EndpointName(link, *capture)}, {"descriptorFormats", json::array()}});
        return STATUS_SUCCESS;
    }
    NTSTATUS OnStreamInterface(UCHAR number, UCHAR link) override
    {
        bool capture = false;
        // The endpoint is appended before the clock check, so it stays in the list even when this
        // returns a failure.
        NTSTATUS status = OnStreamInterface(number, link, &capture);
        const json* terminal = Entity(link);
        // On success terminal is non-null, because the overload above fails when Entity(link) is
        // null.
        if (NT_SUCCESS(status) && (!terminal->contains("clock") || !Entity((*terminal)["clock"].get<unsigned>()))) {
            status = STATUS_UNSUCCESSFUL;  // the terminal's clock is no entity
        }
        if (NT_SUCCESS(status)) {
            // A clock that refuses the range request leaves m_rates empty, so AddFormats then has
            // no rates to expand.
            m_rates = ClockRates(m_device, m_controlInterface, (*terminal)["clock"].get<uint8_t>());
            m_clock = (*terminal)["clock"].get<uint8_t>();
        }
        return status;
    }
    NTSTATUS OnStreamInterfaceEnd(UCHAR) override { return STATUS_SUCCESS; }
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& f, UCHAR alternate) override
    {
        // The format record is packed: its fields are read into values, never bound to references.
        const unsigned channels = f.Format.nChannels;
        const unsigned bits = f.Format.wBitsPerSample;
        const unsigned valid = f.Samples.wValidBitsPerSample;
        const unsigned rate = f.Format.nSamplesPerSec;
        const unsigned mask = f.dwChannelMask;
        const GUID subFormat = f.SubFormat;
        endpoints.back()["descriptorFormats"].push_back({{"channels", channels},
                                               {"bitsPerSample", bits},
                                               {"validBitsPerSample", valid},
                                               {"samplesPerSec", rate},
                                               {"channelMask", "0x" + Hex(mask, 0)},
                                               {"subFormat", SubFormatName(subFormat)},
                                               {"alternateSetting", alternate}});
        return STATUS_SUCCESS;
    }
    NTSTATUS AddFormats(const WAVEFORMATEXTENSIBLE& formatTemplate, UCHAR formatType, ULONG bmFormats,
                        UCHAR alternate) override
    {
        // The driver's own choice over the clock's rates; raw data asks the clock and the interface as it does.
        class Offers : public IUac20FormatSink {
        public:
            explicit Offers(StreamCollector& c) : m_c(c) {}
            NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& f, UCHAR alternate) override
            {
                return m_c.AddFormat(f, alternate);
            }
            NTSTATUS SetClockRate(ULONG hertz) override
            {
                // The rate is sent as four little-endian bytes to the current clock on the control
                // interface; a refused request becomes STATUS_UNSUCCESSFUL.
                std::vector<uint8_t> rate = {uint8_t(hertz), uint8_t(hertz >> 8), uint8_t(hertz >> 16),
                                             uint8_t(hertz >> 24)};
                return ClassRequest(m_c.m_device, false, 0x01, 0x0100,
                                    uint16_t(m_c.m_clock << 8 | m_c.m_controlInterface), rate)
                           ? STATUS_SUCCESS
                           : STATUS_UNSUCCESSFUL;
            }
            bool AlternateServesRate(UCHAR alternate) override
            {
                // The interface's valid alternate settings: bControlSize, then the bitmap.
                std::vector<uint8_t> valid(5);
                const unsigned number = m_c.endpoints.back()["interface"].get<unsigned>();
                if (!ClassRequest(m_c.m_device, true, 0x01, 0x0200, uint16_t(number), valid) || valid.empty()) {
                    return false;
                }
                // Alternate n is bit n%8 of byte 1+n/8 and must lie within bControlSize bytes.
                // Alternate 9 is bit 1 of byte 2 and needs valid[0] of at least 2.
                const size_t byte = 1 + alternate / 8;
                return alternate < 8 * valid[0] && byte < valid.size() && (valid[byte] >> (alternate % 8)) & 1;
            }

        private:
            StreamCollector& m_c;
        } offers(*this);
        // AddUac20Formats expands the template over the clock's rates and reports each format back
        // through offers, which forwards it to AddFormat above.
        return AddUac20Formats(formatTemplate, formatType, bmFormats, alternate, m_rates.data(), ULONG(m_rates.size()),
                               &offers);
    }
    json endpoints = json::array();

private:
    // A linear search by id that returns the first match, or null when no entity has that id.
    const json* Entity(unsigned id) const
    {
        for (const auto& e : m_entities) {
            if (e["id"] == id) {
                return &e;
            }
        }
        return nullptr;
    }
    // Whether the entity `from` lies upstream of `to` (or is it).
    bool Feeds(unsigned from, unsigned to, std::set<unsigned>& seen) const
    {
        // Recurses from `to` through its sources; seen stops cycles and repeated visits, and an id
        // with no entity ends that branch.
        if (from == to) {
            return true;
        }
        if (!seen.insert(to).second) {
            return false;
        }
        const json* e = Entity(to);
        if (!e) {
            return false;
        }
        for (const auto& s : (*e)["sources"]) {
            if (Feeds(from, s.get<unsigned>(), seen)) {
                return true;
            }
        }
        return false;
    }
    // An endpoint is named after the outside terminal at the far end of its path.
    std::string EndpointName(unsigned link, bool capture) const
    {
        for (const auto& e : m_entities) {
            // Entities without a terminal type (units, clocks) and USB streaming terminals are
            // skipped, so only outside terminals can name an endpoint.
            if (!e.contains("terminalType") || e["terminalType"] == "0x0101") {
                continue;
            }
            std::set<unsigned> seen;
            const unsigned id = e["id"].get<unsigned>();
            // Capture takes the first input terminal upstream of the link, and render takes the
            // first output terminal downstream of it; the first match in entity order wins.
            if (capture ? (e["kind"] == "input terminal" && Feeds(id, link, seen))
                        : (e["kind"] == "output terminal" && Feeds(link, id, seen))) {
                return e["name"];
            }
        }
        return capture ? "Capture" : "Render";
    }
    const json& m_entities;
    sim::UsbDevice& m_device;
    uint8_t m_controlInterface;
    uint8_t m_clock = 0;
    std::vector<ULONG> m_rates;
};

// The USB endpoints of an interface's alternate settings: address, transfer and sync type, packet size.
json UsbEndpoints(const std::vector<uint8_t>& config, unsigned interfaceNumber)
{
    json out = json::array();
    int current = -1;
    unsigned alternate = 0;
    // The walk starts at byte 9, past the configuration descriptor, and steps by each descriptor's
    // length; it stops at a length below 2 or one that would run past the end.
    for (size_t i = 9; i + 1 < config.size() && config[i] >= 2 && i + config[i] <= config.size(); i += config[i]) {
        const uint8_t* d = &config[i];
        // An interface descriptor sets which interface and alternate the endpoint descriptors that
        // follow belong to.
        if (d[1] == 4 && d[0] >= 9) {
            current = d[2];
            alternate = d[3];
        } else if (d[1] == 5 && d[0] >= 7 && current == int(interfaceNumber)) {
            static const char* const sync[] = {"none", "asynchronous", "adaptive", "synchronous"};
            static const char* const transfer[] = {"control", "isochronous", "bulk", "interrupt"};
            static const char* const usage[] = {"data", "feedback", "implicit feedback", "reserved"};
            // bmAttributes bits 0-1 give the transfer type, bits 2-3 the sync type and bits 4-5
            // the usage. The packet size keeps the low 11 bits: bytes 0x40, 0x12 give 0x40 | 0x2
            // << 8 = 576.
            out.push_back({{"alternateSetting", alternate}, {"address", "0x" + Hex(d[2], 2)},
                           {"transfer", transfer[d[3] & 3]}, {"sync", sync[(d[3] >> 2) & 3]},
                           {"usage", usage[(d[3] >> 4) & 3]},
                           {"maxPacketSize", d[4] | ((d[5] & 0x7) << 8)}, {"interval", d[6]}});
        }
    }
    return out;
}

std::string Status(NTSTATUS status)
{
    return "0x" + Hex(static_cast<unsigned>(status), 8);
}

}  // namespace

json DescribeDevice(sim::UsbDevice& device)
{
    json report;
    const USB_DEVICE_DESCRIPTOR& dd = device.DeviceDescriptor();
    // The ids are printed as four hex digits, so the deviceId reads "USB\VID_xxxx&PID_xxxx".
    report["device"] = {{"idVendor", Hex(dd.idVendor, 4)}, {"idProduct", Hex(dd.idProduct, 4)},
                        {"deviceId", "USB\\VID_" + Hex(dd.idVendor, 4) + "&PID_" + Hex(dd.idProduct, 4)},
                        {"highSpeed", device.HighSpeed()}};
    json strings = json::object();
    // Only nonzero indexes are read; strings are keyed by their index number, and refused ones are
    // left out.
    for (uint8_t index : {dd.iManufacturer, dd.iProduct, dd.iSerialNumber}) {
        if (index != 0) {
            auto d = ReadString(device, index);
            if (!d.empty()) {
                strings[std::to_string(index)] = StringText(d);
            }
        }
    }
    // The alternate identification index is tried only when the primary one is refused or empty.
    std::vector<uint8_t> identification = ReadString(device, kIdentificationString, kIdentificationBytes);
    if (identification.empty()) {
        identification = ReadString(device, kIdentificationStringAlternate, kIdentificationBytes);
    }
    if (!identification.empty()) {
        report["identification"] = StringText(identification);
    }
    report["strings"] = strings;
    report["entities"] = json::array();
    report["endpoints"] = json::array();
    report["filters"] = json::array();

    const std::vector<uint8_t>& config = device.ConfigurationBytes();
    const ULONG length = ULONG(config.size());
    const LONG ac = uac10::FindInterface(config.data(), length, 9, 1, 1);
    if (ac < 0) {
        report["error"] = "the configuration has no AudioControl interface";
        return report;
    }
    HalKind kind;
    // Byte 7 of the interface descriptor is its protocol, which ChooseHal matches together with
    // the identification string.
    if (!NT_SUCCESS(ChooseHal(config[ac + 7], identification.empty() ? nullptr : identification.data(),
                              ULONG(identification.size()), &kind))) {
        report["error"] = "AudioControl protocol 0x" + Hex(config[ac + 7], 2) + " is served by no HAL";
        return report;
    }
    report["hal"] = HalKindName(kind);
    const bool uac20 = kind == HalKind::Uac20;
    HalCapabilities known;
    // A 1.0 device without an identification string is described further only when its ids give
    // known capabilities.
    if (!uac20 && identification.empty() && !CapabilitiesFromIds(dd.idVendor, dd.idProduct, &known)) {
        report["error"] = "no identification string (index 0x50 or 0x32) and not a device the generic 1.0 HAL "
                          "knows by its ids: the device does not start; give one with --string 80=TEXT";
        return report;
    }

    ControlCollector control(uac20);
    NTSTATUS status = uac20 ? uac10::WalkUac20ControlInterface(config.data() + ac, length - ULONG(ac), &control)
                            : uac10::WalkControlInterface(config.data() + ac, length - ULONG(ac), &control);
    // The entities are stored before the status is checked, so a failed walk still shows those
    // read so far next to the error.
    report["entities"] = control.entities;
    if (!NT_SUCCESS(status)) {
        report["error"] = "AudioControl descriptors refused: " + Status(status);
        return report;
    }
    const LONG as = uac10::FindInterface(config.data(), length, 9, 1, 2);
    if (as >= 0) {
        // Byte 2 of the AudioControl interface descriptor is its number, which is where clock
        // requests are sent. The collector reads report["entities"] in place.
        StreamCollector streams(report["entities"], device, config[ac + 2]);
        status = uac20 ? uac20::WalkStreamingInterfaces(config.data(), length, ULONG(as), &streams)
                       : uac10::WalkStreamingInterfaces(config.data(), length, ULONG(as), &streams);
        // USB endpoints are attached even when the walk failed part way, for the interfaces it did
        // record.
        for (auto& endpoint : streams.endpoints) {
            endpoint["usbEndpoints"] = UsbEndpoints(config, endpoint["interface"].get<unsigned>());
        }
        report["endpoints"] = streams.endpoints;
        if (!NT_SUCCESS(status)) {
            report["error"] = "AudioStreaming descriptors refused: " + Status(status);
        }
    }
    return report;
}

std::string ReportText(const json& r)
{
    std::ostringstream out;
    const auto& d = r["device"];
    // The "error" key is not printed here; "note" is printed only when present.
    out << "Device " << d["deviceId"].get<std::string>() << (d["highSpeed"].get<bool>() ? " (high speed)" : " (full speed)")
        << "\n";
    for (const auto& [index, text] : r["strings"].items()) {
        out << "  string " << index << ": " << Shown(text.get<std::string>()) << "\n";
    }
    if (r.contains("identification")) {
        out << "  identification: " << Shown(r["identification"].get<std::string>()) << "\n";
    }
    if (r.contains("hal")) {
        out << "HAL: " << r["hal"].get<std::string>() << "\n";
    }
    if (!r["entities"].empty()) {
        out << "Entities:\n";
        for (const auto& e : r["entities"]) {
            out << "  " << e["id"].get<int>() << " " << e["kind"].get<std::string>();
            if (e.contains("name")) {
                out << " (" << e["name"].get<std::string>() << ")";
            }
            if (!e["sources"].empty()) {
                out << " <- " << e["sources"].dump();
            }
            out << "\n";
        }
    }
    if (!r["endpoints"].empty()) {
        out << "Endpoints as the descriptors declare them (the formats the driver offers are listed with its wave "
               "filters):\n";
    }
    for (const auto& ep : r["endpoints"]) {
        out << (ep["capture"].get<bool>() ? "Capture" : "Render") << " endpoint \"" << ep["name"].get<std::string>()
            << "\" (interface " << ep["interface"].get<int>() << ")\n";
        for (const auto& u : ep["usbEndpoints"]) {
            // Entries without a usage count as data; data endpoints show their sync type, and
            // others show their usage in its place.
            const std::string usage = u.value("usage", "data");
            out << "  USB endpoint " << u["address"].get<std::string>() << " " << u["transfer"].get<std::string>()
                << " " << (usage == "data" ? u["sync"].get<std::string>() : usage) << ", " << u["maxPacketSize"].get<int>() << " bytes, alt "
                << u["alternateSetting"].get<int>() << "\n";
        }
        for (const auto& f : ep["descriptorFormats"]) {
            out << "  descriptor format " << f["subFormat"].get<std::string>() << " " << f["channels"].get<int>()
                << " ch " << f["bitsPerSample"].get<int>() << "/" << f["validBitsPerSample"].get<int>() << " bit "
                << f["samplesPerSec"].get<unsigned>() << " Hz mask " << f["channelMask"].get<std::string>() << " (alt "
                << f["alternateSetting"].get<int>() << ")\n";
        }
    }
    if (r.contains("note")) {
        out << "Note: " << r["note"].get<std::string>() << "\n";
    }
    return out.str();
}

std::string ReportDot(const json& r)
{
    std::ostringstream out;
    out << "digraph topology {\n  rankdir=LR;\n  node [fontname=\"sans\"];\n";
    for (const auto& e : r["entities"]) {
        // Only terminals carry a name, so the name alone decides box or ellipse; "\\n" writes
        // Graphviz's line-break escape into the label.
        const bool terminal = e.contains("name");
        std::string label = e["kind"].get<std::string>() + " " + std::to_string(e["id"].get<int>());
        if (terminal) {
            label += "\\n" + e["name"].get<std::string>();
        }
        out << "  e" << e["id"].get<int>() << " [label=\"" << label << "\", shape=" << (terminal ? "box" : "ellipse")
            << "];\n";
        for (const auto& s : e["sources"]) {
            out << "  e" << s.get<int>() << " -> e" << e["id"].get<int>() << ";\n";
        }
    }
    for (const auto& ep : r["endpoints"]) {
        const int i = ep["interface"].get<int>();
        out << "  if" << i << " [label=\"" << ep["name"].get<std::string>() << "\\ninterface " << i
            << "\", shape=cds];\n";
        // The edge follows the data: capture goes from the terminal to the interface, and render
        // goes from the interface to the terminal.
        if (ep["capture"].get<bool>()) {
            out << "  e" << ep["terminalLink"].get<int>() << " -> if" << i << ";\n";
        } else {
            out << "  if" << i << " -> e" << ep["terminalLink"].get<int>() << ";\n";
        }
    }
    out << "}\n";
    return out.str();
}

// The running "GlobalTopo" filter as a Graphviz picture: its pins (boxes), nodes (ellipses) and connections.
std::string RunningDot(const nlohmann::json& running)
{
    std::string out = "digraph GlobalTopo {\n  rankdir=LR;\n";
    for (const auto& f : running["filters"]) {
        // Only filters named "GlobalTopo" are drawn; with none the graph is empty.
        if (f["name"] != "GlobalTopo") {
            continue;
        }
        for (const auto& p : f["pins"]) {
            const std::string id = std::to_string(p["id"].get<int>());
            out += "  pin" + id + " [shape=box,label=\"pin " + id + "\\n" + p["category"].get<std::string>() + " (" +
                   p["dataFlow"].get<std::string>() + ")\"];\n";
        }
        for (const auto& n : f["nodes"]) {
            const std::string id = std::to_string(n["id"].get<int>());
            out += "  node" + id + " [label=\"" + id + ": " + n["type"].get<std::string>() + "\"];\n";
        }
        for (const auto& c : f["connections"]) {
            auto end = [](const nlohmann::json& node, const nlohmann::json& pin) {
                // An end whose node is a string stands for the filter's own pin and is drawn as
                // that pin; otherwise it is the numbered node.
                return node.is_string() ? "pin" + std::to_string(pin.get<int>())
                                        : "node" + std::to_string(node.get<int>());
            };
            out += "  " + end(c["fromNode"], c["fromPin"]) + " -> " + end(c["toNode"], c["toPin"]) + ";\n";
        }
    }
    return out + "}\n";
}

// Lists each filter with its header, the formats it offers, its path, its pins and jacks, its
// nodes with any volume, mute or mux values, and its connections; the registry keys follow,
// driverKey before enumKey.
std::string RunningText(const nlohmann::json& running)
{
    std::string out;
    for (const auto& f : running["filters"]) {
        out += "\nfilter \"" + Shown(f["name"].get<std::string>()) + "\" (" + f["kind"].get<std::string>() + ")";
        if (f.contains("endpoint")) {
            out += ", endpoint \"" + Shown(f["endpoint"].get<std::string>()) + "\"";
        }
        out += "\n";
        if (f.contains("formats")) {
            // An empty formats list prints " none" next to the heading and nothing beneath it.
            out += std::string("  formats the driver offers:") + (f["formats"].empty() ? " none" : "") + "\n";
            for (const PinFormat& format : FormatsOf(f["formats"])) {
                out += "    " + FormatText(format) + "\n";
            }
        }
        if (f.contains("path") && !f["path"].empty()) {
            out += "  nodes of \"GlobalTopo\" on its path: " + f["path"].dump() + "\n";
        }
        for (const auto& p : f["pins"]) {
            out += "  pin " + std::to_string(p["id"].get<int>()) + ": " + p["dataFlow"].get<std::string>() + " " +
                   p["category"].get<std::string>() + ", " + std::to_string(p["dataRanges"].get<int>()) + " data ranges\n";
            if (p.contains("jacks")) {
                for (const auto& j : p["jacks"]) {
                    out += "    jack: channels " + j["channelMapping"].get<std::string>() + ", color " +
                           j["color"].get<std::string>() + ", connection type " +
                           std::to_string(j["connectionType"].get<int>()) + ", geo " +
                           std::to_string(j["geoLocation"].get<int>()) +
                           (j["isConnected"].get<bool>() ? ", connected" : ", not connected") + "\n";
                }
            }
        }
        for (const auto& n : f["nodes"]) {
            out += "  node " + std::to_string(n["id"].get<int>()) + ": " + n["type"].get<std::string>();
            if (!n["name"].get<std::string>().empty()) {
                out += " \"" + Shown(n["name"].get<std::string>()) + "\"";
            }
            for (const char* control : {"volume", "mute", "muxSource"}) {
                if (n.contains(control)) {
                    out += std::string(", ") + control + " " + n[control].dump();
                }
            }
            out += "\n";
        }
        for (const auto& c : f["connections"]) {
            auto end = [](const nlohmann::json& node, const nlohmann::json& pin) {
                return (node.is_string() ? std::string("filter") : "node " + std::to_string(node.get<int>())) + " pin " +
                       std::to_string(pin.get<int>());
            };
            out += "  " + end(c["fromNode"], c["fromPin"]) + " -> " + end(c["toNode"], c["toPin"]) + "\n";
        }
    }
    for (const char* key : {"driverKey", "enumKey"}) {
        if (running.contains("registry") && running["registry"].contains(key)) {
            const auto& k = running["registry"][key];
            out += "\nregistry " + k["path"].get<std::string>() + "\n";
            // Subkeys (names ending in a backslash) are listed with their path.
            std::function<void(const std::string&, const nlohmann::json&)> list = [&](const std::string& prefix,
                                                                                     const nlohmann::json& values) {
                for (const auto& [name, value] : values.items()) {
                    if (!name.empty() && name.back() == '\\' && value.is_object()) {
                        list(prefix + name, value);
                    } else {
                        out += "  " + Shown(prefix + name) + " = " + value.dump() + "\n";
                    }
                }
            };
            list("", k["values"]);
        }
    }
    return out;
}

}  // namespace tool
