// CUsbAudioStream: the base of every USB stream object. It adds to the stream engine the clients (the wave
// stream and the ASIO service, ranked by priority), the engine messages published on its callback object,
// the stream's own peak limiter and content forwarding.
#pragma once

#include "core/iusb_device.h"
#include "dsp/peak_limiter.h"
#include "platform/lookaside.h"
#include "stream/iusb_stream_control.h"
#include "stream/stream_engine.h"
#include "stream/streaming_endpoint.h"
#include "stream/transfer_context.h"

// A format the endpoint offers with the alternate setting that carries it.
#pragma pack(push, 1)
struct StreamFormatEntry {
    LIST_ENTRY Links;
    UCHAR AlternateSetting;
    WAVEFORMATEXTENSIBLE Format;
    UCHAR Padding[7];
};
#pragma pack(pop)
static_assert(sizeof(StreamFormatEntry) == 64, "a format entry is 64 bytes");

class CUsbAudioStream : public IUsbStreamControl, public IContentForward, public CStreamEngine {
public:
    CUsbAudioStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId);
    ~CUsbAudioStream() override;

    DECLARE_STD_UNKNOWN()
    // The last release ends the worker thread before any destructor runs: the worker calls the concrete
    // stream's operations, which must still be whole.
    ULONG NonDelegatingRelease() override;

    // IUsbStreamControl: the client operations.
    NTSTATUS RegisterClient(ULONG Priority, WAVEFORMATEXTENSIBLE* Format, ULONG MsPerTransfer, ULONG Transfers,
                            PCALLBACK_FUNCTION Callback, PVOID Context, StreamClient** Client) override;
    NTSTATUS UnregisterClient(PVOID Handle) override;
    NTSTATUS RunClient(PVOID Handle, ULONG StartFrame, ULONG* MsPerTransfer, IStreamProcessingNode* Processor) override;
    NTSTATUS StopClient(PVOID Handle, IStreamProcessingNode* Processor) override;
    NTSTATUS OpenClient(PVOID Handle, ULONG* MsPerTransfer, ULONG* CurrentFrame) override;
    NTSTATUS CloseClient(PVOID Handle) override;

    // IUsbStreamControl: the stream's own operations. The base gives the transfer machinery that every stream
    // shares; the concrete streams fill in opening, the alternate setting, submission and completion.
    NTSTATUS SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client) override;
    void FreeTransfers() override;
    NTSTATUS AbortPipe() override;
    NTSTATUS RecoverFromError() override;
    NTSTATUS SelectZeroBandwidth() override { return SelectAlternateSetting(0, NULL); }
    NTSTATUS StartTransfers() override;
    NTSTATUS SubmitTransfer() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context) override;
    void WorkerThread() override;
    NTSTATUS Open(StreamClient* Client, ULONG* CurrentFrame) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS Close() override;
    NTSTATUS Run(ULONG StartFrame, BOOLEAN UseStartFrame) override;
    NTSTATUS Stop() override;
    BOOLEAN IsAlternateSettingValid(UCHAR AlternateSetting) override { return TRUE; }

    // IContentForward
    NTSTATUS ForwardContent(ULONG ContentId) override;

    // Set-up by the HAL parsers.
    using CStreamEngine::Init;
    NTSTATUS Init(ULONG Capture, PUNKNOWN Hal);
    // Offers a format on an alternate setting. A format whose largest packet the setting's data endpoint cannot
    // carry (or a setting the stream cannot run on) is left out with a debug message, and the call succeeds.
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* Format, UCHAR AlternateSetting);
    NTSTATUS FindUnit(ULONG Id, ITopoNode** Unit);

    CPeakLimiter* GetPeakLimiter() const { return m_pPeakLimiter; }
    // The AudioStreaming interface and the alternate setting of the first offered format that matches (the
    // format is not rewritten); STATUS_INVALID_PARAMETER for none.
    ULONG GetInterfaceNumber() const { return m_InterfaceNumber; }
    NTSTATUS FindAlternateSetting(const WAVEFORMATEXTENSIBLE* Format, ULONG* AlternateSetting);

protected:
    // The worker thread: created by Init, ended by the destructor.
    virtual NTSTATUS CreateWorkerThread();
    virtual void StopWorkerThread();
    // The data pipe of the selected alternate setting, NULL while none is selected.
    virtual PVOID GetDataPipeHandle();

    // The transfer pool: ten contexts with their IRPs, URBs and data buffers, taken and given back by slot.
    NTSTATUS AllocTransferContext(TransferContext** Context);
    void FreeTransferContext(TransferContext* Context);
    TransferContext* GetFreeTransfer();
    void RecycleTransfer(TransferContext* Context);
    static NTSTATUS CompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
    static void WorkerThreadEntry(PVOID Stream);

    // Endpoint geometry of an alternate setting.
    ULONG GetCurrentFrame();
    // Packets per millisecond of the setting's first isochronous endpoint of that usage (0 data, 1 feedback):
    // 1 at full speed, 8, 4, 2 or 1 for a high-speed bInterval of 1 to 4, 0 for one served less often.
    ULONG GetPacketsPerFrame(UCHAR AlternateSetting, UCHAR Usage = 0);
    ULONG GetFramesPerPacket(UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Format);
    // The first endpoint descriptor of one of the stream's alternate settings, NULL without one.
    PUSB_COMMON_DESCRIPTOR FirstEndpointOf(IUsbDevice* Device, UCHAR AlternateSetting,
                                           PUSB_CONFIGURATION_DESCRIPTOR* Config);
    // The HAL's USB device with a reference, NULL when it cannot be had.
    IUsbDevice* QueryUsbDevice();

    // The shared steps of opening: the lookaside lists (URB and data-buffer sizes from the stream), the ten
    // contexts, the 40 ms buffer and the alternate setting; everything is undone on failure.
    NTSTATUS OpenTransfers(StreamClient* Client, UCHAR AlternateSetting, ULONG DataBufferBytes, ULONG BufferTag);
    void ReleaseTransfers();
    // The shared part of a submission: the header of the context's isochronous URB for the data pipe, with
    // the direction's flags and the start frame; the caller fills the packets and the buffer length.
    PURB BuildIsochTransfer(TransferContext* Context, ULONG Packets, BOOLEAN In);
    // Opens a submission: takes the submit spin lock and, while the stream runs on a present device, a free
    // context. Status is STATUS_SUCCESS with or without a context (nothing to submit), STATUS_BUFFER_TOO_SMALL
    // when every slot is in flight, or a failure when the device cannot be had.
    TransferContext* BeginSubmission(IUsbDevice** Device, NTSTATUS* Status, KIRQL* Irql);
    void EndSubmission(IUsbDevice* Device, KIRQL Irql);
    // Hands a built transfer to the bus; its completion goes to the routine.
    NTSTATUS SendTransfer(IUsbDevice* Device, TransferContext* Context, ULONG Bytes,
                          PIO_COMPLETION_ROUTINE Routine = CompletionRoutine);
    // The completion protocol shared by every stream: recycles the context, raises an error or resubmits.
    void CompleteTransfer(TransferContext* Context, NTSTATUS Status);
    // Submits up to that many transfers, stopping at the first failure; a full pool counts as success.
    NTSTATUS FillTransfers(ULONG Transfers);
    // Counts a transfer out of flight; the last one signals the all-done event.
    void TransferDone();
    void WaitAllDone();
    // Selects an AudioStreaming alternate setting and takes its data pipe (the last IN or OUT pipe). With
    // EndpointRate (USB Audio Class 1.0) the client's rate is then set on the data endpoint: the capture stream
    // returns that request's result, the render stream ignores it.
    NTSTATUS SelectStreamingSetting(UCHAR AlternateSetting, StreamClient* Client, BOOLEAN In,
                                    BOOLEAN EndpointRate = TRUE);
    // USB Audio Class 2.0: sets the rate on the clock source node of the endpoint's terminal.
    NTSTATUS SetClockSampleRate(ULONG ClockNodeId, ULONG Rate);
    // USB Audio Class 2.0: whether the interface calls an alternate setting valid at its clock's current rate
    // (the valid-alternate-settings control); setting 0 always is.
    BOOLEAN QueryAlternateSettingValid(UCHAR AlternateSetting);
    // Steps of opening that a stream adds: before the alternate setting is selected (a 2.0 stream sets its
    // clock), and more transfer contexts after the ten data contexts (freed by FreeTransfers).
    virtual NTSTATUS PrepareAlternateSetting(StreamClient* Client) { return STATUS_SUCCESS; }
    virtual NTSTATUS AllocMoreTransfers() { return STATUS_SUCCESS; }
    // A stream whose other transfers share the pool raises the URB packets and data bytes it is sized for.
    virtual void SizeTransferPool(UCHAR AlternateSetting, ULONG* UrbPackets, ULONG* DataBytes) {}
    // The data endpoint of a setting as the stream uses it (zeroed for a setting that does not exist); FALSE when
    // the stream cannot see its device's descriptors and so has nothing to judge by.
    BOOLEAN ReadSettingEndpoint(UCHAR AlternateSetting, StreamingEndpoint* Endpoint);
    // Whether the setting's data endpoint carries every packet the stream sends or receives in that format at its
    // nominal rate. A stream that cannot see its device's descriptors answers TRUE.
    BOOLEAN CarriesFormat(const WAVEFORMATEXTENSIBLE* Format, UCHAR AlternateSetting);
    // Bytes of one frame on the wire in a client's format: a stream that reshapes frames on the way to the device
    // sends its own.
    virtual ULONG DeviceFrameBytes(const WAVEFORMATEXTENSIBLE& Format) const { return Format.Format.nBlockAlign; }
    // Publishes an engine message for the owner.
    void Publish(ULONG Type, PUCHAR Data, ULONG Length);
    // Hands a built engine message to every registered client through the stream's callback object.
    void NotifyClients(StreamEngineMessage* Message);
    // Opening shared by the USB Audio Class 1.0 streams: geometry from the client and the alternate
    // setting, the state, the transfer pool and the 40 ms buffer.
    NTSTATUS OpenStreaming(StreamClient* Client, ULONG* CurrentFrame);
    // The state and the device-gone flag as completions and submissions see them: they run on any processor
    // while the worker, Run and Stop change them.
    BOOLEAN IsRunning() const { return ReadULongAcquire(&m_StreamState) == 2; }
    BOOLEAN IsDeviceGone() const { return ReadBooleanAcquire(&m_bDeviceGone); }
    void SetDeviceGone(BOOLEAN Gone) { WriteBooleanRelease(&m_bDeviceGone, Gone); }
    // The selected setting's pipe of the stream's direction exists.
    static constexpr UCHAR NO_DATA_PIPE = 0xFF;
    BOOLEAN HasDataPipe() const
    {
        return m_pInterfaceInfo != NULL && m_DataPipeIndex != NO_DATA_PIPE &&
               m_DataPipeIndex < m_pInterfaceInfo->NumberOfPipes;
    }
    // The status a completed transfer counts as: its IRP's, or a failure when its URB failed.
    static NTSTATUS TransferStatus(PIRP Irp, PURB Urb);

    // Client lists: every step takes the engine spin lock.
    StreamClient* FindClient(CPtrList* List, PVOID Handle);
    NTSTATUS InsertByPriority(CPtrList* List, StreamClient* Client);
    BOOLEAN RemoveClient(CPtrList* List, StreamClient* Client);
    StreamClient* TopClient(CPtrList* List);
    NTSTATUS AppendRegistered(StreamClient* Client);
    void DestroyClient(StreamClient* Client);
    void SendFormatMessage(StreamClient* Client, ULONG MsPerTransfer, ULONG Transfers);
    void TakeFormatOf(const StreamClient* Client);
    CPtrList* ProcessorList(const StreamClient* Client);
    void StopRunningClient(StreamClient* Client);
    NTSTATUS ReopenFor(StreamClient* Top);
    void RestartAsOwner(StreamClient* Owner, ULONG CurrentFrame);

    PUNKNOWN m_pHal;
    ULONG m_TerminalNodeId;
    LIST_ENTRY m_FormatEntries;
    StreamClient* m_pOpenOwner;
    StreamClient* m_pOwner;
    PCALLBACK_OBJECT m_pCallbackObject;
    PKTHREAD m_pWorkerThread;
    CPeakLimiter* m_pPeakLimiter;
    BOOLEAN m_bDeviceGone;  // read and written through IsDeviceGone and SetDeviceGone only
    ULONG m_MsPerTransfer;
    ULONG m_Transfers;
    // Set by the concrete class: the tag of the 40 ms buffer, and the rate above nominal that a render packet
    // must have room for (a render stream driven by feedback sends faster than nominal).
    ULONG m_StreamingBufferTag;
    ULONG m_RateHeadroom;

    // The 40 ms buffer (the capture ring).
    PUCHAR m_pBuffer;
    ULONG m_BufferSize;
    ULONG m_BufferTag;
    ULONG m_ReadPosition;
    ULONG m_WritePosition;
    ULONG m_PacketsPerMs;
    ULONG m_FramesPerPacket;
    PUSBD_INTERFACE_INFORMATION m_pInterfaceInfo;
    UCHAR m_DataPipeIndex;  // NO_DATA_PIPE while the setting has no endpoint of the stream's direction
    UCHAR m_AlternateSetting;
    ULONG m_StartFrame;
    BOOLEAN m_bUseStartFrame;
    KSPIN_LOCK m_SubmitLock;
    volatile LONG m_TransfersInFlight;
    volatile LONG m_ErrorFlag;  // 0 none, 1 resubmission requested, 2 error pending
    KEVENT m_AllDoneEvent;
    KEVENT m_StopEvent;
    KEVENT m_ExitEvent;
    KEVENT m_KickEvent;
    KSPIN_LOCK m_PoolLock;
    TransferContext* volatile m_BusyContexts[MAX_STREAM_TRANSFERS];
    TransferContext* m_FreeContexts[MAX_STREAM_TRANSFERS];
    NPAGED_LOOKASIDE_LIST m_UrbList;
    NPAGED_LOOKASIDE_LIST m_ContextList;
    NPAGED_LOOKASIDE_LIST m_DataList;
    BOOLEAN m_bListsReady;
};
