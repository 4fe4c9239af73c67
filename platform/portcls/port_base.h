// What every port object shares: binding its miniport (its kind's Init, then a checked description), the
// registry key of its subdevice, and the filter side that KS requests reach. A port kind derives from
// CPortBase<its port interface, its miniport interface> and adds its own operations.
#pragma once

#include "ks_routing.h"

namespace platform::portcls {

template <class IPortKind, class IMiniportKind>
class CPortBase : public IPortKind, public IKsFilterPort, public CUnknown {
public:
    CPortBase(const GUID& portIid, const GUID& miniportIid)
        : CUnknown(nullptr), m_PortIid(portIid), m_MiniportIid(miniportIid)
    {
    }
    ~CPortBase() override { LetMiniportGo(); }

    DECLARE_STD_UNKNOWN()

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override
    {
        if (UnknownMiniport == nullptr || m_pMiniport != nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        IMiniportKind* miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(m_MiniportIid, reinterpret_cast<PVOID*>(&miniport));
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
            status = ValidateDescription(description);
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
                                static_cast<IPortKind*>(this), ObjectAttributes, CreateOptions, Disposition);
    }

    // IKsFilterPort
    const PCFILTER_DESCRIPTOR* Description() override { return m_pDescription; }
    NTSTATUS HandleProperty(const void* in, ULONG inSize, void* value, ULONG valueSize, ULONG* returned) override
    {
        return RouteProperty(m_pDescription, m_pMiniport, in, inSize, value, valueSize, returned);
    }
    NTSTATUS EnableEvent(const void* in, ULONG inSize, const KSEVENTDATA* data) override
    {
        return m_Events.Enable(m_pDescription, m_pMiniport, in, inSize, data);
    }
    NTSTATUS DisableEvent(const KSEVENTDATA* data) override { return m_Events.Disable(m_pDescription, m_pMiniport, data); }
    void ReleaseChildren() override { LetMiniportGo(); }

protected:
    void LetMiniportGo()
    {
        m_Events.Clear();
        m_pDescription = nullptr;
        if (m_pMiniport != nullptr) {
            IMiniportKind* miniport = m_pMiniport;
            m_pMiniport = nullptr;
            miniport->Release();
        }
    }

    const GUID& m_PortIid;
    const GUID& m_MiniportIid;
    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    IMiniportKind* m_pMiniport = nullptr;
    const PCFILTER_DESCRIPTOR* m_pDescription = nullptr;
    EventList m_Events;
};

// IPort, the kind's own port interface and the filter side; a derived kind answers its further interfaces first.
template <class IPortKind, class IMiniportKind>
NTSTATUS CPortBase<IPortKind, IMiniportKind>::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, m_PortIid)) {
        *ppv = static_cast<IPortKind*>(this);
    } else if (IsEqualGUID(riid, IID_IKsFilterPort)) {
        *ppv = static_cast<IKsFilterPort*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    AddRef();
    return STATUS_SUCCESS;
}

// A new port of one kind with one reference.
template <class TPort>
NTSTATUS NewPortObject(PPORT* OutPort, ULONG tag)
{
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    auto* port = new (NonPagedPoolNx, tag) TPort();
    if (port == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->NonDelegatingAddRef();
    *OutPort = port;
    return STATUS_SUCCESS;
}

}  // namespace platform::portcls
