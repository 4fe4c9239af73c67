// I/O requests: allocation, stack locations, dispatch, completion with its routines, cancel, and the device-control
// requests that the I/O manager builds for a waiting caller.
#include "kernel_private.h"

using namespace platform;
using namespace platform::detail;

namespace {

constexpr ULONG kIrpTag = MakePoolTag('I', 'r', 'p', ' ');
constexpr ULONG kSystemBufferTag = MakePoolTag('I', 'o', 'S', 'b');
// The request was built by the I/O manager for a waiting caller: completion finishes it (copy back, status
// block, free, event). Kept in the flags beside the kernel's own bits.
constexpr ULONG kIrpThreaded = 0x40000000;

KSPIN_LOCK g_cancelLock = 0;

void Misuse(const char* call, const void* caller, const std::string& text)
{
    Violate(verifier::Violation::IrpMisuse, call, caller, kIrpTag, text);
}

PIO_STACK_LOCATION FirstLocation(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// The I/O manager's part of completion once every driver is done: buffered output, status block, event.
void FinishThreadedIrp(PIRP irp)
{
    if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
        if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer != nullptr &&
            irp->IoStatus.Information > 0) {
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
        }
    }
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = irp->IoStatus;
    }
    PKEVENT event = irp->UserEvent;
    // Free first: a waiter that wakes may end the machine's work at once.
    IoFreeIrp(irp);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    std::memset(Irp, 0, PacketSize);
    Irp->Type = 6;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = FirstLocation(Irp) + StackSize;
    Irp->ThreadListEntry.Flink = &Irp->ThreadListEntry;
    Irp->ThreadListEntry.Blink = &Irp->ThreadListEntry;
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN)
{
    if (StackSize < 1) {
        Misuse("IoAllocateIrp", __builtin_return_address(0), "a request needs at least one stack location");
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kIrpTag));
    if (irp == nullptr) {
        return nullptr;
    }
    IoInitializeIrp(irp, size, StackSize);
    return irp;
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    ULONG keep = Irp->Flags & kIrpThreaded;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->Flags = keep;
    Irp->IoStatus.Status = Status;
}

void IoFreeIrp(PIRP Irp)
{
    if (Irp == nullptr) {
        return;
    }
    if (Irp->CancelRoutine != nullptr) {
        Misuse("IoFreeIrp", __builtin_return_address(0), "a request freed with a cancel routine set");
    }
    ExFreePoolWithTag(Irp, kIrpTag);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Violate(verifier::Violation::IrqlMismatch, "IoCallDriver", __builtin_return_address(0), 0,
                "a request sent above DISPATCH_LEVEL");
    }
    if (Irp->CurrentLocation <= 1) {
        Misuse("IoCallDriver", __builtin_return_address(0), "no stack location left for the next driver");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    sp->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch =
        sp->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION ? DeviceObject->DriverObject->MajorFunction[sp->MajorFunction]
                                                     : nullptr;
    if (dispatch == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(DeviceObject, Irp);
}

void IoCompleteRequest(PIRP Irp, CCHAR)
{
    const void* caller = __builtin_return_address(0);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Violate(verifier::Violation::IrqlMismatch, "IoCompleteRequest", caller, 0,
                "a request completed above DISPATCH_LEVEL");
    }
    if (Irp->CurrentLocation > Irp->StackCount) {
        Misuse("IoCompleteRequest", caller, "a request completed that no driver owns (completed twice?)");
        return;
    }
    if (Irp->CancelRoutine != nullptr) {
        Misuse("IoCompleteRequest", caller, "a request completed with its cancel routine still set");
    }
    if (Irp->IoStatus.Status == STATUS_PENDING || Irp->IoStatus.Status == STATUS_MORE_PROCESSING_REQUIRED) {
        Misuse("IoCompleteRequest", caller, "a request completed with a status that is no final status");
    }

    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    for (; Irp->CurrentLocation <= Irp->StackCount + 1; ++sp) {
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS status = Irp->IoStatus.Status;
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                             (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR) != 0) ||
                                             (Irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL) != 0));
        std::memset(sp, 0, sizeof(*sp));
        if (invoke) {
            // The routine belongs to the driver above this location: it runs with that driver's device.
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
        IoSkipCurrentIrpStackLocation(Irp);
    }

    if ((Irp->Flags & kIrpThreaded) != 0) {
        FinishThreadedIrp(Irp);
        return;
    }
    Misuse("IoCompleteRequest", caller,
           "a request allocated by a driver completed past its top: no completion routine took it back");
}

void IoAcquireCancelSpinLock(KIRQL* Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine releases the cancel spin lock at CancelIrql.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    routine(device, Irp);
    return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;

    if ((IoControlCode & 3) == METHOD_NEITHER) {
        sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    } else {
        // Buffered (and, without memory descriptors in this machine, direct): one system buffer large enough
        // for either direction carries the input in and the output back.
        ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (length > 0) {
            irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, length, kSystemBufferTag);
            if (irp->AssociatedIrp.SystemBuffer == nullptr) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memset(irp->AssociatedIrp.SystemBuffer, 0, length);
            if (InputBuffer != nullptr && InputBufferLength > 0) {
                std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            }
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer != nullptr && OutputBufferLength > 0) {
                irp->Flags |= IRP_INPUT_OPERATION;
            }
        }
        irp->UserBuffer = OutputBuffer;
    }
    irp->Flags |= kIrpThreaded;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    return irp;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

void PoStartNextPowerIrp(PIRP) {}

namespace {

struct PowerRequest {
    PDEVICE_OBJECT physical;
    PDEVICE_OBJECT top;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* request = static_cast<PowerRequest*>(context);
    IO_STATUS_BLOCK status = irp->IoStatus;
    PDEVICE_OBJECT top = request->top;
    // The requester hears of it at PASSIVE_LEVEL, as the power manager's worker tells it.
    platform::detail::QueueWork([request, irp, status, top]() mutable {
        if (request->completion != nullptr) {
            request->completion(request->physical, request->minor, request->state, request->context, &status);
        }
        IoFreeIrp(irp);
        ObDereferenceObject(top);
        delete request;
    });
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    if (DeviceObject == nullptr || (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER) ||
        PowerState.DeviceState < PowerDeviceD0 || PowerState.DeviceState > PowerDeviceD3) {
        return STATUS_INVALID_PARAMETER_2;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* request = new PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
    // The first location is the power manager's own, for its completion.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    if (Irp != nullptr) {
        *Irp = irp;
    }
    platform::detail::QueueWork([top, irp] { PoCallDriver(top, irp); });
    return STATUS_PENDING;
}

static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument2));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4));
static_assert(sizeof(IO_STACK_LOCATION) == 72);
