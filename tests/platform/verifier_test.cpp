// The verifier catches what the platform's own verifier would: leaks, bad frees, waits and mutexes at
// DISPATCH_LEVEL, recursive spin locks; and it fails allocations on demand.
#include <gtest/gtest.h>

#include "platform/host/verifier.h"
#include "platform/kernel.h"
#include "support/kernel_fixture.h"

using platform::verifier::Capture;
using platform::verifier::Violation;

namespace {
// Every allocation in this file carries this tag, and the leak report is expected to print it as
// 'Test'.
constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');
}

// The block is still live when CheckLeaks runs, so it counts as one leak; once it is freed the
// leak report is empty, so the report shows only blocks live at the moment it is built.
TEST(Verifier, ReportsALeakWithItsTag)
{
    Capture capture;
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(platform::verifier::CheckLeaks("test end"), 1u);
    ASSERT_EQ(capture.Count(Violation::Leak), 1u);
    EXPECT_EQ(capture.Reports()[0].tag, kTag);
    EXPECT_NE(platform::verifier::LeakReport().find("'Test'"), std::string::npos);
    ExFreePoolWithTag(p, kTag);
    EXPECT_TRUE(platform::verifier::LeakReport().empty());
}

TEST(Verifier, CatchesDoubleAndWrongTagFrees)
{
    Capture capture;
    void* p = ExAllocatePoolWithTag(PagedPool, 8, kTag);
    // A free under the wrong tag is reported and leaves the block allocated, so the next free with
    // the right tag succeeds and only the third call counts as a double free.
    ExFreePoolWithTag(p, MakePoolTag('O', 't', 'h', 'r'));
    EXPECT_EQ(capture.Count(Violation::WrongTagFree), 1u);
    ExFreePoolWithTag(p, kTag);  // the wrong-tag free left it allocated
    ExFreePoolWithTag(p, kTag);
    EXPECT_EQ(capture.Count(Violation::DoubleFree), 1u);
}

TEST(Verifier, FailsTheNthAllocationOrEveryOneOfATag)
{
    // Only allocation number 2 fails: a and c, before and after it, succeed.
    platform::verifier::FailAllocationNumber(2);
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(c, kTag);

    // Every allocation with this tag fails until ClearFaults, while another tag still succeeds.
    platform::verifier::FailTag(kTag);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, MakePoolTag('O', 't', 'h', 'r'));
    EXPECT_NE(other, nullptr);
    ExFreePool(other);
    platform::verifier::ClearFaults();
    void* d = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(d, nullptr);
    ExFreePool(d);
}

// The driver's allocations are numbered apart: a machine allocation between them (from any thread) neither
// takes the failure nor moves the count.
TEST(Verifier, FailsTheNthDriverAllocationPastTheMachinesOwn)
{
    const ULONG machineTag = MakePoolTag('I', 'r', 'p', ' ');
    ASSERT_TRUE(platform::verifier::IsMachineTag(machineTag));
    // The driver count runs across the whole process, so the test measures from this value instead
    // of from zero.
    const uint64_t before = platform::verifier::DriverAllocationCount();
    platform::verifier::FailDriverAllocationNumber(2);
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    void* m = ExAllocatePoolWithTag(NonPagedPoolNx, 8, machineTag);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    // a is number 1, b is number 2 and fails but still counts, c is number 3; the machine-tagged m
    // is not counted, giving 3.
    EXPECT_EQ(platform::verifier::DriverAllocationCount() - before, 3u);
    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(m, machineTag);
    ExFreePoolWithTag(c, kTag);
    platform::verifier::ClearFaults();
}

class VerifierIrql : public KernelTest {};

TEST_F(VerifierIrql, CatchesAWaitAndAMutexAtDispatchLevel)
{
    Capture capture;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KIRQL old;
    // From here on, every wait, mutex and paged allocation runs at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    // The event starts signalled, so a zero time-out returns STATUS_SUCCESS without blocking.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(capture.Count(Violation::WaitAtDispatch), 0u) << "a zero time-out is allowed at DISPATCH_LEVEL";
    LARGE_INTEGER ms;
    // A relative time-out in 100 ns units: -10000 is 1 ms, which is not zero and so counts as a
    // wait at DISPATCH_LEVEL.
    ms.QuadPart = -10000;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &ms);
    EXPECT_EQ(capture.Count(Violation::WaitAtDispatch), 1u);
    // A mutex is reported at DISPATCH_LEVEL even with a zero time-out, unlike the event.
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
    EXPECT_EQ(capture.Count(Violation::MutexAtDispatch), 1u);
    void* paged = ExAllocatePoolWithTag(PagedPool, 4, kTag);
    EXPECT_EQ(capture.Count(Violation::PagedAtDispatch), 1u);
    // The IRQL is lowered first so that the mutex release and the paged free run at the caller's
    // level.
    KeLowerIrql(old);
    KeReleaseMutex(&mutex, FALSE);
    ExFreePool(paged);
    ASSERT_FALSE(capture.Reports().empty());
    // The first report is the 1 ms wait, as the zero time-out wait before it raised none.
    EXPECT_EQ(capture.Reports()[0].call, "KeWaitForSingleObject");
}

TEST_F(VerifierIrql, CatchesASpinLockTakenTwiceAndOneReleasedThatIsNotHeld)
{
    Capture capture;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KLOCK_QUEUE_HANDLE handle;
    // The queued acquire of a lock already held through KeAcquireSpinLock is caught as recursion,
    // so both ways of taking a spin lock share one record of who holds it.
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &handle);
    EXPECT_EQ(capture.Count(Violation::SpinLockRecursion), 1u);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The lock was already released above, so this second release is of a lock not held.
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(capture.Count(Violation::SpinLockNotHeld), 1u);
}

TEST_F(VerifierIrql, CatchesTimersFreedWhileSet)
{
    Capture capture;
    auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), kTag));
    KeInitializeTimer(timer);
    LARGE_INTEGER due;
    // -10000000 is a relative due time of one second, so the timer is still set when its memory is
    // freed.
    due.QuadPart = -10000000;
    KeSetTimer(timer, due, nullptr);
    ExFreePoolWithTag(timer, kTag);
    EXPECT_EQ(capture.Count(Violation::FreeOfActiveObject), 1u);
}
