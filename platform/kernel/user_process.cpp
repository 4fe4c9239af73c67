// User processes as the machine has them so far: a thread's requests carry its process's word size, user events
// are kernel events behind handles, and a user view of a descriptor is the descriptor's own memory (the
// machine's processes share the host's address space), recorded so that a view left behind is seen.
#include <atomic>
#include <set>

#include "kernel_private.h"
#include "platform/host/user_process.h"
#include "platform/process.h"

namespace {

thread_local bool t_caller32Bit = false;
std::atomic<bool> g_failMappings{false};
std::mutex g_mappingsLock;
std::set<std::pair<PVOID, PMDL>> g_mappings;
POBJECT_TYPE g_eventType = reinterpret_cast<POBJECT_TYPE>(4);

}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventType;

namespace platform {

void SetCallerIs32Bit(bool is32Bit) { t_caller32Bit = is32Bit; }

HANDLE CreateUserEvent(PKEVENT* event)
{
    auto* e = new KEVENT;
    KeInitializeEvent(e, NotificationEvent, FALSE);
    detail::RegisterObject(e, detail::ObjectKind::Event, 1, [e] { delete e; });
    if (event != nullptr) {
        *event = e;
    }
    return detail::CreateHandle(detail::ObjectKind::Event, e, nullptr, __builtin_return_address(0));
}

void CloseUserHandle(HANDLE handle) { detail::CloseHandle(handle); }

size_t UserMappings()
{
    std::lock_guard<std::mutex> g(g_mappingsLock);
    return g_mappings.size();
}

void FailUserMappings(bool fail) { g_failMappings = fail; }

}  // namespace platform

BOOLEAN IoIs32bitProcess(PIRP Irp) { return Irp != nullptr && Irp->RequestorMode == UserMode && t_caller32Bit; }

PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG)
{
    if (Mdl == nullptr) {
        return nullptr;
    }
    PVOID address = MmGetMdlVirtualAddress(Mdl);
    if (AccessMode != UserMode) {
        return address;
    }
    if (g_failMappings) {
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_mappingsLock);
    g_mappings.insert({address, Mdl});
    return address;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl)
{
    std::lock_guard<std::mutex> g(g_mappingsLock);
    g_mappings.erase({BaseAddress, Mdl});
}
