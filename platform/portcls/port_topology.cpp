// The topology port: it initialises its miniport, checks the description it gets, routes KS property and event
// requests to the miniport's handlers, and keeps the filter's event list.
#include "platform/host/ks_filter.h"
#include "port_base.h"

namespace {

constexpr ULONG kPortTag = MakePoolTag('P', 'c', 'T', 'p');

class CPortTopology : public platform::portcls::CPortBase<IPortTopology, IMiniportTopology>, public IPortEvents {
public:
    CPortTopology() : CPortBase(CLSID_PortTopology, IID_IPortTopology, IID_IMiniportTopology) {}

    DECLARE_STD_UNKNOWN()

    // IPortEvents
    void AddEventToEventList(PKSEVENT_ENTRY EventEntry) override { m_Events.Arm(EventEntry); }
    void GenerateEventList(GUID* Set, ULONG EventId, BOOLEAN PinEvent, ULONG PinId, BOOLEAN NodeEvent,
                           ULONG NodeId) override
    {
        m_Events.Generate(Set, EventId, PinEvent, PinId, NodeEvent, NodeId);
    }
};

NTSTATUS CPortTopology::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IPortEvents)) {
        *ppv = static_cast<IPortEvents*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CPortBase::NonDelegatingQueryInterface(riid, ppv);
}

}  // namespace

namespace platform::ks {

NTSTATUS NewPortTopology(PPORT* OutPort) { return platform::portcls::NewPortObject<CPortTopology>(OutPort, kPortTag); }

}  // namespace platform::ks
