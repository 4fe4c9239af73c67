// Processes: the system process and user processes (64-bit or 32-bit), each user process with its handle table
// and its address space's views of driver memory; the current process of a thread; waits and events by handle.
#include <sys/mman.h>

#include <algorithm>
#include <initializer_list>
#include <map>

#include "kernel_private.h"
#include "platform/host/io_host.h"
#include "platform/host/process_host.h"
#include "platform/process.h"

using namespace platform::detail;
using platform::verifier::Violation;

namespace {

// A second view of a descriptor's pages in a process.
struct View {
    // The address mmap returned for the view; the driver is given this plus the descriptor's
    // ByteOffset, and MmUnmapLockedPages matches on that same sum.
    UCHAR* base;       // the view's first page
    // The length PoolPagesForView gave for the view, and the length later passed to munmap.
    size_t length;     // whole pages
    // While the view exists, this descriptor's Process field points at the owning process, which
    // blocks a second user mapping of it.
    PMDL mdl;
    const void* block;  // the pool block whose pages it shows
    // The return address of the driver's mapping call, kept so that a view still present at
    // process end is reported against the code that made it.
    const void* caller;
};

}  // namespace

struct EPROCESS {
    std::string name;
    bool is32 = false;
    // The system process has 4; user processes take 8, 12, 16 and so on from g_nextProcessId.
    uintptr_t id = 0;
    // Guards handles, nextHandle, views and ending. It is never held while a handle's object is
    // released or a view is unmapped.
    std::mutex lock;
    // Ordered by handle value. Values only grow, so the last entry is always the newest handle,
    // which EndUserProcess relies on.
    std::map<uintptr_t, ProcessHandleEntry> handles;
    // Handles are multiples of 4 and are never reused within a process: the first three are 4, 8
    // and 12, and closing 8 does not make 8 free again.
    uintptr_t nextHandle = 4;
    std::vector<View> views;
    bool ending = false;
};

namespace {

// Built on first use and never deleted. It is not registered as an object. A thread whose process
// is null counts as running in it.
EPROCESS& SystemProcess()
{
    static EPROCESS* system = [] {
        auto* p = new EPROCESS;
        p->name = "System";
        p->id = 4;
        return p;
    }();
    return *system;
}

// fetch_add returns the old value, so the first user process gets 8 and the next gets 12.
std::atomic<uintptr_t> g_nextProcessId{8};
// When set, user-mode mappings fail as if mmap had failed, with no misuse report.
std::atomic<bool> g_failMappings{false};

POBJECT_TYPE g_eventType = reinterpret_cast<POBJECT_TYPE>(4);
POBJECT_TYPE g_processType = reinterpret_cast<POBJECT_TYPE>(5);
POBJECT_TYPE g_semaphoreType = reinterpret_cast<POBJECT_TYPE>(6);

// Reports under the UserMapping violation, tagged with the call name and the driver's return
// address.
void MappingMisuse(const char* call, const void* caller, const std::string& text)
{
    Violate(Violation::UserMapping, call, caller, 0, text);
}

// Closes one handle's object: a file's last handle sends its cleanup request; then the handle's reference goes.
void ReleaseHandleObject(const ProcessHandleEntry& entry)
{
    // The file learns that a handle closed before the handle's reference is dropped, so the file
    // object is still alive while its cleanup request runs.
    if (entry.kind == ObjectKind::File) {
        platform::detail::FileHandleClosed(static_cast<PFILE_OBJECT>(entry.object));
    }
    ObDereferenceObject(entry.object);
}

}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventType;
POBJECT_TYPE* PsProcessType = &g_processType;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreType;

namespace platform::detail {

EPROCESS* CurrentUserProcess() { return Self().process; }

bool IsProcess32Bit(EPROCESS* process) { return process != nullptr && process->is32; }

// A null process is the system process, so its name is reported as "System".
std::string ProcessName(EPROCESS* process) { return process != nullptr ? process->name : "System"; }

// Copies the entry without taking a reference. A caller that keeps the object must reference it
// itself, as ReferenceUserObject does. A null process means the thread's current one, and with
// none the lookup fails.
bool LookupProcessHandle(EPROCESS* process, HANDLE h, ProcessHandleEntry* entry)
{
    if (process == nullptr) {
        process = CurrentUserProcess();
    }
    if (process == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> g(process->lock);
    auto it = process->handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == process->handles.end()) {
        return false;
    }
    *entry = it->second;
    return true;
}

// The entry is removed under the lock and released after the lock is dropped. Releasing a file can
// run the driver, which may call back into functions that take this same non-recursive mutex.
bool CloseProcessHandle(EPROCESS* process, HANDLE h)
{
    if (process == nullptr) {
        process = CurrentUserProcess();
    }
    if (process == nullptr) {
        return false;
    }
    ProcessHandleEntry entry{};
    {
        std::lock_guard<std::mutex> g(process->lock);
        auto it = process->handles.find(reinterpret_cast<uintptr_t>(h));
        if (it == process->handles.end()) {
            return false;
        }
        entry = it->second;
        process->handles.erase(it);
    }
    ReleaseHandleObject(entry);
    return true;
}

// Any view still present here was never unmapped by the driver. Each one is reported, unmapped and
// detached from its descriptor. The list is swapped out under the lock, so that work runs unlocked
// and the process is left with no views.
void ProcessEnding(EPROCESS* process)
{
    std::vector<View> left;
    {
        std::lock_guard<std::mutex> g(process->lock);
        left.swap(process->views);
    }
    for (const View& v : left) {
        MappingMisuse("process exit", v.caller,
                      "a mapping of " + std::to_string(v.length) + " bytes made by the driver is still in process '" +
                          process->name + "' when it ends");
        munmap(v.base, v.length);
        // Clearing the owner makes MdlHasUserView false and lets the descriptor be mapped again.
        v.mdl->Process = nullptr;
        PoolViewRemoved(v.block);
    }
}

bool MdlHasUserView(PMDL mdl) { return mdl->Process != nullptr; }

}  // namespace platform::detail

// ---------------------------------------------------------------------------------------------------------------
// The driver's calls.

PEPROCESS PsGetCurrentProcess()
{
    // Threads not attached to a user process get the static system process and never null.
    EPROCESS* p = Self().process;
    return p != nullptr ? p : &SystemProcess();
}

PEPROCESS IoGetCurrentProcess() { return PsGetCurrentProcess(); }

// The id is returned as the handle value: the system process yields 4, the first user process 8.
HANDLE PsGetProcessId(PEPROCESS Process) { return reinterpret_cast<HANDLE>(Process->id); }

HANDLE PsGetCurrentProcessId() { return PsGetProcessId(PsGetCurrentProcess()); }

// With no IRP, the thread's attached process decides. With an IRP, kernel-mode requests and IRPs
// without a thread are never 32-bit. Otherwise the requesting thread's own process decides, not
// whatever it is attached to.
BOOLEAN IoIs32bitProcess(PIRP Irp)
{
    EPROCESS* process = nullptr;
    if (Irp == nullptr) {
        process = Self().process;
    } else {
        if (Irp->RequestorMode == KernelMode || Irp->Tail.Overlay.Thread == nullptr) {
            return FALSE;
        }
        process = Irp->Tail.Overlay.Thread->Record->ownProcess;
    }
    return IsProcess32Bit(process) ? TRUE : FALSE;
}

void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState)
{
    // An attach above APC_LEVEL is reported but still performed.
    if (KeGetCurrentIrql() > APC_LEVEL) {
        Violate(Violation::IrqlMismatch, "KeStackAttachProcess", __builtin_return_address(0), 0,
                "attached to a process above APC_LEVEL");
    }
    // The previous process is saved in the caller's APC state, so nested attaches unwind correctly
    // when each uses its own state.
    ApcState->Reserved[0] = Self().process;
    // Null stands for the system process throughout, so attaching to it stores null rather than
    // its address.
    Self().process = Process == &SystemProcess() ? nullptr : Process;
}

void KeUnstackDetachProcess(PRKAPC_STATE ApcState) { Self().process = static_cast<EPROCESS*>(ApcState->Reserved[0]); }

// Kernel mode returns the existing system address. User mode maps the pool's backing pages a
// second time, shared, into the current process. A descriptor can have at most one user view at a
// time.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE,
                                   PVOID RequestedAddress, ULONG, ULONG)
{
    const void* caller = __builtin_return_address(0);
    PMDL mdl = MemoryDescriptorList;
    // Only descriptors built over non-paged pool carry pages this code can find. Any other
    // descriptor is refused before the access mode is checked.
    if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) == 0) {
        MappingMisuse("MmMapLockedPagesSpecifyCache", caller,
                      "the descriptor's pages were never locked (MmBuildMdlForNonPagedPool)");
        return nullptr;
    }
    if (AccessMode == KernelMode) {
        return mdl->MappedSystemVa;
    }
    if (KeGetCurrentIrql() > APC_LEVEL) {
        Violate(Violation::IrqlMismatch, "MmMapLockedPagesSpecifyCache", caller, 0,
                "a user-mode mapping made above APC_LEVEL");
        return nullptr;
    }
    EPROCESS* process = Self().process;
    if (process == nullptr) {
        MappingMisuse("MmMapLockedPagesSpecifyCache", caller,
                      "a user-mode mapping made in the system process (no caller's process)");
        return nullptr;
    }
    if (mdl->Process != nullptr) {
        MappingMisuse("MmMapLockedPagesSpecifyCache", caller,
                      "the descriptor is mapped into a process already (one user mapping per descriptor)");
        return nullptr;
    }
    // A placement address is not supported; the call fails without a report.
    if (RequestedAddress != nullptr) {
        return nullptr;
    }
    PoolPages pages;
    std::string error;
    // Finds the pool block behind the range, along with the backing descriptor, the page-aligned
    // offset and the whole-page length to map. On failure it gives the text of the report.
    if (!PoolPagesForView(MmGetMdlVirtualAddress(mdl), mdl->ByteCount, &pages, &error)) {
        MappingMisuse("MmMapLockedPagesSpecifyCache", caller, error);
        return nullptr;
    }
    // MAP_32BIT asks for a low address for 32-bit processes. The result is still checked below,
    // because the view must end at or below 4 GiB.
    int flags = MAP_SHARED | (process->is32 ? MAP_32BIT : 0);
    void* view = g_failMappings.load() ? MAP_FAILED
                                       : mmap(nullptr, pages.length, PROT_READ | PROT_WRITE, flags, pages.fd, pages.offset);
    // For example, a 0x2000-byte view placed at 0xFFFFF000 ends at 0x100001000, past 1<<32, so it
    // is unmapped and the call fails.
    if (view != MAP_FAILED && process->is32 &&
        reinterpret_cast<uintptr_t>(view) + pages.length > (uintptr_t(1) << 32)) {
        munmap(view, pages.length);
        view = MAP_FAILED;
    }
    if (view == MAP_FAILED) {
        // PoolViewRemoved follows every view dropped after PoolPagesForView succeeded, here as on
        // unmap and at process end.
        PoolViewRemoved(pages.block);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(process->lock);
        process->views.push_back(View{static_cast<UCHAR*>(view), pages.length, mdl, pages.block, caller});
    }
    mdl->Process = process;
    // A buffer that starts 0x30 bytes into its page, with the view at 0x7f0000001000, is handed
    // back as 0x7f0000001030.
    return static_cast<UCHAR*>(view) + mdl->ByteOffset;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    const void* caller = __builtin_return_address(0);
    PMDL mdl = MemoryDescriptorList;
    // Unmapping the kernel address of a descriptor with no user view does nothing, since the
    // system view of non-paged pool lasts as long as the pool.
    if (BaseAddress == mdl->MappedSystemVa && mdl->Process == nullptr) {
        return;  // the system view of non-paged pool stays
    }
    // The violation is reported, but the unmap still goes ahead.
    if (KeGetCurrentIrql() > APC_LEVEL) {
        Violate(Violation::IrqlMismatch, "MmUnmapLockedPages", caller, 0, "a user-mode mapping removed above APC_LEVEL");
    }
    EPROCESS* process = Self().process;
    if (mdl->Process == nullptr) {
        MappingMisuse("MmUnmapLockedPages", caller, "the descriptor has no mapping in any process");
        return;
    }
    // A view can only be removed from inside the process that holds it, that is, while the thread
    // runs in or is attached to that process.
    if (mdl->Process != process) {
        MappingMisuse("MmUnmapLockedPages", caller,
                      "a mapping made in process '" + mdl->Process->name + "' removed in process '" +
                          ProcessName(process) + "'");
        return;
    }
    View view{};
    bool found = false;
    {
        std::lock_guard<std::mutex> g(process->lock);
        for (auto it = process->views.begin(); it != process->views.end(); ++it) {
            // Both the descriptor and the exact address handed out must match. Passing the view's
            // page base instead of base+ByteOffset is reported as misuse.
            if (it->mdl == mdl && it->base + mdl->ByteOffset == BaseAddress) {
                view = *it;
                process->views.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        MappingMisuse("MmUnmapLockedPages", caller, "the address is not where the descriptor is mapped");
        return;
    }
    munmap(view.base, view.length);
    mdl->Process = nullptr;
    PoolViewRemoved(view.block);
}

// ---------------------------------------------------------------------------------------------------------------
// The host's side.

namespace platform {

// The object starts with the creation reference, which EndUserProcess drops last. The deleter
// frees the process when the final reference goes.
PEPROCESS CreateUserProcess(const std::string& name, ProcessBits bits)
{
    auto* p = new EPROCESS;
    p->name = name;
    p->is32 = bits == ProcessBits::Bits32;
    p->id = g_nextProcessId.fetch_add(4);
    RegisterObject(p, ObjectKind::Process, 1, [p] { delete p; });
    return p;
}

void EndUserProcess(PEPROCESS process)
{
    {
        // Makes the ending process this thread's own and current process. Driver code run by file
        // cleanup then sees that process, and any views it removes match.
        ProcessThreadScope scope(process);
        // Handles close newest first, as the table runs down; closing a file may run the driver in this process.
        for (;;) {
            ProcessHandleEntry entry{};
            {
                std::lock_guard<std::mutex> g(process->lock);
                // The flag is set under the lock on every pass, before the table is checked for
                // emptiness.
                process->ending = true;
                if (process->handles.empty()) {
                    break;
                }
                // The highest handle is the newest one, so handles close in reverse order of
                // creation.
                auto last = std::prev(process->handles.end());
                entry = last->second;
                process->handles.erase(last);
            }
            ReleaseHandleObject(entry);
        }
        // Runs after every handle is closed, so cleanup routines have already had their chance to
        // unmap. Whatever views remain are reported as left behind.
        ProcessEnding(process);
    }
    // Drops the creation reference after the scope has restored the thread's previous processes.
    ObDereferenceObject(process);
}

bool Is32BitProcess(PEPROCESS process) { return detail::IsProcess32Bit(process); }

// Saves both the thread's own and current process and restores them on destruction, so nested
// scopes unwind in reverse order.
ProcessThreadScope::ProcessThreadScope(PEPROCESS process)
    : m_ownProcess(detail::Self().ownProcess), m_process(detail::Self().process)
{
    detail::Self().ownProcess = process;
    detail::Self().process = process;
}

ProcessThreadScope::~ProcessThreadScope()
{
    detail::Self().ownProcess = m_ownProcess;
    detail::Self().process = m_process;
}

HANDLE InsertProcessHandle(PEPROCESS process, void* object, ACCESS_MASK granted)
{
    ObjectKind kind = ObjectKind::Other;
    // Anything not registered as an object gets no handle, and null is returned. Callers treat
    // null as failure.
    if (!IsObject(object, &kind)) {
        return nullptr;
    }
    // The handle holds its own reference. A file is also counted as opened before the handle
    // becomes visible in the table.
    ObReferenceObject(object);
    if (kind == ObjectKind::File) {
        detail::FileHandleOpened(static_cast<PFILE_OBJECT>(object));
    }
    std::lock_guard<std::mutex> g(process->lock);
    uintptr_t h = process->nextHandle;
    process->nextHandle += 4;
    process->handles[h] = ProcessHandleEntry{kind, object, granted};
    return reinterpret_cast<HANDLE>(h);
}

// Runs in the process's scope, so a file's cleanup request reaches the driver with this process
// current.
NTSTATUS CloseUserHandle(PEPROCESS process, HANDLE handle)
{
    ProcessThreadScope scope(process);
    return detail::CloseProcessHandle(process, handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

size_t UserHandleCount(PEPROCESS process)
{
    std::lock_guard<std::mutex> g(process->lock);
    return process->handles.size();
}

size_t UserViewCount(PEPROCESS process)
{
    std::lock_guard<std::mutex> g(process->lock);
    return process->views.size();
}

std::vector<UserViewRange> UserViews(PEPROCESS process)
{
    std::lock_guard<std::mutex> g(process->lock);
    std::vector<UserViewRange> out;
    for (const View& v : process->views) {
        out.push_back(UserViewRange{v.base + v.mdl->ByteOffset, v.mdl->ByteCount});
    }
    return out;
}

NTSTATUS CreateUserEvent(PEPROCESS process, EVENT_TYPE type, BOOLEAN initialState, ACCESS_MASK access,
                         HANDLE* handle)
{
    auto* event = new KEVENT;
    KeInitializeEvent(event, type, initialState);
    RegisterObject(event, ObjectKind::Event, 1, [event] { delete event; });
    *handle = InsertProcessHandle(process, event, access);
    // The handle took its own reference in InsertProcessHandle, so dropping the creation reference
    // leaves the handle as the holder.
    ObDereferenceObject(event);  // the handle holds it now
    return *handle != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CreateUserSemaphore(PEPROCESS process, LONG initialCount, LONG limit, ACCESS_MASK access, HANDLE* handle)
{
    *handle = nullptr;
    // A limit of 0, a negative count, or a count of 4 with a limit of 3 is rejected before
    // anything is allocated.
    if (limit <= 0 || initialCount < 0 || initialCount > limit) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* semaphore = new KSEMAPHORE;
    KeInitializeSemaphore(semaphore, initialCount, limit);
    RegisterObject(semaphore, ObjectKind::Semaphore, 1, [semaphore] { delete semaphore; });
    *handle = InsertProcessHandle(process, semaphore, access);
    ObDereferenceObject(semaphore);  // the handle holds it now
    return *handle != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The event goes into the kernel handle table rather than a process's. No dereference follows,
// because the handle adopts the creation reference. The call always reports success.
NTSTATUS CreateKernelEvent(EVENT_TYPE type, BOOLEAN initialState, HANDLE* handle)
{
    auto* event = new KEVENT;
    KeInitializeEvent(event, type, initialState);
    RegisterObject(event, ObjectKind::Event, 1, [event] { delete event; });
    // The handle takes over the creation's reference.
    *handle = CreateHandle(ObjectKind::Event, event, nullptr, __builtin_return_address(0));
    return STATUS_SUCCESS;
}

namespace {

// The object of a process's handle with the access it needs, referenced; kinds lists the kinds it may be.
NTSTATUS ReferenceUserObject(PEPROCESS process, HANDLE handle, std::initializer_list<ObjectKind> kinds,
                             ACCESS_MASK access, void** object)
{
    ProcessHandleEntry entry{};
    if (!detail::LookupProcessHandle(process, handle, &entry)) {
        return STATUS_INVALID_HANDLE;
    }
    // The entry's kind must be one of those listed; a semaphore handle passed as an event gives
    // STATUS_OBJECT_TYPE_MISMATCH.
    if (std::find(kinds.begin(), kinds.end(), entry.kind) == kinds.end()) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Every requested access bit must have been granted. An access of 0 always passes, which
    // UserDeviceIoControl relies on.
    if ((entry.granted & access) != access) {
        return STATUS_ACCESS_DENIED;
    }
    // The reference returned to the caller, which must drop it with ObDereferenceObject when done.
    ObReferenceObject(entry.object);
    *object = entry.object;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS QueryUserSemaphore(PEPROCESS process, HANDLE handle, LONG* count)
{
    void* semaphore = nullptr;
    NTSTATUS status =
        ReferenceUserObject(process, handle, {ObjectKind::Semaphore}, SEMAPHORE_QUERY_STATE, &semaphore);
    if (NT_SUCCESS(status)) {
        *count = KeReadStateSemaphore(static_cast<PKSEMAPHORE>(semaphore));
        ObDereferenceObject(semaphore);
    }
    return status;
}

LONG UserObjectReferences(PEPROCESS process, HANDLE handle)
{
    ProcessHandleEntry entry{};
    // An unknown handle reads as 0 references rather than an error.
    return detail::LookupProcessHandle(process, handle, &entry) ? ObjectReferences(entry.object) : 0;
}

LONG ObjectReferenceCount(PVOID object) { return ObjectReferences(object); }

NTSTATUS SetUserEvent(PEPROCESS process, HANDLE handle)
{
    void* event = nullptr;
    NTSTATUS status = ReferenceUserObject(process, handle, {ObjectKind::Event}, EVENT_MODIFY_STATE, &event);
    if (NT_SUCCESS(status)) {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(event);
    }
    return status;
}

NTSTATUS WaitUserObject(PEPROCESS process, HANDLE handle, int64_t timeoutMs)
{
    void* object = nullptr;
    NTSTATUS status =
        ReferenceUserObject(process, handle, {ObjectKind::Event, ObjectKind::Semaphore}, SYNCHRONIZE, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The wait runs as the process, in user mode, after the object was referenced so it outlives
    // the wait.
    ProcessThreadScope scope(process);
    LARGE_INTEGER timeout;
    // A negative kernel timeout is relative, in 100 ns units: 250 ms becomes -2,500,000. A
    // negative timeoutMs passes no timeout at all, which waits without limit.
    timeout.QuadPart = -timeoutMs * 10000;
    status = KeWaitForSingleObject(object, UserRequest, UserMode, FALSE, timeoutMs < 0 ? nullptr : &timeout);
    ObDereferenceObject(object);
    return status;
}

NTSTATUS OpenUserFile(PEPROCESS process, const std::u16string& link, HANDLE* handle)
{
    *handle = nullptr;
    ProcessThreadScope scope(process);
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = OpenDeviceInterfaceFile(link, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The handle takes over the opener's handle and reference.
    *handle = InsertProcessHandle(process, file, FILE_ALL_ACCESS);
    // InsertProcessHandle counted one more open handle and took one more reference. Dropping the
    // opener's own handle and reference leaves exactly one of each, both owned by the process
    // handle.
    detail::FileHandleClosed(file);
    ObDereferenceObject(file);
    return STATUS_SUCCESS;
}

NTSTATUS UserDeviceIoControl(PEPROCESS process, HANDLE handle, ULONG code, const void* in, ULONG inSize, void* out,
                             ULONG outSize, ULONG* returned)
{
    if (returned != nullptr) {
        *returned = 0;
    }
    void* file = nullptr;
    // Access 0 lets any granted mask through; only the kind must be File.
    NTSTATUS status = ReferenceUserObject(process, handle, {ObjectKind::File}, 0, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ProcessThreadScope scope(process);
    ULONG done = 0;
    status = DeviceIoControlFile(static_cast<PFILE_OBJECT>(file), code, const_cast<void*>(in), inSize, out, outSize,
                                 &done);
    ObDereferenceObject(file);
    // A request that failed hands nothing back; a warning hands back what was copied.
    if (returned != nullptr && !NT_ERROR(status)) {
        *returned = done;
    }
    return status;
}

// Affects later user-mode mappings in every process until it is cleared.
void FailUserMappings(bool fail) { g_failMappings.store(fail); }

}  // namespace platform
