// The object manager: reference counts of kernel objects and the handle table.
#include <cstdio>
#include <map>

#include "kernel_private.h"
#include "platform/process.h"

namespace platform::detail {

namespace {

// refs counts the references still held. destroy runs once the count reaches zero and the entry is
// erased.
struct ObjectEntry {
    ObjectKind kind;
    LONG refs;
    std::function<void()> destroy;
};

// payload stays alive as long as the handle does. creator is the address reported as the code that
// opened it.
struct HandleEntry {
    ObjectKind kind;
    void* object;
    std::shared_ptr<void> payload;
    const void* creator;
};

// Gives the kind's wording for OpenHandles lines. Other, and any value not listed, reads "object".
const char* KindName(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::Thread: return "thread";
    case ObjectKind::Callback: return "callback object";
    case ObjectKind::Device: return "device";
    case ObjectKind::File: return "file";
    case ObjectKind::Key: return "registry key";
    case ObjectKind::DiskFile: return "file of the Windows folder";
    case ObjectKind::Event: return "event";
    case ObjectKind::Semaphore: return "semaphore";
    case ObjectKind::Process: return "process";
    case ObjectKind::Other: break;
    }
    return "object";
}

// This one mutex guards both maps and g_nextHandle.
std::mutex g_objectsLock;
std::unordered_map<void*, ObjectEntry> g_objects;
std::unordered_map<uintptr_t, HandleEntry> g_handles;
// The kernel's handles have the top bit set, so that no process's handle value names one of them.
constexpr uintptr_t kKernelHandleBit = uintptr_t(1) << 63;
// Handles are handed out upward in steps of 4 and never reused: the first is 0x8000000000001000,
// the next 0x8000000000001004.
uintptr_t g_nextHandle = kKernelHandleBit | 0x1000;

}  // namespace

// Registering an address that is already present replaces its entry, which resets its count and
// its destroy function.
void RegisterObject(void* object, ObjectKind kind, LONG initialRefs, std::function<void()> destroy)
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    g_objects[object] = ObjectEntry{kind, initialRefs, std::move(destroy)};
}

bool IsObject(void* object, ObjectKind* kind)
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    auto it = g_objects.find(object);
    if (it == g_objects.end()) {
        return false;
    }
    if (kind != nullptr) {
        *kind = it->second.kind;
    }
    return true;
}

LONG ObjectReferences(void* object)
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    auto it = g_objects.find(object);
    return it == g_objects.end() ? 0 : it->second.refs;
}

// Adds no reference. CloseHandle dereferences the object, so the handle takes over a reference the
// caller already holds.
HANDLE CreateHandle(ObjectKind kind, void* object, std::shared_ptr<void> payload, const void* creator)
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    uintptr_t h = g_nextHandle;
    g_nextHandle += 4;
    g_handles[h] = HandleEntry{kind, object, std::move(payload), creator};
    return reinterpret_cast<HANDLE>(h);
}

bool LookupHandle(HANDLE h, ObjectKind* kind, void** object, std::shared_ptr<void>* payload)
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_handles.end()) {
        return false;
    }
    if (kind != nullptr) {
        *kind = it->second.kind;
    }
    if (object != nullptr) {
        *object = it->second.object;
    }
    if (payload != nullptr) {
        *payload = it->second.payload;
    }
    return true;
}

// The entry is taken out under the lock and the object is dereferenced only after the lock is
// released. ObDereferenceObject takes the same non-recursive mutex, and destroy may call back into
// this code. Registry keys are not dereferenced, and a handle with a null object is simply
// removed.
bool CloseHandle(HANDLE h)
{
    HandleEntry entry;
    {
        std::lock_guard<std::mutex> g(g_objectsLock);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
        if (it == g_handles.end()) {
            return false;
        }
        entry = std::move(it->second);
        g_handles.erase(it);
    }
    if (entry.object != nullptr && entry.kind != ObjectKind::Key) {
        ObDereferenceObject(entry.object);
    }
    return true;
}

size_t OpenHandleCount()
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    return g_handles.size();
}

// Copies the table into an ordered map so the lines come sorted by handle value. The formatting
// and CallerName run without the lock held.
std::vector<std::string> OpenHandles()
{
    std::map<uintptr_t, HandleEntry> ordered;
    {
        std::lock_guard<std::mutex> g(g_objectsLock);
        ordered.insert(g_handles.begin(), g_handles.end());
    }
    std::vector<std::string> out;
    for (const auto& [h, entry] : ordered) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(h));
        out.push_back(std::string("handle ") + buf + " of a " + KindName(entry.kind) + " opened by " +
                      CallerName(entry.creator));
    }
    return out;
}

// Drops every handle without dereferencing anything. Registered objects and their counts stay as
// they are.
void ResetObjects()
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    g_handles.clear();
}

}  // namespace platform::detail

using namespace platform::detail;

namespace {
// The three type values are distinct non-zero tokens that are compared only by value.
POBJECT_TYPE g_threadType = reinterpret_cast<POBJECT_TYPE>(1);
POBJECT_TYPE g_callbackType = reinterpret_cast<POBJECT_TYPE>(2);
POBJECT_TYPE g_fileType = reinterpret_cast<POBJECT_TYPE>(3);
}  // namespace
POBJECT_TYPE* PsThreadType = &g_threadType;
POBJECT_TYPE* ExCallbackObjectType = &g_callbackType;
POBJECT_TYPE* IoFileObjectType = &g_fileType;

namespace {

// Device, Key, DiskFile and Other match no type, so a lookup that names a type always fails for
// them with STATUS_OBJECT_TYPE_MISMATCH.
bool TypeMatches(POBJECT_TYPE type, ObjectKind kind)
{
    return (type == g_threadType && kind == ObjectKind::Thread) ||
           (type == g_callbackType && kind == ObjectKind::Callback) ||
           (type == g_fileType && kind == ObjectKind::File) || (type == *ExEventObjectType && kind == ObjectKind::Event) ||
           (type == *ExSemaphoreObjectType && kind == ObjectKind::Semaphore) ||
           (type == *PsProcessType && kind == ObjectKind::Process);
}

}  // namespace

// A kernel handle is the kernel's own: from user mode it names nothing. Any other handle is one of the current
// process's; a user-mode caller must have been granted the access it asks for.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   CHAR AccessMode, PVOID* Object, PVOID)
{
    *Object = nullptr;
    // A kernel handle keeps every access bit, so the access check below never refuses one.
    ObjectKind kind;
    void* object = nullptr;
    ACCESS_MASK granted = ~ACCESS_MASK(0);
    if (IsKernelHandle(Handle)) {
        if (AccessMode == UserMode || !LookupHandle(Handle, &kind, &object, nullptr)) {
            return STATUS_INVALID_HANDLE;
        }
    } else {
        ProcessHandleEntry entry{};
        if (!LookupProcessHandle(nullptr, Handle, &entry)) {
            return STATUS_INVALID_HANDLE;
        }
        kind = entry.kind;
        object = entry.object;
        granted = entry.granted;
    }
    // A handle entry whose object is null names nothing.
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (ObjectType != nullptr && !TypeMatches(ObjectType, kind)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Only user-mode callers are checked. For example, granted 0x1 with desired 0x3 gives
    // STATUS_ACCESS_DENIED.
    if (AccessMode == UserMode && (granted & DesiredAccess) != DesiredAccess) {
        return STATUS_ACCESS_DENIED;
    }
    // The reference belongs to the caller, who must drop it with ObDereferenceObject.
    ObReferenceObject(object);
    *Object = object;
    return STATUS_SUCCESS;
}

// An unknown pointer is reported after the lock is released, and nothing is counted.
void ObReferenceObject(PVOID Object)
{
    {
        std::lock_guard<std::mutex> g(g_objectsLock);
        auto it = g_objects.find(Object);
        if (it != g_objects.end()) {
            it->second.refs++;
            return;
        }
    }
    Violate(platform::verifier::Violation::BadObject, "ObReferenceObject", __builtin_return_address(0), 0,
            "not a kernel object");
}

// When the count reaches zero, the entry is erased and destroy runs outside the lock. An object
// registered with an empty destroy function is just forgotten. A pointer that is not registered,
// including one whose last reference is already gone, is reported.
void ObDereferenceObject(PVOID Object)
{
    std::function<void()> destroy;
    {
        std::lock_guard<std::mutex> g(g_objectsLock);
        auto it = g_objects.find(Object);
        if (it == g_objects.end()) {
            destroy = nullptr;
        } else {
            if (--it->second.refs > 0) {
                return;
            }
            destroy = std::move(it->second.destroy);
            g_objects.erase(it);
            if (!destroy) {
                return;
            }
        }
    }
    if (!destroy) {
        Violate(platform::verifier::Violation::BadObject, "ObDereferenceObject", __builtin_return_address(0), 0,
                "not a kernel object, or one whose last reference is gone");
        return;
    }
    destroy();
}

// The top bit of the handle chooses the table: the kernel's own, or the current process's.
NTSTATUS ZwClose(HANDLE Handle)
{
    bool closed = IsKernelHandle(Handle) ? CloseHandle(Handle) : CloseProcessHandle(nullptr, Handle);
    return closed ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
