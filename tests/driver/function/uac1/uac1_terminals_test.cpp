// The USB Audio Class 1.0 terminals against the simulated AudioControl interface: endpoint kinds, jack tables
// turned into jack records with colours and presence, output types switched through the device, and the values
// kept in "Settings".

#include <algorithm>

#include "driver/function/uac1/uac1_fixture.h"
#include "function/node_kinds.h"
#include "function/uac1/uac1_feature_unit.h"
#include "function/uac1/uac1_terminals.h"

namespace {

using Jack = sim::Uac1AudioControl::Jack;
constexpr uint8_t kIn = 1, kOut = 4;

std::vector<uint8_t> InputTerminal(uint16_t type)
{
    return {12, 0x24, 2, kIn, sim::Lo(type), sim::Hi(type), 0, 2, 3, 0, 0, 0};
}
std::vector<uint8_t> OutputTerminal(uint16_t type) { return {9, 0x24, 3, kOut, sim::Lo(type), sim::Hi(type), 0, 2, 0}; }
const std::vector<uint8_t> kFeature = {9, 0x24, 6, 2, kIn, 1, 0x03, 0x00, 0};

// W: bits 8-11 no presence detection, 12-15 colour, 16-23 connection, 24-27 geometric, 28-31 general location.
constexpr uint32_t Word(uint32_t noDetect, uint32_t colour, uint32_t connection, uint32_t geo, uint32_t gen)
{
    return noDetect << 8 | colour << 12 | connection << 16 | geo << 24 | gen << 28;
}

class Uac1Terminals : public Uac1EntityTest {
protected:
    std::vector<JackRecord> Jacks(ITerminalNode* t, ULONG count, ULONG type, NTSTATUS expected = STATUS_SUCCESS)
    {
        std::vector<JackRecord> out(count);
        EXPECT_EQ(t->GetJackDescriptions(count * sizeof(JackRecord), out.data(), type), expected);
        return out;
    }
    // The output types the device was told to switch to, in order.
    std::vector<uint16_t> Selections()
    {
        std::vector<uint16_t> out;
        for (const auto& l : ac->Requests({0x81, 0x0800, kOut, 2})) {
            if (!l.setup.In()) {
                out.push_back(static_cast<uint16_t>(l.data[0] | l.data[1] << 8));
            }
        }
        return out;
    }
};

TEST_F(Uac1Terminals, InputKinds)
{
    const std::vector<std::pair<uint16_t, ULONG>> cases = {
        {0x0101, ENDPOINT_KIND_STREAM}, {0x0201, ENDPOINT_KIND_MIC},      {0x0206, ENDPOINT_KIND_MIC},
        {0x0401, ENDPOINT_KIND_HANDSET}, {0x0402, ENDPOINT_KIND_HEADSET}, {0x0404, ENDPOINT_KIND_SPEAKERPHONE},
        {0x0601, ENDPOINT_KIND_AUX},    {0x0603, ENDPOINT_KIND_LINE},     {0x0605, ENDPOINT_KIND_SPDIF},
        {0x0710, ENDPOINT_KIND_AUX},
    };
    for (auto [type, kind] : cases) {
        SCOPED_TRACE(type);
        TearDownEntities();
        Plug({InputTerminal(type)});
        auto* t = Build<CUac1InputTerminal>(InputTerminal(type));
        ULONG k = 99, count = 0;
        EXPECT_EQ(t->GetKind(&k), STATUS_SUCCESS);
        EXPECT_EQ(k, kind);
        EXPECT_EQ(t->GetKindCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(t->SetKind(kind), STATUS_SUCCESS);
        EXPECT_EQ(t->SetKind(kind + 1), STATUS_INVALID_PARAMETER);
        // One input terminal node, no sources; the streaming terminal asks for no jack table.
        ASSERT_EQ(hal->GetNodeCount(), 1u);
        EXPECT_EQ(HalNode(0)->GetKind(), static_cast<ULONG>(NODE_KIND_INPUT_TERMINAL));
        EXPECT_EQ(ac->Requests({0x81, 0x02FF, -1, 2}).size(), type == 0x0101 ? 0u : 1u);
    }
    // Output kinds: the descriptor's own type of a one-type terminal.
    EXPECT_EQ(Uac1OutputKind(0x0101), ENDPOINT_KIND_STREAM);
    EXPECT_EQ(Uac1OutputKind(0x0302), ENDPOINT_KIND_HP);
    EXPECT_EQ(Uac1OutputKind(0x0601), ENDPOINT_KIND_LINE);
    EXPECT_EQ(Uac1OutputKind(0x0605), ENDPOINT_KIND_SPDIF);
    EXPECT_EQ(Uac1OutputKind(0x0301), ENDPOINT_KIND_SPK);
}

TEST_F(Uac1Terminals, JackTableAndPresence)
{
    Plug({InputTerminal(0x0402)});
    ac->SetJacks(kIn, {{0x3, Word(0, 3, 1, 2, 0)}, {0xC, Word(0, 5, 6, 1, 1)}, {0x10, Word(1, 14, 2, 0, 2)}});
    ac->SetPresence(kIn, 0x00000003);
    auto* t = Build<CUac1InputTerminal>(InputTerminal(0x0402));
    auto table = ac->Requests({0x81, 0x02FF, kIn, 2});
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].setup.wLength, 9);
    EXPECT_EQ(table[1].setup.wLength, 25);
    EXPECT_EQ(table[0].setup.bmRequestType, 0xC1);

    ULONG count = 0;
    EXPECT_EQ(t->GetJackCount(&count, 7), STATUS_SUCCESS);
    ASSERT_EQ(count, 3u);
    auto jacks = Jacks(t, 3, 0);
    const JackRecord expected[3] = {
        {0x3, 0x0000FF, 1, 2, 0, 0, 0, 1, 1},   // presence-detecting, plugged
        {0xC, 0xFF0000, 6, 1, 1, 0, 0, 0, 1},   // presence-detecting, empty
        {0x10, 0xFFFFFF, 2, 0, 2, 0, 0, 1, 0},  // no detection: always connected
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(&jacks[i], &expected[i], sizeof(JackRecord)), 0) << i;
    }
    EXPECT_EQ(ac->Requests({0x81, 0x0200, kIn, 2}).back().setup.wLength, 6);

    // A failing presence request: the detecting jacks read as empty; the jack without detection makes it a success.
    ac->Stall({0x81, 0x0200, kIn, 2});
    jacks = Jacks(t, 3, 0);
    EXPECT_EQ(jacks[0].IsConnected, 0u);
    EXPECT_EQ(jacks[2].IsConnected, 1u);
    // Room for less than every jack is refused.
    std::vector<JackRecord> small(3);
    EXPECT_EQ(t->GetJackDescriptions(35 * 3, small.data(), 0), STATUS_INVALID_PARAMETER);

    // An interrupt names the input terminal node and refreshes it: its jacks are read again.
    ac->ClearFaults();
    ac->ClearLog();
    ULONG id = 9;
    EXPECT_EQ(t->OnInterrupt(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(ac->Requests({0x81, 0x0200, kIn, 2}).size(), 1u);
}

TEST_F(Uac1Terminals, JacksOfInputTypesThatReportNone)
{
    Plug({InputTerminal(0x0602)});
    ac->SetJacks(kIn, {{0x3, Word(0, 3, 1, 2, 0)}});
    auto* t = Build<CUac1InputTerminal>(InputTerminal(0x0602));
    ULONG count = 9;
    EXPECT_EQ(t->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);

    // Only detecting jacks and no presence answer: the failure is reported.
    TearDownEntities();
    Plug({InputTerminal(0x0201)});
    ac->SetJacks(kIn, {{0x1, Word(0, 4, 1, 0, 0)}});
    t = Build<CUac1InputTerminal>(InputTerminal(0x0201));
    ac->Stall({0x81, 0x0200, kIn, 2});
    auto jacks = Jacks(t, 1, 0, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(jacks[0].IsConnected, 0u);

    // A jack table whose first request fails means no jacks; a failing second request fails the terminal.
    TearDownEntities();
    Plug({InputTerminal(0x0201)});
    ac->SetJacks(kIn, {{0x1, 0}});
    ac->Stall({0x81, 0x02FF, kIn, 2}, 1);
    t = Build<CUac1InputTerminal>(InputTerminal(0x0201));
    EXPECT_EQ(t->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    TearDownEntities();
    Plug({InputTerminal(0x0201)});
    ac->SetJacks(kIn, {{0x1, 0}});
    ac->AnswerShort({0x81, 0x02FF, kIn, 2}, 9, 1);
    ac->Stall({0x81, 0x02FF, kIn, 2});
    Build<CUac1InputTerminal>(InputTerminal(0x0201), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hal->GetNodeCount(), 0u);
}

TEST_F(Uac1Terminals, OneOutputType)
{
    Plug({kFeature, OutputTerminal(0x0301)});
    ac->SetOutputTypes(kOut, {0x0302});  // a list of one counts as none
    ac->SetJacks(kOut, {{0x3, Word(0, 4, 1, 0, 0)}});
    auto* t = Build<CUac1OutputTerminal>(OutputTerminal(0x0301));
    ULONG count = 0, kind = 0;
    EXPECT_EQ(t->GetKindCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(t->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_SPK);
    EXPECT_TRUE(Selections().empty());
    EXPECT_EQ(t->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(t->GetJackCount(&count, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t->GetId(), kOut);
    EXPECT_EQ(Sources(t), std::vector<ULONG>{2});
    ASSERT_EQ(hal->GetNodeCount(), 1u);
    EXPECT_EQ(HalNode(0)->GetKind(), static_cast<ULONG>(NODE_KIND_OUTPUT_TERMINAL));

    // A streaming output terminal asks the device nothing and reports no jacks.
    TearDownEntities();
    Plug({OutputTerminal(0x0101)});
    t = Build<CUac1OutputTerminal>(OutputTerminal(0x0101));
    EXPECT_TRUE(ac->Log().empty());
    EXPECT_EQ(t->GetJackCount(&count, 5), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

class Uac1SwitchableOutput : public Uac1Terminals {
protected:
    // Speakers (one jack) or headphones (two jacks); the device is on the speakers.
    CUac1OutputTerminal* Make(NTSTATUS expected = STATUS_SUCCESS)
    {
        Plug({kFeature, OutputTerminal(0x0301)});
        ac->SetOutputTypes(kOut, {0x0301, 0x0302});
        ac->SetJacks(kOut, {{0x3, Word(0, 4, 1, 0, 0)}}, 0x0301);
        ac->SetJacks(kOut, {{0x3, Word(0, 2, 1, 0, 0)}, {0xC, Word(0, 2, 1, 0, 0)}}, 0x0302);
        ac->SetCurrentOutputType(kOut, 0x0301);
        ac->SetPresence(kOut, 0x3);
        return Build<CUac1OutputTerminal>(OutputTerminal(0x0301), expected);
    }
    ULONG Kind(ITerminalNode* t)
    {
        ULONG kind = 99;
        EXPECT_EQ(t->GetKind(&kind), STATUS_SUCCESS);
        return kind;
    }
};

TEST_F(Uac1SwitchableOutput, TypesJacksAndNodes)
{
    auto* t = Make();
    ULONG kinds[5] = {}, count = 0;
    EXPECT_EQ(t->GetKindCount(&count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(t->GetKinds(kinds), STATUS_SUCCESS);
    EXPECT_EQ(kinds[0], ENDPOINT_KIND_SPK);
    EXPECT_EQ(kinds[1], ENDPOINT_KIND_HP);
    EXPECT_EQ(Kind(t), ENDPOINT_KIND_SPK);
    // Each type's jacks were read with the device switched to it; then the current type was selected again.
    EXPECT_EQ(Selections(), (std::vector<uint16_t>{0x0301, 0x0302, 0x0301}));
    EXPECT_EQ(ac->CurrentOutputType(kOut), 0x0301);
    EXPECT_EQ(t->GetJackCount(&count, 1), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    auto list = ac->Requests({0x86, 0x0800, kOut, 2});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].setup.wLength, 14);

    // Two output terminal nodes and the selector over them, which the signal enters.
    ASSERT_EQ(hal->GetNodeCount(), 3u);
    EXPECT_EQ(HalNode(0)->GetKind(), static_cast<ULONG>(NODE_KIND_OUTPUT_TERMINAL));
    EXPECT_EQ(HalNode(1)->GetKind(), static_cast<ULONG>(NODE_KIND_OUTPUT_TERMINAL));
    EXPECT_EQ(HalNode(2)->GetKind(), static_cast<ULONG>(NODE_KIND_OUTPUT_TYPE_SELECTOR));
    EXPECT_EQ(Sources(HalNode(0)), std::vector<ULONG>{2});
    EXPECT_EQ(Sources(HalNode(1)), std::vector<ULONG>{2});

    // The jacks of the type that is not current: "SetJackConnect" decides.
    auto jacks = Jacks(t, 2, 1);
    EXPECT_EQ(jacks[0].IsConnected + jacks[1].IsConnected, 0u);
    StoreUlong(u"SetJackConnect", 1);
    jacks = Jacks(t, 2, 1);
    EXPECT_EQ(jacks[0].IsConnected + jacks[1].IsConnected, 2u);
    EXPECT_EQ(Jacks(t, 1, 0)[0].IsConnected, 1u);  // the current type's from the presence mask
    EXPECT_EQ(Jacks(t, 1, 2, STATUS_INVALID_PARAMETER)[0].ChannelMapping, 0u);
}

TEST_F(Uac1SwitchableOutput, StoredKindAndTheDevicesType)
{
    // The stored kind wins over the device's type...
    StoreUlong(u"UACUnit04", ENDPOINT_KIND_HP);
    auto* t = Make();
    EXPECT_EQ(Kind(t), ENDPOINT_KIND_HP);
    EXPECT_EQ(Selections().back(), 0x0302);
    EXPECT_EQ(ac->CurrentOutputType(kOut), 0x0302);

    // ...unless "INITOTTYPEBYSEL" says the device's current type does.
    TearDownEntities();
    StoreUlong(u"INITOTTYPEBYSEL", 1);
    t = Make();
    EXPECT_EQ(Kind(t), ENDPOINT_KIND_SPK);
    EXPECT_EQ(Selections().back(), 0x0301);
}

// A stored kind ("UACUnit" and the id) that the terminal cannot take counts as none stored: the streaming end of
// a capture path stays the stream; a terminal of one type shows as any kind a render endpoint is named with, and
// as no other; a switchable terminal takes only a kind one of its types has, else starts as with nothing stored
// (the device's type with "INITOTTYPEBYSEL" when it answers, else the terminal's own), and when none of its types
// is that either, on the device's type or the first. The device is left on the type the terminal shows.
TEST_F(Uac1Terminals, StoredKindsTheTerminalCannotTake)
{
    constexpr ULONG kNothing = 0xFFFFFFF0;  // no "UACUnit04"
    struct Case {
        uint16_t type;                 // wTerminalType
        std::vector<uint16_t> types;   // the device's list (one: none)
        uint16_t deviceType;           // the type the device is on
        bool answers;                  // whether it answers the first read of it
        ULONG byDevice;                // "INITOTTYPEBYSEL"
        ULONG stored;
        ULONG kind;                    // the kind the terminal starts on
        uint16_t deviceAfter;          // the type the device is left on (0: not switchable)
    } cases[] = {
        {0x0101, {}, 0, true, 0, ENDPOINT_KIND_HP, ENDPOINT_KIND_STREAM, 0},
        {0x0101, {}, 0, true, 0, ENDPOINT_KIND_MIC, ENDPOINT_KIND_STREAM, 0},
        {0x0101, {}, 0, true, 0, 99, ENDPOINT_KIND_STREAM, 0},
        {0x0101, {}, 0, true, 0, 0xFFFFFFFF, ENDPOINT_KIND_STREAM, 0},
        {0x0301, {0x0302}, 0x0302, true, 0, ENDPOINT_KIND_HP, ENDPOINT_KIND_HP, 0},
        {0x0301, {0x0302}, 0x0302, true, 0, ENDPOINT_KIND_FHP, ENDPOINT_KIND_FHP, 0},
        {0x0301, {0x0302}, 0x0302, true, 0, ENDPOINT_KIND_STREAM, ENDPOINT_KIND_SPK, 0},
        {0x0301, {0x0302}, 0x0302, true, 0, ENDPOINT_KIND_MIC, ENDPOINT_KIND_SPK, 0},
        {0x0301, {0x0302}, 0x0302, true, 0, ENDPOINT_KIND_REC, ENDPOINT_KIND_SPK, 0},
        {0x0301, {0x0302}, 0x0302, true, 0, ENDPOINT_KIND_COUNT, ENDPOINT_KIND_SPK, 0},
        {0x0301, {0x0302}, 0x0302, true, 0, 0xFFFFFFFF, ENDPOINT_KIND_SPK, 0},
        {0x0301, {0x0302}, 0x0101, true, 1, 0xFFFFFFFF, ENDPOINT_KIND_SPK, 0},
        {0x0301, {0x0302}, 0x0302, true, 1, 0xFFFFFFFF, ENDPOINT_KIND_HP, 0},
        {0x0302, {0x0302, 0x0301}, 0x0302, true, 0, ENDPOINT_KIND_LINE, ENDPOINT_KIND_HP, 0x0302},
        {0x0302, {0x0302, 0x0301}, 0x0302, true, 0, ENDPOINT_KIND_MIC, ENDPOINT_KIND_HP, 0x0302},
        {0x0302, {0x0302, 0x0301}, 0x0302, true, 0, 99, ENDPOINT_KIND_HP, 0x0302},
        {0x0302, {0x0302, 0x0301}, 0x0301, true, 0, ENDPOINT_KIND_STREAM, ENDPOINT_KIND_HP, 0x0302},
        {0x0302, {0x0302, 0x0301}, 0x0301, true, 1, ENDPOINT_KIND_LINE, ENDPOINT_KIND_SPK, 0x0301},
        {0x0302, {0x0302, 0x0301}, 0x0301, false, 1, ENDPOINT_KIND_LINE, ENDPOINT_KIND_HP, 0x0302},
        {0x0302, {0x0302, 0x0301}, 0x0301, true, 1, 0xFFFFFFFF, ENDPOINT_KIND_SPK, 0x0301},
        {0x0301, {0x0302, 0x0605}, 0x0605, true, 0, kNothing, ENDPOINT_KIND_SPDIF, 0x0605},
        {0x0301, {0x0302, 0x0605}, 0x0605, false, 0, kNothing, ENDPOINT_KIND_HP, 0x0302},
        {0x0301, {0x0302, 0x0605}, 0x0605, true, 0, ENDPOINT_KIND_SPK, ENDPOINT_KIND_SPDIF, 0x0605},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << std::hex << c.type << ", device on " << c.deviceType
                                        << (c.answers ? "" : " (not answering)") << std::dec << ", INITOTTYPEBYSEL "
                                        << c.byDevice << ", stored " << c.stored);
        TearDownEntities();
        Hive().DeleteValue(kSettings, u"UACUnit04");
        if (c.stored != kNothing) {
            StoreUlong(u"UACUnit04", c.stored);
        }
        StoreUlong(u"INITOTTYPEBYSEL", c.byDevice);
        Plug({kFeature, OutputTerminal(c.type)});
        ac->SetOutputTypes(kOut, c.types);
        ac->SetJacks(kOut, {{0x3, Word(0, 4, 1, 0, 0)}});
        ac->SetPresence(kOut, 0x3);
        if (c.deviceType != 0) {
            ac->SetCurrentOutputType(kOut, c.deviceType);
        }
        if (!c.answers) {
            ac->Stall({0x81, 0x0800, kOut, 2}, 1);
        }
        auto* t = Build<CUac1OutputTerminal>(OutputTerminal(c.type));
        ASSERT_NE(t, nullptr);
        ULONG kind = 99, count = 0;
        ULONG kinds[5] = {};
        EXPECT_EQ(t->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, c.kind);
        ASSERT_EQ(t->GetKindCount(&count), STATUS_SUCCESS);
        ASSERT_LE(count, 5u);
        EXPECT_EQ(t->GetKinds(kinds), STATUS_SUCCESS);
        EXPECT_NE(std::find(kinds, kinds + count, c.kind), kinds + count) << "a kind none of its types has";
        if (c.deviceAfter != 0) {
            EXPECT_EQ(ac->CurrentOutputType(kOut), c.deviceAfter);
        } else if (c.type != 0x0101) {
            // The one type is the current one: its jacks are read from the device.
            EXPECT_EQ(Jacks(t, 1, 0)[0].IsConnected, 1u);
        }
    }
}

TEST_F(Uac1SwitchableOutput, SetKindAndInterrupts)
{
    auto* t = Make();
    ac->ClearLog();
    EXPECT_EQ(t->SetKind(ENDPOINT_KIND_SPK), STATUS_SUCCESS);
    EXPECT_TRUE(ac->Log().empty());
    EXPECT_EQ(t->SetKind(ENDPOINT_KIND_SPDIF), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Kind(t), ENDPOINT_KIND_SPK);

    EXPECT_EQ(t->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    EXPECT_EQ(Selections(), std::vector<uint16_t>{0x0302});
    EXPECT_EQ(Stored(u"UACUnit04"), (std::vector<uint8_t>{2, 0, 0, 0}));
    // Refreshed output terminal nodes read their type's jacks again.
    EXPECT_EQ(ac->Requests({0x81, 0x0200, kOut, 2}).size(), 1u);

    // The device reports the type it already has: nothing written; the terminal nodes read the jack presence
    // again, since a jack may have been plugged or pulled.
    Hive().DeleteValue(kSettings, u"UACUnit04");
    ac->ClearLog();
    ULONG id = 77;
    EXPECT_EQ(t->OnInterrupt(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(ac->Log().size(), 2u);
    EXPECT_EQ(ac->Requests({0x81, 0x0200, kOut, 2}).size(), 1u);
    EXPECT_FALSE(Stored(u"UACUnit04").has_value());
    EXPECT_EQ(id, 77u);

    // The device switched itself back to the speakers.
    ac->SetCurrentOutputType(kOut, 0x0301);
    EXPECT_EQ(t->OnInterrupt(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(Kind(t), ENDPOINT_KIND_SPK);
    EXPECT_EQ(Stored(u"UACUnit04"), (std::vector<uint8_t>{1, 0, 0, 0}));

    // A type that cannot be read: the selector and terminal nodes are refreshed anyway, and that is a success.
    ac->Stall({0x81, 0x0800, kOut, 2});
    EXPECT_EQ(t->OnInterrupt(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(Kind(t), ENDPOINT_KIND_SPK);
}

TEST_F(Uac1SwitchableOutput, TheSelectorNodeSwitchesTheDevice)
{
    auto* t = Make();
    IOutputTypeSelector* selector = nullptr;
    ASSERT_EQ(HalNode(2)->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)),
              STATUS_SUCCESS);
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    selector->Release();
    // The terminal switched the device and keeps the kind; the streams of the terminal are renamed; the node
    // keeps its own kind too.
    EXPECT_EQ(ac->CurrentOutputType(kOut), 0x0302);
    EXPECT_EQ(Kind(t), ENDPOINT_KIND_HP);
    EXPECT_EQ(hal->m_named, std::vector<ULONG>{kOut});
    EXPECT_EQ(Stored(u"UACUnit04"), (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(Stored(u"Unit02_"), (std::vector<uint8_t>{2, 0, 0, 0}));
}

TEST_F(Uac1SwitchableOutput, TypeListsThatCannotBeRead)
{
    // A failing second list request fails the terminal.
    Plug({kFeature, OutputTerminal(0x0301)});
    ac->SetOutputTypes(kOut, {0x0301, 0x0302});
    ac->AnswerShort({0x86, -1, kOut, 2}, 2, 1);
    ac->Stall({0x86, -1, kOut, 2});
    Build<CUac1OutputTerminal>(OutputTerminal(0x0301), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hal->GetNodeCount(), 0u);

    // A count whose list no control transfer can carry is not read.
    TearDownEntities();
    Plug({kFeature, OutputTerminal(0x0301)});
    ac->SetOutputTypes(kOut, std::vector<uint16_t>(11000, 0x0301));
    Build<CUac1OutputTerminal>(OutputTerminal(0x0301), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ac->Requests({0x86, -1, kOut, 2}).size(), 1u);
}

}  // namespace

namespace {

TEST_F(Uac1Terminals, TheRealGamepadsControlInterface)
{
    // IT1 (streaming) -> FU2 -> OT3 (speaker); IT4 (headset) -> FU5 -> OT6 (streaming). The device answers none of
    // the vendor requests: no jacks, one output type each.
    auto descriptors = RealControlDescriptors("uac1-gamepad-054c-0ce6");
    ASSERT_EQ(descriptors.size(), 6u);
    Plug(descriptors);
    Build<CUac1InputTerminal>(descriptors[0]);
    auto* fu2 = Build<CUac1FeatureUnit>(descriptors[1]);
    Build<CUac1OutputTerminal>(descriptors[2]);
    auto* it4 = Build<CUac1InputTerminal>(descriptors[3]);
    Build<CUac1FeatureUnit>(descriptors[4]);
    auto* ot6 = Build<CUac1OutputTerminal>(descriptors[5]);

    const std::vector<ULONG> kinds = {NODE_KIND_INPUT_TERMINAL, NODE_KIND_MUTE, NODE_KIND_VOLUME,
                                      NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_INPUT_TERMINAL, NODE_KIND_MUTE,
                                      NODE_KIND_VOLUME, NODE_KIND_OUTPUT_TERMINAL};
    ASSERT_EQ(hal->GetNodeCount(), kinds.size());
    for (ULONG i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(HalNode(i)->GetKind(), kinds[i]) << i;
    }
    // Mute and volume live on the master only, whatever the four channels and the closing iFeature byte hold.
    ULONG count = 0, kind = 0;
    EXPECT_EQ(fu2->GetChannelCount(2, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    for (const auto& l : ac->Requests({0x81, -1, 2, 1})) {
        EXPECT_EQ(l.setup.wValue & 0xFF, 0);
    }
    EXPECT_EQ(it4->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_HEADSET);
    EXPECT_EQ(ot6->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_STREAM);
    EXPECT_EQ(it4->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

}  // namespace
