// The private request dispatch. Every answer's Information is the number of bytes the operation wrote into the
// buffer and never more than the caller's output buffer: the I/O manager copies Information bytes back, for a
// warning status too, so a needed length answered as Information would be copied past the caller's buffer.
#include "asio/asio_dispatch.h"

#include "asio/asio_requests.h"
#include "asio/iasio_device.h"
#include "core/device_context.h"
#include "platform/process.h"

namespace {

// Returns a referenced interface or null; every caller in this file releases it once done.
IAsioDevice* QueryAsioDevice(IAudioHal* Hal)
{
    IAsioDevice* asio = nullptr;
    if (Hal == nullptr || !NT_SUCCESS(Hal->QueryInterface(IID_IAsioDevice, reinterpret_cast<PVOID*>(&asio)))) {
        return nullptr;
    }
    return asio;
}

// Create and close turn any failure into STATUS_UNSUCCESSFUL for both the IRP and the return
// value.
NTSTATUS CompleteFileRequest(PIRP Irp, NTSTATUS Status)
{
    if (!NT_SUCCESS(Status)) {
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        Status = STATUS_UNSUCCESSFUL;
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The event handle of a set-notify or start request: 8 bytes, or 4 zero-extended from a 32-bit process.
HANDLE EventHandleOf(PVOID Buffer, BOOLEAN Caller32Bit)
{
    // The length check already demanded exactly 4 or 8 input bytes for this bitness, so the copy
    // stays inside the buffer.
    if (Caller32Bit) {
        ULONG value;
        RtlCopyMemory(&value, Buffer, sizeof(value));
        return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
    }
    ULONGLONG value;
    RtlCopyMemory(&value, Buffer, sizeof(value));
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
}

// The create-buffers request of a 32-bit caller: the service answers 8-byte addresses, the caller's buffer holds
// 4-byte ones.
NTSTATUS CreateBuffers32(IAsioDevice* Asio, PFILE_OBJECT Key, PVOID Buffer, ULONG Out, ULONG* Written)
{
    // Each 4-byte address in the caller's buffer is an 8-byte one in the service's answer, so the
    // scratch buffer is 2 * Out; the bound keeps that doubling within a ULONG. For example, Out 16
    // gives wide 32, four addresses and Written 16.
    if (Out > 0x7FFFFFFFu) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG wide = 2 * Out;
    auto* answer = static_cast<ULONGLONG*>(
        ExAllocatePoolWithTag(PagedPool, wide != 0 ? wide : sizeof(ULONGLONG), ASIO_THUNK_TAG));
    if (answer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG length = wide;
    NTSTATUS status = Asio->CreateBuffers(Key, static_cast<AsioCreateBuffersRequest*>(Buffer), answer, &length);
    if (NT_SUCCESS(status)) {
        // The addresses are narrowed in place over the request, keeping each one's low 32 bits.
        auto* narrow = static_cast<ULONG*>(Buffer);
        for (ULONG i = 0; i < length / sizeof(ULONGLONG); ++i) {
            narrow[i] = static_cast<ULONG>(answer[i]);
        }
        *Written = length / 2;
    }
    ExFreePoolWithTag(answer, ASIO_THUNK_TAG);
    return status;
}

// Runs the operation of a request whose lengths passed; Written receives the bytes put into the buffer.
NTSTATUS RunRequest(IAsioDevice* Asio, PIRP Irp, ULONG Code, PVOID Buffer, ULONG In, ULONG Out, ULONG* Written)
{
    // The file object is the key the service uses to tell open clients apart.
    PFILE_OBJECT key = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    auto* value = static_cast<ULONG*>(Buffer);
    const BOOLEAN caller32 = IoIs32bitProcess(Irp);
    NTSTATUS status;
    ULONG length = Out;
    switch (Code) {
    case IOCTL_ASIO_GET_DRIVER_NAME:
        // For variable-size answers, length goes in as Out and comes back as bytes written; only
        // exact STATUS_SUCCESS counts them, so a warning reports nothing written.
        status = Asio->GetDriverName(key, static_cast<char*>(Buffer), &length);
        *Written = status == STATUS_SUCCESS ? length : 0;
        return status;
    case IOCTL_ASIO_GET_CHANNELS:
        // Written is the full record size even when Out is smaller; the dispatcher clamps
        // Information to Out.
        status = Asio->GetChannels(key, static_cast<AsioChannelCounts*>(Buffer), Out);
        *Written = sizeof(AsioChannelCounts);
        return status;
    case IOCTL_ASIO_GET_CHANNEL_INFO:
        // The channel and its direction come in the request: a shorter input leaves them unset.
        if (In < 2 * sizeof(ULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        status = Asio->GetChannelInfo(key, static_cast<AsioChannelInfo*>(Buffer), Out);
        *Written = sizeof(AsioChannelInfo);
        return status;
    case IOCTL_ASIO_GET_SAMPLE_TYPES:
        status = Asio->GetSampleTypes(key, static_cast<AsioSampleTypeList*>(Buffer), &length);
        *Written = status == STATUS_SUCCESS ? length : 0;
        return status;
    case IOCTL_ASIO_GET_LATENCY_TABLE:
        status = Asio->GetLatencyTable(key, static_cast<AsioLatencyTable*>(Buffer), &length);
        *Written = status == STATUS_SUCCESS ? length : 0;
        return status;
    case IOCTL_ASIO_SET_NOTIFY_EVENT: {
        HANDLE event = EventHandleOf(Buffer, caller32);
        return Asio->SetNotifyEvent(key, &event);
    }
    case IOCTL_ASIO_GET_BUFFERS_CREATED:
        status = Asio->GetBuffersCreated(key, value);
        *Written = sizeof(ULONG);
        return status;
    case IOCTL_ASIO_SET_SAMPLE_TYPE:
        // InputAtLeast guaranteed at least one ULONG here.
        return Asio->SetSampleType(key, *value);
    case IOCTL_ASIO_SET_LATENCY_INDEX:
        status = Asio->SetLatencyIndex(key, *value);
        // With room in the output, the new latencies follow the index change; otherwise nothing is
        // written back.
        if (NT_SUCCESS(status) && Out >= sizeof(AsioLatencies)) {
            status = Asio->GetLatencies(key, static_cast<AsioLatencies*>(Buffer));
            *Written = sizeof(AsioLatencies);
        }
        return status;
    case IOCTL_ASIO_GET_LATENCIES:
        status = Asio->GetLatencies(key, static_cast<AsioLatencies*>(Buffer));
        *Written = sizeof(AsioLatencies);
        return status;
    case IOCTL_ASIO_GET_SAMPLE_RATE:
        status = Asio->GetSampleRate(key, value);
        *Written = sizeof(ULONG);
        return status;
    case IOCTL_ASIO_CAN_SAMPLE_RATE:
        return Asio->CanSampleRate(key, value);
    case IOCTL_ASIO_SET_SAMPLE_RATE:
        return Asio->SetSampleRate(key, value);
    case IOCTL_ASIO_GET_BUFFER_SIZE:
        status = Asio->GetBufferSize(key, static_cast<AsioBufferSizes*>(Buffer));
        *Written = sizeof(AsioBufferSizes);
        return status;
    case IOCTL_ASIO_CREATE_BUFFERS: {
        // The entries the request names must all be in its input.
        const ULONG needed = In >= ASIO_CREATE_REQUEST_HEADER
                                 ? AsioCreateRequestBytes(static_cast<AsioCreateBuffersRequest*>(Buffer)->EntryCount)
                                 : 0;
        // A zero from AsioCreateRequestBytes, or an input shorter than the header, is refused like
        // an input too short for its entries.
        if (needed == 0 || In < needed) {
            return STATUS_INVALID_PARAMETER;
        }
        if (caller32) {
            return CreateBuffers32(Asio, key, Buffer, Out, Written);
        }
        // A 64-bit caller receives the answer over its request in the same buffer, and length
        // carries Out in and bytes written out.
        status = Asio->CreateBuffers(key, static_cast<AsioCreateBuffersRequest*>(Buffer), Buffer, &length);
        *Written = length;
        return status;
    }
    case IOCTL_ASIO_DISPOSE_BUFFERS:
        return Asio->DisposeBuffers(key);
    case IOCTL_ASIO_START: {
        HANDLE event = EventHandleOf(Buffer, caller32);
        return Asio->Start(key, &event);
    }
    case IOCTL_ASIO_STOP:
        // Stop receives the IRP and may answer STATUS_PENDING, in which case the dispatcher leaves
        // it uncompleted.
        return Asio->Stop(key, Irp);
    case IOCTL_ASIO_RELEASE_NOTIFY_EVENT:
        return Asio->ReleaseNotifyEvent(key);
    case IOCTL_ASIO_CAN_IO_FORMAT:
        return Asio->CanIoFormat(key, value);
    case IOCTL_ASIO_SET_IO_FORMAT:
        return Asio->SetIoFormat(key, value);
    case IOCTL_ASIO_GET_IO_FORMAT:
        status = Asio->GetIoFormat(key, value);
        *Written = sizeof(ULONG);
        return status;
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

}  // namespace

// The name compare ignores case; a request with no file object is never an ASIO one.
BOOLEAN IsAsioFile(PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return file != nullptr && RtlCompareUnicodeString(&file->FileName, &g_AsioFileName, TRUE) == 0;
}

NTSTATUS AsioDispatchCreate(IAudioHal* Hal, PIRP Irp)
{
    IAsioDevice* asio = QueryAsioDevice(Hal);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (asio != nullptr) {
        status = asio->Open(IoGetCurrentIrpStackLocation(Irp)->FileObject);
        asio->Release();
    }
    return CompleteFileRequest(Irp, status);
}

NTSTATUS AsioDispatchClose(IAudioHal* Hal, PIRP Irp)
{
    IAsioDevice* asio = QueryAsioDevice(Hal);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (asio != nullptr) {
        status = asio->Close(IoGetCurrentIrpStackLocation(Irp)->FileObject);
        asio->Release();
    }
    return CompleteFileRequest(Irp, status);
}

// Completion follows a fixed order: look up the device and the request's row, get the length
// verdict, run the request, then complete it.
NTSTATUS AsioDispatchDeviceControl(IAudioHal* Hal, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG written = 0;
    NTSTATUS status;
    IAsioDevice* asio = QueryAsioDevice(Hal);
    const AsioRequestRow* row = FindAsioRequest(code);
    if (asio == nullptr) {
        status = STATUS_INVALID_PARAMETER;
    } else if (row == nullptr) {
        status = STATUS_NOT_SUPPORTED;
    } else {
        // NeedsLength becomes STATUS_BUFFER_OVERFLOW, a warning with Information 0. NoData
        // completes as success with nothing written.
        switch (CheckAsioRequestLengths(*row, in, out, buffer != nullptr, IoIs32bitProcess(Irp))) {
        case AsioLengthVerdict::Run:
            status = RunRequest(asio, Irp, code, buffer, in, out, &written);
            break;
        case AsioLengthVerdict::NeedsLength:
            status = STATUS_BUFFER_OVERFLOW;
            break;
        case AsioLengthVerdict::TooSmall:
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        default:
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (asio != nullptr) {
        asio->Release();
    }
    // A pending IRP is returned untouched, and its completion belongs to the operation that pended
    // it.
    if (status == STATUS_PENDING) {
        return status;
    }
    Irp->IoStatus.Status = status;
    // Errors carry no bytes, and anything else carries written capped at Out. For example, a
    // record of 8 bytes with Out 4 answers 4.
    Irp->IoStatus.Information = !NT_ERROR(status) ? (written < out ? written : out) : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
