// The 7242 HAL on its device model: the register writes at start, the device rules and switches, the chip
// register report, and the output terminal's types.
#include "chip_7242_fixture.h"

#include <thread>

#include "chips/7242/terminals_7242.h"
#include "function/node_kinds.h"

namespace {

using Access = sim::Chip7242::Access;

TEST_F(Chip7242Test, StartReadsTheChipThenWritesTheOutputTypeAndEveryRegisterInOrder)
{
    const struct {
        uint16_t vid, pid;
        uint8_t b;
        uint16_t register1;
        bool outputTypes;
    } cases[] = {{0x1209, 0x7242, 0x01, 0x3002, true}, {0x1E7D, 0x3750, 0x83, 0x3032, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        ASSERT_EQ(StartChip(c.vid, c.pid, 0x9F, c.b), STATUS_SUCCESS);
        std::vector<Access> expected = {
            {Access::ChipRead, 9, 0x9F}, {Access::ChipRead, 8, c.b},
            // The output terminal's speakers: register 2, then bit 1 of register 1, then bit 15 of register 0.
            {Access::RegisterWrite, 2, 0xE000}, {Access::RegisterWrite, 1, c.register1},
            {Access::RegisterWrite, 0, 0x2004},
            // Bits 12 and 13 of register 5 pulse low, then registers 0 to 4 from their shadows.
            {Access::RegisterWrite, 5, 0x0000}, {Access::RegisterWrite, 5, 0x3000},
            {Access::RegisterWrite, 0, 0x2004}, {Access::RegisterWrite, 1, c.register1},
            {Access::RegisterWrite, 2, 0xE000}, {Access::RegisterWrite, 3, 0x143F},
            {Access::RegisterWrite, 4, 0x0000}};
        if (c.outputTypes) {
            // The output-type selector node applies its type, which writes the type's registers again.
            expected.insert(expected.end(), {{Access::RegisterWrite, 2, 0xE000},
                                             {Access::RegisterWrite, 1, c.register1},
                                             {Access::RegisterWrite, 0, 0x2004}});
        }
        EXPECT_EQ(Chip().Log(), expected);
        for (ULONG i = 0; i < CHIP_7242_REGISTERS; ++i) {
            EXPECT_EQ(Hal()->ChipRegister(i).Value, Chip().Register(int(i))) << i;
        }
        Unplug();
    }
}

// The channel counts of the engine's formats below 96 kHz (the single-rate setting stays for every device).
std::vector<WORD> RenderChannels(IStreamEngine* engine)
{
    std::vector<WORD> channels;
    for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
        WAVEFORMATEXTENSIBLE format = {};
        engine->GetFormat(i, &format);
        if (format.Format.nSamplesPerSec == 48000) {
            channels.push_back(format.Format.nChannels);
        }
    }
    return channels;
}

TEST_F(Chip7242Test, DeviceRulesByIdsAndChipAnswers)
{
    const struct {
        const char* name;
        uint16_t vid, pid;
        uint8_t d, b;
        std::vector<WORD> channels;
        ULONG outputKinds;
        ULONG featureMask;
        BOOLEAN jackPoll;
        bool lineIn;
        bool spdifIn;
    } cases[] = {
        {"another chip revision", 0x1209, 0x7242, 0x9F, 0x01, {8, 2, 4, 6}, 3, 0x3FE08F, FALSE, true, true},
        {"the revision that loses 8 channels", 0x1209, 0x7242, 0x9F, 0x03, {2, 4, 6}, 3, 0x3FE08F, FALSE, true, true},
        {"D not 0x9F", 0x1209, 0x7242, 0x9E, 0x03, {8, 2, 4, 6}, 3, 0x3FE08F, FALSE, true, true},
        {"5131:001C, B masked to 3", 0x5131, 0x001C, 0x9F, 0x83, {6}, 1, 0, FALSE, true, false},
        {"5131:001C of another revision", 0x5131, 0x001C, 0x9F, 0x01, {8, 2, 4, 6}, 3, 0x3FE08F, FALSE, true, true},
        {"1E7D:3750", 0x1E7D, 0x3750, 0x9F, 0x83, {2, 6}, 1, 0x3E0084, TRUE, false, false},
        {"28DA:268E always", 0x28DA, 0x268E, 0x00, 0x00, {8, 2, 4, 6}, 1, 0x3E09F, FALSE, false, false},
        {"1A7E:0163 always", 0x1A7E, 0x0163, 0x00, 0x00, {8, 2, 4, 6}, 1, 0x3FE08F, FALSE, false, false},
        {"1A7E:0053", 0x1A7E, 0x0053, 0x9F, 0x83, {2, 4, 6}, 1, 0x3FE08F, FALSE, false, false},
        {"1A7E:0053 of another revision: the generic rule", 0x1A7E, 0x0053, 0x9F, 0x01, {8, 2, 4, 6}, 3, 0x3FE08F,
         FALSE, true, true},
        {"1A7E:0078", 0x1A7E, 0x0078, 0x9F, 0x03, {2, 4, 6}, 1, 0x3FE08F, FALSE, false, false},
        {"1A7E:0078 with D not 0x9F", 0x1A7E, 0x0078, 0x9E, 0x03, {8, 2, 4, 6}, 3, 0x3FE08F, FALSE, true, true},
        {"0A1B:0110 always", 0x0A1B, 0x0110, 0x00, 0x00, {2, 4, 6}, 1, 0x3FE08F, FALSE, false, false},
        {"0A6A:0160 always", 0x0A6A, 0x0160, 0x00, 0x00, {2, 4, 6}, 1, 0x3FE08F, FALSE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartChip(c.vid, c.pid, c.d, c.b), STATUS_SUCCESS);
        IStreamEngine* render = Engine(0);
        ASSERT_EQ(render->IsCapture(), 0u);
        EXPECT_EQ(RenderChannels(render), c.channels);
        ULONG kinds = 0;
        EXPECT_EQ(UnitOf<COutputTerminal7242>(ID7242_OUTPUT_TERMINAL)->GetKindCount(&kinds), STATUS_SUCCESS);
        EXPECT_EQ(kinds, c.outputKinds);
        HalCapabilities capabilities = {};
        EXPECT_EQ(Hal()->GetCapabilities(0, ENDPOINT_KIND_SPK, &capabilities), STATUS_SUCCESS);
        EXPECT_EQ(capabilities.FeatureMask, c.featureMask);
        EXPECT_EQ(Hal()->IsJackPollRunning(), FALSE) << "nothing runs before Start";
        ITopoNode* line = nullptr;
        EXPECT_EQ(NT_SUCCESS(Hal()->FindUnitById(ID7242_LINE_REC_UNIT, &line)), c.lineIn);
        ITopoNode* spdif = nullptr;
        EXPECT_EQ(NT_SUCCESS(Hal()->FindUnitById(ID7242_SPDIF_IN_UNIT, &spdif)), c.spdifIn);
        EXPECT_EQ(object->Start(), STATUS_SUCCESS);
        EXPECT_EQ(Hal()->IsJackPollRunning(), c.jackPoll);
        EXPECT_EQ(object->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(Hal()->IsJackPollRunning(), FALSE);
        Unplug();
    }
}

// On 1A7E:0053 the record units mute in the stream, not on the device.
TEST_F(Chip7242Test, The0053MutesItsRecordUnitInTheStream)
{
    ASSERT_EQ(StartChip(0x1A7E, 0x0053, 0x9F, 0x03), STATUS_SUCCESS);
    IStreamEngine* capture = Engine(1);
    ASSERT_NE(capture->IsCapture(), 0u);
    ASSERT_EQ(capture->GetDspUnitCount(), 1u);
    IStreamProcessingNode* processing = nullptr;
    ASSERT_EQ(capture->GetDspUnit(0, &processing), STATUS_SUCCESS);
    ISwitchNode* mute = nullptr;
    ASSERT_EQ(processing->QueryInterface(IID_ISwitchNode, reinterpret_cast<PVOID*>(&mute)), STATUS_SUCCESS);
    EXPECT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(DeviceUnit(ID7242_MIC_REC_UNIT).Current(1, 0), 0) << "the device keeps playing";
    BYTE value = 0;
    EXPECT_EQ(mute->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    mute->Release();
}

// The capture selector sends, for each input, the chip's value of the record unit on it (8: 1, 15: 2, 16: 3, 2: 4)
// and reads the device's value back as the input that stands for it; a value none stands for reads as input 1 and
// puts the device there.
TEST_F(Chip7242Test, SelectorMapsInputsToTheChipsValues)
{
    constexpr ULONG kSelector = 12;
    const struct {
        const char* what;
        std::map<std::u16string, ULONG> settings;
        std::vector<uint8_t> sent;  // the device value of each input
        uint8_t stray;              // a device value no input stands for
    } cases[] = {
        {"microphone, line and S/PDIF", {}, {1, 2, 3}, 4},
        {"with the stereo mix", {{u"DisableStereoMixRecUnit", 0}}, {1, 2, 3, 4}, 0},
        {"line and S/PDIF", {{u"DisableMicInTerminal", 1}}, {2, 3}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(StartChip(c.settings), STATUS_SUCCESS);
        auto* selector = UnitOf<CSelectorUnit7242>(kSelector);
        uint8_t& current = device->selectors.at(kSelector).first;
        EXPECT_EQ(current, c.sent[0]) << "built on input 1";
        for (ULONG input = 1; input <= c.sent.size(); ++input) {
            EXPECT_EQ(selector->SetValue(input), STATUS_SUCCESS);
            EXPECT_EQ(current, c.sent[input - 1]);
            ULONG read = 0;
            EXPECT_EQ(selector->GetValue(&read), STATUS_SUCCESS);
            EXPECT_EQ(read, input);
        }
        EXPECT_EQ(selector->SetValue(0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(selector->SetValue(ULONG(c.sent.size() + 1)), STATUS_INVALID_PARAMETER);
        if (c.stray != 0) {
            current = c.stray;
            ULONG read = 0;
            EXPECT_EQ(selector->GetValue(&read), STATUS_SUCCESS);
            EXPECT_EQ(read, 1u);
            EXPECT_EQ(current, c.sent[0]);
        }
        // No place for the answer: refused before the device is asked.
        device->usb->ClearRequests();
        EXPECT_EQ(selector->GetValue(nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(device->usb->Requests().empty());
        Unplug();
    }
}

TEST_F(Chip7242Test, SwitchesFromSettingsAndTheirRefusal)
{
    ASSERT_EQ(StartChip({{u"Disable8ChOutSupported", 1}, {u"Disable6ChOutSupported", 1}}), STATUS_UNSUCCESSFUL);
    Unplug();

    // Without 2 channels there are no headphone and S/PDIF output types either.
    ASSERT_EQ(StartChip({{u"Disable2ChOutSupported", 1}, {u"SupportHPOut", 1}}), STATUS_SUCCESS);
    EXPECT_EQ(RenderChannels(Engine(0)), (std::vector<WORD>{8, 4, 6}));
    EXPECT_EQ(Hal()->Switch(SW7242_SUPPORT_HP_OUT), 0);
    EXPECT_EQ(Hal()->Switch(SW7242_SUPPORT_SPDIF_OUT), 0);
    Unplug();

    // Every input terminal off: no capture engine, the render unit fed by the streaming terminal.
    ASSERT_EQ(StartChip({{u"DisableMicInTerminal", 1}, {u"DisableLineInTerminal", 1}, {u"DisableSpdifInTerminal", 1}}),
              STATUS_SUCCESS);
    EXPECT_EQ(object->GetStreamEngineCount(), 1u);
    EXPECT_EQ(Sources(UnitOf<CUacEntity>(ID7242_RENDER_UNIT)), (std::vector<ULONG>{ID7242_STREAM_INPUT}));
}

TEST_F(Chip7242Test, RegisterWritesMergeUnderTheMaskAndKeepTheShadowOnFailure)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    CHal7242* hal = Hal();
    Chip().ClearLog();
    // Shadow 0x3002, bits 4 and 5 set: the report carries 0x32 0x30 for register 1.
    EXPECT_EQ(hal->WriteChipRegister(1, 0x30, 0x30), STATUS_SUCCESS);
    EXPECT_EQ(Chip().RegisterWrites(), (Writes{{1, 0x3032}}));
    EXPECT_EQ(hal->ChipRegister(1).Value, 0x3032);
    EXPECT_EQ(hal->WriteChipRegister(3, 0x1234, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Register(3), 0x1234);

    Chip().ClearLog();
    EXPECT_EQ(hal->WriteChipRegister(2, 0x1111, 0), STATUS_SUCCESS);
    EXPECT_EQ(hal->WriteChipRegister(6, 0x1111, 0xFFFF), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Chip().Log().empty());

    Chip().StallRegisterWrites(true);
    EXPECT_FALSE(NT_SUCCESS(hal->WriteChipRegister(1, 0x00, 0x30)));
    EXPECT_EQ(hal->ChipRegister(1).Value, 0x3032);
}

// Two threads write their own halves of one register at once, as a stream's open and the control panel do: every
// write the chip receives carries the other half as that thread last wrote it, and nothing is lost at the end.
TEST_F(Chip7242Test, RegisterWritesFromTwoThreadsLoseNoBits)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    CHal7242* hal = Hal();
    constexpr ULONG kRegister = 3;
    constexpr USHORT kWrites = 200;
    ASSERT_EQ(hal->WriteChipRegister(kRegister, 0, 0xFFFF), STATUS_SUCCESS);
    Chip().ClearLog();
    auto writer = [&](USHORT mask, int shift) {
        return machine.Kernel().StartThread([=] {
            for (USHORT i = 1; i <= kWrites; ++i) {
                EXPECT_EQ(hal->WriteChipRegister(kRegister, static_cast<USHORT>(i << shift), mask), STATUS_SUCCESS);
            }
        });
    };
    std::thread low = writer(0x00FF, 0);
    std::thread high = writer(0xFF00, 8);
    low.join();
    high.join();
    // Each half counts up at the chip, write after write: a half that went back was a stale shadow's.
    USHORT last = 0;
    size_t writes = 0;
    for (const auto& [index, value] : Chip().RegisterWrites()) {
        if (index != kRegister) {
            continue;
        }
        ++writes;
        EXPECT_GE(value & 0x00FF, last & 0x00FF) << "write " << writes;
        EXPECT_GE(value & 0xFF00, last & 0xFF00) << "write " << writes;
        last = value;
    }
    EXPECT_EQ(writes, 2u * kWrites);
    EXPECT_EQ(Chip().Register(kRegister), kWrites << 8 | kWrites);
    EXPECT_EQ(hal->ChipRegister(kRegister).Value, kWrites << 8 | kWrites);
}

TEST_F(Chip7242Test, OutputTypesSwitchRegistersAndJacks)
{
    ASSERT_EQ(StartChip({{u"SupportHPOut", 0}}), STATUS_SUCCESS);
    auto* terminal = UnitOf<COutputTerminal7242>(ID7242_OUTPUT_TERMINAL);
    ULONG kinds[OUTPUT_KINDS_7242] = {};
    ULONG count = 0;
    terminal->GetKindCount(&count);
    terminal->GetKinds(kinds);
    EXPECT_EQ(std::vector<ULONG>(kinds, kinds + count), (std::vector<ULONG>{ENDPOINT_KIND_SPK, ENDPOINT_KIND_SPDIF}));

    Chip().ClearLog();
    EXPECT_EQ(terminal->SetKind(ENDPOINT_KIND_HP), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Chip().Log().empty());
    EXPECT_EQ(terminal->SetKind(ENDPOINT_KIND_SPDIF), STATUS_SUCCESS);
    EXPECT_EQ(Chip().RegisterWrites(), (Writes{{2, 0xE7F8}, {1, 0x3000}, {0, 0xA004}}));
    auto stored = machine.Registry().GetValue(stack.plugged->node.driverKeyPath + u"\\Settings", u"UACUnit03");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{3, 0, 0, 0}));

    // Speakers: four jacks with eight channels (144 bytes needed); the current type's jacks are connected.
    JackRecord records[4] = {};
    EXPECT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(JackRecord) * 3, records, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(records), records, 0), STATUS_SUCCESS);
    const ULONG mappings[4] = {0x3, 0xC, 0x30, 0x600};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].ChannelMapping, mappings[i]);
        EXPECT_EQ(records[i].IsConnected, 0u);
        EXPECT_EQ(records[i].PresenceDetect, 0u);
    }
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(records), records, 1), STATUS_SUCCESS);
    EXPECT_EQ(records[0].ConnectionType, 5u);
    EXPECT_EQ(records[0].IsConnected, 1u);
    EXPECT_EQ(terminal->GetJackCount(&count, 2), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(records), records, 2), STATUS_INVALID_PARAMETER);
    Unplug();

    // Six channels: three speaker jacks; with "SetJackConnect" every jack reports a plug.
    ASSERT_EQ(StartChip({{u"Disable8ChOutSupported", 1}, {u"SetJackConnect", 1}}), STATUS_SUCCESS);
    terminal = UnitOf<COutputTerminal7242>(ID7242_OUTPUT_TERMINAL);
    EXPECT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(JackRecord) * 3, records, 0), STATUS_SUCCESS);
    EXPECT_EQ(records[2].IsConnected, 1u);
}

}  // namespace
