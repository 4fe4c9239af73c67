// The generic 1.0 HAL inside the USB device object: a device described only by its descriptors starts with its
// entities, stream engines, formats and signal paths.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/driver_entry.h"
#include "core/usb_audio_device.h"
#include "devices/device_profiles.h"
#include "function/node_interfaces.h"
#include "function/node_kinds.h"
#include "hal/hal_uac10.h"
#include "machine/machine.h"
#include "platform/host/kernel_host.h"
#include "platform/host/portcls_host.h"
#include "support/function_stack.h"
#include "support/real_device.h"
#include "stream/istream_engine.h"
#include "usb/sysfs_descriptors.h"
#include "usb/usb_physical_device.h"
#include "uac10_device_fixture.h"

namespace {

class HalUac10 : public Uac10DeviceTest {
protected:
    // A device of the builder's descriptors that the generic HAL serves, with its units' state.
    static std::unique_ptr<sim::ProfileDevice> Generic(const sim::DescriptorBuilder& b)
    {
        auto device = std::make_unique<sim::ProfileDevice>();
        device->usb = std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                                       std::map<uint8_t, std::u16string>{{0x50, u"Generic"}});
        sim::InstallUnits(*device);
        return device;
    }
    // A stereo 16-bit render interface through a feature unit to a speaker, one alternate setting (from 1) for
    // each format-type descriptor given (without its length byte).
    static std::vector<uint8_t> WithLength(const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> whole(1, static_cast<uint8_t>(body.size() + 1));
        whole.insert(whole.end(), body.begin(), body.end());
        return whole;
    }
    static sim::DescriptorBuilder Render(const std::vector<std::vector<uint8_t>>& formatTypes)
    {
        sim::DescriptorBuilder b;
        b.Device(0x1209, 0x0001);
        b.Interface(0, 0, 0, 1, 1, 0)
            .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
            .Descriptor({0x24, 6, 2, 1, 1, 0x03, 0x00, 0x00, 0})
            .Descriptor({0x24, 3, 3, 0x02, 0x03, 0, 2, 0})
            .Interface(1, 0, 0, 1, 2, 0);
        for (size_t i = 0; i < formatTypes.size(); ++i) {
            b.Interface(1, static_cast<uint8_t>(i + 1), 1, 1, 2, 0)
                .Descriptor({0x24, 1, 1, 1, 1, 0})
                .Bytes(WithLength(formatTypes[i]))
                .Endpoint(0x01, 0x09, 192, 1);
        }
        return b;
    }
    // The rates of every engine's formats, in order.
    std::vector<ULONG> OfferedRates()
    {
        std::vector<ULONG> rates;
        for (ULONG e = 0; e < object->GetStreamEngineCount(); ++e) {
            IStreamEngine* engine = Engine(e);
            for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
                WAVEFORMATEXTENSIBLE format;
                EXPECT_EQ(engine->GetFormat(i, &format), STATUS_SUCCESS);
                rates.push_back(format.Format.nSamplesPerSec);
            }
        }
        return rates;
    }
    // The kinds of an engine's units, in order.
    std::vector<ULONG> UnitKinds(IStreamEngine* engine)
    {
        std::vector<ULONG> kinds;
        for (ULONG i = 0; i < engine->GetUnitCount(); ++i) {
            kinds.push_back(Unit(engine, i)->GetKind());
        }
        return kinds;
    }
};

TEST_F(HalUac10, DefaultHeadsetStarts)
{
    ASSERT_EQ(Start(sim::FindProfile("headset")->make()), STATUS_SUCCESS) << [&] { std::string all; for (auto& l : machine.Kernel().DebugLog()) all += l + "\n"; return all; }();
    EXPECT_TRUE(machine.Kernel().DebugLogContains("[Tavo] Create CreateHalUAC10 2"));
    ASSERT_EQ(object->GetStreamEngineCount(), 2u);
    IStreamEngine* render = nullptr;
    IStreamEngine* capture = nullptr;
    ASSERT_EQ(object->GetStreamEngine(0, &render), STATUS_SUCCESS);
    ASSERT_EQ(object->GetStreamEngine(1, &capture), STATUS_SUCCESS);
    EXPECT_EQ(render->IsCapture(), 0u);
    EXPECT_NE(capture->IsCapture(), 0u);
    EXPECT_EQ(render->GetFormatCount(), 2u);
    EXPECT_EQ(capture->GetFormatCount(), 2u);
    // Render: the headphone terminal first, the feature unit's nodes, then the streaming terminal.
    auto renderKinds = UnitKinds(render);
    ASSERT_FALSE(renderKinds.empty());
    EXPECT_EQ(renderKinds.front(), ULONG(NODE_KIND_OUTPUT_TERMINAL));
    EXPECT_EQ(renderKinds.back(), ULONG(NODE_KIND_INPUT_TERMINAL));
    EXPECT_NE(std::find(renderKinds.begin(), renderKinds.end(), ULONG(NODE_KIND_VOLUME)), renderKinds.end());
    // Capture: the streaming terminal first, the selector, the microphone.
    auto captureKinds = UnitKinds(capture);
    ASSERT_FALSE(captureKinds.empty());
    EXPECT_EQ(captureKinds.front(), ULONG(NODE_KIND_OUTPUT_TERMINAL));
    EXPECT_NE(std::find(captureKinds.begin(), captureKinds.end(), ULONG(NODE_KIND_SELECTOR)), captureKinds.end());
}

}  // namespace

namespace {

// The driver loaded into the machine starts the default headset through the adapter start.
TEST(HalUac10InTheMachine, DefaultHeadsetStartsThroughTheDriver)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    auto device = sim::FindProfile("headset")->make();
    sim::UsbPhysicalDevice bus(*device->usb);
    sim::PluggedDevice* plugged = machine.Plug(bus);
    EXPECT_EQ(plugged->startStatus, STATUS_SUCCESS);
    EXPECT_EQ(plugged->state, sim::DeviceState::Started);
    machine.Unplug(plugged);
}

// The real gamepad, its capture setting changed by edit (which gets the whole configuration and the offset of that
// setting's format type descriptor).
std::unique_ptr<sim::ProfileDevice> Gamepad(const std::function<void(std::vector<uint8_t>&, size_t)>& edit)
{
    std::ifstream file(std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/descriptors",
                       std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    sim::RawDescriptors raw;
    std::string error;
    EXPECT_TRUE(sim::SplitSysfsDescriptors(bytes, &raw, &error)) << error;
    size_t formatType = 0;
    int interfaceNumber = -1;
    for (size_t at = 0; at + 3 <= raw.configuration.size() && raw.configuration[at] >= 2; at += raw.configuration[at]) {
        const uint8_t* d = &raw.configuration[at];
        interfaceNumber = d[1] == USB_INTERFACE_DESCRIPTOR_TYPE ? d[2] : interfaceNumber;
        if (interfaceNumber == 2 && d[1] == 0x24 && d[2] == 2) {
            formatType = at;
        }
    }
    EXPECT_NE(formatType, 0u);
    edit(raw.configuration, formatType);
    raw.configuration[2] = static_cast<uint8_t>(raw.configuration.size());
    raw.configuration[3] = static_cast<uint8_t>(raw.configuration.size() >> 8);
    auto device = std::make_unique<sim::ProfileDevice>();
    device->usb = std::make_unique<sim::UsbDevice>(raw.device, raw.configuration,
                                                   std::map<uint8_t, std::u16string>{{0x50, u"Generic"}}, true);
    sim::InstallUnits(*device);
    return device;
}

// The gamepad started through the driver: the subdevices it registered.
std::vector<std::string> StartedSubdevices(sim::Machine& machine, sim::ProfileDevice& device)
{
    sim::UsbPhysicalDevice bus(*device.usb);
    sim::PluggedDevice* plugged = machine.Plug(bus);
    std::vector<std::string> names;
    EXPECT_EQ(plugged->startStatus, STATUS_SUCCESS);
    if (plugged->state == sim::DeviceState::Started) {
        for (const auto& subdevice : platform::portcls::Subdevices(plugged->pdo->AttachedDevice)) {
            names.push_back(platform::ToU8(subdevice.name));
        }
    }
    machine.Unplug(plugged);
    return names;
}

// A capture range with no standard rate in it (45000 to 47000 Hz) offers its bounds: the device starts with both
// endpoints.
TEST(HalUac10InTheMachine, CaptureRangeWithoutAStandardRateStartsTheDevice)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    auto device = Gamepad([](std::vector<uint8_t>& config, size_t at) {
        const std::vector<uint8_t> range = {14, 0x24, 2, 1, 2, 2, 16, 0, 0xC8, 0xAF, 0, 0x98, 0xB7, 0};
        config.erase(config.begin() + long(at), config.begin() + long(at + config[at]));
        config.insert(config.begin() + long(at), range.begin(), range.end());
    });
    EXPECT_EQ(StartedSubdevices(machine, *device),
              (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave", "HeadSetIn00Wave"}));
}

// An endpoint whose packets can carry none of its formats is left out with its own message; the device starts
// with the others.
TEST(HalUac10InTheMachine, EndpointWithoutAFormatIsLeftOut)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    // 48000 Hz of 16-bit stereo needs 192 bytes a millisecond; the capture endpoint takes 188.
    auto device = Gamepad([](std::vector<uint8_t>& config, size_t at) {
        uint8_t* endpoint = &config[at + config[at]];
        ASSERT_EQ(endpoint[1], USB_ENDPOINT_DESCRIPTOR_TYPE);
        endpoint[4] = 188;
        endpoint[5] = 0;
    });
    EXPECT_EQ(StartedSubdevices(machine, *device), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}));
    EXPECT_TRUE(machine.Kernel().DebugLogContains(
        "AudioStreaming interface 2 offers no format its endpoint carries: the endpoint is left out"));
}

}  // namespace

namespace {

// Real 1.0 devices start from their descriptors: one engine per AudioStreaming interface with the formats their
// descriptors declare; a bare terminal-to-terminal render path gets a software mute in front of its terminal.
TEST_F(HalUac10, RealDevicesStartWithTheirPaths)
{
    ASSERT_EQ(Start(RealDevice("uac1-djplayer-08e4-0157", {{0x50, u"Generic"}})), STATUS_SUCCESS);
    ASSERT_EQ(object->GetStreamEngineCount(), 1u);
    IStreamEngine* render = nullptr;
    ASSERT_EQ(object->GetStreamEngine(0, &render), STATUS_SUCCESS);
    EXPECT_EQ(render->GetFormatCount(), 2u);
    ASSERT_EQ(UnitKinds(render), (std::vector<ULONG>{NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_INPUT_TERMINAL,
                                                      NODE_KIND_MUTE}));
    EXPECT_EQ(render->GetDspUnitCount(), 1u);
    ITopoNode* terminal = nullptr;
    ITopoNode* mute = nullptr;
    ASSERT_EQ(render->GetUnit(0, &terminal), STATUS_SUCCESS);
    ASSERT_EQ(render->GetUnit(2, &mute), STATUS_SUCCESS);
    EXPECT_EQ(mute->GetId(), object->GetNodeCount() - 1) << "the mute takes the next free node id";
    ULONG sources[2] = {};
    ULONG count = 2;
    ASSERT_EQ(terminal->GetSources(&count, sources), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(sources[0], mute->GetId()) << "the speaker terminal is fed by the mute";
    Unplug();

    ASSERT_EQ(Start(RealDevice("uac1-gamepad-054c-0ce6", {{0x50, u"Generic"}})), STATUS_SUCCESS);
    ASSERT_EQ(object->GetStreamEngineCount(), 2u);
    IStreamEngine* capture = nullptr;
    ASSERT_EQ(object->GetStreamEngine(0, &render), STATUS_SUCCESS);
    ASSERT_EQ(object->GetStreamEngine(1, &capture), STATUS_SUCCESS);
    EXPECT_EQ(render->GetFormatCount(), 1u);
    EXPECT_EQ(capture->GetFormatCount(), 2u);
    EXPECT_EQ(render->GetDspUnitCount(), 0u) << "the feature unit's mute serves the path";
}

// Start-up failures of the descriptors: each fails Init with the walk's status and leaves nothing behind.
TEST_F(HalUac10, MalformedDescriptorsFailTheStart)
{
    struct Case {
        const char* what;
        std::function<void(sim::DescriptorBuilder&)> body;
        NTSTATUS status;
    } cases[] = {
        {"processing unit",
         [](auto& b) {
             b.Interface(0, 0, 0, 1, 1, 0).Descriptor({0x24, 1, 0, 1, 8, 0}).Descriptor({0x24, 7, 9, 1, 0, 1, 1, 0});
         },
         STATUS_UNSUCCESSFUL},
        {"general linked to a unit",
         [](auto& b) {
             b.Interface(0, 0, 0, 1, 1, 0)
                 .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
                 .Descriptor({0x24, 5, 2, 1, 1, 0})
                 .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 2, 0})
                 .Interface(1, 1, 0, 1, 2, 0)
                 .Descriptor({0x24, 1, 2, 1, 1, 0});
         },
         STATUS_INVALID_PARAMETER},
        {"render path that reaches no outside terminal",
         [](auto& b) {
             b.Interface(0, 0, 0, 1, 1, 0)
                 .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
                 .Descriptor({0x24, 2, 4, 0x01, 0x02, 0, 1, 0, 0, 0, 0})
                 .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 4, 0})
                 .Interface(1, 1, 0, 1, 2, 0)
                 .Descriptor({0x24, 1, 1, 1, 1, 0})
                 .Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0});
         },
         STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        sim::DescriptorBuilder b;
        b.Device(0x1209, 0x0001);
        c.body(b);
        auto device = std::make_unique<sim::ProfileDevice>();
        device->usb = std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                                       std::map<uint8_t, std::u16string>{{0x50, u"Generic"}});
        EXPECT_EQ(Start(std::move(device)), c.status) << c.what;
        Unplug();
    }
}

// A setting whose continuous range holds no standard rate offers the range's own bounds.
TEST_F(HalUac10, RangeWithoutAStandardRateOffersItsBounds)
{
    ASSERT_EQ(Start(Generic(Render({
                  {0x24, 2, 1, 2, 2, 16, 0, 0xC8, 0xAF, 0, 0x98, 0xB7, 0},  // 45000 to 47000 Hz
                  {0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0},
              }))),
              STATUS_SUCCESS);
    EXPECT_EQ(OfferedRates(), (std::vector<ULONG>{45000, 47000, 48000}));
    Unplug();
}

// A format type whose only rates are 0 Hz (a continuous range from 0 to 0 Hz, or one discrete rate of 0) has nothing
// to play at: its setting is left out with a message of its own, and the device starts with its other settings, or
// without the endpoint when it has none.
TEST_F(HalUac10, SettingsWhoseOnlyRateIs0HzAreLeftOut)
{
    const std::vector<uint8_t> range0 = {0x24, 2, 1, 2, 2, 16, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> discrete0 = {0x24, 2, 1, 2, 2, 16, 1, 0, 0, 0};
    const std::vector<uint8_t> rate48k = {0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0};
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> formatTypes;  // of alternate settings 1, 2, ...
        std::vector<ULONG> rates;                       // offered by the render engine; none: no engine
    } cases[] = {
        {"a range of 0 Hz beside 48 kHz", {range0, rate48k}, {48000}},
        {"a discrete 0 Hz beside 48 kHz", {discrete0, rate48k}, {48000}},
        {"nothing but 0 Hz", {range0, discrete0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine.Kernel().ClearDebugLog();
        ASSERT_EQ(Start(Generic(Render(c.formatTypes))), STATUS_SUCCESS);
        EXPECT_TRUE(machine.Kernel().DebugLogContains("0 Hz"));
        EXPECT_EQ(object->GetStreamEngineCount(), c.rates.empty() ? 0u : 1u);
        EXPECT_EQ(OfferedRates(), c.rates);
        Unplug();
    }
}

}  // namespace

namespace {

// Path walks of a render engine: a mixer ends the walk (it is a unit, its inputs are not), and an outside terminal
// that does not reach the stream takes nothing away from one that does.
TEST_F(HalUac10, RenderPathsStopAtMixersAndSkipOtherTerminals)
{
    struct Case {
        const char* what;
        std::function<void(sim::DescriptorBuilder&)> body;
        std::vector<ULONG> kinds;
    } cases[] = {
        {"through a mixer",
         [](auto& b) {
             b.Interface(0, 0, 0, 1, 1, 0)
                 .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
                 .Descriptor({0x24, 2, 4, 0x01, 0x02, 0, 2, 3, 0, 0, 0})
                 .Descriptor({0x24, 4, 2, 2, 1, 4, 2, 3, 0, 0, 0, 0})
                 .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 2, 0});
         },
         // the mixer's inputs are not walked; the stream's own terminal (the wave filter's bridge) is listed
         {NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_MIXER, NODE_KIND_INPUT_TERMINAL}},
        {"a second speaker fed by the microphone",
         [](auto& b) {
             b.Interface(0, 0, 0, 1, 1, 0)
                 .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
                 .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 1, 0})
                 .Descriptor({0x24, 2, 4, 0x01, 0x02, 0, 2, 3, 0, 0, 0})
                 .Descriptor({0x24, 3, 5, 0x01, 0x03, 0, 4, 0});
         },
         {NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_INPUT_TERMINAL, NODE_KIND_MUTE}},
    };
    for (const auto& c : cases) {
        sim::DescriptorBuilder b;
        b.Device(0x1209, 0x0001);
        c.body(b);
        b.Interface(1, 0, 0, 1, 2, 0)
            .Interface(1, 1, 1, 1, 2, 0)
            .Descriptor({0x24, 1, 1, 1, 1, 0})
            .Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0})
            .Endpoint(0x01, 0x09, 192, 1);
        ASSERT_EQ(Start(Generic(b)), STATUS_SUCCESS) << c.what;
        IStreamEngine* render = nullptr;
        ASSERT_EQ(object->GetStreamEngine(0, &render), STATUS_SUCCESS);
        EXPECT_EQ(UnitKinds(render), c.kinds) << c.what;
        Unplug();
    }
}

}  // namespace

namespace {

// Identification inside Init: the chips' vendor answers set the capability words every endpoint reports, and a
// refused pair of answers fails the start.
TEST_F(HalUac10, IdentificationByVendorAnswers)
{
    struct Case {
        USHORT vid, pid;
        std::u16string text;
        std::vector<uint8_t> answers;  // one byte per vendor request, in order
        NTSTATUS status;
        ULONG mask;
        ULONGLONG flags;
    } cases[] = {
        {0x09DA, 0x2702, u"7244", {31}, STATUS_SUCCESS, 0x3E00A5, 0x41},
        {0x09DA, 0x2702, u"7244", {30}, STATUS_SUCCESS, 0, 0},
        {0x1209, 0x0001, u"KVQ410", {0x0F, 0x00}, STATUS_SUCCESS, 0x3E087, HAL_CAPABILITY_ASIO},
        {0x1209, 0x0001, u"KVQ410", {0x0F, 0x02}, STATUS_UNSUCCESSFUL, 0, 0},
    };
    for (const auto& c : cases) {
        sim::DescriptorBuilder b = sim::DefaultHeadsetDescriptors();
        b.Device(c.vid, c.pid, 1, 2, 3);
        auto device = std::make_unique<sim::ProfileDevice>();
        device->usb = std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                                       std::map<uint8_t, std::u16string>{{0x50, c.text}}, false);
        sim::InstallUnits(*device);
        size_t next = 0;
        sim::ProfileDevice* profile = device.get();
        std::vector<uint8_t> answers = c.answers;
        std::vector<uint16_t> asked;
        // Vendor requests to the "other" recipient answer from the table; the rest goes to the units.
        profile->usb->SetControlHandler([profile, &answers, &next, &asked](const sim::ControlSetup& s,
                                                                            std::vector<uint8_t>& d) {
            if (s.Type() == 2 && s.Recipient() == 3 && !d.empty() && next < answers.size()) {
                asked.push_back(s.wValue);
                d[0] = answers[next++];
                return USBD_STATUS(USBD_STATUS_SUCCESS);
            }
            for (auto& unit : profile->featureUnits) {
                if (unit->UnitId() == (s.wIndex >> 8)) {
                    return unit->HandleControl(s, d);
                }
            }
            if (auto it = profile->selectors.find(uint8_t(s.wIndex >> 8)); it != profile->selectors.end()) {
                if (!d.empty()) {
                    d[0] = 1;
                }
                return USBD_STATUS(USBD_STATUS_SUCCESS);
            }
            return USBD_STATUS(USBD_STATUS_STALL_PID);
        });
        EXPECT_EQ(Start(std::move(device)), c.status) << std::hex << c.pid;
        if (NT_SUCCESS(c.status)) {
            HalCapabilities caps{};
            ASSERT_EQ(object->GetStreamEngineCapabilities(0, &caps), STATUS_SUCCESS);
            EXPECT_EQ(caps.FeatureMask, c.mask);
            EXPECT_EQ(+caps.Flags, c.flags);
        }
        EXPECT_EQ(asked.size(), c.answers.size());
        if (c.answers.size() == 2) {
            EXPECT_EQ(asked, (std::vector<uint16_t>{0x001A, 0x0020}));
        }
        Unplug();
    }
}

}  // namespace
