// The USB Audio Class 2.0 terminals: kinds by terminal type, clock-source ids, jacks from the connector control
// and its block, the connector bit gating every terminal request, output types and their interrupts.
#include "driver/function/uac2/uac2_fixture.h"
#include "function/node_kinds.h"
#include "function/uac2/uac2_terminals.h"

namespace {

constexpr uint8_t kIn = 1, kOut = 4, kClock = 5, kFeature = 3;
constexpr uint8_t kConnector = 0x04;  // the connector control's readable bit in bmControls
using Uac2Terminals = Uac2EntityTest;
using sim::Uac2AudioControl;

std::vector<JackRecord> Jacks(ITerminalNode* terminal, ULONG count, NTSTATUS expected, ULONG typeIndex = 0)
{
    std::vector<JackRecord> records(count);
    EXPECT_EQ(terminal->GetJackDescriptions(count * sizeof(JackRecord), records.data(), typeIndex), expected);
    return records;
}

TEST_F(Uac2Terminals, KindsByTerminalTypeAndClockSources)
{
    const std::pair<uint16_t, ULONG> inputs[] = {
        {0x0101, ENDPOINT_KIND_STREAM},  {0x0201, ENDPOINT_KIND_MIC},     {0x0206, ENDPOINT_KIND_MIC},
        {0x0401, ENDPOINT_KIND_HANDSET}, {0x0402, ENDPOINT_KIND_HANDSET}, {0x0405, ENDPOINT_KIND_SPEAKERPHONE},
        {0x0603, ENDPOINT_KIND_LINE},    {0x0605, ENDPOINT_KIND_SPDIF},   {0x0601, ENDPOINT_KIND_AUX},
        {0x0710, ENDPOINT_KIND_AUX},
    };
    Plug({});
    for (const auto& [type, kind] : inputs) {
        auto* terminal = Build<CUac2InputTerminal>(InputTerminal(kIn, type, kClock));
        ULONG got = 99;
        EXPECT_EQ(terminal->GetKind(&got), STATUS_SUCCESS);
        EXPECT_EQ(got, kind) << std::hex << type;
        EXPECT_EQ(terminal->SetKind(kind), STATUS_SUCCESS);
        EXPECT_EQ(terminal->SetKind(kind + 1), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(ac->Log().empty());

    // The clock each terminal runs on: byte 7 of an input terminal, byte 8 of an output terminal.
    auto* in = Build<CUac2InputTerminal>(InputTerminal(kIn, 0x0101, 7));
    auto* out = Build<CUac2OutputTerminal>(OutputTerminal(kOut, 0x0301, kFeature, 9));
    ULONG id = 0;
    IUacClockedTerminal* clocked = nullptr;
    ASSERT_EQ(in->QueryInterface(IID_IUacClockedTerminal, reinterpret_cast<PVOID*>(&clocked)), STATUS_SUCCESS);
    EXPECT_EQ(clocked->GetClockSourceId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id, 7u);
    clocked->Release();
    EXPECT_EQ(out->GetClockSourceId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(out->GetClockSourceId(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Sources(out), std::vector<ULONG>{kFeature});
}

TEST_F(Uac2Terminals, WithoutTheConnectorControlTheDeviceIsNotAsked)
{
    // Headphones whose bmControls declares only copy protection: one type, no jacks, no request.
    const Block ot = OutputTerminal(kOut, 0x0302, kFeature, kClock, 0x03);
    const Block it = InputTerminal(kIn, 0x0201, kClock, 0x01);
    Plug({ot, it}).SetOutputTypes(kOut, {0x0302, 0x0301});
    ac->SetJacks(kOut, {{0x3, 0}});
    ac->SetJacks(kIn, {{0x1, 0}});
    auto* out = Build<CUac2OutputTerminal>(ot);
    auto* in = Build<CUac2InputTerminal>(it);
    EXPECT_TRUE(ac->Log().empty());
    ULONG count = 9, kind = 0;
    EXPECT_EQ(out->GetKindCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_HP);
    EXPECT_EQ(out->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(in->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    Jacks(in, 1, STATUS_INVALID_PARAMETER);
    Jacks(out, 1, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hal->GetNodeCount(), 2u);
    EXPECT_TRUE(ac->Log().empty());
}

TEST_F(Uac2Terminals, JacksFromTheConnectorBlock)
{
    const Block it = InputTerminal(kIn, 0x0603, kClock, kConnector);
    Plug({it});
    // A jack without presence detection (bits 8-11 of W) on channel 1, a blue one with it on channel 2.
    ac->SetJacks(kIn, {{0x1, 0x00010100}, {0x2, 0x01023000}});
    auto* in = Build<CUac2InputTerminal>(it);
    const auto table = ac->Requests({0x01, 0x02FF, kIn, 1});
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(table[0].setup.wLength, 9);
    EXPECT_EQ(table[1].setup.wLength, 17);
    ULONG count = 0;
    EXPECT_EQ(in->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);

    // The connector block alone says what is plugged: the jack that cannot detect a plug is not exempt.
    struct Case {
        uint32_t plugged;
        ULONG first, second;
    };
    for (const Case c : {Case{0, 0, 0}, Case{0x2, 0, 1}, Case{0x3, 1, 1}}) {
        ac->SetPlugged(kIn, c.plugged);
        auto records = Jacks(in, 2, STATUS_SUCCESS);
        EXPECT_EQ(records[0].IsConnected, c.first);
        EXPECT_EQ(records[1].IsConnected, c.second);
        EXPECT_EQ(records[0].PresenceDetect, 0u);
        EXPECT_EQ(records[1].PresenceDetect, 0u);
        EXPECT_EQ(records[1].Color, 0x0000FFu);
        EXPECT_EQ(records[1].ConnectionType, 2u);
        EXPECT_EQ(records[1].GeoLocation, 1u);
    }
    const auto presence = ac->Requests({0x01, 0x0200, kIn, 1});
    ASSERT_FALSE(presence.empty());
    EXPECT_EQ(presence.back().setup.wLength, 6);
    // A failed presence request: every jack disconnected, and the failure returned.
    ac->Stall({0x01, 0x0200, kIn, 1});
    auto records = Jacks(in, 2, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(records[0].IsConnected, 0u);
    EXPECT_EQ(records[1].IsConnected, 0u);
    Jacks(in, 1, STATUS_INVALID_PARAMETER);  // room for fewer records than jacks

    // A connector change on channel 0 names the terminal node.
    ULONG nodeId = 99;
    EXPECT_EQ(in->OnInterrupt(2, 0, &nodeId), STATUS_SUCCESS);
    EXPECT_EQ(nodeId, 0u);
    EXPECT_EQ(in->OnInterrupt(2, 1, &nodeId), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(in->OnInterrupt(1, 0, &nodeId), STATUS_UNSUCCESSFUL);
}

TEST_F(Uac2Terminals, ADeviceWithoutAJackTableStillStarts)
{
    // The jack table is no request of the class: a device that declares its connector control may stall it.
    const Block it = InputTerminal(kIn, 0x0201, kClock, kConnector);
    const Block ot = OutputTerminal(kOut, 0x0302, kFeature, kClock, kConnector);
    Plug({it, ot});
    auto* in = Build<CUac2InputTerminal>(it);
    auto* out = Build<CUac2OutputTerminal>(ot);
    EXPECT_EQ(hal->GetNodeCount(), 2u);
    ULONG count = 9;
    EXPECT_EQ(in->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    for (const auto& l : Stalled()) {
        EXPECT_TRUE(l.setup.wValue == 0x02FF || (l.setup.wValue >> 8) == 8) << std::hex << l.setup.wValue;
    }
    // The second table request is needed once the first named jacks.
    TearDownEntities();
    Plug({it}).SetJacks(kIn, {{0x1, 0}});
    ac->Stall({0x01, 0x02FF, kIn, 1}, 0);
    ac->AnswerShort({0x01, 0x02FF, kIn, 1}, 9, 1);
    ac->Stall({0x01, 0x02FF, kIn, 1});
    Build<CUac2InputTerminal>(it, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hal->GetNodeCount(), 0u);
}

TEST_F(Uac2Terminals, OutputTypesAndTheirInterrupts)
{
    const Block ot = OutputTerminal(kOut, 0x0301, kFeature, kClock, kConnector);
    Plug({ot}).SetOutputTypes(kOut, {0x0301, 0x0302});
    ac->SetJacks(kOut, {{0x3, 0x00011000}}, 0x0301);
    ac->SetJacks(kOut, {{0x3, 0x00011000}, {0xC, 0x00021000}}, 0x0302);
    auto* out = Build<CUac2OutputTerminal>(ot);
    // The device went through both types for their jack tables and back to the current one.
    const auto selections = ac->Requests({0x01, 0x0800, kOut, 1});
    std::vector<uint16_t> sent;
    for (const auto& l : selections) {
        if (!l.setup.In()) {
            sent.push_back(static_cast<uint16_t>(l.data[0] | l.data[1] << 8));
        }
    }
    EXPECT_EQ(sent, (std::vector<uint16_t>{0x0301, 0x0302, 0x0301}));
    const auto lists = ac->Requests({0x02, 0x0800, kOut, 1});
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].setup.wLength, 2);
    EXPECT_EQ(lists[1].setup.wLength, 14);
    ULONG count = 0;
    EXPECT_EQ(out->GetJackCount(&count, 1), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    const std::vector<ULONG> kinds = {NODE_KIND_OUTPUT_TERMINAL, NODE_KIND_OUTPUT_TERMINAL,
                                      NODE_KIND_OUTPUT_TYPE_SELECTOR};
    ASSERT_EQ(hal->GetNodeCount(), kinds.size());
    for (ULONG i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(HalNode(i)->GetKind(), kinds[i]);
    }

    // Selecting headphones switches the device with the type's code.
    ac->ClearLog();
    EXPECT_EQ(out->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    ASSERT_FALSE(ac->Log().empty());
    EXPECT_EQ(ac->Log()[0].setup.wValue, 0x0800);
    EXPECT_EQ(ac->Log()[0].data, (Block{0x02, 0x03}));
    EXPECT_EQ(Stored(u"UACUnit04"), Block(DriverKeyTest::Bytes(ENDPOINT_KIND_HP)));

    // The device switches itself back to its speakers: selector 8 takes its type over and stores it, also when
    // it is the type already current.
    ac->SetCurrentOutputType(kOut, 0x0301);
    ULONG nodeId = 77, kind = 0;
    EXPECT_EQ(out->OnInterrupt(8, 0, &nodeId), STATUS_SUCCESS);
    EXPECT_EQ(nodeId, 77u);
    EXPECT_EQ(out->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_SPK);
    EXPECT_EQ(Stored(u"UACUnit04"), Block(DriverKeyTest::Bytes(ENDPOINT_KIND_SPK)));
    Hive().DeleteValue(kSettings, u"UACUnit04");
    EXPECT_EQ(out->OnInterrupt(8, 0, &nodeId), STATUS_SUCCESS);
    EXPECT_EQ(Stored(u"UACUnit04"), Block(DriverKeyTest::Bytes(ENDPOINT_KIND_SPK)));
    EXPECT_EQ(out->OnInterrupt(2, 0, &nodeId), STATUS_SUCCESS);
    EXPECT_EQ(out->OnInterrupt(3, 0, &nodeId), STATUS_UNSUCCESSFUL);
    // A type request that fails changes nothing.
    ac->SetCurrentOutputType(kOut, 0x0302);
    ac->Stall({0x01, 0x0800, kOut, 1});
    EXPECT_EQ(out->OnInterrupt(8, 0, &nodeId), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_SPK);
}

}  // namespace
