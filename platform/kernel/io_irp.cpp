// I/O requests: allocation, stack locations, dispatch, completion with its routines, cancel, and the device-control
// requests that the I/O manager builds for a waiting caller.
#include "kernel_private.h"

using namespace platform;
using namespace platform::detail;

namespace {

// Pool tag of every request from IoAllocateIrp, also named in misuse reports.
constexpr ULONG kIrpTag = MakePoolTag('I', 'r', 'p', ' ');
// Pool tag of the system buffers of buffered device-control requests.
constexpr ULONG kSystemBufferTag = MakePoolTag('I', 'o', 'S', 'b');
// The request was built by the I/O manager for a waiting caller: completion finishes it (copy back, status
// block, free, event). Kept in the flags beside the kernel's own bits.
constexpr ULONG kIrpThreaded = 0x40000000;

// One lock shared by the cancel handling of every request.
KSPIN_LOCK g_cancelLock = 0;

void Misuse(const char* call, const void* caller, const std::string& text)
{
    // Every request misuse is reported under the request tag, with the code to blame as caller.
    Violate(verifier::Violation::IrpMisuse, call, caller, kIrpTag, text);
}
// Pool tag of memory descriptors from IoAllocateMdl.
constexpr ULONG kMdlTag = MakePoolTag('I', 'o', 'M', 'd');

// One driver's turn with a request: from IoCallDriver handing it over until both its dispatch routine has
// returned and completion has passed its stack location. Then the status it returned must agree with whether
// its location was marked pending.
struct DispatchTurn {
    // The request and the stack location this driver was given. Both are compared with pointer
    // equality.
    PIRP irp;
    PIO_STACK_LOCATION location;
    // The dispatch routine, named as the culprit in reports.
    const void* routine;
    // Set by IoCallDriver once the dispatch routine is back, together with the status it returned.
    bool returned = false;
    NTSTATUS status = STATUS_SUCCESS;
    // Set by LocationCompleted when completion passes the location, together with whether
    // SL_PENDING_RETURNED was set there.
    bool completed = false;
    bool marked = false;
};

// A request that a completion routine took back with STATUS_MORE_PROCESSING_REQUIRED although it did not
// allocate it (it holds a stack location of the request, or the request is the I/O manager's): the routine's
// driver must complete it again.
struct KeptRequest {
    // The completion routine that returned STATUS_MORE_PROCESSING_REQUIRED, named in reports.
    const void* routine;
};

// Every table here is read and written only under lock.
struct IoTracking {
    std::mutex lock;
    // Turn ids start at 1 and never repeat.
    uint64_t nextTurn = 1;
    // Keyed by id rather than by request, because one request and location can carry several open
    // turns when a driver skips its location.
    std::unordered_map<uint64_t, DispatchTurn> turns;
    std::unordered_map<PIRP, const void*> irps;  // live requests and the code that allocated them
    // Cleared when the request is completed again; reported and dropped by OutstandingIo
    // otherwise.
    std::unordered_map<PIRP, KeptRequest> kept;
    // Live memory descriptors and the code that allocated them.
    std::unordered_map<PMDL, const void*> mdls;
};

IoTracking& T()
{
    // Built on first use, so tracking works from the first request.
    static IoTracking t;
    return t;
}

std::string Hex(LONG status)
{
    char buf[16];
    // Eight hex digits with leading zeros: status 259 prints as 0x00000103.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
    return buf;
}

// The verdict on a finished turn; empty when it kept the rule.
std::string PendingVerdict(const DispatchTurn& t)
{
    // Of the four pairings of returned status and pending mark, only these two break the rule.
    if (t.status == STATUS_PENDING && !t.marked) {
        return "the dispatch routine returned STATUS_PENDING without marking the request pending";
    }
    if (t.status != STATUS_PENDING && t.marked) {
        return "the dispatch routine marked the request pending but returned " + Hex(t.status);
    }
    return {};
}

// Completion reaches a stack location: the turns that handed the request to it are over (more than one when a
// driver skipped its own location and passed the request on with it).
void LocationCompleted(PIRP irp, PIO_STACK_LOCATION location)
{
    // The pending mark is read here, before IoCompleteRequest clears the location.
    bool marked = (location->Control & SL_PENDING_RETURNED) != 0;
    std::vector<std::pair<const void*, std::string>> verdicts;
    {
        auto& t = T();
        std::lock_guard<std::mutex> g(t.lock);
        for (auto it = t.turns.begin(); it != t.turns.end();) {
            DispatchTurn& turn = it->second;
            if (turn.irp != irp || turn.location != location || turn.completed) {
                ++it;
                continue;
            }
            turn.completed = true;
            turn.marked = marked;
            // The dispatch routine is still running. Its turn stays, marked completed, so that
            // IoCallDriver judges it on return.
            if (!turn.returned) {
                ++it;
                continue;
            }
            std::string verdict = PendingVerdict(turn);
            if (!verdict.empty()) {
                verdicts.emplace_back(turn.routine, verdict);
            }
            it = t.turns.erase(it);
        }
    }
    // Reported after t.lock is released, so reporting never runs under the tracking lock.
    for (const auto& [routine, verdict] : verdicts) {
        Misuse("IoCompleteRequest", routine, verdict);
    }
}


// Stack locations follow the IRP in the same allocation, as IoSizeOfIrp sizes it.
PIO_STACK_LOCATION FirstLocation(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// The I/O manager's part of completion once every driver is done: buffered output, status block, event.
void FinishThreadedIrp(PIRP irp, const void* completer)
{
    if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
        // Success and warnings copy back the bytes the driver reported (STATUS_BUFFER_OVERFLOW among them); an
        // error copies nothing. More bytes than the caller's output buffer holds would be copied past its end.
        ULONG_PTR bytes = NT_ERROR(irp->IoStatus.Status) ? 0 : irp->IoStatus.Information;
        if (bytes > irp->PlatformOutputLength) {
            Violate(verifier::Violation::BufferedCopyBack, "IoCompleteRequest", completer, kSystemBufferTag,
                    "a buffered request completed with status " + Hex(irp->IoStatus.Status) + " and Information " +
                        std::to_string(bytes) + ", but its output buffer holds " +
                        std::to_string(irp->PlatformOutputLength) + " bytes");
            bytes = irp->PlatformOutputLength;
        }
        // IRP_INPUT_OPERATION is set only when the caller gave an output buffer, so input-only
        // requests copy nothing back.
        if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && irp->UserBuffer != nullptr && bytes > 0) {
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
        }
    }
    // The status block is written before the event is set, so a waiter reads the final status.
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

// Example: 3 locations take sizeof(IRP) plus 3 × 72 = 216 bytes.
USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

// Zeroes the whole packet. CurrentLocation starts one past the last location, and so does the
// current pointer, so no location is current until IoCallDriver steps down. With 2 locations,
// CurrentLocation is 3, and the first IoCallDriver makes it 2 at FirstLocation + 1. The thread
// list entry points at itself, which is an empty list.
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
    // The quota argument is ignored.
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
    std::lock_guard<std::mutex> g(T().lock);
    // The allocating code is recorded so that OutstandingIo can name it if the request is never
    // freed.
    T().irps[irp] = __builtin_return_address(0);
    return irp;
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    // Only the threaded flag survives. IoInitializeIrp zeroes all else, including buffers, status
    // block and event pointers.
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
    // Freeing with a cancel routine set is reported, and the free goes on.
    if (Irp->CancelRoutine != nullptr) {
        Misuse("IoFreeIrp", __builtin_return_address(0), "a request freed with a cancel routine set");
    }
    const void* keptBy = nullptr;
    {
        auto& t = T();
        std::lock_guard<std::mutex> g(t.lock);
        t.irps.erase(Irp);
        for (auto it = t.turns.begin(); it != t.turns.end();) {
            // A finished location's turn outlives the request until its dispatch routine returns.
            it = it->second.irp == Irp && !it->second.completed ? t.turns.erase(it) : std::next(it);
        }
        auto k = t.kept.find(Irp);
        if (k != t.kept.end()) {
            keptBy = k->second.routine;
            t.kept.erase(k);
        }
    }
    // Only the I/O manager's requests are reported here. A driver-allocated request kept by a
    // routine may be freed instead of completed.
    if (keptBy != nullptr && (Irp->Flags & kIrpThreaded) != 0) {
        Misuse("IoFreeIrp", keptBy,
               "a completion routine kept a request of the I/O manager with STATUS_MORE_PROCESSING_REQUIRED and it "
               "was freed instead of completed");
    }
    ExFreePoolWithTag(Irp, kIrpTag);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Violate(verifier::Violation::IrqlMismatch, "IoCallDriver", __builtin_return_address(0), 0,
                "a request sent above DISPATCH_LEVEL");
    }
    // CurrentLocation 1 means the caller holds the last location. Example: a request with 1
    // location starts at 2, the first call takes it to 1, and a second call is refused here.
    if (Irp->CurrentLocation <= 1) {
        Misuse("IoCallDriver", __builtin_return_address(0), "no stack location left for the next driver");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Steps down one location, so the called driver reads its parameters where the caller wrote
    // them with IoGetNextIrpStackLocation.
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    sp->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch =
        sp->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION ? DeviceObject->DriverObject->MajorFunction[sp->MajorFunction]
                                                     : nullptr;
    // A major function beyond IRP_MJ_MAXIMUM_FUNCTION, or one the driver leaves null, completes
    // the request with STATUS_INVALID_DEVICE_REQUEST as if a driver had.
    if (dispatch == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    KIRQL irql = KeGetCurrentIrql();
    uint64_t id;
    {
        auto& t = T();
        std::lock_guard<std::mutex> g(t.lock);
        id = t.nextTurn++;
        // Recorded before dispatch, because the dispatch routine may complete the request before
        // it returns.
        t.turns.emplace(id, DispatchTurn{Irp, sp, reinterpret_cast<const void*>(dispatch)});
    }
    NTSTATUS status = dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != irql) {
        Violate(verifier::Violation::IrqlMismatch, "IoCallDriver", reinterpret_cast<const void*>(dispatch), 0,
                "a dispatch routine returned at IRQL " + std::to_string(KeGetCurrentIrql()) + "; it was called at " +
                    std::to_string(irql));
        // Restores the IRQL it was called at, so the caller continues at its own level.
        CurrentIrql() = irql;
    }
    std::string verdict;
    {
        auto& t = T();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.turns.find(id);
        // The turn is gone if the request was freed during dispatch. Otherwise it is judged now if
        // completion has already passed it, or later by LocationCompleted.
        if (it != t.turns.end()) {
            it->second.returned = true;
            it->second.status = status;
            if (it->second.completed) {
                verdict = PendingVerdict(it->second);
                t.turns.erase(it);
            }
        }
    }
    if (!verdict.empty()) {
        Misuse("IoCallDriver", reinterpret_cast<const void*>(dispatch), verdict);
    }
    return status;
}

// The priority boost is ignored. Completion walks upward from the current location, clearing each
// one and running the completion routine set on it by the driver above, until a routine returns
// STATUS_MORE_PROCESSING_REQUIRED or the top is passed.
void IoCompleteRequest(PIRP Irp, CCHAR)
{
    const void* caller = __builtin_return_address(0);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Violate(verifier::Violation::IrqlMismatch, "IoCompleteRequest", caller, 0,
                "a request completed above DISPATCH_LEVEL");
    }
    // CurrentLocation above StackCount means no driver holds a location: the request was never
    // sent, or was already completed.
    if (Irp->CurrentLocation > Irp->StackCount) {
        Misuse("IoCompleteRequest", caller, "a request completed that no driver owns (completed twice?)");
        return;
    }
    if (Irp->CancelRoutine != nullptr) {
        Misuse("IoCompleteRequest", caller, "a request completed with its cancel routine still set");
    }
    // These statuses are reported but the completion proceeds.
    if (Irp->IoStatus.Status == STATUS_PENDING || Irp->IoStatus.Status == STATUS_MORE_PROCESSING_REQUIRED) {
        Misuse("IoCompleteRequest", caller, "a request completed with a status that is no final status");
    }

    {
        std::lock_guard<std::mutex> g(T().lock);
        T().kept.erase(Irp);
    }
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    // Example with 2 locations, driver A at location 2 and driver B at 1, completed by B: the
    // first pass handles location 1 with A's device, and the second handles location 2 with a null
    // device for the allocator. CurrentLocation then reaches 4 and the walk stops.
    for (; Irp->CurrentLocation <= Irp->StackCount + 1; ++sp) {
        LocationCompleted(Irp, sp);
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS status = Irp->IoStatus.Status;
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        // Chooses by final status and cancel flag against the three SL_INVOKE bits that
        // IoSetCompletionRoutine set.
        bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                             (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR) != 0) ||
                                             (Irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL) != 0));
        // The location is cleared before the routine runs, so a routine that reuses or resends the
        // request starts from a blank location.
        std::memset(sp, 0, sizeof(*sp));
        if (invoke) {
            // The routine belongs to the driver above this location: it runs with that driver's device.
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // A null device at the top means the routine belongs to whoever allocated the request.
            // For a driver's own request, keeping it is that driver's right and is not tracked.
            bool allocatedByCaller = device == nullptr && (Irp->Flags & kIrpThreaded) == 0;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                // The request may be gone already when its allocator took it back; Irp is not read again then.
                if (!allocatedByCaller) {
                    std::lock_guard<std::mutex> g(T().lock);
                    T().kept[Irp] = KeptRequest{reinterpret_cast<const void*>(routine)};
                }
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
        IoSkipCurrentIrpStackLocation(Irp);
    }

    if ((Irp->Flags & kIrpThreaded) != 0) {
        FinishThreadedIrp(Irp, caller);
        return;
    }
    // The request is left allocated, and the driver that allocated it still owns it.
    Misuse("IoCompleteRequest", caller,
           "a request allocated by a driver completed past its top: no completion routine took it back");
}

// Raises to DISPATCH_LEVEL and returns the previous IRQL for the release.
void IoAcquireCancelSpinLock(KIRQL* Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set even when no routine is installed, so a driver that checks the flag later
    // still sees it.
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine releases the cancel spin lock at CancelIrql.
    Irp->CancelIrql = irql;
    // The device is null while the request is not yet sent down.
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    routine(device, Irp);
    return TRUE;
}

// Allocates DeviceObject->StackSize locations and fills the first one for the caller to send with
// IoCallDriver. Completion then copies back output, writes the status block, frees the request and
// sets the event.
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

    // The low two bits of the code select the transfer method.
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
        // Caps the copy-back in FinishThreadedIrp at the caller's output size.
        irp->PlatformOutputLength = OutputBuffer != nullptr ? OutputBufferLength : 0;
    }
    irp->Flags |= kIrpThreaded;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    // The event may be null; then completion sets none.
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    return irp;
}

// The quota argument is ignored. StartVa is the 4096-byte page start and ByteOffset the rest:
// address 0x12345 gives 0x12000 and 0x345. A secondary descriptor goes to the end of the request's
// chain, and a primary one replaces whatever MdlAddress held.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp)
{
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag));
    if (mdl == nullptr) {
        return nullptr;
    }
    std::memset(mdl, 0, sizeof(MDL));
    mdl->Size = sizeof(MDL);
    mdl->StartVa = reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(VirtualAddress) & ~uintptr_t(0xFFF));
    mdl->ByteOffset = static_cast<ULONG>(reinterpret_cast<uintptr_t>(VirtualAddress) & 0xFFF);
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        if (SecondaryBuffer) {
            PMDL last = Irp->MdlAddress;
            while (last != nullptr && last->Next != nullptr) {
                last = last->Next;
            }
            (last != nullptr ? last->Next : Irp->MdlAddress) = mdl;
        } else {
            Irp->MdlAddress = mdl;
        }
    }
    std::lock_guard<std::mutex> g(T().lock);
    // Tracked with its caller so that IoFreeMdl can reject unknown descriptors and OutstandingIo
    // can name leaks.
    T().mdls[mdl] = __builtin_return_address(0);
    return mdl;
}

void IoFreeMdl(PMDL Mdl)
{
    if (MdlHasUserView(Mdl)) {
        Violate(verifier::Violation::UserMapping, "IoFreeMdl", __builtin_return_address(0), kMdlTag,
                "a memory descriptor freed while its pages are still mapped into a process");
    }
    {
        std::lock_guard<std::mutex> g(T().lock);
        // A descriptor that is not tracked is reported and not passed to the pool. It is not
        // unlinked from any request.
        if (T().mdls.erase(Mdl) == 0) {
            Misuse("IoFreeMdl", __builtin_return_address(0), "a memory descriptor freed that is not allocated");
            return;
        }
    }
    ExFreePoolWithTag(Mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    // Nonpaged pool is already mapped in system space, so the system address is StartVa plus
    // ByteOffset.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

namespace platform::detail {

// Lists one entry per live request, live descriptor and kept request. Only kept requests are
// cleared, so they are reported once, while leaks stay listed until freed.
std::vector<std::pair<verifier::Violation, std::string>> OutstandingIo()
{
    auto& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    std::vector<std::pair<verifier::Violation, std::string>> out;
    for (const auto& [irp, allocator] : t.irps) {
        out.emplace_back(verifier::Violation::IoLeftAtUnload,
                         "a request allocated by " + CallerName(allocator) + " is still allocated");
    }
    for (const auto& [mdl, allocator] : t.mdls) {
        out.emplace_back(verifier::Violation::IoLeftAtUnload,
                         "a memory descriptor allocated by " + CallerName(allocator) + " is still allocated");
    }
    for (const auto& [irp, k] : t.kept) {
        out.emplace_back(verifier::Violation::IrpMisuse, "completion routine " + CallerName(k.routine) +
                      " returned STATUS_MORE_PROCESSING_REQUIRED for a request it did not allocate and never "
                      "completed it");
    }
    t.kept.clear();
    return out;
}

}  // namespace platform::detail

// Power requests take the same dispatch and tracking path as any other request.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

void PoStartNextPowerIrp(PIRP) {}

namespace {

// Lives from PoRequestPowerIrp until the queued work after completion deletes it.
struct PowerRequest {
    PDEVICE_OBJECT physical;
    PDEVICE_OBJECT top;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

// Copies the status block before queuing, then returns STATUS_MORE_PROCESSING_REQUIRED so that
// completion stops here. The work item frees the request, drops the reference on top taken by
// PoRequestPowerIrp, and deletes the context.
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
    // Only set and query of device states D0 through D3 are accepted; every other input gives
    // STATUS_INVALID_PARAMETER_2.
    if (DeviceObject == nullptr || (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER) ||
        PowerState.DeviceState < PowerDeviceD0 || PowerState.DeviceState > PowerDeviceD3) {
        return STATUS_INVALID_PARAMETER_2;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // One location more than the stack, for the power manager. That location has no device, so
    // PowerRequestDone counts as the allocator's routine and is not recorded as kept.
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
    // Stays STATUS_NOT_SUPPORTED if the drivers complete the request without setting a status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Invoked on success, error and cancel, so the completion callback, the free and the
    // dereference always happen.
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    if (Irp != nullptr) {
        *Irp = irp;
    }
    // Sent from a worker, so the caller always gets STATUS_PENDING and hears the result through
    // CompletionFunction.
    platform::detail::QueueWork([top, irp] { PoCallDriver(top, irp); });
    return STATUS_PENDING;
}

// The device-control parameters share storage with the generic arguments, so code that reads
// through Others sees the same lengths and pointers.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument2));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4));
// The 72-byte location size is what IoSizeOfIrp and the stack-location stepping rely on.
static_assert(sizeof(IO_STACK_LOCATION) == 72);
