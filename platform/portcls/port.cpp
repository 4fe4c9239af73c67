// Ports: PcNewPort, and the WaveCyclic port with the Init that binds its miniport, the PortCls version and the
// unregister interfaces. (The topology port, with its KS routing, has its own file.)
#include "platform/host/ks_filter.h"
#include "portcls_private.h"

using namespace platform::portcls;
using namespace platform::portcls::detail;

namespace {

constexpr ULONG kPortTag = MakePoolTag('P', 'c', 'P', 't');

class CPortWaveCyclic : public IPortWaveCyclic,
              public IPortClsVersion,
              public IUnregisterSubdevice,
              public IUnregisterPhysicalConnection,
              public PortInternals,
              public CUnknown {
public:
    CPortWaveCyclic() : CUnknown(nullptr) {}
    ~CPortWaveCyclic() override { ReleaseMiniport(); }

    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, IID_IPortWaveCyclic)) {
            *ppv = static_cast<IPortWaveCyclic*>(this);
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
        IMiniportWaveCyclic* miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_device = DeviceObject;
        status = miniport->Init(UnknownAdapter, ResourceList, static_cast<IPortWaveCyclic*>(this));
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        m_miniport = miniport;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDeviceProperty(ULONG DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                               PULONG ResultLength) override
    {
        return IoGetDeviceProperty(m_device, static_cast<DEVICE_REGISTRY_PROPERTY>(DeviceProperty), BufferLength,
                                   PropertyBuffer, ResultLength);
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
    GUID PortClass() const override { return CLSID_PortWaveCyclic; }
    PUNKNOWN Miniport() const override { return m_miniport; }
    void ReleaseMiniport() override
    {
        if (m_miniport != nullptr) {
            IMiniportWaveCyclic* miniport = m_miniport;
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

    PDEVICE_OBJECT m_device = nullptr;
    IMiniportWaveCyclic* m_miniport = nullptr;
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
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        return platform::ks::NewPortTopology(OutPort);
    }
    if (!IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        return STATUS_NOT_SUPPORTED;
    }
    IPort* port = static_cast<IPortWaveCyclic*>(new (NonPagedPoolNx, kPortTag) CPortWaveCyclic);
    if (port == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->AddRef();
    *OutPort = port;
    return STATUS_SUCCESS;
}
