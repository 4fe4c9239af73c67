// IStreamEngine: the endpoint interface of every stream engine, as the HALs, StartDevice, the wave miniport and
// the USB streams see it.
#pragma once

#include "platform/com.h"
#include "platform/callback.h"
#include "platform/io.h"
#include "platform/mmreg.h"

struct IPort;
struct ITopoNode;
struct IStreamProcessingNode;

DEFINE_GUID(IID_IStreamEngine, 0x3D64C291, 0x9F42, 0x43E5, 0xA4, 0x68, 0x2C, 0x5D, 0xC9, 0xBB, 0x23, 0x53);

// Creator of an endpoint's wave miniport: (out miniport, port class id, outer unknown, pool type, engine index).
using PFN_CREATE_WAVE_MINIPORT = NTSTATUS (*)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                              POOL_TYPE PoolType, ULONG EngineIndex);

// Room that GetName writes into, in characters, and the longest name SetName takes, in characters.
inline constexpr ULONG STREAM_ENGINE_NAME_CHARS = 100;
inline constexpr ULONG STREAM_ENGINE_NAME_MAX_CHARS = 50;

struct IStreamEngine : public IUnknown {
    virtual ULONG IsCapture() = 0;
    // The endpoint kind (0 to 18); STATUS_UNSUCCESSFUL in place of a kind before Init.
    virtual ULONG GetEndpointKind() = 0;
    virtual NTSTATUS SetName(PCWSTR Name) = 0;
    virtual NTSTATUS GetName(PWSTR Buffer) = 0;
    virtual ULONG GetFormatCount() = 0;
    virtual NTSTATUS GetFormat(ULONG Index, WAVEFORMATEXTENSIBLE* Format) = 0;
    virtual ULONG GetUnitCount() = 0;
    virtual NTSTATUS GetUnit(ULONG Index, ITopoNode** Unit) = 0;
    virtual NTSTATUS SetMiniportFactory(PFN_CREATE_WAVE_MINIPORT Factory, const GUID* ClassId) = 0;
    virtual NTSTATUS SetTopology(IPort* TopologyPort, PUNKNOWN TopologyMiniport) = 0;
    virtual NTSTATUS UpdateSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter) = 0;
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) = 0;
    virtual NTSTATUS IsFormatSupported(WAVEFORMATEXTENSIBLE* Format) = 0;
    virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration) = 0;
    virtual void UnregisterCallback(PVOID Registration) = 0;
    virtual NTSTATUS NotifyPowerState(ULONG NewDeviceState) = 0;
    virtual ULONG GetDspUnitCount() = 0;
    virtual NTSTATUS GetDspUnit(ULONG Index, IStreamProcessingNode** Unit) = 0;

    // The processing chain.
    virtual NTSTATUS ProcessBuffer(PUCHAR Data, ULONG Bytes) = 0;
    virtual NTSTATUS ProcessBufferUnlocked(PUCHAR Data, ULONG Bytes) = 0;
    virtual NTSTATUS RunListA(PUCHAR Data, ULONG Frames, USHORT Tag) = 0;
    virtual NTSTATUS RunListBPcm(PUCHAR Data, ULONG Bytes) = 0;
    virtual NTSTATUS RunListBPlanar(ULONG Frames) = 0;
    virtual NTSTATUS RunListCPcm(PUCHAR Data, ULONG Bytes) = 0;
    virtual NTSTATUS RunListCPlanar(ULONG Frames) = 0;

    virtual NTSTATUS Init(ULONG Capture) = 0;

protected:
    ~IStreamEngine() = default;
};
using PSTREAMENGINE = IStreamEngine*;

// The id of the engine's USB streaming terminal, the unit its wave filter's bridge pin stands for: an input
// terminal on render, an output terminal on capture. STATUS_NOT_FOUND when it has none.
NTSTATUS FindStreamingTerminal(IStreamEngine* Engine, ULONG* Id);
