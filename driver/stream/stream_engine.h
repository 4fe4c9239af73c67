// CStreamEngine: one audio endpoint of the device (one AudioStreaming interface): its name and endpoint kind,
// its formats, the units on its path, its processing chain and the registration of its wave subdevice, which
// follows the presence of the endpoint's jacks. The base of every USB stream.
#pragma once

#include "core/mutex_lock.h"
#include "core/ptr_list.h"
#include "dsp/channel_conversion.h"  // MAX_SOFTWARE_DSP_PROCESS_CHANNELS: the planes of the processing chain
#include "filters/isubdevice_info.h"
#include "function/node_interfaces.h"
#include "platform/kernel.h"
#include "platform/portcls.h"
#include "platform/kit.h"
#include "stream/istream_engine.h"

inline constexpr ULONG STREAM_ENGINE_TAG = MakePoolTag('S', 't', 'r', 'e');
inline constexpr ULONG STREAM_CHUNK_FRAMES = 512;                  // frames per processing pass
inline constexpr ULONG STREAM_ENGINE_NAME_BYTES = 102;            // 50 characters and a terminating zero
inline constexpr ULONG STREAM_ENGINE_FLOAT_BUFFER_BYTES = STREAM_CHUNK_FRAMES * MAX_SOFTWARE_DSP_PROCESS_CHANNELS * sizeof(float);
inline constexpr ULONG STREAM_ENGINE_PLANE_BYTES = STREAM_CHUNK_FRAMES * sizeof(float);
static_assert(STREAM_ENGINE_FLOAT_BUFFER_BYTES == 16384 && STREAM_ENGINE_PLANE_BYTES == 2048,
              "512 frames of up to 8 float channels");

class CStreamEngine : public IStreamEngine, public CUnknown {
public:
    CStreamEngine(PUNKNOWN UnknownOuter, ULONG InterfaceNumber);
    ~CStreamEngine() override;

    DECLARE_STD_UNKNOWN()

    // IStreamEngine
    ULONG IsCapture() override;
    ULONG GetEndpointKind() override;
    NTSTATUS SetName(PCWSTR Name) override;
    NTSTATUS GetName(PWSTR Buffer) override;
    ULONG GetFormatCount() override;
    NTSTATUS GetFormat(ULONG Index, WAVEFORMATEXTENSIBLE* Format) override;
    ULONG GetUnitCount() override;
    NTSTATUS GetUnit(ULONG Index, ITopoNode** Unit) override;
    NTSTATUS SetMiniportFactory(PFN_CREATE_WAVE_MINIPORT Factory, const GUID* ClassId) override;
    NTSTATUS SetTopology(IPort* TopologyPort, PUNKNOWN TopologyMiniport) override;
    NTSTATUS UpdateSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter) override;
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) override;
    NTSTATUS IsFormatSupported(WAVEFORMATEXTENSIBLE* Format) override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration) override;
    void UnregisterCallback(PVOID Registration) override;
    NTSTATUS NotifyPowerState(ULONG NewDeviceState) override;
    ULONG GetDspUnitCount() override;
    NTSTATUS GetDspUnit(ULONG Index, IStreamProcessingNode** Unit) override;
    NTSTATUS ProcessBuffer(PUCHAR Data, ULONG Bytes) override;
    NTSTATUS ProcessBufferUnlocked(PUCHAR Data, ULONG Bytes) override;
    NTSTATUS RunListA(PUCHAR Data, ULONG Frames, USHORT Tag) override;
    NTSTATUS RunListBPcm(PUCHAR Data, ULONG Bytes) override;
    NTSTATUS RunListBPlanar(ULONG Frames) override;
    NTSTATUS RunListCPcm(PUCHAR Data, ULONG Bytes) override;
    NTSTATUS RunListCPlanar(ULONG Frames) override;
    NTSTATUS Init(ULONG Capture) override;

    // Filling by the HAL parsers.
    NTSTATUS AddUnit(ITopoNode* Unit);
    NTSTATUS AddDspUnit(IStreamProcessingNode* Unit);
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* Format);
    NTSTATUS AllocScratchBuffers();
    // The format test of one entry, without rewriting the format.
    static BOOLEAN FormatMatches(const WAVEFORMATEXTENSIBLE* Entry, const WAVEFORMATEXTENSIBLE* Format);

    // Lists B and C: processors attached by clients.
    NTSTATUS AttachProcessor(CPtrList* List, IStreamProcessingNode* Processor);
    NTSTATUS DetachProcessor(CPtrList* List, IStreamProcessingNode* Processor);
    // Unlinks one entry under the engine spin lock; FALSE when it is not on the list.
    BOOLEAN RemoveFromList(CPtrList* List, PVOID Data);

    BOOLEAN IsWaveSubdeviceRegistered() const { return m_pWavePort != NULL; }

protected:
    BOOLEAN IsEndpointPresent();
    // The same, or STATUS_INSUFFICIENT_RESOURCES when a terminal's jacks could not be read for want of pool (the
    // endpoint is then neither present nor absent).
    NTSTATUS FindEndpointPresence(BOOLEAN* present);
    // The registration's steps; the caller holds m_RegistrationLock.
    NTSTATUS RegisterWaveSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter);
    NTSTATUS RegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject);
    NTSTATUS UnregisterWaveSubdevice(PDEVICE_OBJECT DeviceObject);
    // The list the endpoint shows: the two-channel formats alone on headphone and S/PDIF render endpoints.
    virtual CPtrList* VisibleFormatList();
    // One chunk of the current PCM format to the planes through the float buffer, and back; the caller holds
    // the engine spin lock and has checked CanProcessPcm.
    void PcmToPlanes(const UCHAR* Data, ULONG Frames);
    void PlanesToPcm(ULONG Frames, UCHAR* Data);
    // The planar pass over one chunk of PCM; the caller holds the engine spin lock and has checked CanProcessPcm.
    NTSTATUS ProcessPcmChunk(PUCHAR Data, ULONG Frames, BOOLEAN ListAOnly);
    BOOLEAN CanProcessPcm() const;
    NTSTATUS ProcessChain(PUCHAR Data, ULONG Frames, BOOLEAN ListAOnly);
    NTSTATUS RunProcessors(CPtrList* List, PVOID Buffers, ULONG Frames);
    NTSTATUS RunListPcm(CPtrList* List, PUCHAR Data, ULONG Bytes);
    // Whether Bytes is a whole number of frames of the current format, and how many.
    BOOLEAN IsWholeFrames(ULONG Bytes, ULONG* Frames);
    static void FreeAll(CPtrList* List);
    static void DeleteList(CPtrList*& List);

    ULONG m_InterfaceNumber;
    ULONG m_Capture;
    PWSTR m_pName;
    PUNKNOWN m_pWavePort;
    GUID m_MiniportClassId;
    PFN_CREATE_WAVE_MINIPORT m_pMiniportFactory;
    IPort* m_pTopologyPort;
    ISubdeviceInfo* m_pTopologyInfo;
    ULONG m_BridgePin;
    CPtrList* m_pDspUnitList;
    CPtrList* m_pUnitList;
    CPtrList* m_pFormatList;
    CPtrList* m_pRegisteredClients;
    CPtrList* m_pOpenClients;
    CPtrList* m_pRunningClients;
    CPtrList* m_pListB;
    CPtrList* m_pListC;
    CPtrList* m_pStereoFormatList;
    float* m_pFloatBuffer;
    float** m_ppPlanes;
    ULONG m_StreamState;
    // Also the lock of the format lists (the engine's, the two-channel one and a USB stream's entries with their
    // alternate settings): a 7242 stream renamed for another output type edits them while an open looks its
    // format up. Every reader and writer holds it.
    CKMutexLock m_EngineLock;
    // Serialises the name and the wave subdevice's registration: the HAL's status thread registers and removes the
    // subdevice as jacks change while a property request renames the engine, and two registrations under way at
    // once would each make a port, of which only one can be kept. A kernel mutex, so that the wave miniport
    // created during a registration can read the name in the same thread.
    CKMutexLock m_RegistrationLock;
    KSPIN_LOCK m_EngineSpinLock;
    PCALLBACK_OBJECT m_pEngineCallback;
    WAVEFORMATEXTENSIBLE m_CurrentWaveFormat;
    // The physical connection of the registered subdevice is made; a failed one is tried again on the next update.
    BOOLEAN m_bConnected;
    // The name changed while the subdevice was registered (a jack change registered it between a renaming's
    // unregistration and its new name): the next update registers it again under the current name.
    BOOLEAN m_bRegisteredNameStale;
};
