// CUsbAudioStream: the transfer pool, the endpoint geometry of an alternate setting, and the submission and
// completion steps that every USB stream shares.
#include "stream/usb_audio_stream.h"

#include "core/iaudio_hal.h"
#include "stream/streaming_endpoint.h"

PUSB_COMMON_DESCRIPTOR CUsbAudioStream::FirstEndpointOf(IUsbDevice* Device, UCHAR AlternateSetting,
                                                        PUSB_CONFIGURATION_DESCRIPTOR* Config)
{
    *Config = Device->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR iface = FindStreamingSetting(*Config, m_InterfaceNumber, AlternateSetting);
    return iface != NULL ? reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(
                               NextSettingEndpoint(*Config, reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(iface)))
                         : NULL;
}

IUsbDevice* CUsbAudioStream::QueryUsbDevice()
{
    IUsbDevice* device = NULL;
    if (m_pHal == NULL || !NT_SUCCESS(m_pHal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device)))) {
        return NULL;
    }
    return device;
}

NTSTATUS CUsbAudioStream::AllocTransferContext(TransferContext** Context)
{
    *Context = NULL;
    auto* context = static_cast<TransferContext*>(ExAllocateFromNPagedLookasideList(&m_ContextList));
    auto* data = static_cast<PUCHAR>(ExAllocateFromNPagedLookasideList(&m_DataList));
    auto* urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&m_UrbList));
    IUsbDevice* device = QueryUsbDevice();
    PIRP irp = device != NULL ? device->AllocateIrp() : NULL;
    if (device != NULL) {
        device->Release();
    }
    if (context == NULL || data == NULL || urb == NULL || irp == NULL) {
        if (context != NULL) {
            ExFreeToNPagedLookasideList(&m_ContextList, context);
        }
        if (data != NULL) {
            ExFreeToNPagedLookasideList(&m_DataList, data);
        }
        if (urb != NULL) {
            ExFreeToNPagedLookasideList(&m_UrbList, urb);
        }
        if (irp != NULL) {
            IoFreeIrp(irp);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(context, sizeof(TransferContext));
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    context->Irp = irp;
    context->Urb = urb;
    context->Owner = static_cast<IUsbStreamControl*>(this);
    context->Data = data;
    *Context = context;
    return STATUS_SUCCESS;
}

void CUsbAudioStream::FreeTransferContext(TransferContext* Context)
{
    ExFreeToNPagedLookasideList(&m_DataList, Context->Data);
    ExFreeToNPagedLookasideList(&m_UrbList, Context->Urb);
    IoFreeIrp(Context->Irp);
    ExFreeToNPagedLookasideList(&m_ContextList, Context);
}

void CUsbAudioStream::FreeTransfers()
{
    for (ULONG i = 0; i < MAX_STREAM_TRANSFERS; ++i) {
        TransferContext* context = m_FreeContexts[i] != NULL ? m_FreeContexts[i] : m_BusyContexts[i];
        m_FreeContexts[i] = NULL;
        m_BusyContexts[i] = NULL;
        if (context != NULL) {
            FreeTransferContext(context);
        }
    }
}

TransferContext* CUsbAudioStream::GetFreeTransfer()
{
    TransferContext* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_PoolLock, &irql);
    const ULONG slots = m_Transfers < MAX_STREAM_TRANSFERS ? m_Transfers : MAX_STREAM_TRANSFERS;
    for (ULONG i = 0; i < slots; ++i) {
        TransferContext* context = m_FreeContexts[i];
        if (context != NULL &&
            InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_BusyContexts[i]), context, NULL) ==
                NULL) {
            m_FreeContexts[i] = NULL;
            found = context;
            break;
        }
    }
    KeReleaseSpinLock(&m_PoolLock, irql);
    return found;
}

void CUsbAudioStream::RecycleTransfer(TransferContext* Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PoolLock, &irql);
    m_FreeContexts[Context->Slot] = Context;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_BusyContexts[Context->Slot]), NULL);
    IoReuseIrp(Context->Irp, STATUS_NOT_SUPPORTED);
    KeReleaseSpinLock(&m_PoolLock, irql);
}

NTSTATUS CUsbAudioStream::CompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto* context = static_cast<TransferContext*>(Context);
    return context->Owner->TransferComplete(DeviceObject, Irp, context);
}

NTSTATUS CUsbAudioStream::FindAlternateSetting(const WAVEFORMATEXTENSIBLE* Format, ULONG* AlternateSetting)
{
    if (Format == NULL || AlternateSetting == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_EngineLock);
    for (LIST_ENTRY* e = m_FormatEntries.Flink; e != &m_FormatEntries; e = e->Flink) {
        StreamFormatEntry* entry = CONTAINING_RECORD(e, StreamFormatEntry, Links);
        WAVEFORMATEXTENSIBLE format;
        RtlCopyMemory(&format, &entry->Format, sizeof(format));
        if (FormatMatches(&format, Format)) {
            *AlternateSetting = entry->AlternateSetting;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

ULONG CUsbAudioStream::GetCurrentFrame()
{
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        return 0;
    }
    ULONG frame = 0;
    device->GetCurrentFrame(&frame);
    device->Release();
    return frame;
}

ULONG CUsbAudioStream::GetPacketsPerFrame(UCHAR AlternateSetting, UCHAR Usage)
{
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        return 0;
    }
    ULONG packets = 1;
    PUSB_CONFIGURATION_DESCRIPTOR config = NULL;
    for (PUSB_COMMON_DESCRIPTOR d = FirstEndpointOf(device, AlternateSetting, &config); d != NULL;
         d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(NextSettingEndpoint(config, d))) {
        auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d);
        const UCHAR type = endpoint->bmAttributes & 0x03;
        const UCHAR usage = (endpoint->bmAttributes >> 4) & 0x03;
        if (type == USB_ENDPOINT_TYPE_ISOCHRONOUS && usage == Usage) {
            // An endpoint served less often than once per millisecond gives 0: the stream cannot run on it.
            packets = PacketsPerMsOfInterval(device->IsHighSpeed(), endpoint->bInterval);
            break;
        }
    }
    device->Release();
    return packets;
}

ULONG CUsbAudioStream::GetFramesPerPacket(UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Format)
{
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        const ULONG per = m_PacketsPerMs != 0 ? m_PacketsPerMs * 1000 : 1000;
        return Format->Format.nSamplesPerSec / per + 6;
    }
    ULONG frames = 0;
    PUSB_CONFIGURATION_DESCRIPTOR config = NULL;
    PUSB_COMMON_DESCRIPTOR d = FirstEndpointOf(device, AlternateSetting, &config);
    if (d != NULL && Format->Format.nBlockAlign != 0) {
        frames = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d)->wMaxPacketSize / Format->Format.nBlockAlign;
    }
    device->Release();
    return frames;
}

PURB CUsbAudioStream::BuildIsochTransfer(TransferContext* Context, ULONG Packets, BOOLEAN In)
{
    PURB urb = Context->Urb;
    const ULONG size = IsochUrbBytes(Packets);
    RtlZeroMemory(urb, size);
    _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.Hdr.Length = static_cast<USHORT>(size);
    t.PipeHandle = m_pInterfaceInfo->Pipes[m_DataPipeIndex].PipeHandle;
    t.TransferBuffer = Context->Data;
    t.NumberOfPackets = Packets;
    t.TransferFlags = In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    if (m_bUseStartFrame) {
        t.StartFrame = m_StartFrame;
        m_StartFrame += m_MsPerTransfer;
    } else {
        t.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
    }
    return urb;
}

TransferContext* CUsbAudioStream::BeginSubmission(IUsbDevice** Device, NTSTATUS* Status, KIRQL* Irql)
{
    KeAcquireSpinLock(&m_SubmitLock, Irql);
    *Device = QueryUsbDevice();
    *Status = *Device != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (*Device == NULL || IsDeviceGone() || !IsRunning()) {
        return NULL;
    }
    if (!HasDataPipe()) {
        // The setting has no endpoint of the stream's direction: a transfer would name a pipe it does not have.
        *Status = STATUS_DEVICE_DATA_ERROR;
        return NULL;
    }
    TransferContext* context = GetFreeTransfer();
    if (context == NULL) {
        *Status = STATUS_BUFFER_TOO_SMALL;
    }
    return context;
}

void CUsbAudioStream::EndSubmission(IUsbDevice* Device, KIRQL Irql)
{
    if (Device != NULL) {
        Device->Release();
    }
    KeReleaseSpinLock(&m_SubmitLock, Irql);
}

NTSTATUS CUsbAudioStream::SendTransfer(IUsbDevice* Device, TransferContext* Context, ULONG Bytes,
                                      PIO_COMPLETION_ROUTINE Routine)
{
    Context->Bytes = Bytes;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Context->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Context->Urb;
    IoSetCompletionRoutine(Context->Irp, Routine, Context, TRUE, TRUE, TRUE);
    // The count and the all-done event change together under the pool lock. Apart, a completion that took the
    // count to 0 could set the event after a submission on another processor had taken it back to 1 and cleared
    // it: a stop would then find every transfer done while one was still out, and go on beside its completion.
    KIRQL irql;
    KeAcquireSpinLock(&m_PoolLock, &irql);
    if (InterlockedIncrement(&m_TransfersInFlight) == 1) {
        KeClearEvent(&m_AllDoneEvent);
    }
    KeReleaseSpinLock(&m_PoolLock, irql);
    return Device->CallDriver(Context->Irp);
}

void CUsbAudioStream::TransferDone()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PoolLock, &irql);
    if (InterlockedDecrement(&m_TransfersInFlight) == 0) {
        KeSetEvent(&m_AllDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_PoolLock, irql);
}

void CUsbAudioStream::WaitAllDone()
{
    KeWaitForSingleObject(&m_AllDoneEvent, Executive, KernelMode, FALSE, NULL);
    // The completion that set the event may still hold the pool lock: once it is free, the completion has let
    // go of this stream, and the caller may take its transfers apart.
    KIRQL irql;
    KeAcquireSpinLock(&m_PoolLock, &irql);
    KeReleaseSpinLock(&m_PoolLock, irql);
}

void CUsbAudioStream::CompleteTransfer(TransferContext* Context, NTSTATUS Status)
{
    RecycleTransfer(Context);
    if (IsRunning()) {
        if (!NT_SUCCESS(Status) && Status != STATUS_CANCELLED) {
            // One kick per burst of errors: the worker recovers once every transfer is back.
            if (InterlockedExchange(&m_ErrorFlag, 2) != 2) {
                KeSetEvent(&m_KickEvent, IO_NO_INCREMENT, FALSE);
            }
        } else {
            // 1 marks a resubmission under way. The flag goes back to 0 only while it still says 1: an error that
            // another processor raised in between stays pending, and nothing is resubmitted over it. A completion
            // that finds another one's 1 resubmits as well, so neither transfer is lost. A cancelled transfer (an
            // aborted pipe, a reset port) is put back like a finished one. The replacement goes out before this
            // transfer counts as done, so the count in flight never passes through 0 (the all-done event) while
            // it is on its way.
            const LONG flag = InterlockedCompareExchange(&m_ErrorFlag, 1, 0);
            if (flag == 0 ? InterlockedCompareExchange(&m_ErrorFlag, 0, 1) == 1 : flag == 1) {
                SubmitTransfer();
            }
        }
    }
    TransferDone();
}

NTSTATUS CUsbAudioStream::TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context)
{
    if (IsRunning()) {
        const NTSTATUS status = Irp->IoStatus.Status;
        if (!NT_SUCCESS(status) || USBD_ERROR(Context->Urb->UrbHeader.Status)) {
            if (InterlockedExchange(&m_ErrorFlag, 2) != 2) {
                KeSetEvent(&m_KickEvent, IO_NO_INCREMENT, FALSE);
            }
        } else if (InterlockedCompareExchange(&m_ErrorFlag, 1, 0) == 0) {
            KeSetEvent(&m_KickEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    // The slot is emptied before the context goes, so that nothing frees it twice, and both happen before the
    // transfer counts as done: a waiter woken by the last one may free the slots and delete the lists at once.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_BusyContexts[Context->Slot]), NULL);
    FreeTransferContext(Context);
    TransferDone();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUsbAudioStream::AbortPipe()
{
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (GetDataPipeHandle() != NULL) {
        _URB_PIPE_REQUEST request = {};
        static_assert(sizeof(_URB_PIPE_REQUEST) == 40, "a pipe request is 40 bytes");
        request.Hdr.Length = sizeof(request);
        request.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
        request.PipeHandle = GetDataPipeHandle();
        status = device->SubmitUrb(reinterpret_cast<PURB>(&request));
    }
    device->Release();
    return status;
}

PVOID CUsbAudioStream::GetDataPipeHandle()
{
    return HasDataPipe() ? m_pInterfaceInfo->Pipes[m_DataPipeIndex].PipeHandle : NULL;
}

void CUsbAudioStream::Publish(ULONG Type, PUCHAR Data, ULONG Length)
{
    StreamEngineMessage message = {};
    message.Owner = m_pOwner;
    message.Type = Type;
    if (Type == STREAM_ENGINE_MSG_PACKET_DONE) {
        message.PacketDone.Bytes = Length;
    } else {
        message.Buffer.Data = Data;
        message.Buffer.Length = Length;
    }
    NotifyClients(&message);
}

void CUsbAudioStream::NotifyClients(StreamEngineMessage* Message)
{
    if (m_pCallbackObject != NULL) {
        ExNotifyCallback(m_pCallbackObject, Message, NULL);
    }
}
