// The host's side of processes: user processes of either width with their handle tables, what a process does
// through its handles (events, files on device interfaces, device control), and the views of driver memory in
// its address space. Driver code never includes this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/process.h"

namespace platform {

enum class ProcessBits { Bits64, Bits32 };

// A user process with an empty handle table and address space. It lives until EndUserProcess.
PEPROCESS CreateUserProcess(const std::string& name, ProcessBits bits);
// Ends the process as its last thread leaves: every handle of its table is closed (a file's last handle sends its
// cleanup request, its last reference the close), then a mapping the driver left in it is reported and removed.
// The caller has joined the process's threads.
void EndUserProcess(PEPROCESS process);
bool Is32BitProcess(PEPROCESS process);

// The calling thread runs as a thread of the process for the scope (requests it sends come from the process,
// and the driver sees it as the current process).
class ProcessThreadScope {
public:
    explicit ProcessThreadScope(PEPROCESS process);
    ~ProcessThreadScope();
    ProcessThreadScope(const ProcessThreadScope&) = delete;
    ProcessThreadScope& operator=(const ProcessThreadScope&) = delete;

private:
    EPROCESS* m_ownProcess;
    EPROCESS* m_process;
};

// The process's handle table. A handle holds a reference to its object and the access it was granted.
HANDLE InsertProcessHandle(PEPROCESS process, void* object, ACCESS_MASK granted);
NTSTATUS CloseUserHandle(PEPROCESS process, HANDLE handle);
size_t UserHandleCount(PEPROCESS process);

// Events and semaphores a process creates and waits for by handle (timeoutMs < 0: for ever; a wait on a
// semaphore takes one count). Setting an event needs EVENT_MODIFY_STATE, reading a semaphore's count
// SEMAPHORE_QUERY_STATE, waiting SYNCHRONIZE.
NTSTATUS CreateUserEvent(PEPROCESS process, EVENT_TYPE type, BOOLEAN initialState, ACCESS_MASK access,
                         HANDLE* handle);
NTSTATUS CreateUserSemaphore(PEPROCESS process, LONG initialCount, LONG limit, ACCESS_MASK access, HANDLE* handle);
NTSTATUS SetUserEvent(PEPROCESS process, HANDLE handle);
NTSTATUS QueryUserSemaphore(PEPROCESS process, HANDLE handle, LONG* count);
NTSTATUS WaitUserObject(PEPROCESS process, HANDLE handle, int64_t timeoutMs);

// An event in the kernel's handle table (as made with OBJ_KERNEL_HANDLE), for kernel-mode clients; ZwClose
// closes it.
NTSTATUS CreateKernelEvent(EVENT_TYPE type, BOOLEAN initialState, HANDLE* handle);

// The references held on an object now: those of its handles and those the system keeps (0: no such object).
// Tests read them to see that what a driver or KS referenced is let go again.
LONG UserObjectReferences(PEPROCESS process, HANDLE handle);
LONG ObjectReferenceCount(PVOID object);

// Files on device interfaces, as CreateFile and DeviceIoControl reach the driver from the process: the requests
// run in the process's context. A buffered request copies back exactly the bytes the driver reported, for
// success and warnings (STATUS_BUFFER_OVERFLOW); an error copies and reports nothing.
NTSTATUS OpenUserFile(PEPROCESS process, const std::u16string& link, HANDLE* handle);
NTSTATUS UserDeviceIoControl(PEPROCESS process, HANDLE handle, ULONG code, const void* in, ULONG inSize, void* out,
                             ULONG outSize, ULONG* returned);

// Views of driver memory that exist in the process now.
size_t UserViewCount(PEPROCESS process);
// The driver memory each view shows, as the process sees it: the mapped address the driver was given and the
// descriptor's byte count (what the process may read and write through it).
struct UserViewRange {
    UCHAR* address;
    size_t bytes;
};
std::vector<UserViewRange> UserViews(PEPROCESS process);
// While on, every user-mode mapping fails as one that finds no address space left.
void FailUserMappings(bool fail);

}  // namespace platform
