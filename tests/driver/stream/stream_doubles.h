// Doubles around a stream engine: terminals, an output-type selector, a processing unit, the HAL that lists the
// engines, the miniports and the ports that PortCls hands out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/iaudio_hal.h"
#include "filters/isubdevice_info.h"
#include "function/topo_node.h"
#include "platform/portcls.h"
#include "stream/istream_engine.h"

inline constexpr ULONG TEST_TAG = MakePoolTag('T', 'e', 's', 't');

// A terminal node with an endpoint kind and jack records.
class TestTerminal : public CTopoNode, public ITerminalNode {
public:
    TestTerminal(ULONG id, ULONG nodeKind, ULONG endpointKind) : CTopoNode(NULL, id, nodeKind), m_Endpoint(endpointKind) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetKind(ULONG* kind) override { *kind = m_Endpoint; return STATUS_SUCCESS; }
    ULONG GetKind() override { return CTopoNode::GetKind(); }
    NTSTATUS GetKindCount(ULONG* count) override { *count = 1; return STATUS_SUCCESS; }
    NTSTATUS GetKinds(ULONG* kinds) override { kinds[0] = m_Endpoint; return STATUS_SUCCESS; }
    NTSTATUS SetKind(ULONG kind) override { m_Endpoint = kind; return STATUS_SUCCESS; }
    NTSTATUS GetJackCount(ULONG* count, ULONG) override
    {
        *count = static_cast<ULONG>(m_Connected.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetJackDescriptions(ULONG size, JackRecord* records, ULONG) override
    {
        EXPECT_EQ(m_Connected.size() * sizeof(JackRecord), size);
        for (size_t i = 0; i < m_Connected.size(); ++i) {
            records[i] = JackRecord{};
            records[i].IsConnected = m_Connected[i];
            records[i].PresenceDetect = 1;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetCapabilities(HalCapabilities*) override { return STATUS_SUCCESS; }

    ULONG m_Endpoint;
    std::vector<ULONG> m_Connected;  // one entry per jack
};

class TestSelector : public CTopoNode, public IOutputTypeSelector {
public:
    TestSelector(ULONG id, ULONG endpointKind) : CTopoNode(NULL, id, NODE_KIND_OUTPUT_TYPE_SELECTOR), m_Endpoint(endpointKind) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetKind(ULONG* kind) override { *kind = m_Endpoint; return STATUS_SUCCESS; }
    ULONG GetKind() override { return CTopoNode::GetKind(); }
    NTSTATUS GetKindCount(ULONG* count) override { *count = 1; return STATUS_SUCCESS; }
    NTSTATUS GetKinds(ULONG* kinds) override { kinds[0] = m_Endpoint; return STATUS_SUCCESS; }
    NTSTATUS SetKind(ULONG kind) override { m_Endpoint = kind; return STATUS_SUCCESS; }
    ULONG IsChanged() override { return 0; }
    NTSTATUS ClearChanged() override { return STATUS_SUCCESS; }
    NTSTATUS AddListener(IOutputTypeListener*) override { return STATUS_SUCCESS; }

    ULONG m_Endpoint;
};

// A soft-mute-like unit: when on, zeroes the planes of PCM and the raw bytes of anything else; records its calls.
class TestProcessor : public CTopoNode, public IStreamProcessingNode {
public:
    explicit TestProcessor(ULONG id) : CTopoNode(NULL, id, NODE_KIND_MUTE) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
    NTSTATUS Reset() override { return STATUS_SUCCESS; }
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override
    {
        m_Frames.push_back(frames);
        m_Tags.push_back(WaveFormatDataTag(*format));
        m_LastData = data;
        if (m_Fail) {
            return STATUS_UNSUCCESSFUL;
        }
        if (m_Gain != 1.0f && WaveFormatDataTag(*format) == WAVE_FORMAT_PCM) {
            float** planes = static_cast<float**>(data);
            for (ULONG c = 0; c < format->Format.nChannels; ++c) {
                for (ULONG i = 0; i < frames; ++i) {
                    planes[c][i] *= m_Gain;
                }
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS ResetState() override { return STATUS_SUCCESS; }

    float m_Gain = 1.0f;
    bool m_Fail = false;
    std::vector<ULONG> m_Frames;
    std::vector<USHORT> m_Tags;
    PVOID m_LastData = nullptr;
};

// The HAL: lists the engines, nothing else.
class TestHal : public IAudioHal, public CUnknown {
public:
    TestHal() : CUnknown(NULL) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetStreamEngineCapabilities(ULONG, HalCapabilities*) override { return STATUS_SUCCESS; }
    NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_INVALID_DEVICE_REQUEST; }
    ULONG GetStreamEngineCount() override { return static_cast<ULONG>(m_Engines.size()); }
    NTSTATUS GetStreamEngine(ULONG index, IStreamEngine** engine) override
    {
        if (index >= m_Engines.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        *engine = m_Engines[index];
        return STATUS_SUCCESS;
    }
    ULONG GetNodeCount() override { return 0; }
    NTSTATUS GetNode(ULONG, ITopoNode**) override { return STATUS_INVALID_PARAMETER; }
    PDEVICE_OBJECT GetDeviceObject() override { return NULL; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS CancelIdle() override { return STATUS_SUCCESS; }
    NTSTATUS InitFromDescriptors() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LinkNodes() override { return STATUS_SUCCESS; }
    NTSTATUS GetCapabilities(ULONG, ULONG, HalCapabilities*) override { return STATUS_SUCCESS; }

    std::vector<IStreamEngine*> m_Engines;
};

// A miniport as the installers see it: a name and a bridge pin (the wave miniport fills its terminal's id,
// the topology miniport turns a unit id into a pin).
class TestMiniport : public ISubdeviceInfo, public CUnknown {
public:
    TestMiniport(const char16_t* name, ULONG bridge, bool topology)
        : CUnknown(NULL), m_Name(name), m_Bridge(bridge), m_Topology(topology) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS FindBridgePin(ULONG* pin) override
    {
        if (m_Topology) {
            m_AskedUnit = *pin;
        }
        *pin = m_Bridge;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetName(PWSTR* name) override { *name = m_Name.data(); return STATUS_SUCCESS; }

    std::u16string m_Name;
    ULONG m_Bridge;
    bool m_Topology;
    ULONG m_AskedUnit = 0;
};

// What the PortCls doubles did, in order.
struct PortClsLog {
    std::vector<std::string> calls;
    NTSTATUS registerSubdevice = STATUS_SUCCESS;
    NTSTATUS registerConnection = STATUS_SUCCESS;
    NTSTATUS unregisterConnection = STATUS_SUCCESS;
    ULONG fromPin = 0, toPin = 0;
    PUNKNOWN from = nullptr, to = nullptr;
    std::u16string name;
};
PortClsLog& PortCalls();

// A port: Init keeps the miniport; answers the two unregistration interfaces.
class TestPort : public IPort, public IUnregisterSubdevice, public IUnregisterPhysicalConnection, public CUnknown {
public:
    TestPort() : CUnknown(NULL) {}
    ~TestPort() override;
    DECLARE_STD_UNKNOWN()
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN miniport, PUNKNOWN, PRESOURCELIST) override;
    NTSTATUS GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT, PUNKNOWN) override;
    NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNKNOWN, ULONG) override;
    NTSTATUS UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNICODE_STRING, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING, ULONG, PUNKNOWN, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

    PUNKNOWN m_pMiniport = nullptr;
};

NTSTATUS CreateTestWaveMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG engineIndex);

// Releases a COM object made by a test at the end of a scope.
template <typename T>
struct Held {
    T* p = nullptr;
    Held() = default;
    explicit Held(T* q) : p(q) {}
    ~Held()
    {
        if (p != nullptr) {
            p->Release();
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void reset()
    {
        if (p != nullptr) {
            p->Release();
            p = nullptr;
        }
    }
    T* operator->() const { return p; }
    T* get() const { return p; }
};
