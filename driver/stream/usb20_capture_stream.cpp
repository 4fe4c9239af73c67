// CUsb20CaptureStream: opening on the clock source and the hand-on of every received byte.
#include "stream/usb20_capture_stream.h"

CUsb20CaptureStream::CUsb20CaptureStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId,
                                         ULONG ClockNodeId)
    : CUsb10CaptureStream(UnknownOuter, InterfaceNumber, TerminalNodeId), m_ClockNodeId(ClockNodeId)
{
    m_StreamingBufferTag = USB20_STREAM_TAG;
    // Nothing is held back: a transfer's bytes go on whole frames or not.
    m_bHoldPartialFrames = FALSE;
}

NTSTATUS CUsb20CaptureStream::PrepareAlternateSetting(StreamClient* Client)
{
    return SetClockSampleRate(m_ClockNodeId, Client->Format.Format.nSamplesPerSec);
}

NTSTATUS CUsb20CaptureStream::SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client)
{
    return SelectStreamingSetting(AlternateSetting, Client, TRUE, FALSE);
}

NTSTATUS CUsb20CaptureStream::TransferComplete(PDEVICE_OBJECT, PIRP Irp, TransferContext* Context)
{
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        ProcessCapture(Context);
    }
    CompleteTransfer(Context, TransferStatus(Irp, Context->Urb));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The ring hands on what it holds before a packet would overwrite bytes not yet handed on, so a transfer longer
// than the ring goes on in pieces and nothing is copied past the ring's end.
void CUsb20CaptureStream::ProcessCapture(TransferContext* Context) { HandOnCapture(Context); }
