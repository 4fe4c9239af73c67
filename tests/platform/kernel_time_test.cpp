// The machine clock and everything that reads it: waits with time-outs, timers, DPCs, work items and
// system threads, on a virtual and on a scaled clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <xmmintrin.h>

#include "platform/host/kernel_host.h"
#include "platform/host/verifier.h"
#include "platform/kernel.h"
#include "support/kernel_fixture.h"

namespace {

// Turns milliseconds into a negative count of 100 ns units, the form the waits and timers take as
// a delay from now; for example 500 ms gives -5,000,000.
LARGE_INTEGER Relative(int64_t ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Holds a timer, its DPC and what the DPC records. The DPC's context is the struct itself, so it
// must stay alive until any queued DPC has run; the tests flush queued DPCs before it goes out of
// scope.
struct TimerCounter {
    KTIMER timer;
    KDPC dpc;
    std::atomic<int> fired{0};
    // Starts at -1, which no IRQL equals, so a routine that never ran cannot pass a check for
    // DISPATCH_LEVEL.
    std::atomic<int> irql{-1};

    static void Routine(PKDPC, PVOID ctx, PVOID, PVOID)
    {
        auto* self = static_cast<TimerCounter*>(ctx);
        self->irql = KeGetCurrentIrql();
        self->fired++;
    }
};

}  // namespace

class VirtualClock : public KernelTest {};

TEST_F(VirtualClock, ATimeOutCostsNoRealTime)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    auto real0 = std::chrono::steady_clock::now();
    int64_t t0 = kernel->Now();
    LARGE_INTEGER timeout = Relative(500);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // The machine clock moves by exactly the time-out: 500 ms times 10,000 is 5,000,000 units of
    // 100 ns. The real-time bound below shows that no real wait took place.
    EXPECT_EQ(kernel->Now() - t0, 500 * 10000);
    EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(400));
}

TEST_F(VirtualClock, PeriodicTimerRunsItsDpcAtDispatchLevel)
{
    TimerCounter c;
    KeInitializeTimer(&c.timer);
    KeInitializeDpc(&c.dpc, TimerCounter::Routine, &c);
    // First expiry after 5000 ms, then one every 5000 ms. Sleeping 15,001 ms covers the expiries
    // at 5000, 10000 and 15000, so the DPC runs three times; the extra millisecond puts the third
    // expiry strictly inside the sleep.
    KeSetTimerEx(&c.timer, Relative(5000), 5000, &c.dpc);
    kernel->Sleep(5000 * 3 + 1);
    // Lets any DPC queued by the last expiry finish before the count is read.
    KeFlushQueuedDpcs();
    EXPECT_EQ(c.fired.load(), 3);
    EXPECT_EQ(c.irql.load(), DISPATCH_LEVEL);
    // The periodic timer is still queued, so the first cancel reports TRUE; the second finds it
    // already cancelled and reports FALSE.
    EXPECT_TRUE(KeCancelTimer(&c.timer));
    EXPECT_FALSE(KeCancelTimer(&c.timer));
}

TEST_F(VirtualClock, WaitAnyAnswersTheIndexAndWaitAllNeedsEveryObject)
{
    KEVENT a;
    KEVENT b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, TRUE);
    PVOID objects[2] = {&a, &b};
    // Only b, a notification event, starts signalled, so WaitAny is satisfied by index 1. The wait
    // does not reset b.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    LARGE_INTEGER t = Relative(10);
    // WaitAll also needs a, which is still clear, so the 10 ms time-out expires.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &t, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&a, 0, FALSE);
    // With a set as well, both objects are signalled, and WaitAll answers with the first index.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &t, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a), 0) << "a synchronization event resets when a wait takes it";
    EXPECT_EQ(KeReadStateEvent(&b), 1);
}

namespace {
struct ThreadContext {
    KEVENT go;
    std::atomic<int64_t> wokeAt{0};
    std::atomic<KPRIORITY> priority{0};
};

void DelayedSetter(PVOID ctx)
{
    auto* c = static_cast<ThreadContext*>(ctx);
    // Sets the priority and reads it back, so the query must report the value that was set.
    KeSetPriorityThread(KeGetCurrentThread(), 24);
    c->priority = KeQueryPriorityThread(KeGetCurrentThread());
    LARGE_INTEGER t = Relative(250);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    // Interrupt time is compared with kernel->Now() taken before the thread started. The test
    // expects exactly 250 ms (2,500,000), so the delay and both clock readings must use the same
    // units.
    c->wokeAt = static_cast<int64_t>(KeQueryInterruptTime());
    KeSetEvent(&c->go, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
}  // namespace

TEST_F(VirtualClock, SystemThreadDelaysAndItsObjectSignalsOnExit)
{
    ThreadContext c;
    KeInitializeEvent(&c.go, NotificationEvent, FALSE);
    int64_t t0 = kernel->Now();
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DelayedSetter, &c), STATUS_SUCCESS);
    PVOID thread;
    // Takes a reference to the thread object before the handle is closed, so the object can still
    // be waited on after ZwClose.
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_EQ(KeWaitForSingleObject(&c.go, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Returns only once the thread has terminated, because the thread object is signalled when the
    // thread exits.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(c.wokeAt.load() - t0, 250 * 10000);
    EXPECT_EQ(c.priority.load(), 24);
}

namespace {
struct StartState {
    std::atomic<int> irql{-1};
    std::atomic<unsigned> floatControl{0};
};

// Ends at DISPATCH_LEVEL (a fault the verifier reports) with flush-to-zero set.
void EndAtDispatchLevelWithFlushToZero(PVOID)
{
    // The changed MXCSR stays in place when the routine returns.
    _mm_setcsr(_mm_getcsr() | 0x8040);
    KIRQL old;
    // The IRQL is raised and never lowered, so the thread ends at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

void RecordStartState(PVOID ctx)
{
    auto* c = static_cast<StartState*>(ctx);
    c->irql = KeGetCurrentIrql();
    c->floatControl = _mm_getcsr();
}

// Creates the thread, references it, closes the handle and waits for the thread object, so
// whatever the routine wrote is complete on return. A failed ASSERT here returns only from this
// helper.
void RunToEnd(PKSTART_ROUTINE routine, StartState* state)
{
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, state), STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}
}  // namespace

// Whatever a system thread leaves behind when it ends, the next one starts as a new thread does: at
// PASSIVE_LEVEL, with its creator's floating-point controls.
TEST_F(VirtualClock, ASystemThreadStartsAfreshWhateverTheOneBeforeItLeft)
{
    // Repeats the pair so that a thread that follows a faulting one starts fresh every time, not
    // just the first time.
    for (int round = 0; round < 3; ++round) {
        platform::verifier::Capture capture;
        StartState first;
        RunToEnd(EndAtDispatchLevelWithFlushToZero, &first);
        // The capture is new each round, so each round expects exactly one report from the
        // faulting thread.
        EXPECT_EQ(capture.Count(platform::verifier::Violation::IrqlMismatch), 1u);
        StartState next;
        RunToEnd(RecordStartState, &next);
        EXPECT_EQ(next.irql.load(), PASSIVE_LEVEL) << round;
        // The expected value is the test thread's own MXCSR, which is the creator's setting.
        EXPECT_EQ(next.floatControl.load(), _mm_getcsr()) << round;
    }
}

namespace {
struct WorkContext {
    KEVENT done;
    std::atomic<int> irql{-1};
};
void WorkRoutine(PDEVICE_OBJECT, PVOID ctx)
{
    auto* c = static_cast<WorkContext*>(ctx);
    c->irql = KeGetCurrentIrql();
    KeSetEvent(&c->done, 0, FALSE);
}
}  // namespace

TEST_F(VirtualClock, WorkItemRunsAtPassiveLevel)
{
    PDRIVER_OBJECT driver = platform::CreateDriverObject(u"\\Driver\\test");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    WorkContext c;
    KeInitializeEvent(&c.done, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    IoQueueWorkItem(item, WorkRoutine, DelayedWorkQueue, &c);
    KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr);
    kernel->WaitFor([&] { return true; }, 1);
    EXPECT_EQ(c.irql.load(), PASSIVE_LEVEL);
    kernel.reset();  // the executors end before the item and device go
    IoFreeWorkItem(item);
    IoDeleteDevice(device);
    platform::DeleteDriverObject(driver);
}

TEST_F(VirtualClock, RecursiveMutexAndSemaphore)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The owner can take the mutex again without blocking. After one release it is still held
    // (state 0); after the second release it is free (state 1).
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeReadStateMutex(&m), 0);
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeReadStateMutex(&m), 1);

    KSEMAPHORE s;
    // Count 1, limit 2. A zero time-out only polls: the first wait takes the single count, and the
    // second finds 0 and returns STATUS_TIMEOUT.
    KeInitializeSemaphore(&s, 1, 2);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    {
        // Past the limit (or below the count) the release raises an exception that nothing handles here, and
        // the count stays; a caller that handles it is told so.
        platform::verifier::Capture capture;
        // Starting from a count of 0: 3 goes past the limit of 2, -1 goes below zero, and
        // 0x7fffffff overflows. Each raises an exception, and the count stays at 0.
        for (LONG adjustment : {3, -1, LONG(0x7fffffff)}) {
            KeReleaseSemaphore(&s, 0, adjustment, FALSE);
            EXPECT_EQ(s.Header.SignalState, 0) << adjustment;
        }
        EXPECT_EQ(capture.Count(platform::verifier::Violation::UnhandledException), 3u);
        // The handled release of 3 returns the status instead of raising, and adds no report,
        // which is why the report count is still 3.
        EXPECT_EQ(platform::ReleaseSemaphoreHandled(&s, 3), STATUS_SEMAPHORE_LIMIT_EXCEEDED);
        EXPECT_EQ(capture.Reports().size(), 3u);
    }
    // Adding 2 to a count of 0 reaches the limit exactly, so the release succeeds.
    EXPECT_EQ(platform::ReleaseSemaphoreHandled(&s, 2), STATUS_SUCCESS);
    // KeReleaseSemaphore returns the count it had before, here 2.
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 0, FALSE), 2) << "at the limit, a release of nothing is no fault";
    EXPECT_EQ(s.Header.SignalState, 2);
}

class ScaledClock : public KernelTest {
protected:
    // Runs the machine clock 100 times faster than real time.
    platform::KernelOptions Options() const override
    {
        platform::KernelOptions o;
        o.clock = platform::ClockMode::Scaled;
        o.scale = 100.0;
        return o;
    }
};

TEST_F(ScaledClock, FiveSecondPeriodicTimerFiresInAFractionOfRealTime)
{
    TimerCounter c;
    KeInitializeTimer(&c.timer);
    KeInitializeDpc(&c.dpc, TimerCounter::Routine, &c);
    auto real0 = std::chrono::steady_clock::now();
    int64_t t0 = kernel->Now();
    KeSetTimerEx(&c.timer, Relative(5000), 5000, &c.dpc);
    EXPECT_TRUE(kernel->WaitFor([&] { return c.fired.load() >= 2; }, 60000));
    auto real = std::chrono::steady_clock::now() - real0;
    int64_t machine = kernel->Now() - t0;
    KeCancelTimer(&c.timer);
    KeFlushQueuedDpcs();
    // 10 s is 10,000 ms times 10,000, or 10^8 units of 100 ns.
    EXPECT_GE(machine, 10000 * 10000) << "the second expiry comes 10 s of machine time after the timer was set";
    // 10 s of machine time at 100 times the pace is about 0.1 s of real time, so 2 s leaves a wide
    // margin.
    EXPECT_LT(real, std::chrono::seconds(2)) << "10 s of machine time at 100 times the pace";
}
