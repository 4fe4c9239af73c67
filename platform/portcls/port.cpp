// Ports: PcNewPort, the port's Init that binds a miniport, its version, and the unregister interfaces.
#include "portcls_private.h"

using namespace platform::portcls;
using namespace platform::portcls::detail;

namespace {

constexpr ULONG kPortTag = MakePoolTag('P', 'c', 'P', 't');

template <class PortInterface, class MiniportInterface>
class CPort : public PortInterface,
              public IPortClsVersion,
              public IUnregisterSubdevice,
              public IUnregisterPhysicalConnection,
              public PortInternals,
              public CUnknown {
public:
    CPort(const GUID& portClass, const GUID& portIid, const GUID& miniportIid)
        : CUnknown(nullptr), m_class(portClass), m_portIid(portIid), m_miniportIid(miniportIid)
    {
    }
    ~CPort() override { ReleaseMiniport(); }

    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, m_portIid)) {
            *ppv = static_cast<PortInterface*>(this);
        } else if (IsEqualGUID(riid, IID_IPortClsVersion)) {
            *ppv = static_cast<IPortClsVersion*>(this);
        } else if (IsEqualGUID(riid, IID_IUnregisterSubdevice)) {
            *ppv = static_cast<IUnregisterSubdevice*>(this);
        } else if (IsEqualGUID(riid, IID_IUnregisterPhysicalConnection)) {
            *ppv = static_cast<IUnregisterPhysicalConnection*>(this);
        } else if (IsEqualGUID(riid, IID_IPortInternals)) {
            *ppv = static_cast<PortInternals*>(this);
        } else {
            return CUnknown::NonDelegatingQueryInterface(riid, ppv);
        }
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override { return GetOuterUnknown()->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }
    ULONG Release() override { return GetOuterUnknown()->Release(); }

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override
    {
        PAGED_CODE();
        if (NTSTATUS failure = Failure(Call::PortInit); failure != STATUS_SUCCESS) {
            return failure;
        }
        if (DeviceObject == nullptr || UnknownMiniport == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (m_miniport != nullptr) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        MiniportInterface* miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(m_miniportIid, reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_device = DeviceObject;
        status = miniport->Init(UnknownAdapter, ResourceList, static_cast<PortInterface*>(this));
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        m_miniport = miniport;
        return STATUS_SUCCESS;
    }
    NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                            ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                            PULONG Disposition) override
    {
        return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess, m_device, nullptr,
                                ObjectAttributes, CreateOptions, Disposition);
    }

    // IPortClsVersion
    DWORD GetVersion() override { return Version(); }

    // IUnregisterSubdevice
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override
    {
        PAGED_CODE();
        if (NTSTATUS failure = Failure(Call::UnregisterSubdevice); failure != STATUS_SUCCESS) {
            return failure;
        }
        AdapterDevice* adapter = AdapterOf(DeviceObject);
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
        if (NTSTATUS failure = Failure(Call::UnregisterPhysicalConnection); failure != STATUS_SUCCESS) {
            return failure;
        }
        AdapterDevice* adapter = AdapterOf(DeviceObject);
        if (adapter == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        std::u16string from = NameOf(*adapter, FromUnknown);
        std::u16string to = NameOf(*adapter, ToUnknown);
        auto& list = adapter->connections;
        for (auto it = list.begin(); it != list.end(); ++it) {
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
    GUID PortClass() const override { return m_class; }
    PUNKNOWN Miniport() const override { return m_miniport; }
    void ReleaseMiniport() override
    {
        if (m_miniport != nullptr) {
            MiniportInterface* miniport = m_miniport;
            m_miniport = nullptr;
            miniport->Release();
        }
    }

private:
    static std::u16string NameOf(const AdapterDevice& adapter, PUNKNOWN port)
    {
        PUNKNOWN id = Identity(port);
        for (const auto& r : adapter.subdevices) {
            if (r.port == id) {
                return r.name;
            }
        }
        return {};
    }

    GUID m_class;
    GUID m_portIid;
    GUID m_miniportIid;
    PDEVICE_OBJECT m_device = nullptr;
    MiniportInterface* m_miniport = nullptr;
};

}  // namespace

namespace platform::portcls::detail {

PortInternals* InternalsOf(PUNKNOWN port)
{
    PortInternals* internals = nullptr;
    if (port == nullptr || !NT_SUCCESS(port->QueryInterface(IID_IPortInternals, reinterpret_cast<PVOID*>(&internals)))) {
        return nullptr;
    }
    internals->Release();
    return internals;
}

}  // namespace platform::portcls::detail

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    PAGED_CODE();
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    if (NTSTATUS failure = Failure(Call::NewPort); failure != STATUS_SUCCESS) {
        return failure;
    }
    IPort* port = nullptr;
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        auto* p = new (NonPagedPoolNx, kPortTag)
            CPort<IPortTopology, IMiniportTopology>(CLSID_PortTopology, IID_IPortTopology, IID_IMiniportTopology);
        port = p != nullptr ? static_cast<IPortTopology*>(p) : nullptr;
    } else if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        auto* p = new (NonPagedPoolNx, kPortTag) CPort<IPortWaveCyclic, IMiniportWaveCyclic>(
            CLSID_PortWaveCyclic, IID_IPortWaveCyclic, IID_IMiniportWaveCyclic);
        port = p != nullptr ? static_cast<IPortWaveCyclic*>(p) : nullptr;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    if (port == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->AddRef();
    *OutPort = port;
    return STATUS_SUCCESS;
}
