// Which output kind a device with switchable output types starts on, and that the whole driver follows it. The
// output terminal's stored kind ("UACUnit" and its id), the device's own type when "INITOTTYPEBYSEL" is set, and
// the kind stored for the output-type selector node ("Unit" and its id) can disagree after a crash, an import or a
// hand edit; the terminal's kind (or the device's) wins, and the start is then the same, in everything Windows and
// the device see, as a start whose stored values agree on that kind: the filters and their names, pins, jacks and
// formats, every channel of every control, the device's output type and what a mute on the played path does. A
// kind stored for a terminal that it cannot take (none of its types has it, or it is no render kind) counts as
// none stored, on every built-in profile.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "clients/control_panel.h"
#include "core/device_context.h"
#include "device_session.h"
#include "devices/chip_7242.h"
#include "function/node_interfaces.h"
#include "function/node_kinds.h"
#include "support/switchable_device.h"
#include "usb/uac1_audio_control.h"

namespace {

using switchable_device::kHeadphoneType;
using switchable_device::kSpeakerType;
using switchable_device::kTerminal;  // the switchable output terminal of both devices
using GenericDevice = switchable_device::Device;

// The generic device's side: its output type, and the mute of the master and every channel.
std::function<nlohmann::json()> GenericState(std::shared_ptr<sim::Uac1AudioControl> model)
{
    return [model] {
        nlohmann::json d;
        d["type"] = model->CurrentOutputType(kTerminal);
        for (uint8_t channel = 0; channel <= 6; ++channel) {
            d["mute"].push_back(model->Feature(2)->Current(1, channel));
        }
        return d;
    };
}

// What a start leaves for Windows and on the device.
struct Observed {
    nlohmann::json running;   // the filters as Windows sees them, without the registry
    nlohmann::json channels;  // each level and switch node of "GlobalTopo": every channel's value
    nlohmann::json device;    // the device's output type, and its controls after the mute
    std::vector<uint8_t> received;  // a ramp played with the played path's mute on
};

void PrintTo(const Observed& o, std::ostream* os)
{
    *os << o.running.dump() << "\n" << o.channels.dump() << "\n" << o.device.dump() << "\n"
        << o.received.size() << " bytes received";
}

bool operator==(const Observed& a, const Observed& b)
{
    return a.running == b.running && a.channels == b.channels && a.device == b.device && a.received == b.received;
}

// The channels a level or switch node declares (its basic support's member count) and the value of each.
nlohmann::json ChannelValues(sim::ControlPanel& panel, ULONG node, bool level)
{
    const ULONG id = level ? KSPROPERTY_AUDIO_VOLUMELEVEL : KSPROPERTY_AUDIO_MUTE;
    std::vector<uint8_t> support;
    ULONG returned = 0;
    KSPROPERTY_DESCRIPTION description = {};
    if (NT_SUCCESS(panel.BasicSupport(node, KSPROPSETID_Audio, id, sizeof description, &support, &returned)) &&
        returned >= sizeof description) {
        std::memcpy(&description, support.data(), sizeof description);
    }
    KSPROPERTY_MEMBERSHEADER members = {};
    if (description.DescriptionSize >= sizeof description + sizeof members &&
        NT_SUCCESS(panel.BasicSupport(node, KSPROPSETID_Audio, id, description.DescriptionSize, &support, &returned)) &&
        returned >= sizeof description + sizeof members) {
        std::memcpy(&members, support.data() + sizeof description, sizeof members);
    }
    nlohmann::json values = nlohmann::json::array();
    for (LONG channel = 0; channel < static_cast<LONG>(members.MembersCount); ++channel) {
        LONG value = 0;
        BOOLEAN on = FALSE;
        const NTSTATUS status = level ? panel.GetLevel(node, id, channel, &value) : panel.GetSwitch(node, id, channel, &on);
        values.push_back(!NT_SUCCESS(status) ? nlohmann::json("failed") : level ? nlohmann::json(value) : nlohmann::json(on != 0));
    }
    return values;
}

class OutputTypeStart : public testing::Test {
protected:
    static constexpr ULONG kNothing = 0xFFFFFFF0;  // a value not stored
    struct Stored {
        ULONG terminal;  // "UACUnit03", or kNothing
        ULONG selector;  // the selector node's "UnitNN_"
        ULONG byDevice;  // "INITOTTYPEBYSEL"
    };

    // The registry a first start leaves: the device's driver key and every value of it, so that later starts of
    // the same device find their "Settings" there; and the output-type selector's node id.
    template <class MakeDevice>
    void FirstStart(MakeDevice make)
    {
        tool::DeviceSession session({}, make());
        std::string error;
        ASSERT_TRUE(session.Start(&error)) << error;
        m_baseline = session.Machine().Registry().Export();
        m_settings = platform::ToU16(session.Running()["registry"]["driverKey"]["path"].get<std::string>()) +
                     u"\\Settings";
        IAudioHal* hal = GetDeviceContext(session.PhysicalDevice()->AttachedDevice)->m_pHal;
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i) {
            ITopoNode* node = nullptr;
            if (NT_SUCCESS(hal->GetNode(i, &node)) && node->GetKind() == NODE_KIND_OUTPUT_TYPE_SELECTOR) {
                m_selectorId = node->GetId();
            }
        }
        ASSERT_NE(m_selectorId, 0u);
    }

    // A start from the first start's registry with the stored kinds given; what it shows.
    Observed Start(std::unique_ptr<sim::ProfileDevice> device, const Stored& stored,
                   const std::function<nlohmann::json()>& deviceState)
    {
        tool::DeviceSession session({}, std::move(device));
        auto& registry = session.Machine().Registry();
        EXPECT_TRUE(registry.Import(m_baseline));
        char selector[16];
        std::snprintf(selector, sizeof selector, "Unit%02u_", static_cast<unsigned>(m_selectorId));
        if (stored.terminal != kNothing) {
            SetUlong(registry, u"UACUnit03", stored.terminal);
        } else {
            registry.DeleteValue(m_settings, u"UACUnit03");
        }
        SetUlong(registry, platform::ToU16(selector), stored.selector);
        SetUlong(registry, u"INITOTTYPEBYSEL", stored.byDevice);
        Observed o;
        std::string error;
        if (!session.Start(&error)) {
            ADD_FAILURE() << error;
            return o;
        }
        o.running = session.Running();
        o.running.erase("registry");
        PDEVICE_OBJECT fdo = session.PhysicalDevice()->AttachedDevice;
        {
            sim::ControlPanel panel(fdo, u"GlobalTopo");
            const auto description = panel.Description();
            for (ULONG i = 0; description != nullptr && i < description->NodeCount; ++i) {
                const GUID* type = description->Nodes[i].Type;
                if (type != nullptr && IsEqualGUID(*type, KSNODETYPE_VOLUME)) {
                    o.channels[std::to_string(i)] = ChannelValues(panel, i, true);
                } else if (type != nullptr && IsEqualGUID(*type, KSNODETYPE_MUTE)) {
                    o.channels[std::to_string(i)] = ChannelValues(panel, i, false);
                }
            }
        }
        const auto filters = session.WaveFilters();
        const platform::portcls::Subdevice* render = nullptr;
        for (const auto& f : filters) {
            if (platform::ToU8(f.name).find("Out") != std::string::npos) {
                render = &f;
            }
        }
        if (render == nullptr) {
            ADD_FAILURE() << "no render filter";
            return o;
        }
        tool::ControlTarget target;
        target.endpoint = render;
        target.endpointName = platform::ToU8(render->name);
        std::string applied;
        EXPECT_TRUE(session.Set("mute", "1", target, &applied, &error)) << error;
        o.device = deviceState();
        const tool::PinFormat format = session.OfferedFormats(*render).at(0);
        std::vector<uint8_t> pcm(size_t(format.rate / 20) * format.Layout().BlockAlign());
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<uint8_t>(1 + i % 251);
        }
        EXPECT_TRUE(session.Play(*render, format, pcm, 0x01, &o.received, &error)) << error;
        return o;
    }

    void SetUlong(platform::RegistryHive& registry, const std::u16string& name, ULONG value)
    {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        registry.SetValue(m_settings, name, REG_BINARY, bytes);
    }

    static uint16_t TypeOf(ULONG kind) { return kind == ENDPOINT_KIND_HP ? kHeadphoneType : kSpeakerType; }

    // The generic device's first start, then a start on each of its kinds from values that agree on it.
    std::map<ULONG, Observed> GenericAgreeingStarts()
    {
        std::map<ULONG, Observed> agreeing;
        FirstStart([] { return switchable_device::Make(kHeadphoneType).device; });
        if (HasFatalFailure()) {
            return agreeing;
        }
        for (ULONG kind : kGenericKinds) {
            GenericDevice g = switchable_device::Make(TypeOf(kind));
            agreeing[kind] = Start(std::move(g.device), {kind, kind, 0}, GenericState(g.model));
        }
        return agreeing;
    }

    static constexpr ULONG kGenericKinds[] = {ENDPOINT_KIND_HP, ENDPOINT_KIND_SPK};  // the generic device's
    std::string m_baseline;
    std::u16string m_settings;
    ULONG m_selectorId = 0;
};

// The generic HAL: every combination of the terminal's stored kind, the selector's, "INITOTTYPEBYSEL" and the type
// the device is on. The device's type wins when "INITOTTYPEBYSEL" is set, the terminal's stored kind otherwise.
TEST_F(OutputTypeStart, AGenericDeviceStartsOnTheTerminalsKindOrTheDevicesAndFollowsIt)
{
    std::map<ULONG, Observed> agreeing = GenericAgreeingStarts();
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_NE(agreeing[ENDPOINT_KIND_HP].channels, agreeing[ENDPOINT_KIND_SPK].channels)
        << "the two kinds show the feature unit's channels alike: the comparison proves nothing";
    for (ULONG terminal : kGenericKinds) {
        for (ULONG selector : kGenericKinds) {
            for (ULONG byDevice : {0u, 1u}) {
                for (ULONG deviceKind : kGenericKinds) {
                    SCOPED_TRACE(testing::Message() << "terminal " << terminal << ", selector " << selector
                                                    << ", INITOTTYPEBYSEL " << byDevice << ", device on "
                                                    << deviceKind);
                    GenericDevice g = switchable_device::Make(TypeOf(deviceKind));
                    EXPECT_EQ(Start(std::move(g.device), {terminal, selector, byDevice}, GenericState(g.model)),
                              agreeing[byDevice != 0 ? deviceKind : terminal]);
                }
            }
        }
    }
}

// The generic HAL with a kind stored for the terminal that none of its types has (a capture kind, the stream's,
// one beyond the table): the start is the one with nothing stored, on an offered type with the device on it: the
// device's type with "INITOTTYPEBYSEL" when the device answers, else the terminal's own (headphones), whatever
// the selector holds.
TEST_F(OutputTypeStart, AGenericDeviceTakesNoStoredKindThatNoneOfItsTypesHas)
{
    std::map<ULONG, Observed> agreeing = GenericAgreeingStarts();
    if (HasFatalFailure()) {
        return;
    }
    for (ULONG terminal : {kNothing, ULONG(ENDPOINT_KIND_LINE), ULONG(ENDPOINT_KIND_MIC), ULONG(ENDPOINT_KIND_STREAM),
                           99u, 0xFFFFFFFFu}) {
        for (ULONG byDevice : {0u, 1u}) {
            for (bool answers : {true, false}) {
                for (ULONG deviceKind : kGenericKinds) {
                    SCOPED_TRACE(testing::Message() << "terminal " << terminal << ", INITOTTYPEBYSEL " << byDevice
                                                    << ", device on " << deviceKind
                                                    << (answers ? "" : " and not answering"));
                    GenericDevice g = switchable_device::Make(TypeOf(deviceKind));
                    if (!answers) {
                        g.model->Stall({0x81, 0x0800, kTerminal, 2}, 1);  // the start's read of its type
                    }
                    EXPECT_EQ(Start(std::move(g.device), {terminal, ENDPOINT_KIND_SPK, byDevice}, GenericState(g.model)),
                              agreeing[byDevice != 0 && answers ? deviceKind : ENDPOINT_KIND_HP]);
                }
            }
        }
    }
}

// The 7242: its terminal keeps the chip's output type in registers and never asks the device for it, so the
// terminal's stored kind wins whatever "INITOTTYPEBYSEL" holds. On S/PDIF the played path's mute silences the
// stream's data itself.
TEST_F(OutputTypeStart, The7242StartsOnItsTerminalsStoredKindAndFollowsIt)
{
    auto make = [] { return sim::FindProfile("chip7242")->make(); };
    FirstStart(make);
    if (HasFatalFailure()) {
        return;
    }
    auto registers = [](sim::ProfileDevice* device) {
        return [device] {
            auto& chip = static_cast<sim::Chip7242&>(*device->chip);
            nlohmann::json d;
            for (int r = 0; r < 3; ++r) {
                d["registers"].push_back(chip.Register(r));
            }
            return d;
        };
    };
    const ULONG kinds[] = {ENDPOINT_KIND_SPK, ENDPOINT_KIND_HP, ENDPOINT_KIND_SPDIF};
    std::map<ULONG, Observed> agreeing;
    for (ULONG kind : kinds) {
        auto device = make();
        sim::ProfileDevice* raw = device.get();
        agreeing[kind] = Start(std::move(device), {kind, kind, 0}, registers(raw));
    }
    for (ULONG terminal : kinds) {
        for (ULONG selector : kinds) {
            for (ULONG byDevice : {0u, 1u}) {
                SCOPED_TRACE(testing::Message() << "terminal " << terminal << ", selector " << selector
                                                << ", INITOTTYPEBYSEL " << byDevice);
                auto device = make();
                sim::ProfileDevice* raw = device.get();
                EXPECT_EQ(Start(std::move(device), {terminal, selector, byDevice}, registers(raw)), agreeing[terminal]);
            }
        }
    }
}

// The ids of a device's output terminals: the AudioControl interface's descriptors of subtype 3.
std::vector<uint8_t> OutputTerminalIds(const sim::ProfileDevice& device)
{
    std::vector<uint8_t> ids;
    const auto& config = device.usb->ConfigurationBytes();
    bool control = false;
    for (size_t i = 0; i + 3 < config.size() && config[i] >= 2; i += config[i]) {
        const uint8_t* d = &config[i];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 7) {
            control = d[5] == 1 && d[6] == 1;
        } else if (control && d[1] == 0x24 && d[2] == 3) {
            ids.push_back(d[3]);
        }
    }
    return ids;
}

// Every built-in profile with a kind stored for each of its output terminals ("UACUnit" and the id), and for an id
// that no terminal has: every value a DWORD holds starts the device. A kind no terminal can take (the stream's, a
// capture kind, one beyond the table) leaves the start as it is with nothing stored; a render kind starts too.
TEST(StoredOutputKinds, EveryProfileStartsWhateverIsStoredForItsTerminals)
{
    for (const sim::DeviceProfile& profile : sim::BuiltInProfiles()) {
        SCOPED_TRACE(profile.name);
        std::string baseline;
        std::u16string settings;
        std::vector<uint8_t> ids;
        {
            tool::DeviceSession first({}, profile.make());
            std::string error;
            ASSERT_TRUE(first.Start(&error)) << error;
            baseline = first.Machine().Registry().Export();
            settings = platform::ToU16(first.Running()["registry"]["driverKey"]["path"].get<std::string>()) +
                       u"\\Settings";
            ids = OutputTerminalIds(first.Device());
        }
        ASSERT_FALSE(ids.empty());
        ids.push_back(200);  // no terminal's
        // What Windows sees of a start with the value given (nullopt: none stored), or why it did not start.
        auto start = [&](uint8_t id, std::optional<ULONG> value) {
            tool::DeviceSession session({}, profile.make());
            auto& registry = session.Machine().Registry();
            EXPECT_TRUE(registry.Import(baseline));
            char name[16];
            std::snprintf(name, sizeof name, "UACUnit%02u", unsigned(id));
            if (value.has_value()) {
                std::vector<uint8_t> bytes(4);
                std::memcpy(bytes.data(), &*value, 4);
                registry.SetValue(settings, platform::ToU16(name), REG_BINARY, bytes);
            } else {
                registry.DeleteValue(settings, platform::ToU16(name));
            }
            std::string error;
            if (!session.Start(&error)) {
                return nlohmann::json(error);
            }
            nlohmann::json running = session.Running();
            running.erase("registry");
            return running;
        };
        for (uint8_t id : ids) {
            const nlohmann::json nothing = start(id, std::nullopt);
            ASSERT_TRUE(nothing.is_object()) << nothing;
            for (ULONG value : {ULONG(ENDPOINT_KIND_STREAM), ULONG(ENDPOINT_KIND_MIC), ENDPOINT_KIND_COUNT, 0xFFFFFFFFu}) {
                SCOPED_TRACE(testing::Message() << "UACUnit" << unsigned(id) << " = " << value);
                EXPECT_EQ(start(id, value), nothing);
            }
            SCOPED_TRACE(testing::Message() << "UACUnit" << unsigned(id) << " = HP");
            EXPECT_TRUE(start(id, ENDPOINT_KIND_HP).is_object());
        }
    }
}

}  // namespace
