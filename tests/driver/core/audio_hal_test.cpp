// The HAL base: getter bounds, node lookup, selector linking along single-source chains, ApplyNodes and the
// initialisation sequence around it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/audio_hal.h"
#include "function/topo_node.h"
#include "stream/istream_engine.h"
#include "support/kernel_fixture.h"

namespace {

// A node that can stand on a selector input (INodeLink), be a selector (ISelectorNode), and fail ApplyAll.
class TestNode : public CTopoNode, public ISelectorNode, public INodeLink {
public:
    // Takes the fixture's log by pointer and does not own it. The sources vector gives both the
    // count and the IDs to SetSources, so an empty list passes a count of zero.
    TestNode(ULONG id, ULONG kind, std::vector<ULONG> sources, std::vector<std::string>* log)
        : CTopoNode(nullptr, id, kind), m_log(log)
    {
        SetSources(static_cast<ULONG>(sources.size()), sources.data());
    }
    static TestNode* Make(ULONG id, ULONG kind, std::vector<ULONG> sources, std::vector<std::string>* log)
    {
        // Allocates from the pool with the node tag, as driver objects are. Node() adds the test's
        // own reference on top of this one and drops it again in TearDown.
        return new (NonPagedPoolNx, TOPO_NODE_TAG) TestNode(id, kind, std::move(sources), log);
    }

    // CTopoNode, ISelectorNode and INodeLink each declare the IUnknown methods. These three
    // overrides send every one of them to the single CTopoNode implementation.
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override { return CTopoNode::QueryInterface(riid, ppv); }
    ULONG AddRef() override { return CTopoNode::AddRef(); }
    ULONG Release() override { return CTopoNode::Release(); }
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override
    {
        // Answers ISelectorNode only for the selector kind, so the HAL can find selectors by
        // asking every node. Answers INodeLink only while linkable is true, so a test can make a
        // node refuse linking. Any other interface goes to CTopoNode.
        if (IsEqualGUID(riid, IID_ISelectorNode) && m_Kind == NODE_KIND_SELECTOR) {
            *ppv = static_cast<ISelectorNode*>(this);
        } else if (IsEqualGUID(riid, IID_INodeLink) && linkable) {
            *ppv = static_cast<INodeLink*>(this);
        } else {
            return CTopoNode::NonDelegatingQueryInterface(riid, ppv);
        }
        // The interface handed out carries a reference, as COM requires; whoever asked must
        // release it.
        AddRef();
        return STATUS_SUCCESS;
    }

    // Logs "apply <id>" so a test can see the order in which the HAL applied the nodes and where
    // it stopped. The result is whatever applyStatus holds.
    NTSTATUS ApplyAll() override
    {
        m_log->push_back("apply " + std::to_string(m_Id));
        return applyStatus;
    }
    // ISelectorNode
    NTSTATUS GetValue(ULONG* input) override
    {
        *input = selection;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetValue(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetInputCount(ULONG* count) override
    {
        *count = m_SourceCount;
        return STATUS_SUCCESS;
    }
    // The cast is valid only because every INodeLink in these tests is a TestNode. The log entry
    // records which node became a listener, and in what order.
    NTSTATUS AddListener(INodeLink* link) override
    {
        m_log->push_back("listener " + std::to_string(static_cast<TestNode*>(link)->m_Id));
        return STATUS_SUCCESS;
    }
    // INodeLink
    NTSTATUS OnSelectionChanging(ULONG, ULONG) override { return STATUS_SUCCESS; }
    // Records the selector value the HAL hands over while linking, so a test can compare it with
    // the selector's selection.
    NTSTATUS SetSelection(ULONG input) override
    {
        linkedSelection = input;
        return STATUS_SUCCESS;
    }
    // Records the 1-based input position the HAL assigns. The default of 0 therefore means "never
    // linked".
    NTSTATUS SetInputIndex(ULONG input) override
    {
        inputIndex = input;
        return STATUS_SUCCESS;
    }

    // Setting this to false makes NonDelegatingQueryInterface refuse INodeLink.
    bool linkable = true;
    // Returned by ApplyAll, so a test can make initialisation fail at a chosen node.
    NTSTATUS applyStatus = STATUS_SUCCESS;
    // What GetValue reports as the selector's current input.
    ULONG selection = 0;
    ULONG inputIndex = 0;
    ULONG linkedSelection = 0;

private:
    // Borrowed from HalBase; it lives as long as the fixture.
    std::vector<std::string>* m_log;
};

// A HAL whose descriptors are the nodes the test lays out.
class TestHal : public CAudioHal {
public:
    TestHal() : CAudioHal(nullptr) {}
    void PowerChangeState(POWER_STATE) override {}
    // Adds the test's nodes to the HAL in vector order and returns the first AddNode failure.
    // Because of this, the order nodes are made in is the order the HAL holds, applies and
    // searches them.
    NTSTATUS InitFromDescriptors() override
    {
        for (TestNode* node : nodes) {
            NTSTATUS status = AddNode(node);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    // These are references separate from whatever the HAL keeps. TearDown releases them.
    std::vector<TestNode*> nodes;  // the test's own references
};

class HalBase : public KernelTest {
protected:
    // The kernel fixture comes up first, because the HAL's pool allocation needs it.
    void SetUp() override
    {
        KernelTest::SetUp();
        hal = new (NonPagedPoolNx, HAL_BASE_TAG) TestHal;
        hal->AddRef();
    }
    // Releases the node references before the HAL's, and shuts the kernel down last so every
    // Release still has a kernel to free into.
    void TearDown() override
    {
        for (TestNode* n : hal->nodes) {
            n->Release();
        }
        hal->Release();
        KernelTest::TearDown();
    }
    // Only creates and records the node. It reaches the HAL when Init calls InitFromDescriptors,
    // so all nodes must be made before Init.
    TestNode* Node(ULONG id, ULONG kind, std::vector<ULONG> sources = {})
    {
        TestNode* n = TestNode::Make(id, kind, std::move(sources), &log);
        n->AddRef();
        hal->nodes.push_back(n);
        return n;
    }
    TestHal* hal = nullptr;
    std::vector<std::string> log;
};

}  // namespace

TEST_F(HalBase, GettersAnswerWithinTheirListsOnly)
{
    // Both pointers start non-null so the tests can see each failing getter clear its output.
    IStreamEngine* engine = reinterpret_cast<IStreamEngine*>(1);
    ITopoNode* node = reinterpret_cast<ITopoNode*>(1);
    EXPECT_EQ(hal->GetStreamEngineCount(), 0u);
    EXPECT_EQ(hal->GetStreamEngine(0, &engine), STATUS_UNSUCCESSFUL);  // no list before Init
    EXPECT_EQ(engine, nullptr);

    Node(1, NODE_KIND_VOLUME);
    // Init accepts all-null arguments here; only the node list from InitFromDescriptors matters.
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(hal->GetNodeCount(), 1u);
    EXPECT_EQ(hal->GetNode(0, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, hal->nodes[0]);
    node = reinterpret_cast<ITopoNode*>(1);
    EXPECT_EQ(hal->GetNode(1, &node), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node, nullptr);
    engine = reinterpret_cast<IStreamEngine*>(1);
    // Valid indices are below the count. The count is 0 here, so index 0 is already out of range,
    // even though the list now exists.
    EXPECT_EQ(hal->GetStreamEngine(0, &engine), STATUS_INVALID_PARAMETER);  // index equal to the count
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(hal->AddNode(nullptr), STATUS_INVALID_PARAMETER);

    HalCapabilities caps;
    EXPECT_EQ(hal->GetStreamEngineCapabilities(0, nullptr), STATUS_INVALID_PARAMETER);
    // The base answers for any index, here 7, with a record whose Flags is 0.
    EXPECT_EQ(hal->GetStreamEngineCapabilities(7, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Flags, 0u);
    EXPECT_EQ(hal->GetComponentId(nullptr), STATUS_INVALID_DEVICE_REQUEST);
    DEVICE_CAPABILITIES dc{};
    EXPECT_EQ(hal->QueryDeviceCapabilities(&dc), STATUS_SUCCESS);
    EXPECT_EQ(dc.SurpriseRemovalOK, 1u);
}

// A device HAL answers a record per engine; GetCapabilities still answers the HAL's own, never engine 0's.
TEST(HalBaseRecords, GetCapabilitiesAnswersTheHalsOwnRecord)
{
    // The per-engine answer (0x22, ASIO flag) differs from the HAL's own record (0x11, no flags).
    // That difference shows which one GetCapabilities returns.
    class EngineRecords : public TestHal {
    public:
        EngineRecords() { m_Capabilities.FeatureMask = 0x11; }
        NTSTATUS GetStreamEngineCapabilities(ULONG, HalCapabilities* Capabilities) override
        {
            *Capabilities = HalCapabilities{0x22, {}, 5, HAL_CAPABILITY_ASIO};
            return STATUS_SUCCESS;
        }
    };
    // This test has no fixture, so this local kernel must exist before the allocation below and
    // outlive the Release.
    platform::Kernel kernel;
    auto* hal = new (NonPagedPoolNx, HAL_BASE_TAG) EngineRecords;
    hal->AddRef();
    HalCapabilities caps{};
    EXPECT_EQ(hal->GetCapabilities(0, 0, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.FeatureMask, 0x11u);
    EXPECT_EQ(caps.Flags, 0u);
    EXPECT_EQ(hal->GetCapabilities(0, 0, nullptr), STATUS_INVALID_PARAMETER);
    hal->Release();
}

TEST_F(HalBase, FindNodeByIdAnswersTheLastMatch)
{
    // Both nodes have ID 4. The second one added is the one FindNodeById must return.
    Node(4, NODE_KIND_MUTE);
    TestNode* later = Node(4, NODE_KIND_VOLUME);
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    ITopoNode* found = nullptr;
    EXPECT_EQ(hal->FindNodeById(4, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, static_cast<ITopoNode*>(later));
    // A miss fails and also clears the output pointer.
    EXPECT_EQ(hal->FindNodeById(9, &found), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(found, nullptr);
}

// Trace of the linking: selector 10 has sources {1,2} and selection 2. Input 1 is node 1, which
// has no source, so nothing is linked. Input 2 walks 2→3→4. Node 4 has no source and ends the walk
// unlinked. Nodes 3 and 2 are linked with input index 2 and the selector's value 2, the far one
// first.
TEST_F(HalBase, SelectorLinksSingleSourceChainsFromTheFarEnd)
{
    // Selector 10 with inputs 1 <- node 1 (no source) and 2 <- volume 2 <- mute 3 <- terminal 4.
    TestNode* input1 = Node(1, NODE_KIND_INPUT_TERMINAL);
    TestNode* volume = Node(2, NODE_KIND_VOLUME, {3});
    TestNode* mute = Node(3, NODE_KIND_MUTE, {4});
    TestNode* terminal = Node(4, NODE_KIND_INPUT_TERMINAL);
    TestNode* selector = Node(10, NODE_KIND_SELECTOR, {1, 2});
    selector->selection = 2;
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);

    EXPECT_EQ(volume->inputIndex, 2u);
    EXPECT_EQ(volume->linkedSelection, 2u);
    EXPECT_EQ(mute->inputIndex, 2u);
    EXPECT_EQ(input1->inputIndex, 0u);    // no source: the chain ends without linking it
    EXPECT_EQ(terminal->inputIndex, 0u);
    // Upstream first, then the node on the input.
    std::vector<std::string> listeners;
    // rfind at position 0 only matches at the start, so this is a prefix test that keeps the
    // "listener" entries.
    for (const auto& l : log) {
        if (l.rfind("listener", 0) == 0) {
            listeners.push_back(l);
        }
    }
    EXPECT_EQ(listeners, (std::vector<std::string>{"listener 3", "listener 2"}));
}

// Selector 10's input 1 is node 2, whose walk upstream would circle 2→3→2. Input 2 names node 5,
// which does not exist. Node 2 ends up with index 1.
TEST_F(HalBase, SelectorLinkingEndsOnACycleOfUnits)
{
    // Nodes 2 and 3 feed each other: the walk upstream of input 1 must end.
    TestNode* a = Node(2, NODE_KIND_VOLUME, {3});
    Node(3, NODE_KIND_MUTE, {2});
    Node(10, NODE_KIND_SELECTOR, {2, 5});
    // A selector with more than ten sources is left alone.
    Node(11, NODE_KIND_SELECTOR, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
    ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(a->inputIndex, 1u);
    // Each listener registration and each apply adds one log entry. A walk that kept circling
    // would push the log past this bound.
    EXPECT_LE(log.size(), 20u);
}

// Nodes are applied in order. Node 2's failure stops the sequence before node 3, and Init returns
// that same status.
TEST_F(HalBase, ApplyNodesStopsAtTheFirstFailureAndFailsInit)
{
    Node(1, NODE_KIND_VOLUME);
    Node(2, NODE_KIND_MUTE)->applyStatus = STATUS_DEVICE_NOT_CONNECTED;
    Node(3, NODE_KIND_MUTE);
    EXPECT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(log, (std::vector<std::string>{"apply 1", "apply 2"}));
    // After the failed Init, the count is 0 again.
    EXPECT_EQ(hal->GetNodeCount(), 0u);  // lists drained and freed
}

TEST_F(HalBase, InitNamesTheCallbackObjectAfterTheHalAndPublishesThroughIt)
{
    // The device object value passed here only needs to come back unchanged from GetDeviceObject.
    ASSERT_EQ(hal->Init(nullptr, reinterpret_cast<PDEVICE_OBJECT>(0x10), nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(hal->GetDeviceObject(), reinterpret_cast<PDEVICE_OBJECT>(0x10));
    WCHAR name[TEMP_NAME_CHARS];
    // The name is built from the IAudioHal pointer, not the TestHal pointer. With several bases
    // the two addresses can differ, and the name must match exactly.
    RtlStringCchPrintfW(name, TEMP_NAME_CHARS, u"\\Callback\\AudioHalAddr%p", static_cast<IAudioHal*>(hal));
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    // Create is FALSE, so this only succeeds if Init already created a callback object under that
    // name.
    ASSERT_EQ(ExCreateCallback(&object, &oa, FALSE, TRUE), STATUS_SUCCESS);  // it exists by that name

    struct Seen {
        ULONG nodeId = 0;
    } seen;
    PVOID registration = nullptr;
    // The callback receives its context and the notification as the first argument; it copies out
    // the node ID.
    ASSERT_EQ(hal->RegisterCallback(
                  [](PVOID ctx, PVOID a1, PVOID) {
                      static_cast<Seen*>(ctx)->nodeId = static_cast<NodeChangeNotification*>(a1)->NodeId;
                  },
                  &seen, &registration),
              STATUS_SUCCESS);
    NodeChangeNotification record{NODE_CHANGE_TYPE, NODE_CHANGE_SUBTYPE_VALUE, 7, 0};
    // ExNotifyCallback calls the registered callbacks, so seen.nodeId should pick up the 7 from
    // the record.
    ExNotifyCallback(object, &record, nullptr);
    EXPECT_EQ(seen.nodeId, 7u);
    EXPECT_EQ(hal->UnregisterCallback(registration), STATUS_SUCCESS);
    // Drops the reference taken by ExCreateCallback.
    ObDereferenceObject(object);
}
