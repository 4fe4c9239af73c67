/*
 * Test doubles for adapter start-up that record what start-up does in the shared `g_probe`.
 * Constructing `Factories` resets the probe and installs factories for `TestHal`, an optional
 * `TestTopology` and a `NewWave` stub; the destructor puts the earlier factories back.
 * `TestHal::InitFromDescriptors` builds one `TestEngine` per entry of `g_probe.engines`, so a test
 * fills that list after constructing `Factories` and before starting the adapter. Each engine
 * records its name, registers a WaveCyclic port as its name plus "Wave", and logs when that port
 * is unregistered.
 */
#include "adapter_doubles.h"

#include "filters/isubdevice_info.h"
#include "platform/host/kernel_host.h"
#include "platform/portcls_topology.h"
#include "stream/istream_engine.h"
#include "support/stub_stream_engine.h"

namespace doubles {

// Shared by every double in this file; each `Factories` construction replaces it with a fresh
// `Probe`.
Probe g_probe;

namespace {

constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');

std::string Narrow(PCWSTR s) { return platform::ToU8(std::u16string(s)); }

// An engine that registers a bare WaveCyclic port as "<name>Wave" when asked to update its subdevice.
class TestEngine : public StubStreamEngine, public CUnknown {
public:
    // Keeps its own copy of the spec, so later edits to `g_probe.engines` do not reach an engine
    // that already exists.
    explicit TestEngine(const EngineSpec& spec) : CUnknown(nullptr), m_spec(spec) {}
    ~TestEngine() override
    {
        if (m_port != nullptr) {
            m_port->Release();
        }
    }
    DECLARE_STD_UNKNOWN()

    ULONG IsCapture() override { return m_spec.capture ? 1 : 0; }
    ULONG GetEndpointKind() override { return m_spec.kind; }
    // Every call is logged in call order, repeats included, and the last name is the one
    // `UpdateSubdevice` registers.
    NTSTATUS SetName(PCWSTR Name) override
    {
        m_name = Name;
        g_probe.names.push_back(Narrow(Name));
        return STATUS_SUCCESS;
    }
    NTSTATUS GetName(PWSTR) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetFormatCount() override { return 0; }
    NTSTATUS GetFormat(ULONG, WAVEFORMATEXTENSIBLE*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetUnitCount() override { return 0; }
    NTSTATUS GetUnit(ULONG, ITopoNode**) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetMiniportFactory(PFN_CREATE_WAVE_MINIPORT Factory, const GUID*) override
    {
        return Factory != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS SetTopology(IPort* TopologyPort, PUNKNOWN TopologyMiniport) override
    {
        return TopologyPort != nullptr && TopologyMiniport != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    }
    // A second call after a successful one registers nothing and returns success. If creating or
    // registering the port fails, the port is dropped so that a later call tries again. For
    // example, a name "Out" is registered as "OutWave".
    NTSTATUS UpdateSubdevice(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN) override
    {
        if (m_port != nullptr) {
            return STATUS_SUCCESS;
        }
        NTSTATUS status = PcNewPort(&m_port, CLSID_PortWaveCyclic);
        if (NT_SUCCESS(status)) {
            std::u16string name = m_name + u"Wave";
            status = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(name.c_str()), m_port);
        }
        if (!NT_SUCCESS(status) && m_port != nullptr) {
            m_port->Release();
            m_port = nullptr;
        }
        return status;
    }
    // A failing `unregisterStatus` in the spec is returned before anything else, and the port is
    // kept. Without a port the call succeeds and logs nothing. Otherwise the port is released and
    // the name is logged even when the port's own unregister fails, and that failure is returned.
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) override
    {
        if (!NT_SUCCESS(m_spec.unregisterStatus)) {
            return m_spec.unregisterStatus;
        }
        if (m_port == nullptr) {
            return STATUS_SUCCESS;
        }
        IUnregisterSubdevice* unregister = nullptr;
        NTSTATUS status = m_port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
        if (NT_SUCCESS(status)) {
            status = unregister->UnregisterSubdevice(DeviceObject, m_port);
            unregister->Release();
        }
        m_port->Release();
        m_port = nullptr;
        g_probe.unregistered.push_back(platform::ToU8(m_name));
        return status;
    }
    NTSTATUS IsFormatSupported(WAVEFORMATEXTENSIBLE*) override { return STATUS_NO_MATCH; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_UNSUCCESSFUL; }
    ULONG GetDspUnitCount() override { return 0; }
    NTSTATUS GetDspUnit(ULONG, IStreamProcessingNode**) override { return STATUS_NOT_IMPLEMENTED; }

    const EngineSpec m_spec;

private:
    std::u16string m_name;
    PPORT m_port = nullptr;
};

// Only `IID_IStreamEngine` is answered here; every other interface goes to `CUnknown`.
NTSTATUS TestEngine::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IStreamEngine)) {
        *ppv = static_cast<IStreamEngine*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

class TestHal : public CAudioHal {
public:
    TestHal() : CAudioHal(nullptr) { g_probe.halsCreated++; }
    void PowerChangeState(POWER_STATE NewState) override { m_PowerState = NewState.DeviceState; }
    // Engines are added in spec order and the first failing add stops the loop. The local
    // reference is dropped after the add, so each engine's lifetime rests on what the HAL keeps.
    // With every engine added, `initStatus` is returned, so a test can make start-up fail after
    // the engines exist.
    NTSTATUS InitFromDescriptors() override
    {
        for (const EngineSpec& spec : g_probe.engines) {
            auto* engine = new (NonPagedPoolNx, kTag) TestEngine(spec);
            engine->AddRef();
            NTSTATUS status = AddStreamEngine(engine);
            engine->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return g_probe.initStatus;
    }
    // The ASIO flag is added on top of the base capabilities. The cast assumes the engine at that
    // index is a `TestEngine`, and those are the only engines `InitFromDescriptors` adds.
    NTSTATUS GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities) override
    {
        NTSTATUS status = CAudioHal::GetStreamEngineCapabilities(EngineIndex, Capabilities);
        IStreamEngine* engine = nullptr;
        if (NT_SUCCESS(status) && NT_SUCCESS(GetStreamEngine(EngineIndex, &engine)) &&
            static_cast<TestEngine*>(engine)->m_spec.asio) {
            Capabilities->Flags |= HAL_CAPABILITY_ASIO;
        }
        return status;
    }
    NTSTATUS Start() override
    {
        g_probe.starts++;
        return CAudioHal::Start();
    }
    NTSTATUS Stop() override
    {
        g_probe.stops++;
        return CAudioHal::Stop();
    }
    // Counts the call without passing it to the base class.
    NTSTATUS CancelIdle() override
    {
        g_probe.cancelIdles++;
        return STATUS_SUCCESS;
    }
};

// The topology miniport: an empty filter named "GlobalTopo".
class TestTopology : public IMiniportTopology, public ISubdeviceInfo, public CUnknown {
public:
    TestTopology() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        // One static descriptor with no pins or nodes is shared by every instance.
        static PCFILTER_DESCRIPTOR empty{};
        *Description = &empty;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, KSDATAFORMAT*, KSDATAFORMAT*, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }
    NTSTATUS FindBridgePin(ULONG*) override { return STATUS_SUCCESS; }
    NTSTATUS GetName(PWSTR* name) override
    {
        // Static storage, so the returned pointer stays valid after the call.
        static WCHAR globalTopo[] = u"GlobalTopo";
        *name = globalTopo;
        return STATUS_SUCCESS;
    }
    void ReleasePort() override {}
};

NTSTATUS TestTopology::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IMiniportTopology) || IsEqualGUID(riid, IID_IMiniport)) {
        *ppv = static_cast<IMiniportTopology*>(this);
    } else if (IsEqualGUID(riid, IID_ISubdeviceInfo)) {
        *ppv = static_cast<ISubdeviceInfo*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    AddRef();
    return STATUS_SUCCESS;
}

// The outer unknown, class id and pool are ignored; the caller gets the one reference taken here.
NTSTATUS NewTopology(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    auto* miniport = new (NonPagedPoolNx, kTag) TestTopology;
    miniport->AddRef();
    *Unknown = static_cast<IMiniportTopology*>(miniport);
    return STATUS_SUCCESS;
}

// The engines of these tests never call it; start-up only hands it over.
NTSTATUS NewWave(PUNKNOWN*, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG) { return STATUS_NOT_IMPLEMENTED; }

}  // namespace

// The caller owns the single reference taken here.
NTSTATUS NewTestHal(PUNKNOWN* Unknown)
{
    auto* hal = new (NonPagedPoolNx, kTag) TestHal;
    if (hal == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    hal->AddRef();
    *Unknown = static_cast<IAudioHal*>(hal);
    return STATUS_SUCCESS;
}

// With `withTopology` false, the topology factory is null.
Factories::Factories(bool withTopology) : m_saved(g_AdapterFactories)
{
    g_probe = Probe{};
    g_AdapterFactories = {NewTestHal, withTopology ? NewTopology : nullptr, NewWave};
}

Factories::~Factories() { g_AdapterFactories = m_saved; }

}  // namespace doubles
