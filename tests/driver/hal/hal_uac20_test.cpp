// The 2.0 HAL on devices in the machine: the AudioControl and AudioStreaming walks, the formats of each
// alternate setting over its clock's rates, the capability record of each endpoint, and the descriptors that
// keep a device from starting.
#include "devices/device_profiles.h"
#include "function/node_kinds.h"
#include "uac20_machine_fixture.h"
#include "usb/sysfs_descriptors.h"

namespace {

using namespace uac20_blocks;

constexpr GUID kRawData = {0x00001A7E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Streaming terminal 1 -> feature unit 2 -> speaker 3; microphone 4 -> streaming terminal 5; all on clock 9.
std::vector<std::vector<uint8_t>> DacControls()
{
    return {Header(),
            ClockSource(),
            InputTerminal(1, 0x0101),
            FeatureUnit(2, 1),
            OutputTerminal(3, 0x0301, 2),
            InputTerminal(4, 0x0201),
            OutputTerminal(5, 0x0101, 4)};
}

struct Offer {
    ULONG channels;
    ULONG bits;
    ULONG rate;
    ULONG mask;
    bool raw;
    bool operator==(const Offer&) const = default;
};

std::vector<Offer> Offers(const std::vector<WAVEFORMATEXTENSIBLE>& formats)
{
    std::vector<Offer> out;
    for (const auto& f : formats) {
        out.push_back({f.Format.nChannels, f.Format.wBitsPerSample, f.Format.nSamplesPerSec, f.dwChannelMask,
                       IsEqualGUID(f.SubFormat, kRawData) != 0});
    }
    return out;
}

class HalUac20 : public Uac20MachineTest {
protected:
    // A render interface with the alternate settings given and a stereo capture interface of 16 bits.
    Layout Dac(std::vector<Alternate> render)
    {
        Layout layout;
        layout.controls = DacControls();
        layout.streaming = {{std::move(render)},
                            {{{{AsGeneral(5, 1, 1, 2, 0x3), FormatType(1, 2, 16)}, 0x82, 200}}}};
        return layout;
    }
    static void Rates(Uac2TestModel& model, std::vector<uint32_t> rates, uint8_t clock = kClock)
    {
        std::vector<sim::Uac2AudioControl::Subrange> range;
        for (uint32_t r : rates) {
            range.push_back({r, r, 0});
        }
        model.SetClockRange(clock, range);
    }
};

}  // namespace

// The built-in 2.0 DAC: one engine per AudioStreaming interface, each offering its alternate setting at every
// rate of its terminal's clock in the clock's order; the render path runs from the speaker through the feature
// unit to the streaming terminal.
TEST_F(HalUac20, WalksBuildEnginesWithTheClocksRates)
{
    sim::DescriptorBuilder b = sim::Uac2DacDescriptors();
    PlugDevice(b, ControlDescriptors(b.ConfigurationDescriptor()), false, [](Uac2TestModel& model) {
        std::vector<sim::Uac2AudioControl::Subrange> range;
        for (uint32_t r : sim::kUac2DacRates) {
            range.push_back({r, r, 0});
        }
        model.SetClockRange(9, range);
    });
    ASSERT_EQ(hal->GetStreamEngineCount(), 2u);
    std::vector<Offer> expected;
    for (uint32_t r : sim::kUac2DacRates) {
        expected.push_back({2, 24, r, 0x3, false});
    }
    EXPECT_EQ(Offers(Formats(0)), expected);
    EXPECT_EQ(Offers(Formats(1)), expected);
    const auto f = Formats(0)[0];
    EXPECT_EQ(f.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(f.Format.nBlockAlign, 6);
    EXPECT_EQ(f.Format.nAvgBytesPerSec, 44100u * 6);

    IStreamEngine* render = nullptr;
    IStreamEngine* capture = nullptr;
    ASSERT_EQ(hal->GetStreamEngine(0, &render), STATUS_SUCCESS);
    ASSERT_EQ(hal->GetStreamEngine(1, &capture), STATUS_SUCCESS);
    EXPECT_FALSE(render->IsCapture());
    EXPECT_TRUE(capture->IsCapture());
    std::vector<ULONG> kinds;
    for (ULONG i = 0; i < render->GetUnitCount(); ++i) {
        ITopoNode* unit = nullptr;
        ASSERT_EQ(render->GetUnit(i, &unit), STATUS_SUCCESS);
        kinds.push_back(unit->GetKind());
    }
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), ULONG(NODE_KIND_OUTPUT_TERMINAL)) << "the speaker starts the render path";
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ULONG(NODE_KIND_CLOCK)), 0) << "clocks are not on the path";
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), ULONG(NODE_KIND_VOLUME)), kinds.end());
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave", "LineIn00Wave"}));
}

// Formats by format type and bmFormats through the device's clock: PCM at every rate; raw data only where the
// clock takes the rate; PCM alone when both bits are set; type III as AC-3 then WMA Pro; the channel mask is
// the cluster's configuration as it stands.
TEST_F(HalUac20, FormatsOfEachAlternateSetting)
{
    Plug(Dac({
             {{AsGeneral(1, 1, 0x00000001, 2, 0x3), FormatType(1, 2, 16)}},
             {{AsGeneral(1, 1, 0x80000000, 2, 0x3), FormatType(1, 4, 32)}},
             {{AsGeneral(1, 1, 0x80000001, 2, 0x3), FormatType(1, 3, 24)}},
             {{AsGeneral(1, 3, 0x00001001, 2, 0x3), FormatType(3, 2, 16)}},
             {{AsGeneral(1, 1, 0x00000001, 6, 0x3F), FormatType(1, 2, 16)}},
             {{AsGeneral(1, 1, 0x00000001, 6, 0), FormatType(1, 2, 16)}},
         }),
         [this](Uac2TestModel& model) {
             Rates(model, {44100, 48000});
             // The clock refuses the first rate it is set to: the first raw-data rate.
             model.Stall({0x01, 0x0100, kClock, 1}, 1);
         });
    const auto formats = Formats(0);
    std::vector<Offer> offers = Offers(formats);
    const std::vector<Offer> expected = {
        {2, 16, 44100, 0x3, false}, {2, 16, 48000, 0x3, false},  // PCM
        {2, 32, 48000, 0x3, true},                                 // raw data, 44.1 kHz refused
        {2, 24, 44100, 0x3, false}, {2, 24, 48000, 0x3, false},  // PCM and raw data: PCM
        {2, 16, 44100, 0x3, false}, {2, 16, 44100, 0x3, false},  // type III
        {2, 16, 48000, 0x3, false}, {2, 16, 48000, 0x3, false},
        {6, 16, 44100, 0x3F, false}, {6, 16, 48000, 0x3F, false},
        {6, 16, 44100, 0, false}, {6, 16, 48000, 0, false},
    };
    EXPECT_EQ(offers, expected);
    ASSERT_EQ(formats.size(), expected.size());
    EXPECT_TRUE(IsEqualGUID(formats[5].SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL));
    EXPECT_TRUE(IsEqualGUID(formats[6].SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO));
    EXPECT_TRUE(IsEqualGUID(formats[0].SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
}

// The capability record through the HAL: a capture microphone takes the mask bits 0x28000 and flags 0x12, a
// render endpoint the HAL's flags; an S/PDIF render endpoint beside a capture one gets nothing.
TEST_F(HalUac20, CapabilitiesOfEachEndpoint)
{
    Plug(Dac({{{AsGeneral(1, 1, 1, 2, 0x3), FormatType(1, 2, 16)}}}), [this](Uac2TestModel& m) { Rates(m, {48000}); });
    HalCapabilities caps{};
    ASSERT_EQ(hal->GetStreamEngineCapabilities(1, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.FeatureMask, 0u);
    EXPECT_EQ(caps.Flags, 0x12u) << "a capture endpoint may serve the low-latency interface";
    ASSERT_EQ(hal->GetStreamEngineCapabilities(0, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Flags, 0x12u);
    ASSERT_EQ(hal->GetCapabilities(0, 3, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Flags, 0u) << "S/PDIF render beside a capture engine";
    EXPECT_EQ(hal->GetCapabilities(0, 1, nullptr), STATUS_UNSUCCESSFUL);
}

// A clock rate of 0 Hz has nothing to play at: beside other rates it is left out alone; a clock of nothing but
// 0 Hz (a single rate of 0, or a range from 0 to 0) leaves the settings on it without a format, with a message of
// its own, and the device starts with the endpoints of its other clock.
TEST_F(HalUac20, RatesOf0HzAreLeftOut)
{
    const Alternate stereo = {{AsGeneral(1, 1, 1, 2, 0x3), FormatType(1, 2, 16)}};
    Plug(Dac({stereo}), [this](Uac2TestModel& m) { Rates(m, {0, 48000}); });
    EXPECT_EQ(Offers(Formats(0)), (std::vector<Offer>{{2, 16, 48000, 0x3, false}}));
    EXPECT_EQ(Offers(Formats(1)), (std::vector<Offer>{{2, 16, 48000, 0x3, false}}));
    Unplug();

    // Render on clock 9 of 0 Hz alone, capture on clock 10 of 48 kHz.
    Layout layout = Dac({stereo});
    layout.controls = {Header(),
                       ClockSource(kClock),
                       ClockSource(10),
                       InputTerminal(1, 0x0101),
                       FeatureUnit(2, 1),
                       OutputTerminal(3, 0x0301, 2),
                       InputTerminal(4, 0x0201, 10),
                       OutputTerminal(5, 0x0101, 4, 10)};
    for (const uint32_t resolution : {0u, 1u}) {
        SCOPED_TRACE(resolution);
        machine.Kernel().ClearDebugLog();
        Plug(layout, [&](Uac2TestModel& m) {
            m.SetClockRange(kClock, {{0, 0, resolution}});
            Rates(m, {48000}, 10);
        });
        EXPECT_TRUE(machine.Kernel().DebugLogContains("0 Hz"));
        ASSERT_EQ(hal->GetStreamEngineCount(), 1u);
        EXPECT_EQ(Offers(Formats(0)), (std::vector<Offer>{{2, 16, 48000, 0x3, false}}));
        EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "MicIn00Wave"}));
        Unplug();
    }
}

// A clock whose range holds no common rate (45000 to 47000 Hz) runs at its bounds: the device starts and both
// endpoints offer their formats at the two rates, as a 1.0 range between two standard rates does.
TEST_F(HalUac20, AClockRangeBetweenCommonRatesOffersItsBounds)
{
    const Alternate stereo = {{AsGeneral(1, 1, 1, 2, 0x3), FormatType(1, 2, 16)}};
    Plug(Dac({stereo}), [](Uac2TestModel& m) { m.SetClockRange(kClock, {{45000, 47000, 1}}); });
    const std::vector<Offer> bounds = {{2, 16, 45000, 0x3, false}, {2, 16, 47000, 0x3, false}};
    EXPECT_EQ(Offers(Formats(0)), bounds);
    EXPECT_EQ(Offers(Formats(1)), bounds);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave", "MicIn00Wave"}));
}

// Descriptors the 2.0 HAL refuses keep the device from starting, and nothing of it is left behind.
TEST_F(HalUac20, DescriptorsThatDoNotStart)
{
    const Alternate stereo = {{AsGeneral(1, 1, 1, 2, 0x3), FormatType(1, 2, 16)}};
    struct Case {
        const char* what;
        std::function<void(Layout&)> change;
    } cases[] = {
        {"a clock selector", [](Layout& l) { l.controls.push_back({8, 0x24, 0x0B, 12, 1, kClock, 0x03, 0}); }},
        {"an AudioStreaming interface of protocol 0", [](Layout& l) { l.streaming[0].protocol = 0; }},
        {"a format type before the AS general",
         [](Layout& l) {
             auto& d = l.streaming[0].alternates[0].descriptors;
             std::swap(d[0], d[1]);
         }},
        {"an AS general of format type II", [](Layout& l) { l.streaming[0].alternates[0].descriptors[0][5] = 2; }},
        {"a format of no channels", [](Layout& l) { l.streaming[0].alternates[0].descriptors[0][10] = 0; }},
        {"a terminal on a clock that is no entity",
         [](Layout& l) { l.controls[2] = InputTerminal(1, 0x0101, 30); }},
        {"a stream linked to a feature unit", [](Layout& l) { l.streaming[0].alternates[0].descriptors[0][3] = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout layout = Dac({stereo});
        c.change(layout);
        const sim::DescriptorBuilder b = Build(layout);
        PlugUsb(std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                                 std::map<uint8_t, std::u16string>{}),
                ControlDescriptors(b.ConfigurationDescriptor()), false,
                [](Uac2TestModel& m) { Rates(m, {48000}); });
        EXPECT_NE(plugged->state, sim::DeviceState::Started);
        Unplug();
    }
}

// The real 2.0 DAC of tests/data: its render interface offers 16-, 24- and 32-bit PCM at every clock rate and
// its fourth alternate setting raw data.
TEST_F(HalUac20, RealDeviceStarts)
{
    std::string error;
    auto device = sim::LoadSysfsDevice(std::string(USBAUDIO_TEST_DATA) + "/realdev/uac2-dac-2d87-c002", true, &error);
    ASSERT_TRUE(device) << error;
    const auto controls = ControlDescriptors(device->ConfigurationBytes());
    PlugUsb(std::move(device), controls, false, [this](Uac2TestModel& m) {
        Rates(m, {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}, 5);
    });
    ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    ASSERT_EQ(hal->GetStreamEngineCount(), 1u);
    std::map<std::pair<ULONG, bool>, size_t> perLayout;
    for (const Offer& o : Offers(Formats(0))) {
        EXPECT_EQ(o.channels, 2u);
        ++perLayout[{o.bits, o.raw}];
    }
    EXPECT_EQ(perLayout, (std::map<std::pair<ULONG, bool>, size_t>{
                             {{16, false}, 8}, {{24, false}, 8}, {{32, false}, 8}, {{32, true}, 8}}));
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}));
}
