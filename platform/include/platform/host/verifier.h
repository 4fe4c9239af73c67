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
    IrpMisuse,            // a request sent past its last stack location, completed twice or with a live cancel routine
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
void ClearFaults();
// Allocations made since the process started (a counter for sweeping FailAllocationNumber over a scenario).
uint64_t AllocationCount();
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
// One line per live allocation ("tag 'Lis\0' NonPagedPoolNx 24 bytes #17"), empty when nothing is live.
std::string LeakReport();
std::string TagText(ULONG tag);

// Reports every live allocation as a leak (a Capture records them); answers how many there were.
size_t CheckLeaks(const char* when);

}  // namespace platform::verifier
