// CUsb20RenderStream: the render stream of a USB Audio Class 2.0 AudioStreaming interface. Its rate is set on
// the clock source of the interface's terminal; on an asynchronous endpoint it reads the explicit feedback
// endpoint beside every data transfer and sizes the packets from the rate the device reports; after an error it
// resets its data and feedback pipes and restarts with three transfers, and when that fails it recovers as the
// other streams do, through the zero-bandwidth setting (the port is cycled when that fails too).
#pragma once

#include "stream/usb10_render_stream.h"

inline constexpr ULONG USB20_STREAM_TAG = MakePoolTag('U', 'S', '2', '0');

class CUsb20RenderStream : public CUsb10RenderStream {
public:
    CUsb20RenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId, ULONG ClockNodeId);

    NTSTATUS SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client) override;
    void FreeTransfers() override;
    // In the slot other streams use to abort their pipe: the vendor request that announces DSD/raw data.
    NTSTATUS AbortPipe() override { return SendVendorFormatRequest(); }
    NTSTATUS RecoverFromError() override;
    NTSTATUS SubmitTransfer() override;
    NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context) override;
    NTSTATUS Open(StreamClient* Client, ULONG* CurrentFrame) override;
    BOOLEAN IsAlternateSettingValid(UCHAR AlternateSetting) override
    {
        return QueryAlternateSettingValid(AlternateSetting);
    }

    // When the open owner's format is the vendor's DSD/raw sub-format, tells the interface so.
    NTSTATUS SendVendorFormatRequest();

    // The rate the packets are sized from: nominal at Open, then what the feedback reports.
    LONG GetMeasuredRate() { return ReadLongAcquire(&m_MeasuredRate); }

protected:
    NTSTATUS PrepareAlternateSetting(StreamClient* Client) override;
    NTSTATUS AllocMoreTransfers() override;
    // The feedback reads share the pool: its URBs and buffers have room for a read of whole frames of the
    // feedback endpoint's own service interval.
    void SizeTransferPool(UCHAR AlternateSetting, ULONG* UrbPackets, ULONG* DataBytes) override;
    // The feedback read that goes with each data transfer, while the setting has a feedback pipe.
    NTSTATUS BeforeTransfer(IUsbDevice* Device) override;
    static NTSTATUS FeedbackCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
    NTSTATUS FeedbackComplete(PIRP Irp, TransferContext* Context);
    void ParseFeedback(TransferContext* Context);
    TransferContext* GetFreeFeedback();
    void RecycleFeedback(TransferContext* Context);
    BOOLEAN HasFeedbackPipe() const { return m_pInterfaceInfo != NULL && m_pInterfaceInfo->NumberOfPipes == 2; }
    NTSTATUS ResetPipe(IUsbDevice* Device, UCHAR PipeIndex);

    ULONG m_ClockNodeId;
    volatile LONG m_MeasuredRate;
    // The highest rate whose packets the open setting's data endpoint carries (0: not known); set by Open.
    ULONG m_TopRate;
    UCHAR m_FeedbackPipeIndex;
    // Packets per millisecond of the feedback endpoint (a high-speed one may be served up to 8 times a frame).
    ULONG m_FeedbackPacketsPerMs;
    KSPIN_LOCK m_FeedbackLock;
    TransferContext* volatile m_FeedbackBusy[MAX_STREAM_TRANSFERS];
    TransferContext* m_FeedbackFree[MAX_STREAM_TRANSFERS];
};
