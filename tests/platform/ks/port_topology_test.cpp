// The topology port: description checks at Init, property routing through the automation tables, and the
// event list.
#include <cstring>

#include "platform/host/ks_filter.h"
#include "platform/host/process_host.h"
#include "platform/process.h"
#include "support/kernel_fixture.h"

namespace {

// The pool tag for the miniport's allocation in Start.
constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');
// A property set used by the filter table. A node request naming it must fail with
// STATUS_PROPSET_NOT_FOUND.
DEFINE_GUID(SET_Test, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

// What the last handler call saw.
struct Seen {
    ULONG calls = 0;
    ULONG node = 0;
    ULONG verb = 0;
    ULONG instanceSize = 0;
    ULONG firstInstance = 0;
    ULONG valueSize = 0;
    ULONG eventVerb = 0;
    ULONG eventNode = 0;
} g_seen;
NTSTATUS g_failAfterWriting = STATUS_SUCCESS;  // the handler writes its value, then fails with this

// Records the request. A value buffer under 4 bytes is answered as a size query. Otherwise a GET
// writes 0x1234, and the call returns g_failAfterWriting, so failure after a write can be tested.
NTSTATUS Handler(PPCPROPERTY_REQUEST r)
{
    ++g_seen.calls;
    g_seen.node = r->Node;
    g_seen.verb = r->Verb;
    g_seen.instanceSize = r->InstanceSize;
    // The first ULONG of the instance is read only when there are at least 4 bytes of it.
    g_seen.firstInstance = r->InstanceSize >= 4 ? *static_cast<ULONG*>(r->Instance) : 0;
    g_seen.valueSize = r->ValueSize;
    if (r->ValueSize < 4) {
        r->ValueSize = 4;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->Verb == KSPROPERTY_TYPE_GET) {
        *static_cast<ULONG*>(r->Value) = 0x1234;
    }
    r->ValueSize = 4;
    return g_failAfterWriting;
}

// Without BASICSUPPORT in its flags; the test relies on KS answering that verb itself from these
// flags.
const PCPROPERTY_ITEM kNodeProps[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, Handler},
};
// Id 2 supports GET but not SET, so a SET on it is refused before the handler runs.
const PCPROPERTY_ITEM kFilterProps[] = {
    {&SET_Test, 2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, Handler},
};
// Set by the miniport's Init; the event handler uses it to add entries.
PPORTEVENTS g_events = nullptr;
NTSTATUS ArmingEventHandler(PPCEVENT_REQUEST r)
{
    g_seen.eventVerb = r->Verb;
    g_seen.eventNode = r->Node;
    // Only ADD puts the entry on the list that GenerateEventList signals. SUPPORT and REMOVE just
    // succeed.
    if (r->Verb == PCEVENT_VERB_ADD) {
        g_events->AddEventToEventList(r->EventEntry);
    }
    return STATUS_SUCCESS;
}
const PCEVENT_ITEM kEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, ArmingEventHandler},
};
// The node table carries both the volume property and the control-change event; the filter table
// has only its one property.
const PCAUTOMATION_TABLE kNodeTable = {sizeof(PCPROPERTY_ITEM), 1, kNodeProps, 0, 0, nullptr,
                                       sizeof(PCEVENT_ITEM), 1, kEvents, 0};
const PCAUTOMATION_TABLE kFilterTable = {sizeof(PCPROPERTY_ITEM), 1, kFilterProps, 0, 0, nullptr, 0, 0, nullptr, 0};

// A miniport with two pins and two volume nodes in a row: pin 0 -> node 0 -> node 1 -> pin 1.
class CTestMiniport : public IMiniportTopology, public CUnknown {
public:
    // A nonzero badConnection points the last connection at filter pin 2. Only pins 0 and 1 exist,
    // so Init must fail.
    explicit CTestMiniport(ULONG badConnection) : CUnknown(nullptr)
    {
        std::memset(m_Pins, 0, sizeof(m_Pins));
        for (auto& n : m_Nodes) {
            n = {0, &kNodeTable, &KSNODETYPE_VOLUME, nullptr};
        }
        m_Connections[0] = {PCFILTER_NODE, 0, 0, 1};
        m_Connections[1] = {0, 0, 1, 1};
        m_Connections[2] = {1, 0, PCFILTER_NODE, badConnection ? 2u : 1u};
        m_Filter = {0, &kFilterTable, sizeof(PCPIN_DESCRIPTOR), 2, m_Pins, sizeof(PCNODE_DESCRIPTOR), 2, m_Nodes,
                    3, m_Connections, 1, &KSCATEGORY_TOPOLOGY};
    }
    // Drops the IPortEvents reference taken in Init and counts the destruction, so tests can see
    // when the port let the miniport go.
    ~CTestMiniport() override
    {
        if (m_Events != nullptr) {
            m_Events->Release();
        }
        ++s_destroyed;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override
    {
        *d = &m_Filter;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, KSDATAFORMAT*, KSDATAFORMAT*, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override
    {
        // Keeps the port's IPortEvents reference in m_Events and publishes it through g_events.
        NTSTATUS s = port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_Events));
        g_events = m_Events;
        return s;
    }
    static inline int s_destroyed = 0;

private:
    PCPIN_DESCRIPTOR m_Pins[2];
    PCNODE_DESCRIPTOR m_Nodes[2];
    PCCONNECTION_DESCRIPTOR m_Connections[3];
    PCFILTER_DESCRIPTOR m_Filter;
    PPORTEVENTS m_Events = nullptr;
};

// Answers IMiniport and IMiniportTopology with an added reference and passes every other interface
// to CUnknown.
NTSTATUS CTestMiniport::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IMiniport) || IsEqualGUID(riid, IID_IMiniportTopology)) {
        *ppv = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

class PortTopologyTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // g_failAfterWriting is not reset here, which is why the test that changes it puts it back
        // itself.
        g_seen = {};
        CTestMiniport::s_destroyed = 0;
    }
    // The miniport starts with one reference, hands it to Init, then drops it. From then on only
    // the port keeps it alive, so a failed Init leaves s_destroyed at 1.
    NTSTATUS Start(ULONG bad)
    {
        EXPECT_EQ(platform::ks::NewPortTopology(&port), STATUS_SUCCESS);
        auto* m = new (NonPagedPoolNx, kTag) CTestMiniport(bad);
        m->NonDelegatingAddRef();
        NTSTATUS s = port->Init(nullptr, nullptr, m, nullptr, nullptr);
        m->Release();
        return s;
    }
    void TearDown() override
    {
        // Releases the miniport and then the port itself.
        if (port != nullptr) {
            platform::ks::ReleaseMiniport(port);
            port->Release();
        }
        KernelTest::TearDown();
    }
    // The request carries the TOPOLOGY flag, a node id and channel 1. The channel reaches the
    // handler as the first instance ULONG.
    NTSTATUS NodeProp(ULONG node, ULONG flags, ULONG* value, ULONG valueSize, ULONG* returned)
    {
        KSNODEPROPERTY_AUDIO_CHANNEL p{};
        p.NodeProperty.Property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, flags | KSPROPERTY_TYPE_TOPOLOGY};
        p.NodeProperty.NodeId = node;
        p.Channel = 1;
        return platform::ks::Property(port, &p, sizeof(p), value, valueSize, returned);
    }
    PPORT port = nullptr;
};

TEST_F(PortTopologyTest, ConnectionToAMissingPinFailsInitAndLetsTheMiniportGo)
{
    EXPECT_EQ(Start(1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(CTestMiniport::s_destroyed, 1);
    // After the failed Init the port keeps no description.
    EXPECT_EQ(platform::ks::DescriptionOf(port), nullptr);
}

TEST_F(PortTopologyTest, NodePropertyReachesItsHandlerWithTheChannelAsInstance)
{
    ASSERT_EQ(Start(0), STATUS_SUCCESS);
    ULONG value = 0, returned = 0;
    EXPECT_EQ(NodeProp(1, KSPROPERTY_TYPE_GET, &value, 4, &returned), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(g_seen.node, 1u);
    EXPECT_EQ(g_seen.verb, ULONG(KSPROPERTY_TYPE_GET));
    EXPECT_EQ(g_seen.instanceSize, 8u);  // Channel and Reserved of KSNODEPROPERTY_AUDIO_CHANNEL
    EXPECT_EQ(g_seen.firstInstance, 1u);

    // A size query: the handler's needed size comes back with STATUS_BUFFER_OVERFLOW.
    EXPECT_EQ(NodeProp(0, KSPROPERTY_TYPE_GET, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 4u);

    // A failed request hands back neither a byte count nor the bytes the handler wrote.
    g_failAfterWriting = STATUS_INVALID_DEVICE_REQUEST;
    // Sentinels that must survive the failed request unchanged.
    value = 7;
    returned = 99;
    EXPECT_EQ(NodeProp(1, KSPROPERTY_TYPE_GET, &value, 4, &returned), STATUS_INVALID_DEVICE_REQUEST);
    // Put back at once, since SetUp does not reset it for later tests.
    g_failAfterWriting = STATUS_SUCCESS;
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(value, 7u);
}

TEST_F(PortTopologyTest, RequestsTheTablesDoNotServeAreRefusedBeforeAnyHandler)
{
    ASSERT_EQ(Start(0), STATUS_SUCCESS);
    ULONG value = 0, returned = 0;
    // Node 2 does not exist; the miniport has only nodes 0 and 1.
    EXPECT_EQ(NodeProp(2, KSPROPERTY_TYPE_GET, &value, 4, &returned), STATUS_INVALID_DEVICE_REQUEST);
    KSNODEPROPERTY_AUDIO_CHANNEL p{};
    p.NodeProperty.Property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY};
    // Mute is not in the node's table.
    EXPECT_EQ(platform::ks::Property(port, &p, sizeof(p), &value, 4, &returned), STATUS_NOT_FOUND);
    p.NodeProperty.Property.Set = SET_Test;
    // SET_Test appears only in the filter table, not the node's, so the set itself is unknown
    // here.
    EXPECT_EQ(platform::ks::Property(port, &p, sizeof(p), &value, 4, &returned), STATUS_PROPSET_NOT_FOUND);
    EXPECT_EQ(g_seen.calls, 0u);

    // An item without BASICSUPPORT: KS answers the access flags itself.
    EXPECT_EQ(NodeProp(0, KSPROPERTY_TYPE_BASICSUPPORT, &value, 4, &returned), STATUS_SUCCESS);
    EXPECT_EQ(value, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
    EXPECT_EQ(g_seen.calls, 0u);

    // A filter property: the pin id is the instance and the node number is -1.
    KSP_PIN pin{{SET_Test, 2, KSPROPERTY_TYPE_GET}, 1, 0};
    EXPECT_EQ(platform::ks::Property(port, &pin, sizeof(pin), &value, 4, &returned), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.node, 0xFFFFFFFFu);
    EXPECT_EQ(g_seen.firstInstance, 1u);
    pin.Property.Flags = KSPROPERTY_TYPE_SET;
    // The item lacks SET, so this is refused.
    EXPECT_EQ(platform::ks::Property(port, &pin, sizeof(pin), &value, 4, &returned), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PortTopologyTest, EventsAreRaisedOnlyOnTheirNodeUntilDisabled)
{
    ASSERT_EQ(Start(0), STATUS_SUCCESS);
    KSEMAPHORE sem;
    // The semaphore's count tallies how many times the event is signalled; the limit is 1000.
    KeInitializeSemaphore(&sem, 0, 1000);
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_SEMAPHORE_OBJECT;
    data.SemaphoreObject.Semaphore = &sem;
    data.SemaphoreObject.Adjustment = 1;
    // Node 1 is asked for basic support first, which reaches the handler as SUPPORT.
    KSE_NODE e{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_BASICSUPPORT |
                KSEVENT_TYPE_TOPOLOGY}, 1, 0};
    EXPECT_EQ(platform::ks::EnableEvent(port, &e, sizeof(e), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.eventVerb, ULONG(PCEVENT_VERB_SUPPORT));
    e.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
    ASSERT_EQ(platform::ks::EnableEvent(port, &e, sizeof(e), &data), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.eventVerb, ULONG(PCEVENT_VERB_ADD));
    EXPECT_EQ(g_seen.eventNode, 1u);

    GUID set = KSEVENTSETID_AudioControlChange;
    // The last argument is the node. Node 0 must not signal an event enabled on node 1.
    g_events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0xFFFFFFFF, TRUE, 0);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
    g_events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0xFFFFFFFF, TRUE, 1);
    g_events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0xFFFFFFFF, TRUE, 1);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 2);

    EXPECT_EQ(platform::ks::DisableEvent(port, &data), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.eventVerb, ULONG(PCEVENT_VERB_REMOVE));
    g_events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0xFFFFFFFF, TRUE, 1);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 2);
    // The entry was already removed, so a second disable finds nothing.
    EXPECT_EQ(platform::ks::DisableEvent(port, &data), STATUS_NOT_FOUND);

    // An event left enabled is freed with the filter.
    ASSERT_EQ(platform::ks::EnableEvent(port, &e, sizeof(e), &data), STATUS_SUCCESS);
}

// A kernel-mode client may name its event by a kernel handle; KS keeps its own reference on the event, past the
// handle's close, until the filter goes. From user mode the same handle names nothing.
TEST_F(PortTopologyTest, AKernelModeClientNamesItsEventByAKernelHandle)
{
    ASSERT_EQ(Start(0), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    ASSERT_EQ(platform::CreateKernelEvent(NotificationEvent, FALSE, &handle), STATUS_SUCCESS);
    PVOID event = nullptr;
    // Our own reference, held apart from the handle's so the count can be followed.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode, &event, nullptr),
              STATUS_SUCCESS);
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = handle;
    KSE_NODE e{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
               1, 0};
    // In user mode the kernel handle is refused, and the count shows no reference was taken.
    EXPECT_EQ(platform::ks::EnableEvent(port, &e, sizeof(e), &data, nullptr, UserMode), STATUS_INVALID_HANDLE);
    EXPECT_EQ(platform::ObjectReferenceCount(event), 2);  // the handle's and ours
    // KS takes its own reference on enable, bringing the count to 3.
    ASSERT_EQ(platform::ks::EnableEvent(port, &e, sizeof(e), &data), STATUS_SUCCESS);
    EXPECT_EQ(platform::ObjectReferenceCount(event), 3);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    GUID set = KSEVENTSETID_AudioControlChange;
    // The handle is closed, yet KS's reference still lets the event be signalled.
    g_events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, 0xFFFFFFFF, TRUE, 1);
    EXPECT_EQ(KeReadStateEvent(static_cast<PRKEVENT>(event)), 1);
    platform::ks::ReleaseMiniport(port);
    // Releasing the miniport drops KS's reference and leaves only ours, which the next line
    // releases.
    EXPECT_EQ(platform::ObjectReferenceCount(event), 1);
    ObDereferenceObject(event);
}

TEST_F(PortTopologyTest, RegisteredFiltersAreFoundByDeviceAndCategory)
{
    ASSERT_EQ(Start(0), STATUS_SUCCESS);
    // A made-up device pointer that serves as the registry key.
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    ASSERT_EQ(platform::ks::RegisterFilter(device, u"GlobalTopo", port), STATUS_SUCCESS);
    // A second registration under the same name on the same device is a collision.
    EXPECT_EQ(platform::ks::RegisterFilter(device, u"GlobalTopo", port), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(platform::ks::FiltersOf(device, &KSCATEGORY_TOPOLOGY).size(), 1u);
    EXPECT_TRUE(platform::ks::FiltersOf(device, &KSCATEGORY_AUDIO).empty());
    // A different device has no filters.
    EXPECT_TRUE(platform::ks::FiltersOf(reinterpret_cast<PDEVICE_OBJECT>(0x2000)).empty());
    platform::ks::UnregisterFilters(device);
    // Unregistering lets the miniport go while the fixture still holds the port.
    EXPECT_EQ(CTestMiniport::s_destroyed, 1);
    EXPECT_TRUE(platform::ks::FiltersOf(device).empty());
}

}  // namespace
