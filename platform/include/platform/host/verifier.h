// The verifier's host interface. Every violation fails at once (it names the call, its caller and the pool tag)
// unless a Capture is active, which records it instead so that a test can assert it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::verifier {

enum class Violation {
    Leak,
    DoubleFree,
    WrongTagFree,
    FreeOfActiveObject,   // memory freed while a timer or DPC in it is queued
    WaitAtDispatch,
    MutexAtDispatch,
    PagedAtDispatch,
    SpinLockRecursion,
    SpinLockNotHeld,
    MutexNotOwned,
    IrqlMismatch,
    BadObject,
    ThreadLeak,
    Assertion,
    IrpMisuse,            // a request sent past its last stack location, completed twice or with a live cancel routine,
                          // pending returned without being marked (or the reverse), or kept by a completion routine
                          // that does not own it
    LockOrder,            // two locks taken in both orders, or a lock that is not recursive taken again
    StuckMachine,         // every machine thread waits for ever and nothing is due
    IoLeftAtUnload,       // a request or memory descriptor still allocated when the driver unloads
    HandleLeak,           // a kernel handle still open when the driver unloads
    PoolCorruption,       // a write past the end of a special-pool allocation, found when it is freed
    UserMapping,          // a mapping into a process misused: made outside a process or over pages the block shares,
                          // removed in another process, left when the process ends, or its pool or descriptor
                          // freed while it exists
    BufferedCopyBack,     // a buffered request completed with more bytes than its caller's output buffer holds
    UnhandledException,   // a kernel call raised an exception that no handler takes (Windows stops there): a
                          // semaphore released past its limit
};
const char* ViolationName(Violation v);

struct Report {
    Violation kind;
    std::string call;    // the platform call that found it
    std::string caller;  // the code that made the call
    ULONG tag = 0;       // pool tag involved, 0 when none
    std::string text;
};

// While one exists, violations are recorded instead of failing the process.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Report> Reports() const;
    size_t Count(Violation kind) const;
    void Clear();
};

// Fault injection: fail the n-th allocation from now on (1 is the next one), or every allocation of a tag.
void FailAllocationNumber(uint64_t n);
void FailTag(ULONG tag);
// Fail the n-th driver allocation from now on (1 is the next one): the machine's own allocations, which may come
// from other threads at any time, are neither failed nor counted.
void FailDriverAllocationNumber(uint64_t n);
void ClearFaults();
// Allocations made since the process started (a counter for sweeping FailAllocationNumber over a scenario).
uint64_t AllocationCount();
// Driver allocations (tags other than the machine's) asked for since the process started, failed ones included:
// the counter for sweeping FailDriverAllocationNumber.
uint64_t DriverAllocationCount();
uint64_t FailedAllocations();
// The tag of the allocation that fault injection failed last.
ULONG LastFailedTag();

struct Allocation {
    void* address;
    ULONG tag;
    ULONG poolType;
    size_t size;
    uint64_t sequence;
};
std::vector<Allocation> LiveAllocations();
// How many allocations are live now, without copying them (cheap enough to compare before and after every run of
// a fuzz input): with tag 0 the driver's (every tag but the machine's own), else those of that tag.
size_t LiveAllocationCount(ULONG tag = 0);
// The driver's live allocations (the machine's own left out), counted without listing them: cheap enough to
// compare after every step of a long run.
struct DriverPoolSummary {
    size_t allocations = 0;
    size_t bytes = 0;
};
DriverPoolSummary LiveDriverPool();
// One line per live allocation ("tag 'Lis\0' NonPagedPoolNx 24 bytes #17"), empty when nothing is live.
std::string LeakReport();
std::string TagText(ULONG tag);

// Special pool: each driver allocation ends at the end of its own page with an inaccessible page after it, and
// freed pages stay inaccessible for a while, so that an overrun or a use after free faults at once. Also on
// when the environment holds USBAUDIO_SPECIAL_POOL=1.
void SetSpecialPool(bool on);
bool SpecialPool();
// Whether an address lies in a special-pool page (live or kept inaccessible after its free).
bool InSpecialPool(const void* address);
// How many freed pages stay inaccessible before their place serves again; 0 for the default (64 MB of pages).
void SetSpecialPoolQuarantine(size_t pages);

// Low resources: fails each driver allocation with the given probability (0 to 1), drawn from a generator
// seeded with seed; the machine's own allocations never fail. Also on when the environment holds
// USBAUDIO_LOW_RESOURCES=<seed>:<probability>. A probability of 0 turns it off.
void SetLowResources(uint64_t seed, double probability);
// Whether a pool tag is one of the machine's own (the platform's and the simulated machine's), which fault
// injection never fails and special pool leaves alone.
bool IsMachineTag(ULONG tag);

// Checks made when the driver unloads: requests, memory descriptors and kernel handles still open, and
// requests a completion routine kept without owning them. Answers how many it found.
size_t CheckUnload(const char* driverName);

// Reports every live allocation as a leak (a Capture records them); answers how many there were.
size_t CheckLeaks(const char* when);

}  // namespace platform::verifier
