// The topology port: it initialises its miniport, checks the description it gets, routes KS property and event
// requests to the miniport's handlers, and keeps the filter's event list.
#include "ks_routing.h"
#include "platform/host/ks_filter.h"

namespace {

using platform::portcls::EventList;
using platform::portcls::IID_IKsFilterPort;
using platform::portcls::IKsFilterPort;

constexpr ULONG kPortTag = MakePoolTag('P', 'c', 'T', 'p');

class CPortTopology : public IPortTopology, public IPortEvents, public IKsFilterPort, public CUnknown {
public:
    CPortTopology() : CUnknown(nullptr) {}
    ~CPortTopology() override
    {
        m_Events.Clear();
        ReleaseChildren();
    }

    DECLARE_STD_UNKNOWN()

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override
    {
        if (UnknownMiniport == nullptr || m_pMiniport != nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        PMINIPORTTOPOLOGY miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_pDeviceObject = DeviceObject;
        status = miniport->Init(UnknownAdapter, ResourceList, this);
        PPCFILTER_DESCRIPTOR description = nullptr;
        if (NT_SUCCESS(status)) {
            status = miniport->GetDescription(&description);
        }
        if (NT_SUCCESS(status)) {
            status = platform::portcls::ValidateDescription(description);
        }
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        m_pMiniport = miniport;
        m_pDescription = description;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                            ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                            PULONG Disposition) override
    {
        return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess, m_pDeviceObject,
                                static_cast<IPortTopology*>(this), ObjectAttributes, CreateOptions, Disposition);
    }

    // IPortEvents
    void AddEventToEventList(PKSEVENT_ENTRY EventEntry) override { m_Events.Arm(EventEntry); }
    void GenerateEventList(GUID* Set, ULONG EventId, BOOLEAN PinEvent, ULONG PinId, BOOLEAN NodeEvent,
                           ULONG NodeId) override
    {
        m_Events.Generate(Set, EventId, PinEvent, PinId, NodeEvent, NodeId);
    }

    // IKsFilterPort
    const PCFILTER_DESCRIPTOR* Description() override { return m_pDescription; }
    NTSTATUS HandleProperty(const void* in, ULONG inSize, void* value, ULONG valueSize, ULONG* returned) override
    {
        return platform::portcls::RouteProperty(m_pDescription, m_pMiniport, in, inSize, value, valueSize, returned);
    }
    NTSTATUS EnableEvent(const void* in, ULONG inSize, const KSEVENTDATA* data) override
    {
        return m_Events.Enable(m_pDescription, m_pMiniport, in, inSize, data);
    }
    NTSTATUS DisableEvent(const KSEVENTDATA* data) override
    {
        return m_Events.Disable(m_pDescription, m_pMiniport, data);
    }
    void ReleaseChildren() override
    {
        m_Events.Clear();
        m_pDescription = nullptr;
        if (m_pMiniport != nullptr) {
            PMINIPORTTOPOLOGY miniport = m_pMiniport;
            m_pMiniport = nullptr;
            miniport->Release();
        }
    }

private:
    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    PMINIPORTTOPOLOGY m_pMiniport = nullptr;
    const PCFILTER_DESCRIPTOR* m_pDescription = nullptr;
    EventList m_Events;
};

NTSTATUS CPortTopology::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, IID_IPortTopology)) {
        *ppv = static_cast<IPortTopology*>(this);
    } else if (IsEqualGUID(riid, IID_IPortEvents)) {
        *ppv = static_cast<IPortEvents*>(this);
    } else if (IsEqualGUID(riid, IID_IKsFilterPort)) {
        *ppv = static_cast<IKsFilterPort*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    AddRef();
    return STATUS_SUCCESS;
}

}  // namespace

namespace platform::ks {

NTSTATUS NewPortTopology(PPORT* OutPort)
{
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    auto* port = new (NonPagedPoolNx, kPortTag) CPortTopology();
    if (port == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->NonDelegatingAddRef();
    *OutPort = static_cast<IPortTopology*>(port);
    return STATUS_SUCCESS;
}

}  // namespace platform::ks
