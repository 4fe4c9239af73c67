// The USB Audio Class 2.0 feature unit: the readable and writable bit pairs gating every request, channel numbers
// on the wire, RANGE answers turned into level values, the nodes per control in order, and interrupts.
#include "driver/function/uac2/uac2_fixture.h"
#include "function/node_kinds.h"
#include "function/uac2/uac2_feature_unit.h"

namespace {

constexpr uint8_t kUnit = 3;
using Uac2Feature = Uac2EntityTest;
using sim::Uac2AudioControl;

TEST_F(Uac2Feature, BitPairsGateEveryRequest)
{
    // Mute read-write on the master; volume read-only on channels 1 and 2.
    const Block fu = FeatureUnit(kUnit, 1, {Pair(1, 3), Pair(2, 1), Pair(2, 1)});
    Plug({fu});
    ac->SetCurrent(kUnit, 2, 2, -0x0600);  // -6 dB on channel 2
    auto* unit = Build<CUac2FeatureUnit>(fu);
    ULONG count = 0;
    EXPECT_EQ(unit->GetChannelCount(2, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(unit->GetChannelCount(5, &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count, 0u);

    ac->ClearLog();
    LONG level = 0;
    EXPECT_EQ(unit->GetValue(2, 1, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -6 * 65536);
    ASSERT_EQ(ac->Log().size(), 1u);
    EXPECT_EQ(ac->Log()[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(ac->Log()[0].setup.wValue, 0x0202);
    EXPECT_EQ(ac->Log()[0].setup.wLength, 2);
    // Read-only: the write is refused before anything is sent; a channel past the count likewise.
    EXPECT_EQ(unit->SetValue(2, 1, static_cast<LONG>(-3 * 65536)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->GetValue(2, 2, &level), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ac->Log().size(), 1u);

    // Mute on the master alone: channel 0 goes out as CN 0, one byte.
    EXPECT_EQ(unit->SetValue(1, 0, static_cast<BYTE>(1)), STATUS_SUCCESS);
    EXPECT_EQ(ac->Log().back().setup.wValue, 0x0100);
    EXPECT_EQ(ac->Log().back().data, Block{1});
    EXPECT_EQ(ac->Current(kUnit, 1, 0), 1);
    // No request the descriptor does not allow was sent while the unit was built and used (the device has no
    // memory space for the vendor block).
    for (const auto& l : Stalled()) {
        EXPECT_EQ(l.setup.bRequest, Uac2AudioControl::MEM);
    }
}

TEST_F(Uac2Feature, ChannelsGoOutInTheDevicesOrder)
{
    // Volume read-write on logical channels 1 to 8: no channel is exchanged for another.
    std::vector<uint32_t> entries = {Pair(1, 3)};
    for (int i = 0; i < 8; ++i) {
        entries.push_back(Pair(2, 3));
    }
    const Block fu = FeatureUnit(kUnit, 1, entries);
    Plug({fu});
    auto* unit = Build<CUac2FeatureUnit>(fu);
    struct Case {
        ULONG channel;
        LONG level;
        uint16_t wValue;
        Block wire;
    };
    const Case cases[] = {
        {4, -6 * 65536, 0x0205, {0x00, 0xFA}},
        {6, static_cast<LONG>(0x80000000), 0x0207, {0x00, 0x80}},  // silence
        {7, -0x80, 0x0208, {0xFF, 0xFF}},                          // 1/512 dB rounds toward minus infinity
    };
    for (const Case& c : cases) {
        ac->ClearLog();
        EXPECT_EQ(unit->SetValue(2, c.channel, c.level), STATUS_SUCCESS);
        ASSERT_EQ(ac->Log().size(), 1u);
        EXPECT_EQ(ac->Log()[0].setup.wValue, c.wValue);
        EXPECT_EQ(ac->Log()[0].data, c.wire);
    }
    LONG level = 0;
    EXPECT_EQ(unit->GetValue(2, 4, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -6 * 65536);
}

TEST_F(Uac2Feature, RangesBecomeLevelValues)
{
    const Block fu = FeatureUnit(kUnit, 1, {Pair(1, 3) | Pair(2, 3) | Pair(3, 3)});
    Plug({fu});
    ac->SetRange(kUnit, 2, {{-60 * 256, 0, 256}});
    ac->SetRange(kUnit, 3, {{-48, 48, 2}});
    auto* unit = Build<CUac2FeatureUnit>(fu);
    struct Case {
        const char* name;
        uint8_t cs;
        std::vector<Uac2AudioControl::Subrange> range;
        NTSTATUS status;
        LONG max, min, resolution;
    };
    const Case cases[] = {
        {"volume", 2, {{-60 * 256, 0, 256}}, STATUS_SUCCESS, 0, static_cast<LONG>(0xFFC40000), 0x10000},
        {"bass in 1/4 dB", 3, {{-48, 48, 2}}, STATUS_SUCCESS, 12 * 65536, -12 * 65536, 32768},
        // Finer steps near the top: the level spans every subrange at the finest step.
        {"volume in three subranges",
         2,
         {{-100 * 256, -40 * 256, 512}, {-40 * 256, -10 * 256, 256}, {-10 * 256, 6 * 256, 128}},
         STATUS_SUCCESS,
         6 * 65536,
         -100 * 65536,
         32768},
        {"no subrange", 2, {}, STATUS_UNSUCCESSFUL, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ac->SetRange(kUnit, c.cs, c.range);
        ac->ClearLog();
        LONG max = 1, min = 1, resolution = 1;
        EXPECT_EQ(unit->GetRange(c.cs, &max, &min, &resolution), c.status);
        EXPECT_EQ(max, c.max);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(resolution, c.resolution);
        // The first request names one subrange of the control's width, asked of the master here.
        ASSERT_FALSE(ac->Log().empty());
        EXPECT_EQ(ac->Log()[0].setup.bRequest, 0x02);
        EXPECT_EQ(ac->Log()[0].setup.wValue, c.cs << 8);
        EXPECT_EQ(ac->Log()[0].setup.wLength, c.cs == 3 ? 5 : 8);
        if (c.range.size() > 1) {
            ASSERT_EQ(ac->Log().size(), 2u);
            EXPECT_EQ(ac->Log()[1].setup.wLength, 2 + 6 * c.range.size());
        }
    }
}

TEST_F(Uac2Feature, NodesPerControlInOrder)
{
    // Mute, volume, the input gain pad, and from the vendor block a vendor switch (0x90) and a vendor level
    // (0x82, the software volume); bass exists on no channel.
    const Block fu = FeatureUnit(kUnit, 1, {Pair(1, 3) | Pair(2, 3), Pair(12, 3), Pair(12, 3)});
    Plug({fu});
    const Block block =
        Uac2AudioControl::VendorControlBlock({Pair(0x82, 3) | Pair(0x90, 2), Pair(0x82, 3) | Pair(0x90, 1)});
    ac->SetMemory(kUnit, block);
    auto* unit = Build<CUac2FeatureUnit>(fu);
    EXPECT_EQ(unit->GetKind(), 6u);
    EXPECT_EQ(Sources(unit), std::vector<ULONG>{1});
    const std::vector<ULONG> kinds = {NODE_KIND_MUTE, NODE_KIND_VOLUME, NODE_KIND_GAIN_PAD, NODE_KIND_VENDOR_SWITCH,
                                      NODE_KIND_VOLUME};
    ASSERT_EQ(hal->GetNodeCount(), kinds.size());
    for (ULONG i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(HalNode(i)->GetKind(), kinds[i]) << i;
    }
    // The block: its length, then the whole of it.
    const auto mem = ac->Requests({Uac2AudioControl::MEM, -1, kUnit, 1});
    ASSERT_EQ(mem.size(), 2u);
    EXPECT_EQ(mem[0].setup.wValue, 0x0010);
    EXPECT_EQ(mem[0].setup.wLength, 2);
    EXPECT_EQ(mem[1].setup.wValue, 0);
    EXPECT_EQ(mem[1].setup.wLength, block.size());
    EXPECT_TRUE(Stalled().empty());
    EXPECT_TRUE(unit->HasControl(0x90));
    EXPECT_FALSE(unit->HasControl(3));

    // The vendor switch of one channel is write-only on the master: a read fails without trying channel 1.
    ac->ClearLog();
    BYTE on = 0;
    EXPECT_EQ(unit->GetValue(0x90, 0, &on), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ac->Log().empty());
    EXPECT_EQ(unit->SetValue(0x90, 0, static_cast<BYTE>(1)), STATUS_SUCCESS);
    ASSERT_EQ(ac->Log().size(), 1u);
    EXPECT_EQ(ac->Log()[0].setup.wValue, 0x9000);

    // Interrupts name the node of the control that changed: the volume and the software volume are two nodes
    // of one kind; the gain pad publishes nothing.
    ULONG nodeId = 99;
    ac->SetCurrent(kUnit, 2, 0, -20 * 256);
    EXPECT_EQ(unit->OnInterrupt(2, 0, &nodeId), STATUS_SUCCESS);
    EXPECT_EQ(nodeId, 1u);
    LONG level = 0;
    ILevelNode* volume = nullptr;
    ASSERT_EQ(HalNode(1)->QueryInterface(IID_ILevelNode, reinterpret_cast<PVOID*>(&volume)), STATUS_SUCCESS);
    EXPECT_EQ(volume->GetValue(0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -20 * 65536);
    volume->Release();
    EXPECT_EQ(unit->OnInterrupt(0x82, 1, &nodeId), STATUS_SUCCESS);
    EXPECT_EQ(nodeId, 4u);
    nodeId = 99;
    EXPECT_EQ(unit->OnInterrupt(12, 1, &nodeId), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unit->OnInterrupt(3, 0, &nodeId), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(nodeId, 99u);
}

TEST_F(Uac2Feature, AUnitWithoutMuteOrVendorBlock)
{
    const Block noMute = FeatureUnit(kUnit, 1, {Pair(2, 3)});
    Plug({noMute});
    Build<CUac2FeatureUnit>(noMute, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(hal->GetNodeCount(), 0u);
    TearDownEntities();

    // The device stalls MEM: the unit has no vendor controls, and stands.
    const Block fu = FeatureUnit(kUnit, 1, {Pair(1, 3)});
    Plug({fu});
    auto* unit = Build<CUac2FeatureUnit>(fu);
    EXPECT_EQ(hal->GetNodeCount(), 1u);
    ULONG count = 0;
    EXPECT_EQ(unit->GetChannelCount(0x82, &count), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(unit->HasControl(0x90));
    Build<CUac2FeatureUnit>(ClockSource(kUnit), STATUS_INVALID_PARAMETER);
}

}  // namespace
