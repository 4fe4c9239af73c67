// The dispatcher: one lock over every waitable object, per-thread wait records, and the machine clock that
// waits read. In virtual time the clock moves only when no machine thread runs.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "kernel_private.h"

namespace platform::detail {

namespace {
// This thread's record. Machine threads set it through SetSelf; any other thread gets one lazily
// from Self.
thread_local ThreadRecord* t_self = nullptr;
// These two own the lazily made record and KTHREAD of a thread that was not started as a machine
// thread, and free them when that thread exits.
thread_local std::unique_ptr<ThreadRecord> t_owned;
thread_local std::unique_ptr<KTHREAD> t_ownedThread;
thread_local std::vector<ThreadRecord*> t_toSignal;  // woken under the dispatcher lock, not yet signalled
}  // namespace

constinit thread_local KIRQL t_currentIrql = PASSIVE_LEVEL;

// The first call on a thread without a record builds a ThreadRecord and a KTHREAD, links each to
// the other, and gives the KTHREAD priority 8.
ThreadRecord& Self()
{
    if (t_self == nullptr) {
        t_owned = std::make_unique<ThreadRecord>();
        t_ownedThread = std::make_unique<KTHREAD>();
        t_ownedThread->Header.Type = ThreadObject;
        t_ownedThread->Header.SignalState = 0;
        t_ownedThread->Priority = 8;
        t_ownedThread->Record = t_owned.get();
        t_owned->kthread = t_ownedThread.get();
        t_self = t_owned.get();
    }
    return *t_self;
}

void SetSelf(ThreadRecord* record) { t_self = record; }

// One dispatcher, built on first use.
Dispatcher& D()
{
    static Dispatcher d;
    return d;
}

// Machine time is in 100 ns units. Outside virtual mode: 1 ms of steady time is 1,000,000 ns,
// which gives 10,000 units, or 20,000 at scale 2.
int64_t Dispatcher::Now() const
{
    if (mode == ClockMode::Virtual) {
        return virtualNow.load(std::memory_order_acquire);
    }
    auto elapsed = std::chrono::steady_clock::now() - realBase;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    double scaled = static_cast<double>(ns) / 100.0 * (mode == ClockMode::Scaled ? scale : 1.0);
    return machineBase + static_cast<int64_t>(scaled);
}

// The inverse of Now. Capping at 1e15 units keeps the nanosecond count (at most 1e17) inside
// int64, even for far deadlines such as kNoDeadline.
std::chrono::steady_clock::time_point Dispatcher::RealTimeOf(int64_t machineTime) const
{
    double units = static_cast<double>(machineTime - machineBase);
    if (mode == ClockMode::Scaled && scale > 0) {
        units /= scale;
    }
    if (units > 1e15) {
        units = 1e15;
    }
    return realBase + std::chrono::nanoseconds(static_cast<int64_t>(units * 100.0));
}

namespace {

// A held mutex still counts as signalled for its owner, which is what lets the owner acquire it
// again.
bool IsSignaledFor(DISPATCHER_HEADER* h, KTHREAD* thread)
{
    if (h->Type == MutantObject) {
        auto* m = reinterpret_cast<KMUTEX*>(h);
        return m->Header.SignalState > 0 || m->OwnerThread == thread;
    }
    return h->SignalState > 0;
}

// Notification events and timers are left signalled, so they release every waiter. Synchronization
// ones reset. A mutex counts down, from 1 to 0 when free and from 0 to -1 when it is taken again.
void Consume(DISPATCHER_HEADER* h, KTHREAD* thread)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        h->SignalState--;
        break;
    case MutantObject: {
        auto* m = reinterpret_cast<KMUTEX*>(h);
        m->Header.SignalState--;
        m->OwnerThread = thread;
        break;
    }
    default:
        break;
    }
}

// Satisfies the record's wait when its objects allow it; sets the result.
bool TrySatisfy(ThreadRecord& r)
{
    auto header = [&](ULONG i) { return static_cast<DISPATCHER_HEADER*>(const_cast<void*>(r.objects[i])); };
    // WaitAny picks the first signalled object in array order and consumes only that one. For
    // example, index 2 gives STATUS_WAIT_0 + 2.
    if (r.waitType == WaitAny) {
        for (ULONG i = 0; i < r.count; ++i) {
            if (IsSignaledFor(header(i), r.kthread)) {
                Consume(header(i), r.kthread);
                r.result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    // WaitAll checks every object before consuming any, so a partial match takes nothing.
    for (ULONG i = 0; i < r.count; ++i) {
        if (!IsSignaledFor(header(i), r.kthread)) {
            return false;
        }
    }
    for (ULONG i = 0; i < r.count; ++i) {
        Consume(header(i), r.kthread);
    }
    r.result = STATUS_WAIT_0;
    // With zero objects this is false, so a wait on no objects ends only by its deadline.
    return r.count > 0;
}

// A waiting thread parks on its record's wake word with the futex itself. A condition variable would take the
// dispatcher lock back marked contended after every wake, so that the lock's next release made a system call that
// woke nobody: one more on each hand-over between two threads, and a device start is a few dozen of them.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// The static_assert above guarantees that the atomic's storage is the plain 32-bit word that the
// futex call compares.
uint32_t* FutexWord(ThreadRecord& r) { return reinterpret_cast<uint32_t*>(&r.wakeWord); }

// Sleeps until the word moves from seen, a wake arrives, or the steady clock reaches until (when given).
void Park(ThreadRecord& r, uint32_t seen, const std::chrono::steady_clock::time_point* until)
{
    // until becomes an absolute timespec. A negative time is clamped to 0, which is already past,
    // so the call returns at once.
    timespec at{};
    if (until != nullptr) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
        if (ns < 0) {
            ns = 0;
        }
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // Parked is set before the word is read again and a waker moves the word before it reads parked (both
    // sequentially consistent): either this thread sees the word moved or its waker sees it parked.
    r.parked.store(true);
    // If the word has already moved, the system call is skipped. The kernel also compares the word
    // with seen atomically before sleeping.
    if (r.wakeWord.load() == seen) {
        // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
        syscall(SYS_futex, FutexWord(r), FUTEX_WAIT_BITSET_PRIVATE, seen, until != nullptr ? &at : nullptr, nullptr,
                FUTEX_BITSET_MATCH_ANY);
    }
    // Cleared however the call returned: wake, time-out or interruption. Callers check woken again
    // under the lock.
    r.parked.store(false, std::memory_order_relaxed);
}

void Unpark(ThreadRecord& r)
{
    // The word moves before parked is read, matching the order in Park. A running target gets no
    // system call.
    r.wakeWord.fetch_add(1);
    if (r.parked.load()) {
        syscall(SYS_futex, FutexWord(r), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

// Called with the dispatcher lock held. A woken machine thread counts as active again, which stops
// MaybeAdvance. The futex signal waits in t_toSignal until the lock is released.
void Wake(ThreadRecord& r)
{
    auto& d = D();
    // r must be in waiters: the caller found it there, or it is this thread's own queued record.
    d.waiters.erase(std::find(d.waiters.begin(), d.waiters.end(), &r));
    r.waiting = false;
    r.woken = true;
    d.wakes++;
    if (r.machine) {
        d.active++;
    }
    if (&r != t_self) {  // a thread that wakes itself is not blocked
        // Counts signals queued for this record that have not yet been delivered.
        r.signalsPending.fetch_add(1, std::memory_order_relaxed);
        t_toSignal.push_back(&r);
    }
}

}  // namespace

// Run with the dispatcher lock released, as in WaitObjectsUnrecorded, so that a woken thread does
// not block on the lock at once.
void SignalWoken()
{
    // A woken thread may already have seen its wake under the lock and be waiting again: the signal is then a
    // spurious one, which its wait loop absorbs.
    for (ThreadRecord* r : t_toSignal) {
        Unpark(*r);
        r->signalsPending.fetch_sub(1, std::memory_order_release);
    }
    t_toSignal.clear();
}

// The lock parameter only shows that the caller holds the dispatcher lock.
void WakeWaiters(DispatcherLock& l)
{
    (void)l;
    auto& d = D();
    // Satisfying one waiter can change what the next one sees: in arrival order, a woken waiter leaving its place
    // to the next.
    for (size_t i = 0; i < d.waiters.size();) {
        ThreadRecord* r = d.waiters[i];
        // Records with count 0 are pure delays, which only a time-out ends. Example: one set
        // synchronization event with two waiters. The first waiter consumes it, and TrySatisfy
        // fails for the second.
        if (r->count > 0 && TrySatisfy(*r)) {
            // Wake erases index i, so i is not advanced and the next waiter moves into that place.
            Wake(*r);
        } else {
            ++i;
        }
    }
}

void SignalUnderLock(DispatcherLock& l) { WakeWaiters(l); }

// In virtual mode, once no machine thread is active, the clock jumps to the earliest waiter
// deadline and times out every waiter due by then. Example: clock 100, deadlines 500 and 800. The
// clock moves to 500 and the first waiter wakes; if it is a machine thread, active becomes 1 and
// the loop ends.
void MaybeAdvance(DispatcherLock& l)
{
    (void)l;
    auto& d = D();
    if (d.mode != ClockMode::Virtual) {
        return;
    }
    while (d.active <= 0) {
        int64_t earliest = kNoDeadline;
        for (ThreadRecord* r : d.waiters) {
            earliest = std::min(earliest, r->deadline);
        }
        if (earliest == kNoDeadline) {
            return;  // every machine thread waits for ever: only a thread outside the machine can go on
        }
        // Virtual time never moves backwards.
        if (earliest > d.virtualNow.load()) {
            d.virtualNow.store(earliest, std::memory_order_release);
        }
        for (size_t i = 0; i < d.waiters.size();) {
            ThreadRecord* r = d.waiters[i];
            if (r->deadline <= earliest) {
                r->result = STATUS_TIMEOUT;
                Wake(*r);
            } else {
                ++i;
            }
        }
    }
}

// Null means no deadline. A negative value is relative, so -10000 gives now + 10000 (1 ms). Zero
// gives now, which is a poll. A positive value is absolute system time, and subtracting
// kSystemTimeOrigin undoes KeQuerySystemTime.
int64_t DeadlineOf(const LARGE_INTEGER* timeout)
{
    if (timeout == nullptr) {
        return kNoDeadline;
    }
    LONGLONG t = timeout->QuadPart;
    int64_t now = D().Now();
    if (t < 0) {
        // INT64_MIN cannot be negated, and a sum past kNoDeadline is saturated to it.
        if (t == INT64_MIN || -t > kNoDeadline - now) {
            return kNoDeadline;
        }
        return now - t;
    }
    if (t == 0) {
        return now;
    }
    return t - kSystemTimeOrigin;
}

namespace {

// A wait that took kernel mutexes takes part in the lock order.
void RecordMutexes(ULONG count, void* const* objects, WAIT_TYPE type, NTSTATUS result, const void* caller,
                   bool waited)
{
    // Time-outs and other statuses record no acquisition.
    if (result < STATUS_WAIT_0 || result >= STATUS_WAIT_0 + static_cast<NTSTATUS>(count)) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        // WaitAll took every object. WaitAny took only the one at the returned index.
        bool taken = type == WaitAll || static_cast<ULONG>(result - STATUS_WAIT_0) == i;
        if (taken && static_cast<DISPATCHER_HEADER*>(objects[i])->Type == MutantObject) {
            LockAcquired(objects[i], LockKind::Mutex, caller, waited);
        }
    }
}

NTSTATUS WaitObjectsUnrecorded(ULONG count, void* const* objects, WAIT_TYPE type, int64_t deadline, const char* call,
                               bool checkIrql, const void* caller);

}  // namespace

NTSTATUS WaitObjects(ULONG count, void* const* objects, WAIT_TYPE type, int64_t deadline, const char* call,
                     bool checkIrql, const void* caller)
{
    // Decided before the wait, because time passes while waiting. A poll is recorded as not having
    // waited.
    bool poll = deadline != kNoDeadline && deadline <= D().Now();
    NTSTATUS status = WaitObjectsUnrecorded(count, objects, type, deadline, call, checkIrql, caller);
    RecordMutexes(count, objects, type, status, caller, !poll);
    return status;
}

namespace {

NTSTATUS WaitObjectsUnrecorded(ULONG count, void* const* objects, WAIT_TYPE type, int64_t deadline, const char* call,
                               bool checkIrql, const void* caller)
{
    auto& d = D();
    ThreadRecord& self = Self();
    KIRQL irql = CurrentIrql();
    bool poll = deadline != kNoDeadline && deadline <= d.Now();
    // A zero or already past time-out is allowed at DISPATCH_LEVEL, since it cannot block.
    if (checkIrql && irql >= DISPATCH_LEVEL && !poll) {
        Violate(verifier::Violation::WaitAtDispatch, call, caller, 0,
                "a wait with a time-out other than zero at IRQL " + std::to_string(irql));
    }

    DispatcherLock l;
    // The wait is described in the thread's record, so another thread's WakeWaiters can run
    // TrySatisfy on it.
    self.objects = objects;
    self.count = count;
    self.waitType = type;
    self.woken = false;
    if (count > 0 && TrySatisfy(self)) {
        // count 0 marks that no wait is in progress.
        self.count = 0;
        return self.result;
    }
    // The objects are not ready and the deadline has passed, so the result is a time-out without
    // joining waiters.
    if (deadline != kNoDeadline && deadline <= d.Now()) {
        self.count = 0;
        return STATUS_TIMEOUT;
    }
    self.deadline = deadline;
    self.call = call;
    self.caller = caller;
    self.waiting = true;
    d.waiters.push_back(&self);
    // A blocked machine thread leaves the active count. MaybeAdvance may then move virtual time
    // and time out this very thread; Wake queues no signal for itself.
    if (self.machine) {
        d.active--;
    }
    MaybeAdvance(l);
    // The loop absorbs returns from Park that had no wake behind them.
    while (!self.woken) {
        if (!t_toSignal.empty()) {
            // Those this thread woke on its way into the wait are signalled before it blocks.
            l.unlock();
            SignalWoken();
            l.lock();
            continue;
        }
        // Read under the lock: a wake given after it moves the word, so the park below cannot miss it.
        uint32_t seen = self.wakeWord.load(std::memory_order_acquire);
        // Virtual time has no real timer, so MaybeAdvance delivers its time-outs. Other modes park
        // until the real time that matches the deadline.
        bool timed = d.mode != ClockMode::Virtual && deadline != kNoDeadline;
        std::chrono::steady_clock::time_point until;
        if (timed) {
            until = d.RealTimeOf(deadline);
        }
        l.unlock();
        Park(self, seen, timed ? &until : nullptr);
        l.lock();
        // A time-out counts only if no waker got in first. Wake removes this record from waiters.
        if (timed && !self.woken && d.Now() >= deadline) {
            self.result = STATUS_TIMEOUT;
            Wake(self);
        }
    }
    // Reset so that a finished record takes no part in later wakes or deadline scans.
    self.count = 0;
    self.deadline = kNoDeadline;
    return self.result;
}

}  // namespace

}  // namespace platform::detail

using namespace platform::detail;

// ---- events ----

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // A notification event is not reset by Consume, so it stays signalled until it is cleared.
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.SignalState = State ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    DispatcherLock l;
    // The state before the set is returned.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    WakeWaiters(l);
    return previous;
}

// A reset wakes nobody, so it needs no WakeWaiters call.
LONG KeResetEvent(PRKEVENT Event)
{
    DispatcherLock l;
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT Event)
{
    DispatcherLock l;
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    DispatcherLock l;
    return Event->Header.SignalState;
}

// ---- mutexes ----

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    Mutex->Header.Type = MutantObject;
    // SignalState 1 means free, 0 means held once, and each value below 0 is one more acquisition
    // by the owner.
    Mutex->Header.SignalState = 1;
    Mutex->OwnerThread = nullptr;
    Mutex->Level = Level;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    KTHREAD* self = Self().kthread;
    DispatcherLock l;
    // A positive count means the mutex is not held at all.
    if (Mutex->OwnerThread != self || Mutex->Header.SignalState > 0) {
        l.unlock();
        Violate(platform::verifier::Violation::MutexNotOwned, "KeReleaseMutex", __builtin_return_address(0), 0,
                "the calling thread does not own the mutex");
        return Mutex->Header.SignalState;
    }
    LONG previous = Mutex->Header.SignalState;
    LockReleased(Mutex);
    Mutex->Header.SignalState++;
    // Only the last release frees the mutex. Taken twice, it goes from -1 to 0 and stays owned,
    // then from 0 to 1 and is freed, which wakes waiters.
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        WakeWaiters(l);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    DispatcherLock l;
    return Mutex->Header.SignalState;
}

// ---- fast mutexes ----

namespace {

// A fast mutex is a synchronization event that starts signalled. Taking it consumes the event,
// then raises IRQL to APC_LEVEL and keeps the previous IRQL in OldIrql.
bool TakeFastMutex(PFAST_MUTEX FastMutex, bool wait, const char* call, const void* caller)
{
    if (CurrentIrql() > APC_LEVEL) {
        Violate(platform::verifier::Violation::MutexAtDispatch, call, caller, 0,
                "a fast mutex taken at IRQL " + std::to_string(CurrentIrql()));
    }
    if (FastMutex->Owner == Self().kthread) {
        Violate(platform::verifier::Violation::LockOrder, call, caller, 0,
                "a fast mutex taken again by the thread that holds it (it is not recursive)");
        return false;
    }
    void* objects[1] = {&FastMutex->Event};
    LARGE_INTEGER zero{};
    // The try form waits with a zero time-out, which is a poll, and fails with STATUS_TIMEOUT
    // while the mutex is held.
    NTSTATUS status = WaitObjects(1, objects, WaitAny, DeadlineOf(wait ? nullptr : &zero), call, false, caller);
    if (status != STATUS_WAIT_0) {
        return false;
    }
    // The IRQL is read after the wait, so OldIrql holds what it was when the mutex was taken.
    KIRQL old = CurrentIrql();
    CurrentIrql() = APC_LEVEL;
    FastMutex->OldIrql = old;
    FastMutex->Owner = Self().kthread;
    FastMutex->Count = 0;
    LockAcquired(FastMutex, LockKind::FastMutex, caller, wait);
    return true;
}

}  // namespace

void ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = PASSIVE_LEVEL;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    TakeFastMutex(FastMutex, true, "ExAcquireFastMutex", __builtin_return_address(0));
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    return TakeFastMutex(FastMutex, false, "ExTryToAcquireFastMutex", __builtin_return_address(0)) ? TRUE : FALSE;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    if (FastMutex->Owner != Self().kthread) {
        Violate(platform::verifier::Violation::MutexNotOwned, "ExReleaseFastMutex", __builtin_return_address(0), 0,
                "the calling thread does not hold the fast mutex");
        return;
    }
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    LockReleased(FastMutex);
    FastMutex->Owner = nullptr;
    FastMutex->Count = 1;
    // IRQL goes back before the event is set. The synchronization event then lets one waiter take
    // the mutex.
    CurrentIrql() = old;
    KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
}

// ---- semaphores ----

void KeInitializeSemaphore(PKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.SignalState = Count;
    Semaphore->Limit = Limit;
}

namespace {
// Adds the adjustment unless it takes the count past the limit or below where it was: then nothing changes.
bool ReleaseWithinLimit(PKSEMAPHORE Semaphore, LONG Adjustment, LONG* previous)
{
    DispatcherLock l;
    *previous = Semaphore->Header.SignalState;
    // Example: limit 5, count 4, adjustment 2. Since 4 > 5 - 2, the release is refused and the
    // count stays 4.
    if (Adjustment < 0 || *previous > Semaphore->Limit - Adjustment) {
        return false;
    }
    Semaphore->Header.SignalState = *previous + Adjustment;
    WakeWaiters(l);
    return true;
}
}  // namespace

// Reports a failed release as a status, where KeReleaseSemaphore raises a violation.
NTSTATUS platform::ReleaseSemaphoreHandled(PKSEMAPHORE Semaphore, LONG Adjustment)
{
    LONG previous = 0;
    return ReleaseWithinLimit(Semaphore, Adjustment, &previous) ? STATUS_SUCCESS : STATUS_SEMAPHORE_LIMIT_EXCEEDED;
}

LONG KeReleaseSemaphore(PKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN)
{
    LONG previous = 0;
    if (!ReleaseWithinLimit(Semaphore, Adjustment, &previous)) {
        // The count is left unchanged, and the earlier count is still returned.
        Violate(platform::verifier::Violation::UnhandledException, "KeReleaseSemaphore", __builtin_return_address(0),
                0, "STATUS_SEMAPHORE_LIMIT_EXCEEDED: a release of " + std::to_string(Adjustment) +
                       " takes the count past its limit of " + std::to_string(Semaphore->Limit));
    }
    return previous;
}

LONG KeReadStateSemaphore(PKSEMAPHORE Semaphore)
{
    std::lock_guard<std::mutex> l(D().lock);
    return Semaphore->Header.SignalState;
}

// ---- waits ----

namespace {
bool HasMutex(ULONG count, void* const* objects)
{
    for (ULONG i = 0; i < count; ++i) {
        if (static_cast<DISPATCHER_HEADER*>(objects[i])->Type == MutantObject) {
            return true;
        }
    }
    return false;
}
}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    void* objects[1] = {Object};
    if (CurrentIrql() > APC_LEVEL && HasMutex(1, objects)) {
        Violate(platform::verifier::Violation::MutexAtDispatch, "KeWaitForSingleObject", __builtin_return_address(0),
                0, "a mutex taken at IRQL " + std::to_string(CurrentIrql()));
    }
    return WaitObjects(1, objects, WaitAny, DeadlineOf(Timeout), "KeWaitForSingleObject", true,
                       __builtin_return_address(0));
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, KWAIT_BLOCK*)
{
    // Both zero and counts over MAXIMUM_WAIT_OBJECTS are refused before any wait starts.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        return STATUS_INVALID_PARAMETER;
    }
    if (CurrentIrql() > APC_LEVEL && HasMutex(Count, Object)) {
        Violate(platform::verifier::Violation::MutexAtDispatch, "KeWaitForMultipleObjects",
                __builtin_return_address(0), 0, "a mutex taken at IRQL " + std::to_string(CurrentIrql()));
    }
    return WaitObjects(Count, Object, WaitType, DeadlineOf(Timeout), "KeWaitForMultipleObjects", true,
                       __builtin_return_address(0));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    if (CurrentIrql() > APC_LEVEL) {
        Violate(platform::verifier::Violation::WaitAtDispatch, "KeDelayExecutionThread", __builtin_return_address(0),
                0, "a delay at IRQL " + std::to_string(CurrentIrql()));
    }
    NTSTATUS status = WaitObjects(0, nullptr, WaitAny, DeadlineOf(Interval), "KeDelayExecutionThread", false,
                                  __builtin_return_address(0));
    // With no objects, the wait can end only by time-out, which a delay treats as success.
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// ---- time ----

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) {
        // 10,000,000 ticks per second matches Now's 100 ns units.
        PerformanceFrequency->QuadPart = 10000000;
    }
    LARGE_INTEGER v;
    v.QuadPart = D().Now();
    return v;
}

// DeadlineOf subtracts the same origin when it reads an absolute due time.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = kSystemTimeOrigin + D().Now(); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(D().Now()); }

// 156250 units are 15.625 ms.
ULONG KeQueryTimeIncrement() { return 156250; }

// Example: Now at 312500 gives 2 ticks.
void KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = D().Now() / KeQueryTimeIncrement(); }

namespace platform::detail {
// The number of callers that currently hold a finer resolution.
std::atomic<ULONG> g_timerResolutionHolders{0};
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    if (SetResolution) {
        g_timerResolutionHolders++;
        // The request is clamped to 10000 through 156250, so 5000 gives 10000 and 200000 gives
        // 156250.
        return DesiredTime < 10000 ? 10000 : std::min<ULONG>(DesiredTime, 156250);
    }
    ULONG holders = g_timerResolutionHolders.load();
    // The compare-exchange loop decrements only while the count is positive, so extra clears leave
    // it at zero.
    while (holders > 0 && !g_timerResolutionHolders.compare_exchange_weak(holders, holders - 1)) {
    }
    // The finer value is returned while any holder remains.
    return g_timerResolutionHolders.load() > 0 ? 10000 : 156250;
}
