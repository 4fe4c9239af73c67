// The node model: endpoint-kind labels, terminal-type maps, level encoding and the CTopoNode base.
#include <gtest/gtest.h>

#include "function/topo_node.h"
#include "platform/host/kernel_host.h"
#include "support/kernel_fixture.h"

namespace {

// Each entry of g_EndpointKindLabels is compared by index, so the label table must keep the order
// of the endpoint-kind numbering; inserting a kind shifts every later label.
TEST(EndpointKinds, LabelsInKindOrder)
{
    const char16_t* expected[] = {u"Stream", u"SPK", u"HP", u"SPDIF", u"HDMI", u"DisplayPort", u"Line",
                                  u"Mic", u"Aux", u"CD", u"Video", u"FMic", u"Telephone", u"HandSet",
                                  u"HeadSet", u"Speakerphone", u"StereoMix", u"FHP", u"Rec"};
    // The build fails if ENDPOINT_KIND_COUNT changes without this list changing, so the loop can
    // never index past either array.
    static_assert(ARRAYSIZE(expected) == ENDPOINT_KIND_COUNT);
    for (ULONG k = 0; k < ENDPOINT_KIND_COUNT; ++k) {
        EXPECT_EQ(std::u16string(g_EndpointKindLabels[k]), std::u16string(expected[k])) << "kind " << k;
    }
    // ENDPOINT_KIND_REC must index the last of the nineteen labels.
    EXPECT_EQ(std::u16string(g_EndpointKindLabels[ENDPOINT_KIND_REC]), u"Rec");
}

TEST(TerminalTypeMaps, InputAndOutputTables)
{
    // Each row gives the kind expected from the input map and from the output map for one terminal
    // type. The last rows, including 0x0000 and 0xFFFF, check the fallback: a type the maps do not
    // list comes out as Line on input and SPK on output. 0x0301 shows that a type can be listed in
    // one direction only.
    struct Row {
        USHORT type;
        ULONG input;
        ULONG output;
    } rows[] = {
        {0x0201, ENDPOINT_KIND_MIC, ENDPOINT_KIND_SPK},       {0x0202, ENDPOINT_KIND_FMIC, ENDPOINT_KIND_SPK},
        {0x0302, ENDPOINT_KIND_HP, ENDPOINT_KIND_HP},         {0x0401, ENDPOINT_KIND_HANDSET, ENDPOINT_KIND_HANDSET},
        {0x0402, ENDPOINT_KIND_HEADSET, ENDPOINT_KIND_HEADSET}, {0x0601, ENDPOINT_KIND_LINE, ENDPOINT_KIND_LINE},
        {0x0603, ENDPOINT_KIND_LINE, ENDPOINT_KIND_LINE},     {0x0605, ENDPOINT_KIND_SPDIF, ENDPOINT_KIND_SPDIF},
        {0x0301, ENDPOINT_KIND_LINE, ENDPOINT_KIND_SPK},      {0x0101, ENDPOINT_KIND_LINE, ENDPOINT_KIND_SPK},
        {0x0000, ENDPOINT_KIND_LINE, ENDPOINT_KIND_SPK},      {0xFFFF, ENDPOINT_KIND_LINE, ENDPOINT_KIND_SPK},
    };
    for (const Row& r : rows) {
        // The hex manipulator makes a failure name the terminal type in hexadecimal.
        EXPECT_EQ(MapInputTerminalType(r.type), r.input) << std::hex << r.type;
        EXPECT_EQ(MapOutputTerminalType(r.type), r.output) << std::hex << r.type;
    }
}

// How many sources a node kind takes: input terminals and clocks take none, selectors and mixers
// take all of theirs, and each kind in the numeric list takes exactly one.
TEST(NodeKinds, SourceWiring)
{
    EXPECT_EQ(NodeKindSources(NODE_KIND_INPUT_TERMINAL), NODE_SOURCES_NONE);
    EXPECT_EQ(NodeKindSources(NODE_KIND_CLOCK), NODE_SOURCES_NONE);
    EXPECT_EQ(NodeKindSources(NODE_KIND_SELECTOR), NODE_SOURCES_ALL);
    EXPECT_EQ(NodeKindSources(NODE_KIND_MIXER), NODE_SOURCES_ALL);
    for (ULONG k : {1u, 2u, 3u, 6u, 7u, 8u, 9u, 10u, 11u, 13u, 18u, 22u, 23u}) {
        EXPECT_EQ(NodeKindSources(k), NODE_SOURCES_ONE) << k;
    }
}

TEST(LevelValue, SilenceIsApartFromTheNumbers)
{
    EXPECT_TRUE(IsLevelSilence(LEVEL_SILENCE));
    // Silence is the pattern 0x80000000, the most negative 32-bit value, and is kept apart from
    // real levels: even -32767 dB in LEVEL_ONE_DB units is not silence.
    EXPECT_EQ(static_cast<ULONG>(LEVEL_SILENCE), 0x80000000u);
    EXPECT_FALSE(IsLevelSilence(-32767 * LEVEL_ONE_DB));
    // Levels are 16.16 fixed-point decibels: -65536 is -1 dB, and 0x00018000 = 98304 = 1.5 x 65536
    // is 1.5 dB.
    EXPECT_DOUBLE_EQ(LevelToDecibels(-65536), -1.0);
    EXPECT_DOUBLE_EQ(LevelToDecibels(0x00018000), 1.5);
}

// Gives each test one CTopoNode with id 7 and the volume kind, holding the single reference taken
// in SetUp.
class TopoNodeTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        node = new (NonPagedPoolNx, MakePoolTag('T', 'E', 'S', 'T')) CTopoNode(nullptr, 7, NODE_KIND_VOLUME);
        ASSERT_NE(node, nullptr);
        node->AddRef();
    }
    void TearDown() override
    {
        if (node != nullptr) {
            // A count of 0 here proves that no test left an extra reference on the node.
            EXPECT_EQ(node->Release(), 0u);
        }
        KernelTest::TearDown();
    }
    CTopoNode* node = nullptr;
};

// A bare node reports the id and kind it was built with and starts with no sources. Its apply,
// refresh, start and stop operations all succeed.
TEST_F(TopoNodeTest, IdentityAndBaseOperations)
{
    EXPECT_EQ(node->GetId(), 7u);
    EXPECT_EQ(node->GetKind(), static_cast<ULONG>(NODE_KIND_VOLUME));
    EXPECT_EQ(node->GetSourceCount(), 0u);
    EXPECT_EQ(node->ApplyAll(), STATUS_SUCCESS);
    EXPECT_EQ(node->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(node->Start(), STATUS_SUCCESS);
    EXPECT_EQ(node->Stop(), STATUS_SUCCESS);
}

TEST_F(TopoNodeTest, QueryInterfaceAnswersOnlyTheNodeInterface)
{
    PVOID p = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_ITopoNode, &p), STATUS_SUCCESS);
    // Both IID_ITopoNode and IID_IUnknown give the ITopoNode view and add a reference. The Release
    // after each query gives that reference back, which the zero count in TearDown relies on.
    EXPECT_EQ(p, static_cast<ITopoNode*>(node));
    static_cast<ITopoNode*>(p)->Release();
    ASSERT_EQ(node->QueryInterface(IID_IUnknown, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, static_cast<ITopoNode*>(node));
    static_cast<ITopoNode*>(p)->Release();

    for (const GUID* iid : {&IID_ILevelNode, &IID_ISwitchNode, &IID_ITerminalNode, &IID_IStreamProcessingNode}) {
        // p is first set to a non-null value, to prove that a refused query clears the out
        // pointer.
        p = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(node->QueryInterface(*iid, &p), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(TopoNodeTest, SourceList)
{
    const ULONG ids[] = {4, 9, 11};
    // A nonzero count with a null array is refused and leaves the list empty.
    EXPECT_EQ(node->SetSources(2, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node->GetSourceCount(), 0u);
    ASSERT_EQ(node->SetSources(3, ids), STATUS_SUCCESS);
    EXPECT_EQ(node->GetSourceCount(), 3u);

    // A room larger than the count is lowered; only the real ids are copied.
    ULONG out[5] = {99, 99, 99, 99, 99};
    ULONG room = 5;
    // The room is in and out. On return it holds the number of ids written, the smaller of the
    // room and the list length: room 5 with 3 sources gives 3, and out[3] keeps 99.
    ASSERT_EQ(node->GetSources(&room, out), STATUS_SUCCESS);
    EXPECT_EQ(room, 3u);
    EXPECT_EQ(out[0], 4u);
    EXPECT_EQ(out[2], 11u);
    EXPECT_EQ(out[3], 99u);

    // A smaller room copies only that many.
    room = 1;
    out[1] = 99;
    ASSERT_EQ(node->GetSources(&room, out), STATUS_SUCCESS);
    EXPECT_EQ(room, 1u);
    EXPECT_EQ(out[1], 99u);

    // A room of 0 succeeds. A null room pointer is refused, and so is a null buffer even with a
    // room of 0.
    room = 0;
    EXPECT_EQ(node->GetSources(&room, out), STATUS_SUCCESS);
    EXPECT_EQ(node->GetSources(nullptr, out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node->GetSources(&room, nullptr), STATUS_INVALID_PARAMETER);

    // Replacing and emptying.
    ASSERT_EQ(node->SetSources(1, ids + 2), STATUS_SUCCESS);
    EXPECT_EQ(node->GetSourceCount(), 1u);
    // A count of 0 empties the list whether or not the array is null.
    EXPECT_EQ(node->SetSources(0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(node->GetSourceCount(), 0u);
    EXPECT_EQ(node->SetSources(0, ids), STATUS_SUCCESS);
}

TEST_F(TopoNodeTest, SourceAllocationFailureKeepsTheList)
{
    const ULONG ids[] = {1, 2};
    ASSERT_EQ(node->SetSources(1, ids), STATUS_SUCCESS);
    // FailTag makes allocations with TOPO_NODE_TAG fail. SetSources then returns
    // STATUS_INSUFFICIENT_RESOURCES, and the old one-entry list survives. ClearFaults lifts the
    // fault before the count is checked.
    platform::verifier::FailTag(TOPO_NODE_TAG);
    EXPECT_EQ(node->SetSources(2, ids), STATUS_INSUFFICIENT_RESOURCES);
    platform::verifier::ClearFaults();
    EXPECT_EQ(node->GetSourceCount(), 1u);
}

TEST_F(TopoNodeTest, CreatedZeroed)
{
    // The pool hands out filled blocks; a node starts from zeros in the members its constructor leaves alone.
    struct Probe : CTopoNode {
        Probe() : CTopoNode(nullptr, 1, NODE_KIND_MUTE) {}
        // The CTopoNode constructor does not know this member and Probe does not set it, so a 0
        // here can only come from the node's allocation being zeroed.
        ULONG m_Untouched;
    };
    Probe* probe = new (NonPagedPoolNx, MakePoolTag('T', 'E', 'S', 'T')) Probe();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->m_Untouched, 0u);
    probe->AddRef();
    EXPECT_EQ(probe->Release(), 0u);
}

}  // namespace
