// CUsb10CaptureStream: capture opening, submission, and the hand-on of received data through the ring.
#include "stream/usb10_capture_stream.h"

CUsb10CaptureStream::CUsb10CaptureStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId)
    : CUsbAudioStream(UnknownOuter, InterfaceNumber, TerminalNodeId), m_bHoldPartialFrames(TRUE)
{
    // Each transfer spans 10 ms; submission multiplies this by m_PacketsPerMs to get the packet
    // count, so 10 packets at one packet per millisecond.
    m_MsPerTransfer = 10;
    // The ring lock guards m_WritePosition and m_ReadPosition, which HandOnCapture moves and
    // DeliverRing reads and advances while the lock is held.
    KeInitializeSpinLock(&m_RingLock);
}

NTSTATUS CUsb10CaptureStream::SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client)
{
    return SelectStreamingSetting(AlternateSetting, Client, TRUE);
}

NTSTATUS CUsb10CaptureStream::Open(StreamClient* Client, ULONG* CurrentFrame)
{
    return OpenStreaming(Client, CurrentFrame);
}

NTSTATUS CUsb10CaptureStream::SubmitTransfer() { return SubmitCaptureTransfer(); }

NTSTATUS CUsb10CaptureStream::SubmitCaptureTransfer()
{
    KIRQL irql;
    IUsbDevice* device = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    TransferContext* context = BeginSubmission(&device, &status, &irql);
    if (context != NULL) {
        // For example, 1 packet per ms gives 10 packets; 48 frames per packet with a 4-byte block
        // gives a 192-byte slot, so the transfer buffer is 1920 bytes.
        const ULONG packets = m_PacketsPerMs * m_MsPerTransfer;
        const ULONG slot = m_FramesPerPacket * m_CurrentWaveFormat.Format.nBlockAlign;
        PURB urb = BuildIsochTransfer(context, packets, TRUE);
        _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
        for (ULONG k = 0; k < packets; ++k) {
            t.IsoPacket[k].Offset = k * slot;
            // Each packet starts at its own fixed slot with zero length; at completion
            // HandOnCapture reads the length actually received from this field.
            t.IsoPacket[k].Length = 0;
        }
        t.TransferBufferLength = packets * slot;
        status = SendTransfer(device, context, packets * slot);
    }
    // EndSubmission runs on every path, including when BeginSubmission returned no context, so it
    // must accept the device and IRQL as BeginSubmission left them.
    EndSubmission(device, irql);
    return status;
}

NTSTATUS CUsb10CaptureStream::TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context)
{
    // Data is handed on only when the IRP succeeded, but CompleteTransfer runs in either case so
    // the slot is always finished.
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        HandOnCapture(Context);
    }
    CompleteTransfer(Context, TransferStatus(Irp, Context->Urb));
    // The IRP belongs to the stream and is reused, so completion processing stops here.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUsb10CaptureStream::HandOnCapture(TransferContext* Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    const ULONG size = m_BufferSize;
    const ULONG block = m_CurrentWaveFormat.Format.nBlockAlign;
    // With no ring, an empty ring or no block size there is nothing to copy into, and the
    // transfer's data is dropped.
    if (m_pBuffer == NULL || size == 0 || block == 0) {
        KeReleaseSpinLock(&m_RingLock, irql);
        return;
    }
    const ULONG slot = m_FramesPerPacket * block;
    // An empty packet stands for one packet's worth of frames, kept within its slot.
    ULONG silence = (m_CurrentWaveFormat.Format.nSamplesPerSec / (m_PacketsPerMs * 1000) + 1) * block;
    // At 44100 Hz, one packet per ms and a 4-byte block, silence is (44 + 1) * 4 = 180 bytes,
    // unless the slot is smaller.
    if (silence > slot) {
        silence = slot;
    }
    _URB_ISOCH_TRANSFER& t = Context->Urb->UrbIsochronousTransfer;
    for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
        USBD_ISO_PACKET_DESCRIPTOR& packet = t.IsoPacket[k];
        PUCHAR source = Context->Data + packet.Offset;
        // Only a packet that succeeded but is empty is replaced with zeroed frames; a failed
        // packet is copied with whatever length it reports.
        if (packet.Length == 0 && USBD_SUCCESS(packet.Status)) {
            packet.Length = silence;
            RtlZeroMemory(source, silence);
        }
        // Clamping to the slot keeps the copy inside this packet's part of the transfer buffer.
        ULONG length = packet.Length < slot ? packet.Length : slot;
        // What the ring cannot take beside the bytes not yet handed on goes on first, so nothing is overwritten.
        const ULONG pending = (m_WritePosition + size - m_ReadPosition) % size;
        // Equal read and write positions mean an empty ring, so the ring must never fill
        // completely; this is why the test uses >= rather than >.
        if (pending + length >= size) {
            DeliverRing();
        }
        // A packet as large as the ring or larger is cut to one block short of it, so the write
        // position cannot come round onto the read position.
        if (length >= size) {
            length = size - block;
        }
        // The copy splits at the ring's end; when nothing wraps, the second copy moves zero bytes.
        const ULONG first = length < size - m_WritePosition ? length : size - m_WritePosition;
        RtlCopyMemory(m_pBuffer + m_WritePosition, source, first);
        RtlCopyMemory(m_pBuffer, source + first, length - first);
        m_WritePosition = (m_WritePosition + length) % size;
    }
    // Whatever this transfer added and has not yet been delivered is handed on before the lock is
    // released.
    DeliverRing();
    KeReleaseSpinLock(&m_RingLock, irql);
}

void CUsb10CaptureStream::DeliverRing()
{
    const ULONG size = m_BufferSize;
    const ULONG block = m_CurrentWaveFormat.Format.nBlockAlign;
    // The modulo turns a wrapped write position into a positive count, e.g. size 100, write 10,
    // read 90 gives 20.
    ULONG available = (m_WritePosition + size - m_ReadPosition) % size;
    if (m_bHoldPartialFrames) {
        // Holding partial frames rounds down to whole blocks: 10 bytes with a 4-byte block hands
        // on 8, and the remaining 2 wait for the next transfer.
        available -= available % block;
    }
    if (available == 0 || (m_bHoldPartialFrames && available < block)) {
        return;
    }
    // A span that crosses the ring's end goes out as two pieces, each processed before it is
    // published.
    if (m_ReadPosition + available > size) {
        const ULONG head = size - m_ReadPosition;
        ProcessBuffer(m_pBuffer + m_ReadPosition, head);
        Publish(STREAM_ENGINE_MSG_CAPTURE, m_pBuffer + m_ReadPosition, head);
        ProcessBuffer(m_pBuffer, available - head);
        Publish(STREAM_ENGINE_MSG_CAPTURE, m_pBuffer, available - head);
    } else {
        ProcessBuffer(m_pBuffer + m_ReadPosition, available);
        Publish(STREAM_ENGINE_MSG_CAPTURE, m_pBuffer + m_ReadPosition, available);
    }
    // The packet-done message carries the total once, after all pieces have been published.
    Publish(STREAM_ENGINE_MSG_PACKET_DONE, NULL, available);
    m_ReadPosition = (m_ReadPosition + available) % size;
}
