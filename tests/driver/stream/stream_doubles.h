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
#include "platform/portcls_topology.h"
#include "stream/istream_engine.h"
#include "support/stub_audio_hal.h"

// The pool tag for everything the tests allocate themselves.
inline constexpr ULONG TEST_TAG = MakePoolTag('T', 'e', 's', 't');

// A terminal node with an endpoint kind and jack records.
class TestTerminal : public CTopoNode, public ITerminalNode {
public:
    // id and nodeKind go to the node; endpointKind is what the terminal reports as its kind.
    TestTerminal(ULONG id, ULONG nodeKind, ULONG endpointKind) : CTopoNode(NULL, id, nodeKind), m_Endpoint(endpointKind) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetKind(ULONG* kind) override { *kind = m_Endpoint; return STATUS_SUCCESS; }
    ULONG GetKind() override { return CTopoNode::GetKind(); }
    NTSTATUS GetKindCount(ULONG* count) override { *count = 1; return STATUS_SUCCESS; }
    NTSTATUS GetKinds(ULONG* kinds) override { kinds[0] = m_Endpoint; return STATUS_SUCCESS; }
    NTSTATUS SetKind(ULONG kind) override { m_Endpoint = kind; return STATUS_SUCCESS; }
    // One jack per entry of m_Connected; an empty list means a terminal without jacks.
    NTSTATUS GetJackCount(ULONG* count, ULONG) override
    {
        *count = static_cast<ULONG>(m_Connected.size());
        return STATUS_SUCCESS;
    }
    // The caller must pass exactly one record's size per jack. Each record is zeroed, then marked
    // connected as its entry says and presence-detecting.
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
    // Always an output-type selector node, reporting endpointKind until a test changes m_Endpoint.
    TestSelector(ULONG id, ULONG endpointKind) : CTopoNode(NULL, id, NODE_KIND_OUTPUT_TYPE_SELECTOR), m_Endpoint(endpointKind) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetKind(ULONG* kind) override { *kind = m_Endpoint; return STATUS_SUCCESS; }
    ULONG GetKind() override { return CTopoNode::GetKind(); }
    NTSTATUS GetKindCount(ULONG* count) override { *count = 1; return STATUS_SUCCESS; }
    NTSTATUS GetKinds(ULONG* kinds) override { kinds[0] = m_Endpoint; return STATUS_SUCCESS; }
    NTSTATUS SetKind(ULONG kind) override { m_Endpoint = kind; return STATUS_SUCCESS; }
    // Never reports a change, so no listener is ever told anything.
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
    NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) override
    {
        m_FormatChannels = format->Format.nChannels;
        return STATUS_SUCCESS;
    }
    NTSTATUS Reset() override { return STATUS_SUCCESS; }
    // Records every call before anything else, so even a failing call is counted.
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override
    {
        m_Frames.push_back(frames);
        m_Tags.push_back(WaveFormatDataTag(*format));
        m_LastData = data;
        if (m_Fail) {
            return STATUS_UNSUCCESSFUL;
        }
        // Only PCM data is touched, and only when the gain is not 1: each channel's plane is
        // scaled in place. Any other data is left untouched.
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
    NTSTATUS ResetState() override
    {
        ++m_ResetStates;
        return STATUS_SUCCESS;
    }

    // The channel count from the last SetFormat; 0 until one arrives.
    ULONG m_FormatChannels = 0;
    int m_ResetStates = 0;
    // 1.0 leaves the samples alone.
    float m_Gain = 1.0f;
    // Makes Process fail after it has recorded the call.
    bool m_Fail = false;
    std::vector<ULONG> m_Frames;
    std::vector<USHORT> m_Tags;
    PVOID m_LastData = nullptr;
};

// The HAL: lists the engines, nothing else.
class TestHal : public StubAudioHal, public CUnknown {
public:
    TestHal() : CUnknown(NULL) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetStreamEngineCapabilities(ULONG, HalCapabilities*) override { return STATUS_SUCCESS; }
    // Counts every entry, including pointers that are not real engines.
    ULONG GetStreamEngineCount() override { return static_cast<ULONG>(m_Engines.size()); }
    NTSTATUS GetStreamEngine(ULONG index, IStreamEngine** engine) override
    {
        // An index past the list is refused.
        if (index >= m_Engines.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        *engine = m_Engines[index];
        return STATUS_SUCCESS;
    }
    NTSTATUS GetCapabilities(ULONG, ULONG, HalCapabilities*) override { return STATUS_SUCCESS; }

    std::vector<IStreamEngine*> m_Engines;
};

// A miniport as the installers see it: a name and a bridge pin (the wave miniport fills its terminal's id, the
// topology miniport turns a unit id into a pin). Its filter description is empty.
template <class IMiniportKind, class IPortKind>
class TestMiniport : public IMiniportKind, public ISubdeviceInfo, public CUnknown {
public:
    // name is copied into m_Name; bridge is the pin FindBridgePin answers with.
    TestMiniport(const char16_t* name, ULONG bridge) : CUnknown(NULL), m_Name(name), m_Bridge(bridge) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        *description = &m_Description;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, KSDATAFORMAT*, KSDATAFORMAT*, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, IPortKind*) override { return STATUS_SUCCESS; }
    // The pin passed in is kept in m_AskedUnit and replaced by m_Bridge.
    NTSTATUS FindBridgePin(ULONG* pin) override
    {
        m_AskedUnit = *pin;
        *pin = m_Bridge;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetName(PWSTR* name) override
    {
        *name = m_Name.data();
        return STATUS_SUCCESS;
    }
    void ReleasePort() override {}

    std::u16string m_Name;
    ULONG m_Bridge;
    ULONG m_AskedUnit = 0;
    // Zero-initialized; GetDescription hands out its address.
    PCFILTER_DESCRIPTOR m_Description{};
};

class TestWaveMiniport : public TestMiniport<IMiniportWaveCyclic, IPortWaveCyclic> {
public:
    using TestMiniport::TestMiniport;
    // Streams are never opened in these tests.
    NTSTATUS NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, KSDATAFORMAT*, IDmaChannel**,
                       IServiceGroup**) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
};
using TestTopologyMiniport = TestMiniport<IMiniportTopology, IPortTopology>;

// The wave miniport factory the engine is given: names the subdevice "EngineWave", streaming terminal 42.
NTSTATUS CreateTestWaveMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG engineIndex);
// The engine index of the last creation, or all bits set if there has been none.
ULONG LastWaveMiniportIndex();

// Releases a COM object made by a test at the end of a scope.
template <typename T>
struct Held {
    // Public so a fixture can take ownership of an object by assigning p.
    T* p = nullptr;
    Held() = default;
    explicit Held(T* q) : p(q) {}
    // Gives back one reference if the pointer is set.
    ~Held()
    {
        if (p != nullptr) {
            p->Release();
        }
    }
    // Not copyable, so no object is released twice.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Releases at once and clears the pointer, so the destructor does nothing more.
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
