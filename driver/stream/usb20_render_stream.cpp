// CUsb20RenderStream: opening on the clock source, the feedback reads and what they report, and the recovery
// through resetting the pipes.
#include "stream/usb20_render_stream.h"

#include "stream/usb20_feedback.h"

namespace {

constexpr ULONG TEMPORARY_TAG = MakePoolTag('p', 'm', 'e', 't');
constexpr UCHAR VENDOR_FORMAT_REQUEST = 0x10;
constexpr ULONG RESTART_TRANSFERS = 3;
// Bytes of one feedback report: 16.16 at high speed, 10.14 at full speed.
constexpr ULONG HIGH_SPEED_FEEDBACK = 4;
constexpr ULONG FULL_SPEED_FEEDBACK = 3;
// bmAttributes usage type of an explicit feedback endpoint.
constexpr UCHAR FEEDBACK_USAGE = 1;

}  // namespace

CUsb20RenderStream::CUsb20RenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId,
                                       ULONG ClockNodeId)
    : CUsb10RenderStream(UnknownOuter, InterfaceNumber, TerminalNodeId), m_ClockNodeId(ClockNodeId),
      m_MeasuredRate(0), m_TopRate(0), m_FeedbackPipeIndex(0), m_FeedbackPacketsPerMs(1), m_FeedbackBusy(), m_FeedbackFree()
{
    m_MsPerTransfer = 10;
    m_StreamingBufferTag = USB20_STREAM_TAG;
    // Feedback drives the packets up to the top of its window: the data buffers have room for it.
    m_RateHeadroom = FEEDBACK_WINDOW_HZ;
    KeInitializeSpinLock(&m_FeedbackLock);
}

NTSTATUS CUsb20RenderStream::Open(StreamClient* Client, ULONG* CurrentFrame)
{
    const NTSTATUS status = CUsb10RenderStream::Open(Client, CurrentFrame);
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&m_MeasuredRate, static_cast<LONG>(Client->Format.Format.nSamplesPerSec));
        StreamingEndpoint endpoint;
        m_TopRate = ReadSettingEndpoint(m_AlternateSetting, &endpoint)
                        ? StreamingEndpointTopRate(endpoint, DeviceFrameBytes(Client->Format))
                        : 0;
    }
    return status;
}

NTSTATUS CUsb20RenderStream::PrepareAlternateSetting(StreamClient* Client)
{
    return SetClockSampleRate(m_ClockNodeId, Client->Format.Format.nSamplesPerSec);
}

void CUsb20RenderStream::SizeTransferPool(UCHAR AlternateSetting, ULONG* UrbPackets, ULONG* DataBytes)
{
    // A feedback endpoint served less often than once a millisecond is read once per millisecond.
    const ULONG perMs = GetPacketsPerFrame(AlternateSetting, FEEDBACK_USAGE);
    m_FeedbackPacketsPerMs = perMs != 0 ? perMs : 1;
    const ULONG packets = m_FeedbackPacketsPerMs * m_MsPerTransfer;
    if (*UrbPackets < packets) {
        *UrbPackets = packets;
    }
    if (*DataBytes < packets * HIGH_SPEED_FEEDBACK) {
        *DataBytes = packets * HIGH_SPEED_FEEDBACK;
    }
}

NTSTATUS CUsb20RenderStream::AllocMoreTransfers()
{
    for (ULONG i = 0; i < MAX_STREAM_TRANSFERS; ++i) {
        TransferContext* context = NULL;
        const NTSTATUS status = AllocTransferContext(&context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        context->Slot = i;
        m_FeedbackFree[i] = context;
    }
    return STATUS_SUCCESS;
}

void CUsb20RenderStream::FreeTransfers()
{
    CUsb10RenderStream::FreeTransfers();
    for (ULONG i = 0; i < MAX_STREAM_TRANSFERS; ++i) {
        TransferContext* context = m_FeedbackFree[i] != NULL ? m_FeedbackFree[i] : m_FeedbackBusy[i];
        m_FeedbackFree[i] = NULL;
        m_FeedbackBusy[i] = NULL;
        if (context != NULL) {
            FreeTransferContext(context);
        }
    }
}

NTSTATUS CUsb20RenderStream::SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client)
{
    const NTSTATUS status = SelectStreamingSetting(AlternateSetting, Client, FALSE, FALSE);
    if (NT_SUCCESS(status)) {
        // The feedback pipe is the IN pipe beside the OUT data pipe.
        m_FeedbackPipeIndex = 0;
        for (ULONG i = 0; i < m_pInterfaceInfo->NumberOfPipes; ++i) {
            if ((m_pInterfaceInfo->Pipes[i].EndpointAddress & 0x80) != 0) {
                m_FeedbackPipeIndex = static_cast<UCHAR>(i);
            }
        }
    }
    return status;
}

NTSTATUS CUsb20RenderStream::SubmitTransfer()
{
    // Feedback may ask for more than the data endpoint takes in a packet (an endpoint sized for the nominal rate
    // and one frame more): the packets then carry what it takes, as a host controller refuses a larger one.
    ULONG rate = static_cast<ULONG>(ReadLongAcquire(&m_MeasuredRate));
    if (m_TopRate != 0 && rate > m_TopRate) {
        rate = m_TopRate;
    }
    return SubmitRender(rate, FALSE);
}

TransferContext* CUsb20RenderStream::GetFreeFeedback()
{
    TransferContext* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_FeedbackLock, &irql);
    const ULONG slots = m_Transfers < MAX_STREAM_TRANSFERS ? m_Transfers : MAX_STREAM_TRANSFERS;
    for (ULONG i = 0; i < slots; ++i) {
        TransferContext* context = m_FeedbackFree[i];
        if (context != NULL &&
            InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_FeedbackBusy[i]), context,
                                              NULL) == NULL) {
            m_FeedbackFree[i] = NULL;
            found = context;
            break;
        }
    }
    KeReleaseSpinLock(&m_FeedbackLock, irql);
    return found;
}

void CUsb20RenderStream::RecycleFeedback(TransferContext* Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_FeedbackLock, &irql);
    m_FeedbackFree[Context->Slot] = Context;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_FeedbackBusy[Context->Slot]), NULL);
    IoReuseIrp(Context->Irp, STATUS_NOT_SUPPORTED);
    KeReleaseSpinLock(&m_FeedbackLock, irql);
}

NTSTATUS CUsb20RenderStream::BeforeTransfer(IUsbDevice* Device)
{
    if (!HasFeedbackPipe()) {
        return STATUS_SUCCESS;
    }
    TransferContext* context = GetFreeFeedback();
    if (context == NULL) {
        return STATUS_SUCCESS;
    }
    // Whole frames of the feedback endpoint's service interval: a host controller refuses any other count.
    const ULONG packets = m_MsPerTransfer * m_FeedbackPacketsPerMs;
    const ULONG size = Device->IsHighSpeed() ? HIGH_SPEED_FEEDBACK : FULL_SPEED_FEEDBACK;
    PURB urb = context->Urb;
    RtlZeroMemory(urb, IsochUrbBytes(packets));
    _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.Hdr.Length = static_cast<USHORT>(IsochUrbBytes(packets));
    t.PipeHandle = m_pInterfaceInfo->Pipes[m_FeedbackPipeIndex].PipeHandle;
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
    t.TransferBuffer = context->Data;
    t.TransferBufferLength = packets * size;
    t.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
        t.IsoPacket[i].Offset = i * size;
        t.IsoPacket[i].Length = size;
    }
    const NTSTATUS status = SendTransfer(Device, context, packets * size, FeedbackCompletionRoutine);
    // Only a device that has gone ends the data transfer; any other failure comes back through the completion.
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED ? status : STATUS_SUCCESS;
}

NTSTATUS CUsb20RenderStream::FeedbackCompletionRoutine(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* context = static_cast<TransferContext*>(Context);
    return static_cast<CUsb20RenderStream*>(context->Owner)->FeedbackComplete(Irp, context);
}

NTSTATUS CUsb20RenderStream::FeedbackComplete(PIRP Irp, TransferContext* Context)
{
    if (IsRunning() && Irp->IoStatus.Status != STATUS_CANCELLED) {
        if (NT_SUCCESS(TransferStatus(Irp, Context->Urb))) {
            ParseFeedback(Context);
        } else if (InterlockedExchange(&m_ErrorFlag, 2) != 2) {
            KeSetEvent(&m_KickEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    // Put back before it counts done: a waiter woken by the last transfer may free the contexts at once.
    RecycleFeedback(Context);
    TransferDone();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUsb20RenderStream::ParseFeedback(TransferContext* Context)
{
    const _URB_ISOCH_TRANSFER& t = Context->Urb->UrbIsochronousTransfer;
    const ULONG size = Context->Bytes == HIGH_SPEED_FEEDBACK * t.NumberOfPackets ? HIGH_SPEED_FEEDBACK
                                                                                 : FULL_SPEED_FEEDBACK;
    CFeedbackAverage average(m_CurrentWaveFormat.Format.nSamplesPerSec, m_PacketsPerMs,
                             size == HIGH_SPEED_FEEDBACK ? 8 : 1);
    // One value per millisecond: the last report of each millisecond that arrived whole. A missed packet leaves
    // nothing in its slot, and a millisecond without any report adds nothing.
    const ULONG perMs = t.NumberOfPackets / m_MsPerTransfer != 0 ? t.NumberOfPackets / m_MsPerTransfer : 1;
    for (ULONG ms = 0; ms * perMs < t.NumberOfPackets; ++ms) {
        const UCHAR* report = NULL;
        for (ULONG i = ms * perMs; i < (ms + 1) * perMs && i < t.NumberOfPackets; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& packet = t.IsoPacket[i];
            if (USBD_SUCCESS(packet.Status) && packet.Length >= size && packet.Offset + size <= Context->Bytes) {
                report = Context->Data + packet.Offset;
            }
        }
        if (report != NULL) {
            average.Add(FeedbackValue(report, size));
        }
    }
    LONG rate = 0;
    if (average.Result(m_MsPerTransfer, &rate)) {
        InterlockedExchange(&m_MeasuredRate, rate);
    }
}

NTSTATUS CUsb20RenderStream::TransferComplete(PDEVICE_OBJECT, PIRP Irp, TransferContext* Context)
{
    // Only the transfer's own status counts: a packet the device missed is not an error here.
    return CompleteRender(Irp, Context, FALSE);
}

NTSTATUS CUsb20RenderStream::ResetPipe(IUsbDevice* Device, UCHAR PipeIndex)
{
    _URB_PIPE_REQUEST request = {};
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    if (m_pInterfaceInfo == NULL || PipeIndex >= m_pInterfaceInfo->NumberOfPipes) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    request.PipeHandle = m_pInterfaceInfo->Pipes[PipeIndex].PipeHandle;
    return Device->SubmitUrb(reinterpret_cast<PURB>(&request));
}

NTSTATUS CUsb20RenderStream::RecoverFromError()
{
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    WaitAllDone();
    InterlockedExchange(&m_ErrorFlag, 0);
    SetDeviceGone(device->CheckPortStatus());
    NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
    if (!IsDeviceGone()) {
        // A halted pipe is cleared: the data pipe, then the feedback pipe beside it.
        status = HasDataPipe() ? ResetPipe(device, m_DataPipeIndex) : STATUS_DEVICE_DATA_ERROR;
        if (NT_SUCCESS(status) && HasFeedbackPipe()) {
            status = ResetPipe(device, m_FeedbackPipeIndex);
        }
        m_StartFrame = GetCurrentFrame() + 2;
        if (NT_SUCCESS(status)) {
            status = FillTransfers(RESTART_TRANSFERS);
        }
    }
    device->Release();
    if (!NT_SUCCESS(status) && status != STATUS_DEVICE_NOT_CONNECTED) {
        // A pipe that cannot be reset, or a restart that fails, would leave the stream running with nothing in
        // flight: it recovers the longer way instead, through the zero-bandwidth setting and back, which cycles
        // the port when that fails too.
        status = CUsbAudioStream::RecoverFromError();
    }
    return status;
}

NTSTATUS CUsb20RenderStream::SendVendorFormatRequest()
{
    if (m_pOpenOwner == NULL || !IsEqualGUID(m_pOpenOwner->Format.SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_DSD)) {
        return STATUS_SUCCESS;
    }
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    constexpr ULONG size = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, TEMPORARY_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb != NULL) {
        RtlZeroMemory(urb, size);
        UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_INTERFACE, static_cast<USHORT>(size),
                              USBD_TRANSFER_DIRECTION_OUT, 0, VENDOR_FORMAT_REQUEST, 0,
                              static_cast<USHORT>(m_InterfaceNumber), NULL, NULL, 0, NULL);
        status = device->SubmitUrb(urb);
        ExFreePoolWithTag(urb, TEMPORARY_TAG);
    }
    device->Release();
    return status;
}
