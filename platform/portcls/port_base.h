// What every port object shares: binding its miniport (its kind's Init, then a checked description), the
// registry key of its subdevice, the filter side that KS requests reach, and what PortCls answers on every port
// (its version, the unregister interfaces, and its own view of the port). A port kind derives from
// CPortBase<its port interface, its miniport interface> and adds its own operations.
#pragma once

#include <mutex>

#include "ks_routing.h"
#include "portcls_private.h"

namespace platform::portcls {

// m_pMiniport and m_pDescription are set together by Init and cleared together by LetMiniportGo.
// Open instances, counted under m_InstanceLock, postpone the clearing.
template <class IPortKind, class IMiniportKind>
class CPortBase : public IPortKind,
                  public IKsFilterPort,
                  public IPortClsVersion,
                  public IUnregisterSubdevice,
                  public IUnregisterPhysicalConnection,
                  public detail::PortInternals,
                  public CUnknown {
public:
    // The GUIDs are kept by reference, so the objects passed in must outlive the port.
    CPortBase(const GUID& portClass, const GUID& portIid, const GUID& miniportIid)
        : CUnknown(nullptr), m_PortClass(portClass), m_PortIid(portIid), m_MiniportIid(miniportIid)
    {
    }
    // An open FilterInstance holds a port reference, so no such instance is open when this runs,
    // and the miniport is released here rather than deferred.
    ~CPortBase() override { LetMiniportGo(); }

    DECLARE_STD_UNKNOWN()

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override
    {
        PAGED_CODE();
        if (NTSTATUS failure = detail::Failure(Call::PortInit); failure != STATUS_SUCCESS) {
            return failure;
        }
        // A port already bound refuses a second Init.
        if (UnknownMiniport == nullptr || m_pMiniport != nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        IMiniportKind* miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(m_MiniportIid, reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Set before the miniport's Init, which receives this port and may ask it for device
        // properties or registry keys.
        m_pDeviceObject = DeviceObject;
        status = miniport->Init(UnknownAdapter, ResourceList, this);
        PPCFILTER_DESCRIPTOR description = nullptr;
        if (NT_SUCCESS(status)) {
            status = miniport->GetDescription(&description);
        }
        if (NT_SUCCESS(status)) {
            status = ValidateDescription(description);
        }
        // Every failure releases the miniport and leaves the port unbound, though m_pDeviceObject
        // keeps the value just set.
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        // The binding is published only once the description has been validated.
        m_pMiniport = miniport;
        m_pDescription = description;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDeviceProperty(ULONG DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                               PULONG ResultLength) override
    {
        return IoGetDeviceProperty(m_pDeviceObject, static_cast<DEVICE_REGISTRY_PROPERTY>(DeviceProperty), BufferLength,
                                   PropertyBuffer, ResultLength);
    }
    NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                            ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                            PULONG Disposition) override
    {
        return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess, m_pDeviceObject,
                                static_cast<IPortKind*>(this), ObjectAttributes, CreateOptions, Disposition);
    }

    // IKsFilterPort
    const PCFILTER_DESCRIPTOR* Description() override { return m_pDescription; }
    // Before Init or after LetMiniportGo, the description is null and RouteProperty returns
    // STATUS_INVALID_DEVICE_STATE.
    NTSTATUS HandleProperty(const void* in, ULONG inSize, void* value, ULONG valueSize, ULONG* returned) override
    {
        return RouteProperty(m_pDescription, m_pMiniport, in, inSize, value, valueSize, returned);
    }
    NTSTATUS EnableEvent(const void* in, ULONG inSize, const KSEVENTDATA* data, const void* owner,
                         KPROCESSOR_MODE mode) override
    {
        return m_Events.Enable(m_pDescription, m_pMiniport, in, inSize, data, owner, mode);
    }
    NTSTATUS DisableEvent(const KSEVENTDATA* data, const void* owner) override
    {
        return m_Events.Disable(m_pDescription, m_pMiniport, data, owner);
    }
    void DisableEventsOf(const void* owner) override { m_Events.DisableOwnedBy(m_pDescription, m_pMiniport, owner); }
    // The same path as ReleaseMiniport: it releases now or defers to the last closing instance.
    void ReleaseChildren() override { LetMiniportGo(); }

    // IPortClsVersion
    DWORD GetVersion() override { return Version(); }

    // IUnregisterSubdevice
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override
    {
        PAGED_CODE();
        if (NTSTATUS failure = detail::Failure(Call::UnregisterSubdevice); failure != STATUS_SUCCESS) {
            return failure;
        }
        detail::AdapterDevice* adapter = detail::AdapterOf(DeviceObject);
        if (adapter == nullptr || Unknown == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return detail::UnregisterSubdevice(*adapter, Unknown);
    }

    // IUnregisterPhysicalConnection
    NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                          PUNKNOWN ToUnknown, ULONG ToPin) override
    {
        PAGED_CODE();
        if (NTSTATUS failure = detail::Failure(Call::UnregisterPhysicalConnection); failure != STATUS_SUCCESS) {
            return failure;
        }
        detail::AdapterDevice* adapter = detail::AdapterOf(DeviceObject);
        if (adapter == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // Both names are looked up first because SubdeviceName takes SubdevicesLock itself, and
        // that mutex is taken again below.
        std::u16string from = detail::SubdeviceName(*adapter, FromUnknown);
        std::u16string to = detail::SubdeviceName(*adapter, ToUnknown);
        std::lock_guard<std::mutex> l(detail::SubdevicesLock());
        auto& list = adapter->connections;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // Only the first exact match is removed; duplicates remain.
            if (it->from == from && it->fromPin == FromPin && it->to == to && it->toPin == ToPin) {
                list.erase(it);
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_FOUND;
    }
    NTSTATUS UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNICODE_STRING, ULONG) override
    {
        return STATUS_NOT_FOUND;  // connections to other drivers' filters are never registered here
    }
    NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING, ULONG, PUNKNOWN, ULONG) override
    {
        return STATUS_NOT_FOUND;
    }

    // PortInternals
    GUID PortClass() const override { return m_PortClass; }
    PUNKNOWN Miniport() const override { return m_pMiniport; }
    void ReleaseMiniport() override { LetMiniportGo(); }
    bool OpenInstance() override
    {
        std::lock_guard<std::mutex> l(m_InstanceLock);
        if (m_pMiniport == nullptr) {
            return false;
        }
        ++m_OpenInstances;
        return true;
    }
    void CloseInstance() override
    {
        {
            std::lock_guard<std::mutex> l(m_InstanceLock);
            // For example, with two instances open and a release pending, the first close leaves 1
            // and returns, and the second reaches 0 and releases. The flag is cleared under the
            // lock, so only one closer runs the release.
            if (--m_OpenInstances > 0 || !m_bReleasePending) {
                return;
            }
            m_bReleasePending = false;
        }
        // Called outside the lock, because LetMiniportGo takes it again.
        LetMiniportGo();
    }
    PDEVICE_OBJECT DeviceObject() const override { return m_pDeviceObject; }
    PUNKNOWN Identity() override { return GetNonDelegatingUnknown(); }

protected:
    // The filter goes away: an open instance keeps the miniport until it closes, as an open pin keeps its filter
    // and the filter its miniport. The binding is dropped under the lock, so that no instance opens on a miniport
    // on its way out; the release itself runs outside it: the miniport's destructor may wait.
    void LetMiniportGo()
    {
        IMiniportKind* miniport = nullptr;
        {
            std::lock_guard<std::mutex> l(m_InstanceLock);
            // Only marks the release; the last CloseInstance carries it out.
            if (m_OpenInstances > 0) {
                m_bReleasePending = true;
                return;
            }
            miniport = m_pMiniport;
            m_pMiniport = nullptr;
            m_pDescription = nullptr;
        }
        // Events are freed after the binding is cleared and without telling any handler.
        m_Events.Clear();
        // Null when the miniport was never bound or was already let go, so repeated calls do
        // nothing further.
        if (miniport != nullptr) {
            miniport->Release();
        }
    }

    const GUID& m_PortClass;
    const GUID& m_PortIid;
    const GUID& m_MiniportIid;
    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    IMiniportKind* m_pMiniport = nullptr;
    const PCFILTER_DESCRIPTOR* m_pDescription = nullptr;
    EventList m_Events;
    std::mutex m_InstanceLock;
    LONG m_OpenInstances = 0;
    bool m_bReleasePending = false;
};

// IPort, the kind's own port interface and the filter side; a derived kind answers its further interfaces first.
template <class IPortKind, class IMiniportKind>
NTSTATUS CPortBase<IPortKind, IMiniportKind>::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, m_PortIid)) {
        *ppv = static_cast<IPortKind*>(this);
    } else if (IsEqualGUID(riid, IID_IKsFilterPort)) {
        *ppv = static_cast<IKsFilterPort*>(this);
    } else if (IsEqualGUID(riid, IID_IPortClsVersion)) {
        *ppv = static_cast<IPortClsVersion*>(this);
    } else if (IsEqualGUID(riid, IID_IUnregisterSubdevice)) {
        *ppv = static_cast<IUnregisterSubdevice*>(this);
    } else if (IsEqualGUID(riid, IID_IUnregisterPhysicalConnection)) {
        *ppv = static_cast<IUnregisterPhysicalConnection*>(this);
    } else if (IsEqualGUID(riid, detail::IID_IPortInternals)) {
        *ppv = static_cast<detail::PortInternals*>(this);
    } else if (IsEqualGUID(riid, IID_IUnknown) && detail::Failure(Call::QueryPortUnknown) != STATUS_SUCCESS) {
        *ppv = nullptr;
        // An injected failure for IUnknown queries, returned with a null result.
        return detail::Failure(Call::QueryPortUnknown);
    } else {
        // Any other interface, IUnknown included when no failure is injected, is answered by the
        // CUnknown base.
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // Each interface handed out above carries one new reference.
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
    // The starting reference belongs to whoever receives OutPort.
    port->NonDelegatingAddRef();
    *OutPort = port;
    return STATUS_SUCCESS;
}

}  // namespace platform::portcls
