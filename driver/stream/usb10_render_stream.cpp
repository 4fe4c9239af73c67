// CUsb10RenderStream: render opening, packet sizing, submission and completion.
#include "stream/usb10_render_stream.h"

CUsb10RenderStream::CUsb10RenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId)
    : CUsbAudioStream(UnknownOuter, InterfaceNumber, TerminalNodeId), m_NominalRate(0), m_Accumulator(0)
{
    m_MsPerTransfer = 10;
}

NTSTATUS CUsb10RenderStream::SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client)
{
    // This is the same setting selection as capture, but with FALSE where the capture stream
    // passes TRUE.
    return SelectStreamingSetting(AlternateSetting, Client, FALSE);
}

NTSTATUS CUsb10RenderStream::Open(StreamClient* Client, ULONG* CurrentFrame)
{
    const NTSTATUS status = OpenStreaming(Client, CurrentFrame);
    if (NT_SUCCESS(status)) {
        // The nominal rate comes from the client's format, and the carried remainder restarts at
        // zero for the new stream.
        m_NominalRate = Client->Format.Format.nSamplesPerSec;
        m_Accumulator = 0;
    }
    return status;
}

NTSTATUS CUsb10RenderStream::StartTransfers()
{
    // The remainder is also cleared on every start, so packet sizes begin afresh after a stop.
    m_Accumulator = 0;
    return CUsbAudioStream::StartTransfers();
}

NTSTATUS CUsb10RenderStream::SubmitTransfer() { return SubmitRender(m_NominalRate, TRUE); }

NTSTATUS CUsb10RenderStream::SubmitRender(ULONG Rate, BOOLEAN ClearBuffer)
{
    KIRQL irql;
    IUsbDevice* device = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    TransferContext* context = BeginSubmission(&device, &status, &irql);
    if (context != NULL) {
        status = BeforeTransfer(device);
        if (!NT_SUCCESS(status)) {
            // A failed BeforeTransfer gives the slot back and its status is returned, with no
            // packets built.
            RecycleTransfer(context);
            context = NULL;
        }
    }
    if (context != NULL) {
        const ULONG packets = m_PacketsPerMs * m_MsPerTransfer;
        const LONG divisor = static_cast<LONG>(m_PacketsPerMs * 1000);
        // At 44100 Hz with 1 packet per ms and 44 frames per packet, the increment is 100 and the
        // divisor 1000: nine packets of 44 frames and one of 45 make 441 frames every 10 ms.
        const LONG increment = static_cast<LONG>(Rate - m_FramesPerPacket * m_PacketsPerMs * 1000);
        const ULONG block = m_CurrentWaveFormat.Format.nBlockAlign;
        PURB urb = BuildIsochTransfer(context, packets, FALSE);
        _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
        ULONG offset = 0;
        for (ULONG k = 0; k < packets; ++k) {
            m_Accumulator += increment;
            const LONG extra = m_Accumulator / divisor;
            // C++ division truncates toward zero and the remainder keeps the sign, so a rate below
            // the base takes a frame away each time the accumulator reaches minus the divisor.
            m_Accumulator %= divisor;
            const ULONG length = (m_FramesPerPacket + extra) * block;
            t.IsoPacket[k].Offset = offset;
            t.IsoPacket[k].Length = length;
            offset += length;
        }
        // The buffer length is the sum of the packet lengths, which can vary from packet to
        // packet.
        t.TransferBufferLength = offset;

        // The owner fills the packet; the chain then runs on what the message holds.
        if (ClearBuffer) {
            RtlZeroMemory(context->Data, offset);
        }
        StreamEngineMessage message = {};
        message.Owner = m_pOwner;
        message.Type = STREAM_ENGINE_MSG_RENDER;
        message.Buffer.Data = context->Data;
        message.Buffer.Length = offset;
        NotifyClients(&message);
        ProcessBuffer(message.Buffer.Data, message.Buffer.Length);
        // PrepareForDevice's return value, not offset, is the byte count recorded for the
        // transfer.
        status = SendTransfer(device, context, PrepareForDevice(context->Data, t, offset));
    }
    EndSubmission(device, irql);
    return status;
}

NTSTATUS CUsb10RenderStream::TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context)
{
    return CompleteRender(Irp, Context, TRUE);
}

NTSTATUS CUsb10RenderStream::CompleteRender(PIRP Irp, TransferContext* Context, BOOLEAN ScanPackets)
{
    const NTSTATUS irpStatus = Irp->IoStatus.Status;
    const BOOLEAN running = IsRunning();
    // A missing device is recorded only while the stream runs, so completions during a stop do not
    // mark it gone.
    if (running && (irpStatus == STATUS_DEVICE_NOT_CONNECTED || irpStatus == STATUS_NO_SUCH_DEVICE)) {
        SetDeviceGone(TRUE);
    }
    // Every completion reports its bytes, including failed and cancelled ones, converted to the
    // client's byte count.
    Publish(STREAM_ENGINE_MSG_PACKET_DONE, NULL, ClientBytes(Context->Bytes));
    if (ScanPackets && running && irpStatus != STATUS_CANCELLED) {
        // A packet that did not go out fails the whole transfer.
        _URB_ISOCH_TRANSFER& t = Context->Urb->UrbIsochronousTransfer;
        for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
            if (USBD_ERROR(t.IsoPacket[k].Status)) {
                // The first failing packet's status replaces the URB header status, and later
                // packets are not examined.
                t.Hdr.Status = t.IsoPacket[k].Status;
                break;
            }
        }
    }
    CompleteTransfer(Context, TransferStatus(Irp, Context->Urb));
    return STATUS_MORE_PROCESSING_REQUIRED;
}
