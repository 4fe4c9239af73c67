// Timers, DPCs and work items. The clock thread fires timers and queues their DPCs; one executor thread runs
// DPCs at DISPATCH_LEVEL; worker threads run work items at PASSIVE_LEVEL. All are machine threads.
#include <algorithm>
#include <deque>

#include "kernel_private.h"

namespace platform::detail {

namespace {

// The queues and flags here are read and changed under the dispatcher lock. threads and records
// are touched only by StartExecutors and StopExecutors.
struct Executors {
    bool stopping = false;
    std::vector<KTIMER*> timers;          // inserted timers
    std::deque<KDPC*> dpcs;               // queued DPCs
    // True from the moment a DPC is taken from the queue until the queue is found empty again.
    bool dpcRunning = false;
    std::deque<std::function<void()>> work;
    KEVENT timerChanged;                  // wakes the clock thread
    KEVENT dpcReady;                      // wakes the DPC thread
    KEVENT dpcIdle;                       // set while no DPC is queued or running
    KSEMAPHORE workReady;                 // one count per queued work item
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<ThreadRecord>> records;
};

// One set of executors, built on first use.
Executors& X()
{
    static Executors x;
    return x;
}

// Binds the record to this thread so Self returns it. When the body returns, the thread stops
// counting as an active machine thread, which may let virtual time advance.
void RunMachineThread(ThreadRecord* record, KIRQL irql, const std::function<void()>& body)
{
    SetSelf(record);
    CurrentIrql() = irql;
    body();
    DispatcherLock l;
    record->machine = false;
    D().active--;
    MaybeAdvance(l);
}

// active is raised before the thread exists, so virtual time cannot advance before it runs. Its
// KTHREAD is deleted in StopExecutors.
void StartMachineThread(KIRQL irql, std::function<void()> body)
{
    auto& x = X();
    auto record = std::make_unique<ThreadRecord>();
    auto kthread = std::make_unique<KTHREAD>();
    kthread->Header.Type = ThreadObject;
    kthread->Priority = irql == DISPATCH_LEVEL ? 31 : 12;
    kthread->Record = record.get();
    record->kthread = kthread.release();
    record->ownsKthread = true;
    record->machine = true;
    {
        DispatcherLock l;
        D().active++;
    }
    ThreadRecord* raw = record.get();
    x.records.push_back(std::move(record));
    x.threads.emplace_back([raw, irql, body = std::move(body)] { RunMachineThread(raw, irql, body); });
}

// Gives kNoDeadline when no timer is set, so the clock thread's wait then has no deadline.
int64_t EarliestTimerUnderLock()
{
    int64_t earliest = kNoDeadline;
    for (KTIMER* t : X().timers) {
        earliest = std::min<int64_t>(earliest, t->DueTime);
    }
    return earliest;
}

// Sleeps until the earliest due time or until timerChanged is set. KeSetTimerEx sets it, so the
// wait restarts with the new earliest time.
void ClockThread()
{
    auto& x = X();
    auto& d = D();
    for (;;) {
        int64_t due;
        {
            DispatcherLock l;
            if (x.stopping) {
                return;
            }
            due = EarliestTimerUnderLock();
        }
        void* objects[1] = {&x.timerChanged};
        // In virtual mode, this wait's deadline is what MaybeAdvance jumps the clock to.
        WaitObjects(1, objects, WaitAny, due, "timer thread (idle)", false);
        DispatcherLock l;
        if (x.stopping) {
            return;
        }
        int64_t now = d.Now();
        // Expired timers are gathered first, because one-shot timers are erased from x.timers
        // below.
        std::vector<KTIMER*> expired;
        for (KTIMER* t : x.timers) {
            if (t->DueTime <= now) {
                expired.push_back(t);
            }
        }
        for (KTIMER* t : expired) {
            t->Header.SignalState = 1;
            if (t->Period > 0) {
                // Period is in milliseconds, so 50 ms gives 500000 units.
                int64_t period = static_cast<int64_t>(t->Period) * 10000;
                t->DueTime += period;
                if (t->DueTime <= now) {  // a real clock that fell behind skips the missed periods
                    t->DueTime = now + period;
                }
            } else {
                x.timers.erase(std::find(x.timers.begin(), x.timers.end(), t));
                t->Inserted = FALSE;
            }
            if (t->Dpc != nullptr) {
                LARGE_INTEGER st;
                st.QuadPart = kSystemTimeOrigin + now;
                // The firing time in system time is passed as two 32-bit halves, low then high.
                QueueDpcUnderLock(t->Dpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(st.u.LowPart)),
                                  reinterpret_cast<PVOID>(static_cast<uintptr_t>(static_cast<ULONG>(st.u.HighPart))));
            }
        }
        // One pass wakes waiters on every timer signalled above and, through dpcReady, the DPC
        // thread.
        WakeWaiters(l);
    }
}

// Drains every queued DPC each time dpcReady is set, then goes idle again.
void DpcThread()
{
    auto& x = X();
    for (;;) {
        void* objects[1] = {&x.dpcReady};
        WaitObjects(1, objects, WaitAny, kNoDeadline, "DPC executor (idle)", false);
        for (;;) {
            KDPC* dpc;
            PVOID a1;
            PVOID a2;
            {
                DispatcherLock l;
                if (x.dpcs.empty()) {
                    x.dpcRunning = false;
                    // Set only once the queue is empty and nothing is running, which releases
                    // KeFlushQueuedDpcs.
                    x.dpcIdle.Header.SignalState = 1;
                    WakeWaiters(l);
                    if (x.stopping) {
                        return;
                    }
                    break;
                }
                dpc = x.dpcs.front();
                x.dpcs.pop_front();
                // Cleared before the routine runs, so the routine may queue its own DPC again.
                dpc->Inserted = 0;
                a1 = dpc->SystemArgument1;
                a2 = dpc->SystemArgument2;
                x.dpcRunning = true;
            }
            dpc->DeferredRoutine(dpc, dpc->DeferredContext, a1, a2);
            if (CurrentIrql() != DISPATCH_LEVEL) {
                Violate(verifier::Violation::IrqlMismatch, "DPC", reinterpret_cast<void*>(dpc->DeferredRoutine), 0,
                        "a DPC routine returned at IRQL " + std::to_string(CurrentIrql()));
                // Put back so that the next DPC starts at DISPATCH_LEVEL.
                CurrentIrql() = DISPATCH_LEVEL;
            }
        }
    }
}

void WorkerThread()
{
    auto& x = X();
    for (;;) {
        void* objects[1] = {&x.workReady};
        // Each queued item adds one count. StopExecutors adds one per thread, so each worker finds
        // the queue empty and returns.
        WaitObjects(1, objects, WaitAny, kNoDeadline, "work-item thread (idle)", false);
        std::function<void()> fn;
        {
            DispatcherLock l;
            if (x.work.empty()) {
                if (x.stopping) {
                    return;
                }
                // A count with no item behind it sends the worker back to waiting.
                continue;
            }
            fn = std::move(x.work.front());
            x.work.pop_front();
        }
        fn();
        if (CurrentIrql() != PASSIVE_LEVEL) {
            Violate(verifier::Violation::IrqlMismatch, "work item", nullptr, 0,
                    "a work item returned at IRQL " + std::to_string(CurrentIrql()));
            CurrentIrql() = PASSIVE_LEVEL;
        }
    }
}

}  // namespace

// The caller holds the dispatcher lock and must call WakeWaiters. A DPC that is already queued is
// not queued again and keeps its earlier arguments.
bool QueueDpcUnderLock(KDPC* dpc, PVOID arg1, PVOID arg2)
{
    if (dpc->Inserted) {
        return false;
    }
    auto& x = X();
    dpc->Inserted = 1;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    x.dpcs.push_back(dpc);
    x.dpcIdle.Header.SignalState = 0;
    // The events change directly, with no wake here. The caller's WakeWaiters delivers it.
    x.dpcReady.Header.SignalState = 1;
    return true;
}

void QueueWork(std::function<void()> fn)
{
    auto& x = X();
    DispatcherLock l;
    x.work.push_back(std::move(fn));
    x.workReady.Header.SignalState++;
    WakeWaiters(l);
}

// Example: 0 workers gives 1, since std::max keeps at least one.
void StartExecutors(unsigned workerThreads)
{
    auto& x = X();
    x.stopping = false;
    x.timers.clear();
    x.dpcs.clear();
    x.work.clear();
    x.dpcRunning = false;
    KeInitializeEvent(&x.timerChanged, SynchronizationEvent, FALSE);
    KeInitializeEvent(&x.dpcReady, SynchronizationEvent, FALSE);
    KeInitializeEvent(&x.dpcIdle, NotificationEvent, TRUE);
    KeInitializeSemaphore(&x.workReady, 0, MAXLONG);
    StartMachineThread(PASSIVE_LEVEL, ClockThread);
    StartMachineThread(DISPATCH_LEVEL, DpcThread);
    for (unsigned i = 0; i < std::max(1u, workerThreads); ++i) {
        StartMachineThread(PASSIVE_LEVEL, WorkerThread);
    }
}

// Every executor is woken: events are set, and the semaphore gains one count per thread. After the
// joins, leftover timers and DPCs are marked not inserted and dropped.
void StopExecutors()
{
    auto& x = X();
    {
        DispatcherLock l;
        x.stopping = true;
        x.timerChanged.Header.SignalState = 1;
        x.dpcReady.Header.SignalState = 1;
        // threads includes the clock and DPC threads, so this gives at least one count per worker.
        x.workReady.Header.SignalState += static_cast<LONG>(x.threads.size());
        WakeWaiters(l);
    }
    for (auto& t : x.threads) {
        t.join();
    }
    x.threads.clear();
    for (auto& r : x.records) {
        delete r->kthread;
    }
    x.records.clear();
    DispatcherLock l;
    for (KTIMER* t : x.timers) {
        t->Inserted = FALSE;
    }
    x.timers.clear();
    for (KDPC* dpc : x.dpcs) {
        dpc->Inserted = 0;
    }
    x.dpcs.clear();
    x.work.clear();
}

// Looks for timers and DPCs stored inside a freed range, [begin, begin + size).
void CheckFreedRange(const void* begin, size_t size, ULONG tag, const void* caller)
{
    auto inside = [&](const void* p) {
        auto b = reinterpret_cast<uintptr_t>(begin);
        auto q = reinterpret_cast<uintptr_t>(p);
        return q >= b && q < b + size;
    };
    std::string what;
    {
        DispatcherLock l;
        // Found objects leave their queues, so that a recorded violation does not become a use after free.
        auto& timers = X().timers;
        for (auto it = timers.begin(); it != timers.end();) {
            if (inside(*it)) {
                what = "a timer that is still set";
                (*it)->Inserted = FALSE;
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
        auto& dpcs = X().dpcs;
        for (auto it = dpcs.begin(); it != dpcs.end();) {
            if (inside(*it)) {
                what = "a DPC that is still queued";
                (*it)->Inserted = 0;
                it = dpcs.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!what.empty()) {
        Violate(verifier::Violation::FreeOfActiveObject, "ExFreePoolWithTag", caller, tag,
                "memory freed with " + what + " inside it");
    }
}

}  // namespace platform::detail

using namespace platform::detail;

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Inserted = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
}

// Returns FALSE when the DPC is already queued.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    DispatcherLock l;
    bool queued = QueueDpcUnderLock(Dpc, SystemArgument1, SystemArgument2);
    WakeWaiters(l);
    return queued ? TRUE : FALSE;
}

// Finds a DPC only while it is queued. One already taken by the DPC thread is not removed.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    DispatcherLock l;
    auto& q = X().dpcs;
    auto it = std::find(q.begin(), q.end(), Dpc);
    if (it == q.end()) {
        return FALSE;
    }
    q.erase(it);
    Dpc->Inserted = 0;
    return TRUE;
}

// dpcIdle is a notification event, so the wait returns once the queue is empty and no DPC is
// running.
void KeFlushQueuedDpcs()
{
    void* objects[1] = {&X().dpcIdle};
    WaitObjects(1, objects, WaitAny, kNoDeadline, "KeFlushQueuedDpcs", true, __builtin_return_address(0));
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.SignalState = 0;
    Timer->DueTime = 0;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
    Timer->Dpc = nullptr;
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    // Converted before taking the lock, because DeadlineOf reads the clock.
    int64_t due = DeadlineOf(&DueTime);
    auto& x = X();
    DispatcherLock l;
    // Setting a timer that is already set replaces its due time, period and DPC, and returns TRUE.
    BOOLEAN wasSet = Timer->Inserted;
    if (!wasSet) {
        x.timers.push_back(Timer);
    }
    Timer->Inserted = TRUE;
    Timer->DueTime = due;
    Timer->Period = Period > 0 ? Period : 0;
    Timer->Dpc = Dpc;
    Timer->Header.SignalState = 0;
    // Wakes the clock thread, so it recomputes the earliest due time.
    x.timerChanged.Header.SignalState = 1;
    WakeWaiters(l);
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

// Cancelling leaves the signal state as it was.
BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    auto& x = X();
    DispatcherLock l;
    if (!Timer->Inserted) {
        return FALSE;
    }
    x.timers.erase(std::find(x.timers.begin(), x.timers.end(), Timer));
    Timer->Inserted = FALSE;
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    DispatcherLock l;
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}
