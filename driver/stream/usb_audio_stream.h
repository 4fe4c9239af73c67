// CUsbAudioStream: the base of every USB stream object. It adds to the stream engine the clients (the wave
// stream and the ASIO service, ranked by priority), the engine messages published on its callback object,
// the stream's own peak limiter and content forwarding.
#pragma once

#include "dsp/peak_limiter.h"
#include "stream/iusb_stream_control.h"
#include "stream/stream_engine.h"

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

    // IUsbStreamControl: the client operations.
    NTSTATUS RegisterClient(ULONG Priority, WAVEFORMATEXTENSIBLE* Format, ULONG MsPerTransfer, ULONG Transfers,
                            PCALLBACK_FUNCTION Callback, PVOID Context, StreamClient** Client) override;
    NTSTATUS UnregisterClient(PVOID Handle) override;
    NTSTATUS RunClient(PVOID Handle, ULONG StartFrame, ULONG* MsPerTransfer, IStreamProcessingNode* Processor) override;
    NTSTATUS StopClient(PVOID Handle, IStreamProcessingNode* Processor) override;
    NTSTATUS OpenClient(PVOID Handle, ULONG* MsPerTransfer, ULONG* CurrentFrame) override;
    NTSTATUS CloseClient(PVOID Handle) override;

    // IUsbStreamControl: the stream's own operations. The transfer machinery and the concrete streams replace
    // the transfer steps; here is the stream state they share.
    NTSTATUS SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client) override;
    void FreeTransfers() override {}
    NTSTATUS AbortPipe() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS RecoverFromError() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SelectZeroBandwidth() override { return SelectAlternateSetting(0, NULL); }
    NTSTATUS StartTransfers() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SubmitTransfer() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context) override
    {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    void WorkerThread() override {}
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
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* Format, UCHAR AlternateSetting);
    NTSTATUS FindUnit(ULONG Id, ITopoNode** Unit);

    CPeakLimiter* GetPeakLimiter() const { return m_pPeakLimiter; }

protected:
    // The worker thread of the transfer machinery; the base has none.
    virtual NTSTATUS CreateWorkerThread() { return STATUS_SUCCESS; }
    virtual void StopWorkerThread() {}
    // The data pipe of the selected alternate setting, NULL while none is selected.
    virtual PVOID GetDataPipeHandle() { return NULL; }

    // Client lists: every step takes the engine spin lock.
    StreamClient* FindClient(CPtrList* List, PVOID Handle);
    NTSTATUS InsertByPriority(CPtrList* List, StreamClient* Client);
    BOOLEAN RemoveClient(CPtrList* List, StreamClient* Client);
    StreamClient* TopClient(CPtrList* List);
    NTSTATUS BackToRegistered(StreamClient* Client);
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
    BOOLEAN m_bDeviceGone;
    ULONG m_MsPerTransfer;
    ULONG m_Transfers;
};
