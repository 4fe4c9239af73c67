// The node interfaces: ITopoNode, which every node and entity answers, the kind interfaces, and the stream
// processing interface. Operations are listed in slot order after the three IUnknown ones. Unless a line says
// otherwise an operation returns an NTSTATUS and a NULL out pointer gives STATUS_INVALID_PARAMETER.
#pragma once

#include "function/node_kinds.h"
#include "platform/com.h"

struct HalCapabilities;       // the 32-byte capability record of the HAL base
struct WAVEFORMATEXTENSIBLE;  // a stream format

DEFINE_GUID(IID_ITopoNode, 0x200AFF7F, 0x71A4, 0x4FFC, 0xBF, 0x4F, 0x61, 0xF2, 0xB8, 0xA5, 0x22, 0xB5);
DEFINE_GUID(IID_ISwitchNode, 0x8EDE1D42, 0x90E4, 0x4B08, 0x96, 0xEF, 0x7C, 0xBB, 0xC4, 0x72, 0xF9, 0xED);
DEFINE_GUID(IID_ILevelNode, 0xB0446B44, 0x06EB, 0x403F, 0x8B, 0x78, 0xE1, 0xE9, 0x63, 0xDE, 0xA3, 0xCD);
DEFINE_GUID(IID_IOutputTypeListener, 0x03449A8C, 0x92DC, 0x45CA, 0x85, 0x9F, 0xAC, 0x21, 0xAD, 0x70, 0xC5, 0x9F);
DEFINE_GUID(IID_ITerminalNode, 0x540C5664, 0x4620, 0x4FDB, 0x9B, 0x81, 0x7E, 0x21, 0x45, 0xD9, 0x5B, 0xE3);
DEFINE_GUID(IID_IOutputTypeSelector, 0xDC7604D8, 0xC1F4, 0x4EA1, 0x81, 0x8C, 0xF7, 0x44, 0x19, 0x1B, 0x5B, 0x18);
DEFINE_GUID(IID_ISelectorNode, 0x524FA5C2, 0x9FBF, 0x4FC8, 0xB8, 0xD2, 0xDC, 0x30, 0x2D, 0xED, 0xB0, 0xDF);
DEFINE_GUID(IID_INodeLink, 0xD31296ED, 0x008B, 0x4C8C, 0xA2, 0x39, 0x4E, 0x6B, 0x32, 0x2E, 0x96, 0x26);
DEFINE_GUID(IID_IMixerNode, 0x9E3FB612, 0xFCD2, 0x4C51, 0x88, 0xBA, 0xB1, 0xBD, 0x37, 0x34, 0xF1, 0xB5);
DEFINE_GUID(IID_IClockNode, 0xE1A6E8A0, 0x3C43, 0x4950, 0x90, 0x1B, 0x9E, 0x84, 0xF6, 0xC3, 0xC2, 0xEC);
DEFINE_GUID(IID_ICustomNode, 0x34480E1C, 0xF752, 0x41EE, 0x81, 0xAE, 0x70, 0x17, 0x4C, 0x8F, 0xB3, 0xB3);
DEFINE_GUID(IID_IStreamProcessingNode, 0x1EDBBC0C, 0xAA74, 0x4046, 0x91, 0x1E, 0xC8, 0xBD, 0xE6, 0x4A, 0x66, 0xFF);

// Every node and entity. Entities append two operations of their own after these.
struct ITopoNode : public IUnknown {
    virtual ULONG GetId() = 0;
    virtual ULONG GetKind() = 0;
    virtual ULONG GetSourceCount() = 0;
    // On entry *count is the room in ids; it is lowered to the source count when larger, and that many ids copied.
    virtual NTSTATUS GetSources(ULONG* count, ULONG* ids) = 0;
    virtual NTSTATUS ApplyAll() = 0;  // sends every cached value to the device
    virtual NTSTATUS Refresh() = 0;   // re-reads the values from the device
    virtual NTSTATUS Start() = 0;
    virtual NTSTATUS Stop() = 0;
    virtual NTSTATUS SetSources(ULONG count, const ULONG* ids) = 0;
};
using PTOPONODE = ITopoNode*;

// Per-channel on/off controls.
struct ISwitchNode : public IUnknown {
    virtual NTSTATUS GetValue(ULONG channel, BYTE* value) = 0;
    virtual NTSTATUS SetValue(ULONG channel, BYTE value) = 0;
    virtual NTSTATUS GetChannelCount(ULONG* count) = 0;
};

// Per-channel levels in the level encoding.
struct ILevelNode : public IUnknown {
    virtual NTSTATUS GetValue(ULONG channel, LONG* value) = 0;
    virtual NTSTATUS SetValue(ULONG channel, LONG value) = 0;
    virtual NTSTATUS GetRange(LONG* max, LONG* min, LONG* step) = 0;
    virtual NTSTATUS GetChannelCount(ULONG* count) = 0;
};

// Switch and level nodes hear an output-type selector's new endpoint kind; callbackObject is the HAL's kernel
// callback object, or NULL.
struct IOutputTypeListener : public IUnknown {
    virtual NTSTATUS OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject) = 0;
};

// Terminal nodes, the mixer in terminal mode and the terminal entities. typeIndex selects one of an output
// terminal entity's alternative output types; terminal nodes have one set of jacks and ignore it.
struct ITerminalNode : public IUnknown {
    virtual NTSTATUS GetKind(ULONG* endpointKind) = 0;
    virtual NTSTATUS GetKindCount(ULONG* count) = 0;
    virtual NTSTATUS GetKinds(ULONG* kinds) = 0;  // room for GetKindCount entries
    virtual NTSTATUS SetKind(ULONG endpointKind) = 0;
    virtual NTSTATUS GetJackCount(ULONG* count, ULONG typeIndex) = 0;
    virtual NTSTATUS GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex) = 0;  // size in bytes
    virtual NTSTATUS GetCapabilities(HalCapabilities* record) = 0;
};

struct IOutputTypeSelector : public IUnknown {
    virtual NTSTATUS GetKind(ULONG* endpointKind) = 0;
    virtual NTSTATUS GetKindCount(ULONG* count) = 0;
    virtual NTSTATUS GetKinds(ULONG* kinds) = 0;
    virtual NTSTATUS SetKind(ULONG endpointKind) = 0;
    virtual ULONG IsChanged() = 0;  // the changed flag
    virtual NTSTATUS ClearChanged() = 0;
    virtual NTSTATUS AddListener(IOutputTypeListener* listener) = 0;
};

struct INodeLink;

// Selector nodes and selector entities; inputs are numbered from 1 (input n is the n-th source).
struct ISelectorNode : public IUnknown {
    virtual NTSTATUS GetValue(ULONG* input) = 0;
    virtual NTSTATUS SetValue(ULONG input) = 0;
    virtual NTSTATUS GetInputCount(ULONG* count) = 0;
    virtual NTSTATUS AddListener(INodeLink* link) = 0;
};

// Nodes that sit on one input of a selector.
struct INodeLink : public IUnknown {
    virtual NTSTATUS OnSelectionChanging(ULONG newInput, ULONG oldInput) = 0;
    virtual NTSTATUS SetSelection(ULONG input) = 0;   // the selector's new current input
    virtual NTSTATUS SetInputIndex(ULONG input) = 0;  // the selector input that this node feeds
};

struct IMixerNode : public IUnknown {
    virtual NTSTATUS SetTerminalMode(BOOLEAN on) = 0;
};

// Clock nodes and clock entities.
struct IClockNode : public IUnknown {
    virtual NTSTATUS GetSampleRates(ULONG* count, ULONG* rates) = 0;  // *count on entry is the room
    virtual NTSTATUS GetSampleRateCount(ULONG* count) = 0;
    virtual NTSTATUS SetSampleRate(ULONG hertz) = 0;
    virtual NTSTATUS GetSampleRate(ULONG* hertz) = 0;
    virtual NTSTATUS GetClockValid(BYTE* valid) = 0;
};

struct ICustomNode : public IUnknown {
    virtual NTSTATUS GetNodeName(GUID* name) = 0;
    virtual NTSTATUS SetValue(BYTE on) = 0;
    virtual NTSTATUS GetValue(BYTE* on) = 0;
    virtual NTSTATUS GetParameterCount(ULONG* count) = 0;
    virtual NTSTATUS GetParameters(ULONG first, ULONG count, LONG* values) = 0;
    virtual NTSTATUS SetParameters(ULONG first, ULONG count, const LONG* values) = 0;
    // Reserved; answers STATUS_INVALID_PARAMETER in every class.
    virtual NTSTATUS Reserved() { return STATUS_INVALID_PARAMETER; }
};

// Software processing on a stream, called by the stream engine.
struct IStreamProcessingNode : public IUnknown {
    // Two reserved slots that no caller uses.
    virtual NTSTATUS Reserved0() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS Reserved1() { return STATUS_NOT_IMPLEMENTED; }
    // The stream's format, given when the stream starts running.
    virtual NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) = 0;
    virtual NTSTATUS Reset() = 0;
    // PCM (WAVE_FORMAT_PCM, or extensible with a SubFormat whose first 16 bits are 1): data is an array of
    // nChannels pointers to planes of frames floats. Any other format: the raw interleaved buffer of
    // frames x nBlockAlign bytes.
    virtual NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) = 0;
    // Called without data when the stream stops.
    virtual NTSTATUS ResetState() = 0;
    // The byte the wave filter's private property hands to the DSP units of the first render engine.
    virtual NTSTATUS SetDspByte(BYTE value) { return STATUS_NOT_IMPLEMENTED; }
};

// The end of an object's own QueryInterface: once its base has not answered riid (status), answers iid with the
// object's interface iface; success, a NULL out pointer or any other IID leaves status as it is.
template <class TInterface, class TObject>
NTSTATUS AnswerInterface(TObject* object, TInterface* iface, REFIID iid, REFIID riid, PVOID* ppvObject,
                         NTSTATUS status)
{
    if (NT_SUCCESS(status) || ppvObject == nullptr || !IsEqualGUIDAligned(riid, iid)) {
        return status;
    }
    *ppvObject = iface;
    object->AddRef();
    return STATUS_SUCCESS;
}
