// Test doubles for the topology filter: nodes that answer the kind interface of their kind from plain state, a
// HAL that hands out a node list and publishes node changes on a real callback object, and a fixture that binds
// the miniport to the platform's topology port and talks to it through the control panel.
#pragma once

#include <memory>
#include <vector>

#include "clients/control_panel.h"
#include "filters/miniport_topology.h"
#include "function/node_kinds.h"
#include "function/topo_node.h"
#include "platform/host/ks_filter.h"
#include "platform/host/registry_hive.h"
#include "support/driver_key_fixture.h"
#include "support/stub_uac_hal.h"

// Pool tag for every object the tests allocate, so the test main's leak check can attribute what
// is left over to these tests.
inline constexpr ULONG kTestTag = MakePoolTag('T', 'e', 's', 't');

// One node class for every kind the miniport can meet; which kind interface a node answers depends
// on its m_Kind, and every answer is served from the plain public fields at the end of the class,
// which the tests set up and then inspect directly.
class FakeNode : public CTopoNode,
                 public ISwitchNode,
                 public ILevelNode,
                 public ITerminalNode,
                 public ISelectorNode,
                 public IOutputTypeSelector,
                 public ICustomNode {
public:
    FakeNode(ULONG id, ULONG kind) : CTopoNode(nullptr, id, kind) {}
    // Allocates from the pool through CTopoNode's allocator; the matching placement delete below
    // is the one the language calls if the constructor throws after this allocation.
    static void* operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept
    {
        return CTopoNode::operator new(size, pool, tag);
    }
    static void operator delete(void* p) noexcept { PoolObject::operator delete(p); }
    static void operator delete(void* p, POOL_TYPE, ULONG) noexcept { PoolObject::operator delete(p); }

    // The IUnknown methods forward to GetOuterUnknown, so a kind interface handed out by
    // NonDelegatingQueryInterface shares one reference count with the node.
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override { return GetOuterUnknown()->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }
    ULONG Release() override { return GetOuterUnknown()->Release(); }
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppv) override
    {
        // The base class's interfaces are tried first; only when it fails is the kind-specific
        // table consulted.
        NTSTATUS status = CTopoNode::NonDelegatingQueryInterface(riid, ppv);
        if (NT_SUCCESS(status)) {
            return status;
        }
        const ULONG k = m_Kind;
        // Each interface is granted only to the kind numbers listed beside it, so asking a node
        // for an interface outside its kind fails even though the object implements it.
        if (IsEqualGUID(riid, IID_ISwitchNode) && (k == 2 || k == 6 || k == 7 || k == 18 || k == 22)) {
            *ppv = static_cast<ISwitchNode*>(this);
        } else if (IsEqualGUID(riid, IID_ILevelNode) && (k == 3 || (k >= 8 && k <= 11))) {
            *ppv = static_cast<ILevelNode*>(this);
        } else if (IsEqualGUID(riid, IID_ITerminalNode) && k <= 1 && terminal) {
            *ppv = static_cast<ITerminalNode*>(this);
        } else if (IsEqualGUID(riid, IID_ISelectorNode) && k == 4) {
            *ppv = static_cast<ISelectorNode*>(this);
        } else if (IsEqualGUID(riid, IID_IOutputTypeSelector) && k == 13) {
            *ppv = static_cast<IOutputTypeSelector*>(this);
        } else if (IsEqualGUID(riid, IID_ICustomNode) && k == 23) {
            *ppv = static_cast<ICustomNode*>(this);
        } else {
            // *ppv is left untouched on this failure path.
            return STATUS_INVALID_PARAMETER;
        }
        // A successful query hands the caller its own reference, which it must Release.
        AddRef();
        return STATUS_SUCCESS;
    }

    // Switches and levels: channel values.
    NTSTATUS GetValue(ULONG channel, BYTE* value) override
    {
        // Channels are checked against the node's channel count, not against the eight slots in
        // values, so a node with channels == 2 refuses channel 2.
        if (channel >= channels) return STATUS_INVALID_PARAMETER;
        *value = static_cast<BYTE>(values[channel]);
        return STATUS_SUCCESS;
    }
    NTSTATUS SetValue(ULONG channel, BYTE value) override
    {
        if (channel >= channels) return STATUS_INVALID_PARAMETER;
        values[channel] = value;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetValue(ULONG channel, LONG* value) override
    {
        if (channel >= channels) return STATUS_INVALID_PARAMETER;
        *value = values[channel];
        return STATUS_SUCCESS;
    }
    NTSTATUS SetValue(ULONG channel, LONG value) override
    {
        // Only the LONG form checks the range: with the defaults max 0 and min -96 * 65536,
        // setting 65536 is refused while -3 * 65536 is stored.
        if (channel >= channels || value > max || value < min) return STATUS_INVALID_PARAMETER;
        values[channel] = value;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetRange(LONG* mx, LONG* mn, LONG* st) override
    {
        *mx = max;
        *mn = min;
        *st = step;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetChannelCount(ULONG* count) override
    {
        *count = channels;
        return STATUS_SUCCESS;
    }
    // Terminals and the output-type selector.
    NTSTATUS GetKind(ULONG* kind) override
    {
        *kind = endpointKind;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetKindCount(ULONG* count) override
    {
        *count = static_cast<ULONG>(kinds.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetKinds(ULONG* out) override
    {
        // Writes kinds.size() entries with no length check; the caller sizes out from GetKindCount
        // first.
        for (size_t i = 0; i < kinds.size(); ++i) out[i] = kinds[i];
        return STATUS_SUCCESS;
    }
    NTSTATUS SetKind(ULONG kind) override
    {
        endpointKind = kind;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetJackCount(ULONG* count, ULONG) override
    {
        *count = static_cast<ULONG>(jacks.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetJackDescriptions(ULONG size, JackRecord* records, ULONG) override
    {
        // size is in bytes, so two jacks need 2 * sizeof(JackRecord) bytes before any record is
        // copied.
        if (size < jacks.size() * sizeof(JackRecord)) return STATUS_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < jacks.size(); ++i) records[i] = jacks[i];
        return STATUS_SUCCESS;
    }
    NTSTATUS GetCapabilities(HalCapabilities* record) override
    {
        *record = caps;
        return STATUS_SUCCESS;
    }
    // Selectors.
    NTSTATUS GetValue(ULONG* input) override
    {
        *input = selection;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetValue(ULONG input) override
    {
        // Inputs are numbered from 1: with two sources only 1 and 2 are accepted, and 0 is always
        // refused.
        if (input == 0 || input > m_SourceCount) return STATUS_INVALID_PARAMETER;
        selection = input;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetInputCount(ULONG* count) override
    {
        *count = m_SourceCount;
        return STATUS_SUCCESS;
    }
    // Listener registration is accepted but nothing is recorded, and IsChanged always reports 0,
    // so these nodes never raise changes on their own.
    NTSTATUS AddListener(INodeLink*) override { return STATUS_SUCCESS; }
    ULONG IsChanged() override { return 0; }
    NTSTATUS ClearChanged() override { return STATUS_SUCCESS; }
    NTSTATUS AddListener(IOutputTypeListener*) override { return STATUS_SUCCESS; }
    // Custom nodes.
    NTSTATUS GetNodeName(GUID* out) override
    {
        *out = name;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetValue(BYTE value) override
    {
        on = value;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetValue(BYTE* value) override
    {
        *value = on;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetParameterCount(ULONG* count) override
    {
        *count = static_cast<ULONG>(parameters.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetParameters(ULONG first, ULONG count, LONG* out) override
    {
        // parameters.at throws std::out_of_range when first + i runs past the vector, instead of
        // reading beyond it.
        for (ULONG i = 0; i < count; ++i) out[i] = parameters.at(first + i);
        return STATUS_SUCCESS;
    }
    NTSTATUS SetParameters(ULONG first, ULONG count, const LONG* in) override
    {
        for (ULONG i = 0; i < count; ++i) parameters.at(first + i) = in[i];
        return STATUS_SUCCESS;
    }

    // Clearing this makes a terminal-kind node refuse ITerminalNode while still answering
    // everything else.
    bool terminal = true;  // terminals answer ITerminalNode
    ULONG channels = 2;
    // Room for up to eight channel values; channels says how many of them are in use.
    LONG values[8] = {};
    // Levels are in 1/65536 dB, so the default range is 0 dB down to -96 dB in 1 dB steps.
    LONG max = 0, min = -96 * 65536, step = 65536;
    ULONG endpointKind = 0;
    std::vector<ULONG> kinds;
    std::vector<JackRecord> jacks;
    HalCapabilities caps = {};
    // The selector starts on input 1, the lowest number SetValue accepts.
    ULONG selection = 1;
    GUID name = {};
    BYTE on = 0;
    std::vector<LONG> parameters;
};

// A HAL that owns one reference on each node in nodes and hands them out by index, publishes
// node-change records on a named callback object, and counts registrations so TearDown can check
// the miniport undid all of them.
class FakeHal : public IAudioHal, public CUnknown {
public:
    explicit FakeHal(PDEVICE_OBJECT device)
        : CUnknown(nullptr), m_Device(device), m_Callback(u"\\Callback\\TopologyTestHal")
    {
    }
    ~FakeHal() override
    {
        // Gives back the one reference per node that Add made or Adopt took over.
        for (ITopoNode* n : nodes) n->Release();
    }
    DECLARE_STD_UNKNOWN()

    // Adds a node of a kind with its sources; the HAL keeps the reference.
    FakeNode* Add(ULONG id, ULONG kind, std::vector<ULONG> sources = {}, ULONG endpointKind = 0)
    {
        // The new node starts with the single reference the HAL keeps in nodes.
        auto* node = new (NonPagedPoolNx, kTestTag) FakeNode(id, kind);
        node->NonDelegatingAddRef();
        // Sources are unit ids of other nodes in this HAL, not indexes into nodes.
        node->SetSources(static_cast<ULONG>(sources.size()), sources.data());
        node->endpointKind = endpointKind;
        nodes.push_back(node);
        return node;
    }
    // Takes over a reference on a node made elsewhere.
    void Adopt(ITopoNode* node) { nodes.push_back(node); }
    void Publish(ULONG type, ULONG subtype, ULONG nodeId)
    {
        NodeChangeNotification n = {type, subtype, nodeId, 0};
        // Notifies whatever is registered on m_Callback; the tests read event counts right after
        // this call, so delivery happens within it.
        ExNotifyCallback(m_Callback.Get(), &n, nullptr);
    }

    NTSTATUS GetStreamEngineCapabilities(ULONG, HalCapabilities*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_INVALID_DEVICE_REQUEST; }
    ULONG GetStreamEngineCount() override { return 0; }
    NTSTATUS GetStreamEngine(ULONG, IStreamEngine**) override { return STATUS_UNSUCCESSFUL; }
    ULONG GetNodeCount() override { return static_cast<ULONG>(nodes.size()); }
    // The pointer comes back without an AddRef, borrowed from nodes; an index past the end yields
    // null and STATUS_INVALID_PARAMETER.
    NTSTATUS GetNode(ULONG index, ITopoNode** node) override
    {
        *node = nullptr;
        if (index >= nodes.size()) return STATUS_INVALID_PARAMETER;
        *node = nodes[index];
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return m_Device; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION f, PVOID context, PVOID* registration) override
    {
        *registration = ExRegisterCallback(m_Callback.Get(), f, context);
        // Counted on every call, and undone by each UnregisterCallback, so TearDown expects the
        // count to be back at 0.
        ++registrations;
        return *registration != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    NTSTATUS UnregisterCallback(PVOID registration) override
    {
        ExUnregisterCallback(registration);
        --registrations;
        return STATUS_SUCCESS;
    }
    NTSTATUS CancelIdle() override { return STATUS_SUCCESS; }
    NTSTATUS InitFromDescriptors() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LinkNodes() override { return STATUS_SUCCESS; }
    NTSTATUS GetCapabilities(ULONG, ULONG, HalCapabilities*) override { return STATUS_NOT_IMPLEMENTED; }

    // Exposes the raw count for TearDown's check that only the fixture's own reference remains.
    LONG References() const { return m_lRefCount; }
    std::vector<ITopoNode*> nodes;
    int registrations = 0;

private:
    PDEVICE_OBJECT m_Device;
    TestCallbackObject m_Callback;
};

inline NTSTATUS FakeHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    // Only IAudioHal is answered here, with a reference for the caller; every other interface
    // falls back to CUnknown.
    if (IsEqualGUID(riid, IID_IAudioHal)) {
        *ppv = static_cast<IAudioHal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Fixture that owns a HAL, a topology port, the miniport's ISubdeviceInfo and a control panel, and
// tears them down in an order that lets the leak checks pass.
class TopologyTest : public DriverKeyTest {
protected:
    void SetUp() override
    {
        DriverKeyTest::SetUp();
        // The fixture holds the HAL's single starting reference until TearDown.
        hal = new (NonPagedPoolNx, kTestTag) FakeHal(fdo);
        hal->NonDelegatingAddRef();
    }
    void TearDown() override
    {
        // The panel goes first so it stops using the filter before the port and miniport are
        // released.
        panel.reset();
        if (info != nullptr) info->Release();
        if (port != nullptr) {
            // Filters are unregistered and the miniport released before the port's last reference
            // goes, breaking the port–miniport–HAL references before the checks below.
            platform::ks::UnregisterFilters(fdo);
            platform::ks::ReleaseMiniport(port);
            port->Release();
        }
        if (hal != nullptr) {
            EXPECT_EQ(hal->registrations, 0);
            // References() == 1 means the miniport gave back every HAL reference it took and the
            // fixture's own is the only one left.
            EXPECT_EQ(hal->References(), 1);  // every reference the miniport took is given back
            hal->Release();
        }
        DriverKeyTest::TearDown();
    }

    // A render chain: streaming input terminal 1 -> volume 2 -> mute 3 -> speaker 4.
    void RenderChain()
    {
        hal->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
        hal->Add(2, NODE_KIND_VOLUME, {1});
        hal->Add(3, NODE_KIND_MUTE, {2});
        hal->Add(4, NODE_KIND_OUTPUT_TERMINAL, {3}, ENDPOINT_KIND_SPK);
    }

    // Binds a new miniport to a new port over the HAL; the control panel opens the filter when it starts.
    NTSTATUS Start()
    {
        // The port is made once and kept, so a second Start reuses it.
        if (port == nullptr) {
            EXPECT_EQ(platform::ks::NewPortTopology(&port), STATUS_SUCCESS);
        }
        PUNKNOWN miniport = nullptr;
        NTSTATUS status = CreateMiniportTopology(&miniport, CLSID_PortTopology, nullptr, NonPagedPoolNx);
        if (!NT_SUCCESS(status)) return status;
        // The status is not checked; info stays null if the query fails, and TearDown releases it
        // only when set.
        miniport->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID*>(&info));
        status = port->Init(fdo, nullptr, miniport, static_cast<IAudioHal*>(hal), nullptr);
        // After Init the port holds the miniport, so the local reference can go.
        miniport->Release();
        if (NT_SUCCESS(status)) {
            // The panel is only made when Init succeeded, so tests that see a failing Start must
            // not use panel.
            panel = std::make_unique<sim::ControlPanel>(port);
        }
        return status;
    }
    // The test's own port keeps its miniport, and with it the description, until TearDown.
    const PCFILTER_DESCRIPTOR* Description() { return platform::ks::DescriptionOf(port).get(); }
    void SetSetting(const std::u16string& name, const GUID& g)
    {
        // The GUID's 16 bytes are stored as they lie in memory as a REG_BINARY value under
        // kSettings.
        std::vector<uint8_t> data(16);
        std::memcpy(data.data(), &g, 16);
        Hive().SetValue(kSettings, name, REG_BINARY, data);
    }

    FakeHal* hal = nullptr;
    PPORT port = nullptr;
    ISubdeviceInfo* info = nullptr;
    std::unique_ptr<sim::ControlPanel> panel;
};
