// The 7241 and 7243 feature units against the simulated AudioControl interface: each unit's level conversion at
// the chip's points, silence both ways, on/off controls on the master only, the channel an entry goes out with,
// and the fixed ranges.
#include "chips/7241_7243/chip_feature_units.h"
#include "chips/7241_7243/chip_terminals.h"
#include "driver/function/uac1/uac1_fixture.h"
#include "function/node_kinds.h"

namespace {

// Converts decibels to 16.16 fixed point: dB(-6) is -393216.
constexpr LONG dB(double v) { return static_cast<LONG>(v * 65536); }
constexpr uint8_t kUnit = 9;

// Builds a UAC1 feature unit descriptor (0x24 class interface, subtype 6) for unit kUnit with
// source 1 and one-byte control bitmaps, master first, then iFeature 0; the length byte is patched
// last, so Unit8({0x03}) is 8 bytes.
std::vector<uint8_t> Unit8(std::vector<uint8_t> bitmaps)
{
    std::vector<uint8_t> d = {0, 0x24, 6, kUnit, 1, 1};
    d.insert(d.end(), bitmaps.begin(), bitmaps.end());
    d.push_back(0);
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

class ChipUnits : public Uac1EntityTest {
protected:
    // Plugs the descriptor into the simulated AudioControl interface before building, since the
    // unit is built against it.
    template <class T>
    CChipFeatureUnit* Make(const std::vector<uint8_t>& descriptor)
    {
        Plug({descriptor});
        return Build<T>(descriptor);
    }
    // Master mute and volume, as the chips' units have them.
    template <class T>
    CChipFeatureUnit* MakeMaster()
    {
        return Make<T>(Unit8({0x03}));
    }
    // The register a level is written as.
    int Sent(CChipFeatureUnit* unit, ULONG cs, LONG level)
    {
        ac->ClearLog();
        EXPECT_EQ(unit->SetValue(cs, 0, level), STATUS_SUCCESS);
        const auto& data = ac->Log().at(0).data;
        return data.size() == 1 ? static_cast<int8_t>(data[0]) : static_cast<int16_t>(data[0] | data[1] << 8);
    }
    LONG Read(CChipFeatureUnit* unit, ULONG cs, int32_t reg)
    {
        ac->Feature(kUnit)->SetCurrent(static_cast<uint8_t>(cs), 0, reg);
        // Starts at 7, so a GetValue that writes nothing does not pass as level 0.
        LONG level = 7;
        EXPECT_EQ(unit->GetValue(cs, 0, &level), STATUS_SUCCESS);
        return level;
    }
};

using Maker = CChipFeatureUnit* (ChipUnits::*)();

TEST_F(ChipUnits, LevelConversionsAtTheChipsPoints)
{
    struct Case {
        const char* what;
        Maker make;
        LONG level;
        int reg;
        bool write;  // level -> register, else register -> level
    };
    // Member-function pointers let each case choose the unit type to build.
    const Maker a41 = &ChipUnits::MakeMaster<CFeatureUnit7241A>;
    const Maker b41 = &ChipUnits::MakeMaster<CFeatureUnit7241B>;
    const Maker c41 = &ChipUnits::MakeMaster<CFeatureUnit7241C>;
    const Maker a43 = &ChipUnits::MakeMaster<CFeatureUnit7243A>;
    const Maker b43 = &ChipUnits::MakeMaster<CFeatureUnit7243B>;
    const Maker c43 = &ChipUnits::MakeMaster<CFeatureUnit7243C>;
    const std::vector<Case> cases = {
        {"7241A reads row 1", a41, -192 * 256, -256, false},
        {"7241A reads between rows 1 and 2 as row 1", a41, -192 * 256, -300, false},
        {"7241A reads 0 dB", a41, 0, 0, false},
        {"7241A reads past its table as 1/256 dB", a41, -9472 * 256, -9472, false},
        {"7241A writes the first row at or below", a41, -100 * 256, -256, true},
        {"7241A writes above 0 dB as row 0", a41, dB(1), 0, true},
        {"7241A writes the bottom row", a41, dB(-40), -9472, true},
        {"7241B writes 0 dB", b41, 0, -1024, true},
        {"7241B reads 0 dB", b41, 0, -1024, false},
        {"7241B writes -36 dB", b41, dB(-36), -7168, true},
        {"7241B reads -36 dB", b41, dB(-36), -7168, false},
        {"7241C writes 0 dB", c41, 0, -4864, true},
        {"7241C reads 0 dB", c41, 0, -4864, false},
        {"7241C writes +33 dB", c41, dB(33), 768, true},
        {"7241C writes -6 dB", c41, dB(-6), -5888, true},
        {"7243A writes -10 dB", a43, dB(-10), -1936, true},
        {"7243A reads -10 dB", a43, dB(-10), -1936, false},
        {"7243B writes -13.5 dB", b43, dB(-13.5), 0, true},
        {"7243B reads -13.5 dB", b43, dB(-13.5), 0, false},
        {"7243B writes 0 dB", b43, 0, 3456, true},
        {"7243B writes below its floor as the floor", b43, dB(-20), 0, true},
        {"7243C writes as the class", c43, dB(-3), -768, true},
        {"7243C reads as the class", c43, dB(-3), -768, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case tears down and plugs a fresh unit, so no state carries over from the one
        // before.
        TearDownEntities();
        CChipFeatureUnit* unit = (this->*c.make)();
        if (c.write) {
            EXPECT_EQ(Sent(unit, UAC1_FU_VOLUME, c.level), c.reg);
        } else {
            EXPECT_EQ(Read(unit, UAC1_FU_VOLUME, c.reg), c.level);
        }
    }
    // Silence maps both ways on every unit.
    for (Maker make : {a41, b41, c41, a43, b43, c43}) {
        TearDownEntities();
        CChipFeatureUnit* unit = (this->*make)();
        // -32768 (0x8000) is UAC1's silence value for a two-byte volume.
        EXPECT_EQ(Sent(unit, UAC1_FU_VOLUME, LEVEL_SILENCE), -32768);
        EXPECT_EQ(Read(unit, UAC1_FU_VOLUME, -32768), LEVEL_SILENCE);
    }
}

TEST_F(ChipUnits, OnOffControlsAreTheMastersOnly)
{
    // Mute on the master and on channels 1 and 2, volume on the master: the chip's mute is one, the master's.
    CChipFeatureUnit* unit = Make<CFeatureUnit7243A>(Unit8({0x03, 0x01, 0x01}));
    ULONG count = 0;
    EXPECT_EQ(unit->GetChannelCount(UAC1_FU_MUTE, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    BYTE on = 0;
    ac->ClearLog();
    EXPECT_EQ(unit->SetValue(UAC1_FU_MUTE, 0, BYTE{1}), STATUS_SUCCESS);
    ASSERT_EQ(ac->Log().size(), 1u);
    // UAC1 puts the control selector (1, mute) in wValue's high byte and the channel (0, master)
    // in its low byte.
    EXPECT_EQ(ac->Log()[0].setup.wValue, 0x0100);
    ac->ClearLog();
    EXPECT_EQ(unit->GetValue(UAC1_FU_MUTE, 1, &on), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->SetValue(UAC1_FU_MUTE, 1, BYTE{1}), STATUS_INVALID_PARAMETER);
    // The refused channel-1 requests reach the device not at all.
    EXPECT_TRUE(ac->Log().empty());
}

TEST_F(ChipUnits, LevelChannelsGoOutAsTheirOwnEntries)
{
    // Volume on channels 1 to 8: no exchange of the rear pairs.
    CChipFeatureUnit* unit = Make<CFeatureUnit7243C>(Unit8({0x01, 2, 2, 2, 2, 2, 2, 2, 2}));
    std::vector<int> numbers;
    for (ULONG ch = 0; ch < 8; ++ch) {
        ac->ClearLog();
        LONG level = 0;
        EXPECT_EQ(unit->GetValue(UAC1_FU_VOLUME, ch, &level), STATUS_SUCCESS);
        // The low byte of wValue is the channel number: index ch goes out as ch + 1.
        numbers.push_back(ac->Log().at(0).setup.wValue & 0xFF);
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    ac->ClearLog();
    LONG level = 0;
    // Index 8 is past the eight channels and is refused before any request.
    EXPECT_EQ(unit->GetValue(UAC1_FU_VOLUME, 8, &level), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ac->Log().empty());
}

TEST_F(ChipUnits, FixedRangesAndTheToneControlsOwn)
{
    // Mute, volume and bass on the master.
    CChipFeatureUnit* unit = Make<CFeatureUnit7241B>(Unit8({0x07}));
    // The device's range is -100 to +10 dB in 1/256 dB steps of one decibel.
    ac->Feature(kUnit)->SetRange(UAC1_FU_VOLUME, {-100 * 256, 10 * 256, 256});
    ac->Feature(kUnit)->SetRange(UAC1_FU_BASS, {-12, 8, 1});
    LONG max = 0, min = 0, step = 0;
    ac->ClearLog();
    EXPECT_EQ(unit->GetRange(UAC1_FU_VOLUME, &max, &min, &step), STATUS_SUCCESS);
    EXPECT_EQ(ac->Log().size(), 3u);  // the device is still asked
    // The reported range is the unit's own, not the device's: 0x168000 is +22.5 dB, 0xFFDC0000 is
    // -36 dB, 0x18000 is 1.5 dB.
    EXPECT_EQ(max, 0x00168000);
    EXPECT_EQ(min, static_cast<LONG>(0xFFDC0000));
    EXPECT_EQ(step, 0x18000);
    EXPECT_EQ(unit->GetRange(UAC1_FU_BASS, &max, &min, &step), STATUS_SUCCESS);
    // Bass is in 1/4 dB, so shifting left by 14 gives 16.16: 8 quarter-decibels become 2 dB.
    EXPECT_EQ(max, 8 << 14);
    EXPECT_EQ(min, -12 << 14);
    EXPECT_EQ(step, 1 << 14);
    // A bass level travels as one byte in 1/4 dB, unconverted.
    EXPECT_EQ(Sent(unit, UAC1_FU_BASS, dB(-3)), -12);
    EXPECT_EQ(Read(unit, UAC1_FU_BASS, 4), dB(1));

    // The fixed range is reported only when the device answered.
    ac->Stall({0x82, -1, -1, -1});
    EXPECT_NE(unit->GetRange(UAC1_FU_VOLUME, &max, &min, &step), STATUS_SUCCESS);

    TearDownEntities();
    unit = MakeMaster<CFeatureUnit7243B>();
    EXPECT_EQ(unit->GetRange(UAC1_FU_VOLUME, &max, &min, &step), STATUS_SUCCESS);
    // 0x00090001 is 9 dB plus 1/65536, and 0xFFF28000 is -13.5 dB, matching the 7243B floor in the
    // conversion cases.
    EXPECT_EQ(max, 0x00090001);
    EXPECT_EQ(min, static_cast<LONG>(0xFFF28000));
}

TEST_F(ChipUnits, BuildsTheClassNodesWithoutAskingForAVendorMap)
{
    CChipFeatureUnit* unit = MakeMaster<CFeatureUnit7241A>();
    ASSERT_NE(unit, nullptr);
    // No request with code 0x85, UAC1's GET_MEM, went out.
    EXPECT_TRUE(ac->Requests({0x85, -1, -1, -1}).empty());
    EXPECT_EQ(hal->GetNodeCount(), 2u);  // mute and volume
    TearDownEntities();
    // A unit without mute has no output node.
    Plug({Unit8({0x02})});
    // A unit with volume and no mute fails to build, with STATUS_INSUFFICIENT_RESOURCES.
    Build<CFeatureUnit7241A>(Unit8({0x02}), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(ChipUnits, TerminalsStandForOneKindAndAskTheDeviceNothing)
{
    // UAC1 terminal descriptors: output terminal 4 of type 0x0302 (headphones) fed by kUnit, and
    // input terminal 1 of type 0x0201 (microphone).
    const std::vector<uint8_t> headphones = {0x09, 0x24, 0x03, 4, 0x02, 0x03, 0, kUnit, 0};
    const std::vector<uint8_t> microphone = {0x0C, 0x24, 0x02, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0};
    Plug({microphone, headphones});
    ac->ClearLog();
    auto* in = Build<CInputTerminal7241>(microphone);
    auto* out = Build<COutputTerminal7243>(headphones);
    EXPECT_TRUE(ac->Log().empty());
    EXPECT_EQ(hal->GetNodeCount(), 2u);  // one terminal node each, no output-type selector
    EXPECT_EQ(Sources(out), std::vector<ULONG>{kUnit});

    ULONG count = 9;
    ULONG kind = 0;
    EXPECT_EQ(out->GetKindCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out->GetKinds(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(out->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(in->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out->SetKind(2), STATUS_SUCCESS);
    // Only the terminal's single kind is accepted, and a refused kind leaves the kind at 2.
    EXPECT_EQ(out->SetKind(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, 2u);
    EXPECT_TRUE(ac->Log().empty());
}

}  // namespace
