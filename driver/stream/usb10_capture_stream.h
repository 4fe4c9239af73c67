// CUsb10CaptureStream: the capture stream of a USB Audio Class 1.0 AudioStreaming interface. It receives on an
// isochronous IN endpoint into the 40 ms ring and hands every completed transfer's data on to its clients.
#pragma once

#include "stream/usb_audio_stream.h"

class CUsb10CaptureStream : public CUsbAudioStream {
public:
    CUsb10CaptureStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId);

    NTSTATUS SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client) override;
    NTSTATUS SubmitTransfer() override;
    NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context) override;
    NTSTATUS Open(StreamClient* Client, ULONG* CurrentFrame) override;

protected:
    // The capture submission and hand-on, shared with the other capture streams.
    NTSTATUS SubmitCaptureTransfer();
    void HandOnCapture(TransferContext* Context);
    // Hands on what the ring holds beyond the read position: one or two pieces, then the count. The USB Audio
    // Class 1.0 stream holds a partial frame back for the next transfer; a stream that hands on every byte at
    // once does not.
    void DeliverRing();

    KSPIN_LOCK m_RingLock;
    BOOLEAN m_bHoldPartialFrames;
};
