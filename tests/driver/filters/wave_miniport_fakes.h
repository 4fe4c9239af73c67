// A HAL with stream engines and terminal units, as much of them as the wave miniport asks for.
#pragma once

#include <cstring>
#include <vector>

#include "core/device_context.h"
#include "core/iaudio_hal.h"
#include "function/node_interfaces.h"
#include "platform/host/wave_port.h"
#include "stream/istream_engine.h"
#include "support/stub_audio_hal.h"
#include "support/stub_stream_engine.h"
#include "support/wave_format_builders.h"

// Their own namespace: other tests of this binary have doubles of the same names.
namespace wave_fakes {

inline constexpr ULONG FAKE_TAG = MakePoolTag('F', 'a', 'k', 'e');

// A unit of the engine: a terminal with an endpoint kind, or a plain unit.
class FakeUnit : public ITopoNode, public ITerminalNode, public CUnknown {
public:
    // The terminal flag decides whether QueryInterface hands out ITerminalNode, and endpointKind
    // is what the GetKind overload with an out-parameter reports; the plain GetKind() reports kind
    // instead.
    FakeUnit(ULONG id, ULONG kind, bool terminal, ULONG endpointKind)
        : CUnknown(nullptr), m_id(id), m_kind(kind), m_terminal(terminal), m_endpointKind(endpointKind)
    {
    }
    DECLARE_STD_UNKNOWN()
    ULONG GetId() override { return m_id; }
    ULONG GetKind() override { return m_kind; }
    // A unit has no sources: the count is zero, and reading or setting sources is not implemented.
    ULONG GetSourceCount() override { return 0; }
    NTSTATUS GetSources(ULONG*, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ApplyAll() override { return STATUS_SUCCESS; }
    NTSTATUS Refresh() override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS SetSources(ULONG, const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    // This overload answers with the endpoint kind given at construction, not the unit kind that
    // GetKind() returns.
    NTSTATUS GetKind(ULONG* endpointKind) override
    {
        *endpointKind = m_endpointKind;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetKindCount(ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetKinds(ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetKind(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetJackCount(ULONG*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetJackDescriptions(ULONG, JackRecord*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetCapabilities(HalCapabilities*) override { return STATUS_NOT_IMPLEMENTED; }

private:
    ULONG m_id;
    ULONG m_kind;
    bool m_terminal;
    ULONG m_endpointKind;
};

// ITerminalNode is offered only when the unit was built as a terminal, so a plain unit looks like
// a non-terminal to the miniport; each successful query adds one reference for the caller.
inline NTSTATUS FakeUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_ITopoNode)) {
        *ppv = static_cast<ITopoNode*>(this);
    } else if (IsEqualGUID(riid, IID_ITerminalNode) && m_terminal) {
        *ppv = static_cast<ITerminalNode*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    AddRef();
    return STATUS_SUCCESS;
}

// A DSP unit that records every byte it is sent and answers each one with the status fixed at
// construction, so a test can make the DSP path fail.
class FakeDspUnit : public IStreamProcessingNode, public CUnknown {
public:
    explicit FakeDspUnit(NTSTATUS answer) : CUnknown(nullptr), m_answer(answer) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
    NTSTATUS Reset() override { return STATUS_SUCCESS; }
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ResetState() override { return STATUS_SUCCESS; }
    NTSTATUS SetDspByte(BYTE value) override
    {
        // The byte is recorded before the answer, so failing bytes still appear in order.
        bytes.push_back(value);
        return m_answer;
    }
    std::vector<BYTE> bytes;

private:
    NTSTATUS m_answer;
};

inline NTSTATUS FakeDspUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IStreamProcessingNode)) {
        *ppv = static_cast<IStreamProcessingNode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Tests fill formats, units and dspUnits directly; the engine owns one reference of every unit and
// DSP unit in them.
class FakeEngine : public StubStreamEngine, public CUnknown {
public:
    FakeEngine(ULONG capture, const char16_t* name) : CUnknown(nullptr), m_capture(capture), m_name(name) {}
    ~FakeEngine() override
    {
        // Each pointer placed in units or dspUnits must carry a reference handed to the engine,
        // because each is released here exactly once.
        for (FakeUnit* u : units) {
            u->Release();
        }
        for (FakeDspUnit* u : dspUnits) {
            u->Release();
        }
    }
    DECLARE_STD_UNKNOWN()
    ULONG IsCapture() override { return m_capture; }
    // Always 1, whatever endpoint kinds the units report.
    ULONG GetEndpointKind() override { return 1; }
    NTSTATUS SetName(PCWSTR) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetName(PWSTR Buffer) override
    {
        // Copies the name up to its terminator and then writes the terminator, so a five-character
        // name fills six characters; Buffer must hold that many.
        size_t i = 0;
        for (; m_name[i] != 0; ++i) {
            Buffer[i] = m_name[i];
        }
        Buffer[i] = 0;
        return STATUS_SUCCESS;
    }
    ULONG GetFormatCount() override { return static_cast<ULONG>(formats.size()); }
    NTSTATUS GetFormat(ULONG Index, WAVEFORMATEXTENSIBLE* Format) override
    {
        // An index past the offered formats fails and leaves Format untouched.
        if (Index >= formats.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        *Format = formats[Index];
        return STATUS_SUCCESS;
    }
    ULONG GetUnitCount() override { return static_cast<ULONG>(units.size()); }
    NTSTATUS GetUnit(ULONG Index, ITopoNode** Unit) override
    {
        *Unit = Index < units.size() ? static_cast<ITopoNode*>(units[Index]) : nullptr;
        return Index < units.size() ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS SetMiniportFactory(PFN_CREATE_WAVE_MINIPORT, const GUID*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetTopology(IPort*, PUNKNOWN) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UpdateSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    // Supported: exactly an offered format's channels, rate, valid bits and sub-format.
    NTSTATUS IsFormatSupported(WAVEFORMATEXTENSIBLE* Format) override
    {
        // Every query is recorded, supported or not, so a test can check which formats the
        // miniport tried and in what order.
        asked.push_back(*Format);
        for (const auto& f : formats) {
            // A plain WAVEFORMATEX has no valid-bits field, so its container bits stand in; a
            // 16-bit stereo 48 kHz PCM request then matches an offered format of 2 channels, 48000
            // Hz, 16 valid bits and PCM sub-format.
            WORD valid = Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? Format->Samples.wValidBitsPerSample
                                                                             : Format->Format.wBitsPerSample;
            GUID sub = Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? Format->SubFormat : KSDATAFORMAT_SUBTYPE_PCM;
            // Container size is not compared: an offer of 24 valid bits in 32 matches a request of
            // 24 valid bits in a 24-bit container.
            if (f.Format.nChannels == Format->Format.nChannels && f.Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
                f.Samples.wValidBitsPerSample == valid && IsEqualGUID(f.SubFormat, sub)) {
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetDspUnitCount() override { return static_cast<ULONG>(dspUnits.size()); }
    NTSTATUS GetDspUnit(ULONG Index, IStreamProcessingNode** Unit) override
    {
        *Unit = Index < dspUnits.size() ? static_cast<IStreamProcessingNode*>(dspUnits[Index]) : nullptr;
        return Index < dspUnits.size() ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }

    // Offered formats, in the order GetFormat indexes them and IsFormatSupported searches them.
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    std::vector<FakeUnit*> units;
    std::vector<FakeDspUnit*> dspUnits;
    // Every format passed to IsFormatSupported, in call order.
    std::vector<WAVEFORMATEXTENSIBLE> asked;

private:
    ULONG m_capture;
    const char16_t* m_name;
};

// Only IStreamEngine is answered here; anything else goes to CUnknown.
inline NTSTATUS FakeEngine::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IStreamEngine)) {
        *ppv = static_cast<IStreamEngine*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The adapter: a HAL with engines, on a device object whose extension holds a DeviceContext.
class FakeHal : public StubAudioHal, public CUnknown {
public:
    FakeHal() : CUnknown(nullptr)
    {
        // The extension is sized for the port-class area plus a DeviceContext, so GetDeviceContext
        // has a DeviceContext to return.
        m_extension.resize(PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceContext));
        // Zeroing leaves every device field not set here null or zero for the code under test.
        std::memset(&m_device, 0, sizeof m_device);
        m_device.DeviceExtension = m_extension.data();
        // The mutex is initialized once here; DeviceMutex hands out this same mutex so a test can
        // hold it or check it.
        KeInitializeMutex(&GetDeviceContext(&m_device)->m_DeviceMutex, 0);
    }
    ~FakeHal() override
    {
        // Each engine placed in engines must carry a reference owned by the HAL, released here
        // once.
        for (FakeEngine* e : engines) {
            e->Release();
        }
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities) override
    {
        // Zeroed first, so only FeatureMask and Flags carry values.
        std::memset(Capabilities, 0, sizeof *Capabilities);
        // The mask encodes the engine index, so engine 2 reports 0x102 and a test can tell which
        // engine's capabilities reached the miniport.
        Capabilities->FeatureMask = 0x100 + EngineIndex;
        Capabilities->Flags = HAL_CAPABILITY_ASIO;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetStreamEngineCount() override { return static_cast<ULONG>(engines.size()); }
    NTSTATUS GetStreamEngine(ULONG Index, IStreamEngine** Engine) override
    {
        *Engine = Index < engines.size() ? static_cast<IStreamEngine*>(engines[Index]) : nullptr;
        // Out of range yields null and STATUS_INVALID_DEVICE_REQUEST, not the
        // STATUS_INVALID_PARAMETER the engines use.
        return Index < engines.size() ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS GetNode(ULONG, ITopoNode**) override { return STATUS_NOT_IMPLEMENTED; }
    // The same device object on every call, whose extension holds the DeviceContext.
    PDEVICE_OBJECT GetDeviceObject() override { return &m_device; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_NOT_IMPLEMENTED; }

    PKMUTEX DeviceMutex() { return &GetDeviceContext(&m_device)->m_DeviceMutex; }
    std::vector<FakeEngine*> engines;

private:
    DEVICE_OBJECT m_device;
    // Backs DeviceExtension; it is never resized after the constructor, so the pointer into it
    // stays valid.
    std::vector<UCHAR> m_extension;
};

inline NTSTATUS FakeHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IAudioHal)) {
        *ppv = static_cast<IAudioHal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A WaveCyclic port's own interface, with one reference.
inline PPORTWAVECYCLIC NewWavePort()
{
    PPORT port = nullptr;
    // Creation returns a reference on the generic port.
    platform::ks::NewPortWaveCyclic(&port);
    PPORTWAVECYCLIC wavePort = nullptr;
    // The query adds a reference on the wave-cyclic interface, so releasing the creation reference
    // next leaves the caller exactly one.
    port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&wavePort));
    port->Release();
    return wavePort;
}

// Arguments are sub-format, channels, rate, container bits, then valid bits, as in
// EngineFormat(sub, 2, 48000, 32, 24) for 24 valid bits in a 32-bit container.
inline WAVEFORMATEXTENSIBLE EngineFormat(const GUID& sub, WORD channels, DWORD rate, WORD bits, WORD valid)
{
    return ExtensibleFormat(sub, channels, rate, bits, valid);
}

}  // namespace wave_fakes
