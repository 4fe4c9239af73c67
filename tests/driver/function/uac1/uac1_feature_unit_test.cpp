// The USB Audio Class 1.0 feature unit against the simulated AudioControl interface: channel counts and the
// channel numbers on the wire, the wire units of levels, the vendor control map, and the nodes it builds.
#include "driver/function/uac1/uac1_fixture.h"
#include "function/node_kinds.h"
#include "function/uac1/uac1_feature_unit.h"

namespace {

using Match = sim::Uac1AudioControl::Match;
constexpr LONG dB(double v) { return static_cast<LONG>(v * 65536); }
constexpr uint8_t kUnit = 5;

// A feature unit with one-byte bitmaps (master first) and the closing iFeature byte.
std::vector<uint8_t> Unit8(std::vector<uint8_t> bitmaps, uint8_t iFeature = 0)
{
    std::vector<uint8_t> d = {0, 0x24, 6, kUnit, 1, 1};
    d.insert(d.end(), bitmaps.begin(), bitmaps.end());
    d.push_back(iFeature);
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// The same with two-byte bitmaps.
std::vector<uint8_t> Unit16(std::vector<uint16_t> bitmaps)
{
    std::vector<uint8_t> d = {0, 0x24, 6, kUnit, 1, 2};
    for (uint16_t b : bitmaps) {
        d.push_back(sim::Lo(b));
        d.push_back(sim::Hi(b));
    }
    d.push_back(0);
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

class Uac1FeatureUnit : public Uac1EntityTest {
protected:
    CUac1FeatureUnit* Make(const std::vector<uint8_t>& descriptor, NTSTATUS expected = STATUS_SUCCESS)
    {
        Plug({descriptor});
        return Build<CUac1FeatureUnit>(descriptor, expected);
    }
    // The channel numbers of the requests that reached the unit with this request code.
    std::vector<int> ChannelNumbers(uint8_t request)
    {
        std::vector<int> out;
        for (const auto& l : ac->Requests({request, -1, kUnit, -1})) {
            out.push_back(l.setup.wValue & 0xFF);
        }
        return out;
    }
};

TEST_F(Uac1FeatureUnit, ChannelCountsAndChannelNumbers)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bitmaps;  // master first; mute on the master everywhere so that the unit builds
        ULONG cs;
        NTSTATUS countStatus;
        ULONG count;
        std::vector<int> numbers;  // the channel number each channel index goes out with
    };
    const std::vector<Case> cases = {
        {"mute on the master only", {0x01, 0x00, 0x00}, 1, STATUS_SUCCESS, 1, {0}},
        {"volume on channel 1 only", {0x01, 0x02, 0x00}, 2, STATUS_SUCCESS, 1, {1}},
        {"volume on channels 1 and 2", {0x01, 0x02, 0x02}, 2, STATUS_SUCCESS, 2, {1, 2}},
        {"volume on the master and channel 1", {0x03, 0x02, 0x00}, 2, STATUS_SUCCESS, 1, {0}},
        {"volume on channels 1 and 3", {0x01, 0x02, 0x00, 0x02}, 2, STATUS_SUCCESS, 2, {1, 3}},
        {"volume on channels 1 to 8", {0x01, 2, 2, 2, 2, 2, 2, 2, 2}, 2, STATUS_SUCCESS, 8, {1, 2, 3, 4, 7, 8, 5, 6}},
        // Without channels 7 and 8 there is nothing to exchange 5 and 6 with.
        {"volume on channels 1 to 6", {0x01, 2, 2, 2, 2, 2, 2}, 2, STATUS_SUCCESS, 6, {1, 2, 3, 4, 5, 6}},
        {"bass nowhere", {0x01, 0x02, 0x02}, 3, STATUS_UNSUCCESSFUL, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDownEntities();
        CUac1FeatureUnit* unit = Make(Unit8(c.bitmaps));
        ULONG count = 99;
        EXPECT_EQ(unit->GetChannelCount(c.cs, &count), c.countStatus);
        EXPECT_EQ(count, c.count);
        ac->ClearLog();
        for (ULONG ch = 0; ch < c.count; ++ch) {
            LONG level = 0;
            BYTE on = 0;
            EXPECT_EQ(c.cs == 1 ? unit->GetValue(c.cs, ch, &on) : unit->GetValue(c.cs, ch, &level), STATUS_SUCCESS);
        }
        EXPECT_EQ(ChannelNumbers(0x81), c.numbers);
        // One channel past the count is refused without a request.
        LONG level = 0;
        ac->ClearLog();
        EXPECT_EQ(unit->GetValue(c.cs, c.count, &level), c.count == 0 ? c.countStatus : STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(ac->Log().empty());
    }
}

TEST_F(Uac1FeatureUnit, TheClosingIFeatureByteIsNoChannel)
{
    // Two logical channels with mute; iFeature 3 would read as mute and volume on a third channel.
    CUac1FeatureUnit* unit = Make(Unit8({0x00, 0x01, 0x01}, 3));
    ULONG count = 0;
    EXPECT_EQ(unit->GetChannelCount(1, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(unit->HasControl(2));
    EXPECT_EQ(unit->GetChannelCount(2, &count), STATUS_UNSUCCESSFUL);

    // The real gamepad's unit: mute and volume on the master, four channels without controls, iFeature 0.
    const std::vector<uint8_t> gamepad = {0x0c, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
    TearDownEntities();
    Plug({gamepad});
    CUac1FeatureUnit* pad = Build<CUac1FeatureUnit>(gamepad);
    EXPECT_EQ(pad->GetChannelCount(2, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
}

TEST_F(Uac1FeatureUnit, LevelsOnTheWire)
{
    CUac1FeatureUnit* unit = Make(Unit16({0x0001, 0x001E}));  // volume, bass, mid, treble on channel 1
    auto sent = [&](ULONG cs, LONG value) {
        ac->ClearLog();
        EXPECT_EQ(unit->SetValue(cs, 0, value), STATUS_SUCCESS);
        return ac->Log().at(0).data;
    };
    EXPECT_EQ(sent(2, LEVEL_SILENCE), (std::vector<uint8_t>{0x00, 0x80}));
    EXPECT_EQ(sent(2, -32768), (std::vector<uint8_t>{0x80, 0xFF}));  // -0.5 dB
    EXPECT_EQ(sent(2, dB(-10.3)), (std::vector<uint8_t>{0xB3, 0xF5}));  // toward minus infinity: -2637, not -2636
    EXPECT_EQ(sent(3, dB(6)), std::vector<uint8_t>{0x18});
    EXPECT_EQ(ac->Log().at(0).setup.wValue, 0x0301);
    EXPECT_EQ(ac->Log().at(0).setup.wIndex, kUnit << 8 | kControlInterface);
    EXPECT_EQ(ac->Log().at(0).setup.bmRequestType, 0x21);

    LONG value = 0;
    ac->Feature(kUnit)->SetCurrent(3, 1, -8);  // 0xF8
    EXPECT_EQ(unit->GetValue(3, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, static_cast<LONG>(0xFFFE0000));
    ac->Feature(kUnit)->SetCurrent(2, 1, -32768);  // the class's silence reads as -128 dB
    EXPECT_EQ(unit->GetValue(2, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, static_cast<LONG>(0xFF800000));

    ac->Feature(kUnit)->SetRange(2, {-60 * 256, 6 * 256, 128});
    ac->ClearLog();
    LONG max = 0, min = 0, res = 0;
    EXPECT_EQ(unit->GetRange(2, &max, &min, &res), STATUS_SUCCESS);
    EXPECT_EQ(max, dB(6));
    EXPECT_EQ(min, dB(-60));
    EXPECT_EQ(res, dB(0.5));
    ASSERT_EQ(ac->Log().size(), 3u);
    EXPECT_EQ(ac->Log()[0].setup.bRequest, 0x83);
    EXPECT_EQ(ac->Log()[1].setup.bRequest, 0x82);
    EXPECT_EQ(ac->Log()[2].setup.bRequest, 0x84);

    // A failing request writes nothing.
    ac->Stall({0x82, -1, -1, -1});
    max = min = res = 7;
    EXPECT_NE(unit->GetRange(2, &max, &min, &res), STATUS_SUCCESS);
    EXPECT_EQ(max + min + res, 21);
    ac->Stall({0x81, -1, -1, -1});
    value = 7;
    EXPECT_NE(unit->GetValue(2, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 7);
}

TEST_F(Uac1FeatureUnit, RangeOfAControlOnHigherChannelsOnly)
{
    // Volume on channels 3 and 4 only: its range is the first channel's that has it, not the master's.
    CUac1FeatureUnit* unit = Make(Unit8({0x01, 0x00, 0x00, 0x02, 0x02}));
    LONG max = 0, min = 0, res = 0;
    ac->ClearLog();
    EXPECT_EQ(unit->GetRange(2, &max, &min, &res), STATUS_SUCCESS);
    EXPECT_EQ(ChannelNumbers(0x83), std::vector<int>{3});
    LONG value = 0;
    EXPECT_EQ(unit->GetValue(2, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(ChannelNumbers(0x81), std::vector<int>{4});
}

TEST_F(Uac1FeatureUnit, VendorControlMap)
{
    const auto descriptor = Unit8({0x01, 0x00, 0x00});
    Plug({descriptor});
    // 0x8B on channels 1 and 2, 0x8C on the master.
    ac->SetMemory(kUnit, sim::Uac1AudioControl::VendorControlMap(2, {0x0800, 0x0400, 0x0400}));
    ac->SetVendorCurrent(kUnit, 0x8B, 2, 1);
    CUac1FeatureUnit* unit = Build<CUac1FeatureUnit>(descriptor);
    auto mem = ac->Requests({0x85, -1, kUnit, 1});
    ASSERT_EQ(mem.size(), 2u);
    EXPECT_EQ(mem[0].setup.wValue, 0x0010);
    EXPECT_EQ(mem[0].setup.wLength, 2);
    EXPECT_EQ(mem[1].setup.wValue, 0x0000);
    EXPECT_EQ(mem[1].setup.wLength, 25);

    ULONG count = 0;
    EXPECT_EQ(unit->GetChannelCount(0x8B, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(unit->GetChannelCount(0x8C, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    BYTE on = 0;
    ac->ClearLog();
    EXPECT_EQ(unit->GetValue(0x8B, 1, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(unit->SetValue(0x8C, 0, BYTE{1}), STATUS_SUCCESS);
    EXPECT_EQ(ac->VendorCurrent(kUnit, 0x8C, 0), 1);
    ASSERT_EQ(ac->Log().size(), 2u);
    EXPECT_EQ(ac->Log()[0].setup.bmRequestType, 0xC1);
    EXPECT_EQ(ac->Log()[0].setup.wValue, 0x8B02);
    EXPECT_EQ(ac->Log()[1].setup.bmRequestType, 0x41);
    EXPECT_EQ(ac->Log()[1].setup.wValue, 0x8C00);
    // Mute, then one custom node per vendor control: three nodes.
    EXPECT_EQ(hal->GetNodeCount(), 3u);
    EXPECT_EQ(HalNode(1)->GetKind(), static_cast<ULONG>(NODE_KIND_CUSTOM));
    EXPECT_EQ(HalNode(2)->GetKind(), static_cast<ULONG>(NODE_KIND_CUSTOM));
}

TEST_F(Uac1FeatureUnit, WithoutAUsableMapNoVendorControlExists)
{
    struct Case {
        const char* what;
        std::function<void(sim::Uac1AudioControl&)> device;
        NTSTATUS countStatus;
    };
    const std::vector<Case> cases = {
        {"GET_MEM stalls", [](sim::Uac1AudioControl&) {}, STATUS_INVALID_PARAMETER},
        {"entries of one byte",
         [](sim::Uac1AudioControl& a) { a.SetMemory(kUnit, sim::Uac1AudioControl::VendorControlMap(1, {0x04, 0x04})); },
         STATUS_UNSUCCESSFUL},
        {"a length past what was read",
         [](sim::Uac1AudioControl& a) {
             auto map = sim::Uac1AudioControl::VendorControlMap(2, {0x0000});
             a.SetMemory(kUnit, map);
             a.AnswerShort({0x85, 0x0010, kUnit, 1}, 2);
             a.Stall({0x85, 0x0000, kUnit, 1});  // the block itself never comes
         },
         STATUS_INVALID_PARAMETER},
    };
    const auto descriptor = Unit8({0x01, 0x00});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDownEntities();
        Plug({descriptor});
        c.device(*ac);
        CUac1FeatureUnit* unit = Build<CUac1FeatureUnit>(descriptor);
        ULONG count = 9;
        EXPECT_EQ(unit->GetChannelCount(0x8B, &count), c.countStatus);
        EXPECT_FALSE(unit->HasControl(0x8B));
        EXPECT_EQ(hal->GetNodeCount(), 1u);
    }
}

TEST_F(Uac1FeatureUnit, NodesInTheirOrderAndChained)
{
    // Mute, volume and bass on the master, AGC and loudness on channel 1 of two.
    const auto descriptor = Unit16({0x0007, 0x0240, 0x0000});
    Plug({{12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0}, descriptor});
    CUac1FeatureUnit* unit = Build<CUac1FeatureUnit>(descriptor);
    EXPECT_EQ(unit->GetId(), kUnit);
    EXPECT_EQ(unit->GetKind(), 6u);
    EXPECT_EQ(Sources(unit), std::vector<ULONG>{1});

    const std::vector<ULONG> kinds = {NODE_KIND_MUTE, NODE_KIND_VOLUME, NODE_KIND_BASS, NODE_KIND_AGC,
                                      NODE_KIND_LOUDNESS};
    ASSERT_EQ(hal->GetNodeCount(), kinds.size());
    for (ULONG i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(HalNode(i)->GetId(), i);
        EXPECT_EQ(HalNode(i)->GetKind(), kinds[i]);
    }
    // The signal enters at the last node built and leaves at the mute.
    ITopoNode* head = nullptr;
    ASSERT_EQ(unit->GetNode(0, &head), STATUS_SUCCESS);
    EXPECT_EQ(head->GetId(), 4u);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(Sources(HalNode(i)), std::vector<ULONG>{i + 1});
    }
    ULONG output = 9;
    EXPECT_EQ(unit->GetLastNodeId(&output), STATUS_SUCCESS);
    EXPECT_EQ(output, 0u);
    EXPECT_EQ(unit->OnInterrupt(1, 0, &output), STATUS_SUCCESS);
}

TEST_F(Uac1FeatureUnit, RefusedUnits)
{
    // Without mute: no node at all.
    Make(Unit8({0x02, 0x02}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(hal->GetNodeCount(), 0u);
    // Too short to hold bControlSize and iFeature, or not a feature unit.
    TearDownEntities();
    Plug({Unit8({0x01})});
    Build<CUac1FeatureUnit>({6, 0x24, 6, kUnit, 1, 1}, STATUS_INVALID_PARAMETER);
    Build<CUac1FeatureUnit>({8, 0x24, 5, kUnit, 1, 1, 1, 0}, STATUS_INVALID_PARAMETER);
    // A node whose Init fails (the device refuses the volume's range) ends the build with its status.
    TearDownEntities();
    Plug({Unit16({0x0003})});
    ac->Stall({0x83, -1, -1, -1});
    Build<CUac1FeatureUnit>(Unit16({0x0003}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hal->GetNodeCount(), 1u);  // the mute went in before the volume failed
}

}  // namespace
