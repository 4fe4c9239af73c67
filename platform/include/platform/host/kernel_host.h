// The host's side of the kernel stand-in: what the simulated machine and the tests use to start the kernel,
// run its clock, read its debug output and reach its registry hive and device nodes. Driver code never
// includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/rtl.h"

namespace platform {

// How the machine's clock runs. Realtime and Scaled follow the host's steady clock (Scaled multiplies its pace);
// Virtual advances only when every machine thread waits, straight to the earliest deadline.
enum class ClockMode { Realtime, Scaled, Virtual };

struct KernelOptions {
    ClockMode clock = ClockMode::Virtual;
    double scale = 1.0;             // pace of the Scaled clock
    unsigned workerThreads = 2;     // threads that run work items
    ULONG ntddiVersion = NTDDI_WIN10;
    bool echoDebugPrint = false;    // also write DbgPrint lines to stderr
    std::string systemRoot;         // the host folder behind "\SystemRoot\" (the Windows folder); empty: none
    // A machine whose threads all wait for ever with nothing due is reported (every waiter named) once it stays
    // so for this long in host time.
    unsigned stuckReportMs = 2000;
};

class RegistryHive;

// A lock of the simulated machine's own devices: a host mutex whose takings the verifier's lock-order check
// records as it does the driver's locks, so a pair of them taken in both orders is reported too.
class MachineMutex {
public:
    MachineMutex() = default;
    ~MachineMutex();
    MachineMutex(const MachineMutex&) = delete;
    MachineMutex& operator=(const MachineMutex&) = delete;
    void lock() { Lock(__builtin_return_address(0)); }
    void unlock();
    // Takes the lock for the code at place (a return address), the place a lock-order report names.
    void Lock(const void* place);

private:
    std::mutex m_mutex;
};

// Holds a machine lock for a scope; the function that made the guard is the place the lock was taken.
class MachineLockGuard {
public:
    __attribute__((noinline)) explicit MachineLockGuard(MachineMutex& lock) : m_lock(lock)
    {
        m_lock.Lock(__builtin_return_address(0));
    }
    ~MachineLockGuard() { m_lock.unlock(); }
    MachineLockGuard(const MachineLockGuard&) = delete;
    MachineLockGuard& operator=(const MachineLockGuard&) = delete;

private:
    MachineMutex& m_lock;
};

// The kernel of one machine. One exists at a time; the thread that creates it is a machine thread (it takes
// part in virtual time) until the kernel is destroyed. Destroying it stops the executor threads.
class Kernel {
public:
    explicit Kernel(const KernelOptions& options = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    static Kernel* Current();

    const KernelOptions& Options() const { return m_options; }
    // Machine time in 100 ns units since the machine started.
    int64_t Now() const;
    // Lets machine time pass for the calling thread (a delay through the dispatcher).
    void Sleep(int64_t milliseconds);
    // Waits until the predicate holds, polling every pollMs of machine time; false when the machine time
    // limit passes first.
    bool WaitFor(const std::function<bool()>& predicate, int64_t limitMs, int64_t pollMs = 1);

    // The answer RtlIsNtDdiVersionAvailable gives is Version <= this.
    void SetNtddiVersion(ULONG version);
    // The timer resolution the system currently holds, in 100 ns units, and how many holders ask for 1 ms.
    ULONG TimerResolution() const;
    ULONG TimerResolutionHolders() const;

    // Every DbgPrint line since the kernel started (or the log was cleared).
    std::vector<std::string> DebugLog() const;
    void ClearDebugLog();
    bool DebugLogContains(const std::string& text) const;

    RegistryHive& Registry();

    // Threads that run outside the machine (a test's helper thread) can take part in virtual time.
    void AttachCurrentThread();
    void DetachCurrentThread();
    // Starts a host thread that is a machine thread from the moment it is created (so virtual time cannot run
    // ahead before it starts) until its body returns. The caller joins it.
    std::thread StartThread(std::function<void()> body);

private:
    KernelOptions m_options;
    std::unique_ptr<RegistryHive> m_registry;
};

// Counted strings for host code. ToU16 reads each byte that is not part of valid UTF-8 as '?'; ToU16Checked
// takes valid UTF-8 only (false for anything else).
std::u16string ToU16(const std::string& s);
bool ToU16Checked(std::string_view s, std::u16string* out);
std::string ToU8(const std::u16string& s);
std::string ToU8(PCUNICODE_STRING s);

// A device node of the PnP tree: what the I/O manager knows of a physical device. The driver key holds the
// driver's own values ("Settings"); the Enum key is the device's instance key; the device key is its
// "Device Parameters".
struct DeviceNode {
    std::u16string instancePath;   // e.g. USB\VID_0D8C&PID_0102\5&1234&0&1
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string driverKeyPath;  // \Registry\Machine\System\CurrentControlSet\Control\Class\{...}\0000
    std::u16string enumKeyPath;    // \Registry\Machine\System\CurrentControlSet\Enum\<instancePath>
    std::u16string deviceKeyPath;  // enumKeyPath + \Device Parameters
};

// Creates a driver object for a driver that lives in the simulated machine (a bus driver) or is loaded into it.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name);
void DeleteDriverObject(PDRIVER_OBJECT driver);
// The driver's device objects that still exist: a deleted one lives on while something (a request on its way, the
// power manager) holds a reference to it, and Windows unloads the driver only once none is left.
size_t LiveDeviceObjects(PDRIVER_OBJECT driver);
// Binds a device node to a physical device object; the node lives as long as the device object.
void SetDeviceNode(PDEVICE_OBJECT pdo, const DeviceNode& node);
const DeviceNode* GetDeviceNode(PDEVICE_OBJECT anyDeviceOfTheStack);
PDEVICE_OBJECT GetLowerDevice(PDEVICE_OBJECT device);  // the device this one is attached to, or NULL

// Runs hook on the releasing thread after every KeReleaseSpinLock of that lock, once the thread is back at the IRQL
// it releases to: a test's way to run another thread's steps at a chosen point between two of the driver's. One
// hook at a time; NULL lock removes it. Set and removed only while no thread releases that lock.
void SetSpinLockReleaseHook(PKSPIN_LOCK lock, std::function<void()> hook);

// KeReleaseSemaphore as a caller that handles its exception sees it: a release past the limit changes nothing and
// answers STATUS_SEMAPHORE_LIMIT_EXCEEDED. Kernel streaming signals its clients' semaphores this way, since a
// client may let its semaphore fill up.
NTSTATUS ReleaseSemaphoreHandled(PKSEMAPHORE Semaphore, LONG Adjustment);

}  // namespace platform
