// The chip's feature units on its device model: the level scales and unit 13's table at their points, the mute
// LED, the forced mute of unit 11 and the chip switch node.
#include "chip_7242_fixture.h"

#include "function/node_kinds.h"

namespace {

// A level in 1/256 dB as 16.16.
constexpr LONG Db256(LONG v) { return v * 256; }

struct LevelPoint {
    UCHAR unit;
    int16_t device;  // the wire value the device holds
    LONG level;      // what the driver reads
};

TEST_F(Chip7242Test, LevelsReadAndWrittenAtTheTablesPoints)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    // Reading: device value -> level.
    const LevelPoint reads[] = {
        {ID7242_MIC_AA_UNIT, -256, LONG(0xFFFE8000)},   // scale A: -1 dB on the wire reads -1.5 dB
        {ID7242_MIC_AA_UNIT, 256, Db256(768)},         // above 0 dB three times
        {ID7242_MIC_REC_UNIT, -256, Db256(-96)},       // scale B: -0.375 dB
        {ID7242_MIC_REC_UNIT, 256, Db256(768)},
        {ID7242_RENDER_UNIT, -256, Db256(-62)},        // unit 13: the table
        {ID7242_RENDER_UNIT, -300, Db256(-62)},        // between rows: the row above
        {ID7242_RENDER_UNIT, 0, 0},
        {ID7242_RENDER_UNIT, -9728, Db256(-9728)},     // past the table: the value itself (-38 dB)
        {ID7242_RENDER_UNIT, -32768, LEVEL_SILENCE},
    };
    for (const auto& p : reads) {
        SCOPED_TRACE(testing::Message() << int(p.unit) << " " << p.device);
        // The render unit's volume is on channels 1 to 8; the other units' on the master.
        const uint8_t cn = p.unit == ID7242_RENDER_UNIT ? 1 : 0;
        DeviceUnit(p.unit).SetCurrent(2, cn, p.device);
        IUacIntControl* control = nullptr;
        ASSERT_EQ(UnitOf<CUacEntity>(p.unit)->QueryInterface(IID_IUacIntControl, reinterpret_cast<PVOID*>(&control)),
                  STATUS_SUCCESS);
        LONG level = 0;
        EXPECT_EQ(control->GetValue(2, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, p.level);
        control->Release();
    }
    // Writing: level -> device value.
    const LevelPoint writes[] = {
        {ID7242_MIC_AA_UNIT, -256, LONG(0xFFFE8000)},
        {ID7242_MIC_AA_UNIT, 256, Db256(768)},          // +3 dB sends +1 dB
        {ID7242_MIC_REC_UNIT, -256, Db256(-96)},
        {ID7242_RENDER_UNIT, -256, Db256(-100)},        // the last row at or above
        {ID7242_RENDER_UNIT, -9728, Db256(-8832)},
        {ID7242_RENDER_UNIT, 0, Db256(10)},             // above row 0: row 0
        {ID7242_RENDER_UNIT, -32768, LEVEL_SILENCE},
    };
    for (const auto& p : writes) {
        SCOPED_TRACE(testing::Message() << int(p.unit) << " " << p.level);
        const uint8_t cn = p.unit == ID7242_RENDER_UNIT ? 1 : 0;
        IUacIntControl* control = nullptr;
        ASSERT_EQ(UnitOf<CUacEntity>(p.unit)->QueryInterface(IID_IUacIntControl, reinterpret_cast<PVOID*>(&control)),
                  STATUS_SUCCESS);
        EXPECT_EQ(control->SetValue(2, 0, p.level), STATUS_SUCCESS);
        EXPECT_EQ(DeviceUnit(p.unit).Current(2, cn), p.device);
        control->Release();
    }
}

TEST_F(Chip7242Test, RangesInTheChipsSteps)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    const struct {
        UCHAR unit;
        int32_t max, min;
        LONG expectMax, expectMin, resolution;
    } cases[] = {
        // Scale A: the maximum cut to a multiple of 16 first; 1.5 dB steps whatever the device answers.
        {ID7242_MIC_AA_UNIT, 0x0105, -48 * 256, Db256(768), Db256(-72 * 256), 0x18000},
        // Scale B: cut to a multiple of 256.
        {ID7242_MIC_REC_UNIT, 0x0105, -48 * 256, Db256(768), Db256(-18 * 256), 0x18000},
        // Unit 13: through the table, 0.25 dB steps.
        {ID7242_RENDER_UNIT, 0, -9728, 0, Db256(-9728), 0x4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.unit));
        DeviceUnit(c.unit).SetRange(2, {c.min, c.max, 3});
        IUacIntControl* control = nullptr;
        ASSERT_EQ(UnitOf<CUacEntity>(c.unit)->QueryInterface(IID_IUacIntControl, reinterpret_cast<PVOID*>(&control)),
                  STATUS_SUCCESS);
        LONG max = 0, min = 0, resolution = 0;
        EXPECT_EQ(control->GetRange(2, &max, &min, &resolution), STATUS_SUCCESS);
        EXPECT_EQ(max, c.expectMax);
        EXPECT_EQ(min, c.expectMin);
        EXPECT_EQ(resolution, c.resolution);
        control->Release();
    }
}

TEST_F(Chip7242Test, MuteLedFollowsUnit13sMute)
{
    using Writes = std::vector<std::pair<uint8_t, uint16_t>>;
    const struct {
        ULONG need, reverse;
        Writes muted, unmuted;
    } cases[] = {
        {1, 0, {{1, 0x3032}}, {{1, 0x3012}}},
        {1, 1, {{1, 0x3012}}, {{1, 0x3032}}},
        {0, 1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.need << c.reverse);
        ASSERT_EQ(StartChip({{u"NeedMuteLED", c.need}, {u"ReverseMuteLED", c.reverse}}), STATUS_SUCCESS);
        IUacBoolControl* control = nullptr;
        ASSERT_EQ(UnitOf<CUacEntity>(ID7242_RENDER_UNIT)
                      ->QueryInterface(IID_IUacBoolControl, reinterpret_cast<PVOID*>(&control)),
                  STATUS_SUCCESS);
        Chip().ClearLog();
        EXPECT_EQ(control->SetValue(1, 0, BYTE(1)), STATUS_SUCCESS);
        EXPECT_EQ(Chip().RegisterWrites(), c.muted);
        EXPECT_EQ(DeviceUnit(ID7242_RENDER_UNIT).Current(1, 0), 1);
        Chip().ClearLog();
        EXPECT_EQ(control->SetValue(1, 0, BYTE(0)), STATUS_SUCCESS);
        EXPECT_EQ(Chip().RegisterWrites(), c.unmuted);
        // A mute the device refuses leaves the LED alone.
        Chip().ClearLog();
        DeviceUnit(ID7242_RENDER_UNIT).StallRequests(0x01);
        EXPECT_FALSE(NT_SUCCESS(control->SetValue(1, 0, BYTE(1))));
        EXPECT_TRUE(Chip().RegisterWrites().empty());
        control->Release();
        Unplug();
    }
}

TEST_F(Chip7242Test, ForcedMuteOfUnit11CarriesTheUsersMute)
{
    ASSERT_EQ(StartChip(0x1E7D, 0x3750, 0x9F, 0x83), STATUS_SUCCESS);
    auto* unit = UnitOf<CFeatureUnit7242HpSense>(ID7242_LINE_AA_UNIT);
    auto& device11 = DeviceUnit(ID7242_LINE_AA_UNIT);
    EXPECT_EQ(unit->SetValue(1, 0, BYTE(0)), STATUS_SUCCESS);
    EXPECT_EQ(unit->SetForcedMute(1), STATUS_SUCCESS);
    EXPECT_EQ(device11.Current(1, 0), 1);
    EXPECT_EQ(unit->SetForcedMute(0), STATUS_SUCCESS);
    EXPECT_EQ(device11.Current(1, 0), 0);
    EXPECT_EQ(unit->SetValue(1, 0, BYTE(1)), STATUS_SUCCESS);
    EXPECT_EQ(unit->SetForcedMute(0), STATUS_SUCCESS);
    EXPECT_EQ(device11.Current(1, 0), 1) << "the user's mute stays";
    EXPECT_EQ(unit->SetValue(1, 1, BYTE(0)), STATUS_INVALID_PARAMETER);
    BYTE value = 0;
    EXPECT_EQ(unit->GetValue(1, 1, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(Chip7242Test, ChipSwitchNodeOnRegister1)
{
    ASSERT_EQ(StartChip(0x28DA, 0x268E, 0, 0), STATUS_SUCCESS);
    // The record units 2 and 8 remain (the line terminal is off on this device); each has a chip switch.
    ITopoNode* node = nullptr;
    for (ULONG i = 0; i < object->GetNodeCount() && node == nullptr; ++i) {
        ITopoNode* candidate = nullptr;
        object->GetNode(i, &candidate);
        node = candidate->GetKind() == NODE_KIND_HAL_SWITCH ? candidate : nullptr;
    }
    ASSERT_NE(node, nullptr);
    ISwitchNode* chipSwitch = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_ISwitchNode, reinterpret_cast<PVOID*>(&chipSwitch)), STATUS_SUCCESS);
    Chip().ClearLog();
    EXPECT_EQ(chipSwitch->SetValue(1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Chip().Log().empty());
    EXPECT_EQ(chipSwitch->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(chipSwitch->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Chip().RegisterWrites(), (Writes{{1, 0x3012}, {1, 0x3032}}));
    BYTE value = 9;
    EXPECT_EQ(chipSwitch->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    chipSwitch->Release();
}

}  // namespace
