// The entity base: descriptor copy, node list order, chaining the nodes in series and to the upstream entities.
#include <gtest/gtest.h>

#include "driver/function/test_audio_hal.h"
#include "function/uac_entity.h"
#include "support/kernel_fixture.h"

namespace {

// Pool tag for the test's own nodes and entities, kept apart from ENTITY_TAG so the descriptor
// test counts only the allocations the entity makes itself.
constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');

// A node that counts SetSources calls: selectors and mixers extend SetSources with set-up of their own, so the
// wiring must write their lists in place instead.
class CWiredNode : public CTopoNode {
public:
    using CTopoNode::CTopoNode;
    // Counts each call and then forwards it. A count of zero after the entity's wiring shows that
    // the entity wrote the source list in place rather than calling SetSources.
    NTSTATUS SetSources(ULONG count, const ULONG* ids) override
    {
        ++setSourcesCalls;
        return CTopoNode::SetSources(count, ids);
    }
    int setSourcesCalls = 0;
};

// Every test starts with an entity whose descriptor is initialised. InitDescriptor is what creates
// the node list: without it GetNodeCount fails.
class Entities : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        hal = MakeTestAudioHal();
        entity = new (NonPagedPoolNx, kTag) CUacEntity(nullptr, 5);
        // The fixture's reference, dropped in TearDown. InitDescriptor then allocates the
        // descriptor copy and the list, both under ENTITY_TAG.
        entity->AddRef();
        ASSERT_EQ(entity->InitDescriptor(kDescriptor, hal), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        entity->Release();
        hal->Release();
        KernelTest::TearDown();
    }

    // A node of the given kind with n placeholder sources, added to the entity (which keeps it).
    ULONG Add(ULONG id, ULONG kind, ULONG sources = 1)
    {
        // Gives the node `sources` placeholder ids of 0, so a test can see which ones the entity
        // overwrote. zeros holds four entries, so sources must not exceed 4.
        auto* node = new (NonPagedPoolNx, kTag) CWiredNode(nullptr, id, kind);
        node->AddRef();
        const ULONG zeros[4] = {};
        EXPECT_EQ(node->SetSources(sources, zeros), STATUS_SUCCESS);
        // Zeroed so that only calls made by the entity are counted.
        node->setSourcesCalls = 0;
        EXPECT_EQ(entity->AddNode(node), STATUS_SUCCESS);
        // Drops the test's reference; from here the entity's list holds the node.
        node->Release();
        return id;
    }
    ITopoNode* Node(ULONG index)
    {
        ITopoNode* node = nullptr;
        EXPECT_EQ(entity->GetNode(index, &node), STATUS_SUCCESS);
        return node;
    }
    static int SetSourcesCalls(ITopoNode* node) { return static_cast<CWiredNode*>(node)->setSourcesCalls; }
    static std::vector<ULONG> Sources(ITopoNode* node)
    {
        // room goes in as the buffer's capacity of 8 and comes back as the number of ids written,
        // which trims the vector.
        std::vector<ULONG> ids(8);
        ULONG room = 8;
        EXPECT_EQ(node->GetSources(&room, ids.data()), STATUS_SUCCESS);
        ids.resize(room);
        return ids;
    }

    // The first byte, bLength, is 10 and matches the array size; the allocation test expects a
    // copy of exactly sizeof kDescriptor bytes.
    static constexpr UCHAR kDescriptor[10] = {10, 0x24, 6, 5, 1, 1, 0x03, 0x02, 0x02, 0};
    IAudioHal* hal = nullptr;
    CUacEntity* entity = nullptr;
};

// Nodes come back newest first: added mute, volume, bass, they sit at indexes 0..2 as bass,
// volume, mute. ChainNodes makes each node take the one at the index before it. SetInputSources
// feeds index 0, and the last index is the entity's output.
TEST_F(Entities, AFeatureUnitChainRunsFromTheLastNodeToTheMute)
{
    const ULONG mute = Add(10, NODE_KIND_MUTE);
    const ULONG volume = Add(11, NODE_KIND_VOLUME);
    const ULONG bass = Add(12, NODE_KIND_BASS);
    ULONG count = 0;
    EXPECT_EQ(entity->GetNodeCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Node(0)->GetId(), bass);
    EXPECT_EQ(Node(1)->GetId(), volume);
    EXPECT_EQ(Node(2)->GetId(), mute);

    EXPECT_EQ(entity->ChainNodes(), STATUS_SUCCESS);
    EXPECT_EQ(Sources(Node(1)), std::vector<ULONG>{bass});
    EXPECT_EQ(SetSourcesCalls(Node(1)) + SetSourcesCalls(Node(2)), 0) << "written in place";
    EXPECT_EQ(Sources(Node(2)), std::vector<ULONG>{volume});

    const ULONG upstream = 3;
    EXPECT_EQ(entity->SetInputSources(1, &upstream), STATUS_SUCCESS);
    EXPECT_EQ(Sources(Node(0)), std::vector<ULONG>{upstream});
    ULONG output = 0;
    EXPECT_EQ(entity->GetLastNodeId(&output), STATUS_SUCCESS);
    EXPECT_EQ(output, mute);

    ULONG which = 99;
    // With more than one node OnInterrupt fails and leaves the output at 99 unwritten.
    EXPECT_EQ(entity->OnInterrupt(1, 0, &which), STATUS_UNSUCCESSFUL) << "several nodes: the base cannot tell";
    EXPECT_EQ(which, 99u);
}

// The selector, added last, sits at index 0. Each output terminal takes it as its source instead
// of chaining to the other terminal.
TEST_F(Entities, OutputTerminalsAllTakeTheNodeBeforeThem)
{
    const ULONG type0 = Add(20, NODE_KIND_OUTPUT_TERMINAL);
    const ULONG type1 = Add(21, NODE_KIND_OUTPUT_TERMINAL);
    const ULONG selector = Add(22, NODE_KIND_OUTPUT_TYPE_SELECTOR);
    EXPECT_EQ(entity->ChainNodes(), STATUS_SUCCESS);
    EXPECT_EQ(Node(1)->GetId(), type1);
    EXPECT_EQ(Sources(Node(1)), std::vector<ULONG>{selector});
    EXPECT_EQ(Node(2)->GetId(), type0);
    EXPECT_EQ(Sources(Node(2)), std::vector<ULONG>{selector});
}

// Selectors and mixers take the upstream ids only when count equals their own source count.
// Terminals, clocks and a zero count keep the placeholder. In every case the list is written
// without calling SetSources.
TEST_F(Entities, InputSourcesOfSelectorsMixersAndTerminals)
{
    struct Case {
        ULONG kind;
        ULONG nodeSources;
        ULONG count;
        std::vector<ULONG> expected;
    };
    const ULONG ids[3] = {7, 8, 9};
    const Case cases[] = {
        {NODE_KIND_SELECTOR, 2, 2, {7, 8}},
        {NODE_KIND_SELECTOR, 2, 3, {0, 0}},  // another length is not taken
        {NODE_KIND_MIXER, 3, 3, {7, 8, 9}},
        {NODE_KIND_MIXER, 3, 1, {0, 0, 0}},
        {NODE_KIND_INPUT_TERMINAL, 1, 1, {0}},
        {NODE_KIND_CLOCK, 1, 1, {0}},
        {NODE_KIND_VOLUME, 1, 0, {0}},  // no upstream id given: the placeholder stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " count " << c.count);
        // Empties the list so that Node(0) is the node this case adds.
        entity->ReleaseAllNodes();
        Add(1, c.kind, c.nodeSources);
        EXPECT_EQ(entity->SetInputSources(c.count, ids), STATUS_SUCCESS);
        EXPECT_EQ(Sources(Node(0)), c.expected);
        EXPECT_EQ(SetSourcesCalls(Node(0)), 0) << "written in place";
    }
    // A volume node from the last case is still listed, so this fails on the null ids rather than
    // on an empty list.
    EXPECT_EQ(entity->SetInputSources(1, nullptr), STATUS_UNSUCCESSFUL);
    entity->ReleaseAllNodes();
    EXPECT_EQ(entity->SetInputSources(1, ids), STATUS_UNSUCCESSFUL) << "no nodes";
    // Chaining an empty list is not an error.
    EXPECT_EQ(entity->ChainNodes(), STATUS_SUCCESS);
}

TEST_F(Entities, GettersAtTheirBounds)
{
    ULONG id = 0;
    EXPECT_EQ(entity->GetLastNodeId(&id), STATUS_UNSUCCESSFUL) << "empty list";
    const ULONG only = Add(30, NODE_KIND_MUTE);
    EXPECT_EQ(entity->OnInterrupt(1, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, only);
    EXPECT_EQ(entity->OnInterrupt(1, 0, nullptr), STATUS_UNSUCCESSFUL);

    // Preset to a non-null value to show that a failed GetNode clears its output.
    ITopoNode* node = reinterpret_cast<ITopoNode*>(1);
    EXPECT_EQ(entity->GetNode(1, &node), STATUS_INVALID_PARAMETER) << "past the end";
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(entity->GetNode(0, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entity->GetNodeCount(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entity->GetLastNodeId(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entity->AddNode(nullptr), STATUS_INVALID_PARAMETER);

    // The entity's own ITopoNode operations do nothing for the device.
    EXPECT_EQ(entity->ApplyAll(), STATUS_SUCCESS);
    EXPECT_EQ(entity->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(entity->GetKind(), 0u) << "the subclass sets the descriptor subtype";
}

TEST_F(Entities, AListThatCannotGrowDropsTheReferenceAndReportsLowResources)
{
    auto* node = new (NonPagedPoolNx, kTag) CTopoNode(nullptr, 1, NODE_KIND_MUTE);
    node->AddRef();
    // Makes the list's growth fail inside AddNode.
    platform::verifier::FailTag(PTR_LIST_TAG);
    EXPECT_EQ(entity->AddNode(node), STATUS_INSUFFICIENT_RESOURCES);
    platform::verifier::ClearFaults();
    // Release returning 0 shows that AddNode gave back the reference it had taken.
    EXPECT_EQ(node->Release(), 0u) << "no reference left behind";
}

TEST_F(Entities, InitDescriptorCopiesBLengthBytes)
{
    size_t copies = 0, lists = 0;
    // Under ENTITY_TAG the paged-pool block is the 10-byte descriptor copy and the non-paged block
    // is the node list; exactly one of each is expected.
    for (const auto& a : platform::verifier::LiveAllocations()) {
        if (a.tag == ENTITY_TAG) {
            (a.poolType == PagedPool ? copies : lists) += 1;
            if (a.poolType == PagedPool) {
                EXPECT_EQ(a.size, sizeof kDescriptor);
            } else {
                EXPECT_EQ(a.poolType, static_cast<ULONG>(NonPagedPoolNx));
            }
        }
    }
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(lists, 1u);

    auto* other = new (NonPagedPoolNx, kTag) CUacEntity(nullptr, 6);
    other->AddRef();
    const UCHAR tooShort[2] = {2, 0x24};
    EXPECT_EQ(other->InitDescriptor(nullptr, hal), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other->InitDescriptor(kDescriptor, nullptr), STATUS_INVALID_PARAMETER);
    // Rejected because its bLength of 2 is too short.
    EXPECT_EQ(other->InitDescriptor(tooShort, hal), STATUS_INVALID_PARAMETER);
    ULONG count = 0;
    EXPECT_EQ(other->GetNodeCount(&count), STATUS_UNSUCCESSFUL) << "no list without a descriptor";

    // Either allocation failing leaves nothing behind.
    for (uint64_t n = 1; n <= 2; ++n) {
        // Fails the nth allocation. n = 1 and n = 2 cover both of InitDescriptor's allocations,
        // and the final Release returning 0 shows that no reference was held back.
        platform::verifier::FailAllocationNumber(n);
        EXPECT_EQ(other->InitDescriptor(kDescriptor, hal), STATUS_INSUFFICIENT_RESOURCES) << n;
        platform::verifier::ClearFaults();
    }
    EXPECT_EQ(other->Release(), 0u);
}

}  // namespace
