// Internals of the kernel stand-in shared by its implementation files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/host/kernel_host.h"
#include "platform/host/verifier.h"
#include "platform/kernel.h"
#include "platform/process.h"

namespace platform::detail {

inline constexpr int64_t kNoDeadline = INT64_MAX;
// Machine time starts here (10 s after "boot"), so that no counter reads zero.
inline constexpr int64_t kBootTime = 100000000;
// System time of machine time 0: 2026-01-01 00:00:00 UTC in 100 ns units since 1601.
inline constexpr int64_t kSystemTimeOrigin = 134118144000000000LL;

struct ThreadRecord {
    // A waker bumps wakeWord after releasing the dispatcher lock and wakes the thread parked on it; the record stays
    // until no signal is on its way.
    ~ThreadRecord()
    {
        while (signalsPending.load(std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
    }

    std::atomic<uint32_t> wakeWord{0};  // a futex word
    std::atomic<bool> parked{false};    // asleep on wakeWord, or about to be: a waker must make the system call
    std::atomic<int> signalsPending{0};
    bool machine = false;    // counted among the machine's active threads while it does not wait
    bool waiting = false;
    bool woken = false;
    NTSTATUS result = STATUS_SUCCESS;
    void* const* objects = nullptr;
    ULONG count = 0;
    WAIT_TYPE waitType = WaitAny;
    int64_t deadline = kNoDeadline;
    const char* call = nullptr;      // the wait's platform call and its caller, for the stuck-machine report
    const void* caller = nullptr;
    KTHREAD* kthread = nullptr;
    bool ownsKthread = false;
    const void* start = nullptr;  // a system thread's start routine, for reports
    EPROCESS* ownProcess = nullptr;  // the user process the thread belongs to; NULL: the system process
    EPROCESS* process = nullptr;     // the process whose address space it works in (attached); NULL: system
};

// The calling thread's record, created on first use.
ThreadRecord& Self();
void SetSelf(ThreadRecord* record);
// The calling thread's IRQL (read on every lock operation, hence inline).
extern constinit thread_local KIRQL t_currentIrql;
inline KIRQL& CurrentIrql() { return t_currentIrql; }

// The one dispatcher lock and the state it guards.
struct Dispatcher {
    std::mutex lock;
    std::vector<ThreadRecord*> waiters;  // in arrival order
    int active = 0;                      // machine threads not waiting
    ClockMode mode = ClockMode::Realtime;
    double scale = 1.0;
    std::atomic<int64_t> virtualNow{kBootTime};
    std::chrono::steady_clock::time_point realBase = std::chrono::steady_clock::now();
    int64_t machineBase = kBootTime;
    bool running = false;  // a Kernel exists
    uint64_t wakes = 0;    // waits that ended; a stuck machine shows none

    int64_t Now() const;
    std::chrono::steady_clock::time_point RealTimeOf(int64_t machineTime) const;
};
Dispatcher& D();

// Signals the threads this thread woke under the dispatcher lock; called once the lock is released.
void SignalWoken();

// The dispatcher lock, held for its scope. A thread woken under it is signalled when it is released, so that the
// woken thread does not at once block on the lock its waker still holds.
class DispatcherLock : public std::unique_lock<std::mutex> {
public:
    DispatcherLock() : std::unique_lock<std::mutex>(D().lock) {}
    DispatcherLock(const DispatcherLock&) = delete;
    DispatcherLock& operator=(const DispatcherLock&) = delete;
    ~DispatcherLock()
    {
        if (owns_lock()) {
            unlock();
        }
        SignalWoken();
    }
};

// Under the dispatcher lock: wake every waiter whose wait can now be satisfied.
void WakeWaiters(DispatcherLock& l);
// Under the dispatcher lock: in virtual time, when no machine thread runs, move time to the earliest deadline.
void MaybeAdvance(DispatcherLock& l);
// Wait for objects (dispatcher headers) as KeWaitForMultipleObjects does, with a machine-time deadline.
NTSTATUS WaitObjects(ULONG count, void* const* objects, WAIT_TYPE type, int64_t deadline, const char* call,
                     bool checkIrql, const void* caller = nullptr);
// Converts a kernel time-out (NULL, relative or absolute) to a machine-time deadline.
int64_t DeadlineOf(const LARGE_INTEGER* timeout);
// Under the dispatcher lock, with the state of a signalled object changed.
void SignalUnderLock(DispatcherLock& l);

// Timer and DPC executors; started and stopped by the Kernel.
void StartExecutors(unsigned workerThreads);
void StopExecutors();
// Under the dispatcher lock: queue a DPC; false when it was queued already.
bool QueueDpcUnderLock(KDPC* dpc, PVOID arg1, PVOID arg2);
// Called by the pool before memory is freed: a timer or DPC still queued inside it is a violation.
void CheckFreedRange(const void* begin, size_t size, ULONG tag, const void* caller);
// Queues a host function as a work item (used by the platform itself).
void QueueWork(std::function<void()> fn);

// System threads.
void StopThreads();  // joins ended threads; reports those still running

// Object manager: reference-counted objects and a handle table.
enum class ObjectKind { Thread, Callback, Device, File, Key, DiskFile, Event, Semaphore, Process, Other };
void RegisterObject(void* object, ObjectKind kind, LONG initialRefs, std::function<void()> destroy);
bool IsObject(void* object, ObjectKind* kind = nullptr);
// The references an object has now (0 when it is no object).
LONG ObjectReferences(void* object);
HANDLE CreateHandle(ObjectKind kind, void* object, std::shared_ptr<void> payload, const void* creator = nullptr);
bool LookupHandle(HANDLE h, ObjectKind* kind, void** object, std::shared_ptr<void>* payload);
bool CloseHandle(HANDLE h);
size_t OpenHandleCount();
// One line per open handle: its kind and the code that opened it.
std::vector<std::string> OpenHandles();
// Requests, memory descriptors and kept requests still outstanding (the I/O manager's part of the unload check).
std::vector<std::pair<verifier::Violation, std::string>> OutstandingIo();
void ResetObjects();
// Kernel handles carry the top bit, as the kernel's own handle table gives them out; a process's handles do not.
inline bool IsKernelHandle(HANDLE h) { return static_cast<intptr_t>(reinterpret_cast<uintptr_t>(h)) < 0; }

// Processes: the handle tables of user processes (process.cpp).
struct ProcessHandleEntry {
    ObjectKind kind;
    void* object;
    ACCESS_MASK granted;
};
// Looks a handle up in the process's table (NULL: the calling thread's current process).
bool LookupProcessHandle(EPROCESS* process, HANDLE h, ProcessHandleEntry* entry);
bool CloseProcessHandle(EPROCESS* process, HANDLE h);
EPROCESS* CurrentUserProcess();  // the current process when it is a user process, else NULL
bool IsProcess32Bit(EPROCESS* process);
std::string ProcessName(EPROCESS* process);

// Pool blocks in pages of their own, backed by a shared-memory object so that they can be mapped a second time
// (pool.cpp). A view of a block's pages: the object, the offset of the first page and the pages' length.
struct PoolPages {
    int fd = -1;
    int64_t offset = 0;
    size_t length = 0;
    const void* block = nullptr;
};
// Finds the page-backed pool block holding [begin, begin + length) and counts a view of it; false when the range
// is not inside one (errorText says why).
bool PoolPagesForView(const void* begin, size_t length, PoolPages* pages, std::string* errorText);
void PoolViewRemoved(const void* block);
size_t PageSize();

// User-mode views of descriptors (user_mapping.cpp): a process that ends with views still mapped, and a
// descriptor freed while one of its views exists, are reported.
void ProcessEnding(EPROCESS* process);
// A file object's handles (io_file.cpp): the last one's close sends the cleanup request.
void FileHandleOpened(PFILE_OBJECT file);
void FileHandleClosed(PFILE_OBJECT file);
bool MdlHasUserView(PMDL mdl);

// Verifier internals.
// Lock order: a lock taken (waited: the caller could block on it; a try that cannot block adds no order) and
// released by the calling thread; locks inside freed memory are forgotten.
enum class LockKind { SpinLock, QueuedSpinLock, FastMutex, Mutex, MachineLock };
void LockAcquired(const void* lock, LockKind kind, const void* place, bool waited);
void LockReleased(const void* lock);
bool HoldsLock(const void* lock);
void ForgetLocks(const void* begin, size_t size);
// The calling host thread starts a new system thread: it holds nothing of the one it ran before.
void ForgetHeldLocks();
void ResetLockOrder();
// The stuck-machine watch: a host thread that reports every waiter when the machine stays stuck.
void StartStuckWatch(unsigned graceMs);
void StopStuckWatch();
void Violate(verifier::Violation kind, const char* call, const void* callerAddress, ULONG tag,
             const std::string& text);
std::string CallerName(const void* address);

// Debug log.
void AppendDebugLine(const std::string& line);
void ResetDebugLog(bool echo);

// Device object records.
struct DeviceRecord {
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    std::unique_ptr<DeviceNode> node;
    std::atomic<bool> removePending{false};  // new opens are refused
};
DeviceRecord* RecordOf(PDEVICE_OBJECT device);
// The I/O manager's device database lock: device stacks are changed and walked under it.
std::mutex& StackLock();

// The device on top of the stack of an enabled interface's physical device, referenced (NULL when the link names
// no enabled interface of a present device), and the interface's reference string.
PDEVICE_OBJECT ReferenceInterfaceDevice(const std::u16string& link, std::u16string* referenceString);
// Forgets every registered device interface and every interface fault (the kernel stops).
void ResetDeviceInterfaces();
// A physical device object is deleted: its interfaces stay registered for the device instance, without it.
void ForgetPhysicalDevice(PDEVICE_OBJECT PhysicalDeviceObject);
// Restores PortCls's version and forgets its failures and adapter devices (the kernel stops).
void ResetPortCls();

// The formatter shared by DbgPrint and the Rtl string printers.
size_t FormatNarrow(char* out, size_t capacity, const char* format, va_list args, bool* truncated);
size_t FormatWide(WCHAR* out, size_t capacity, const WCHAR* format, va_list args, bool* truncated);

// The registry hive of the running kernel (a default one when none runs).
RegistryHive& Hive();
void SetHive(RegistryHive* hive);

extern ULONG g_ntddiVersion;
extern std::atomic<ULONG> g_timerResolutionHolders;

}  // namespace platform::detail

// A kernel thread object.
struct KTHREAD {
    DISPATCHER_HEADER Header;
    KPRIORITY Priority;
    platform::detail::ThreadRecord* Record;
};
