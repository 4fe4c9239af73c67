// The verifier's deeper checks: locks taken in both orders, a machine whose threads all wait for ever, the rules
// of dispatch and completion routines, what is left when the driver unloads, special pool and low resources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "platform/host/verifier.h"
#include "platform/kernel.h"
#include "support/kernel_fixture.h"

using platform::verifier::Capture;
using platform::verifier::Violation;

namespace {
constexpr ULONG kTag = MakePoolTag('V', 'c', 'h', 'k');

bool Mentions(const Capture& capture, Violation kind, const std::string& text)
{
    for (const auto& r : capture.Reports()) {
        if (r.kind == kind && r.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}
}  // namespace

// Two places of a bus that take its device lock and its scheduler lock in opposite orders: submitting under the
// device lock, delivering a completion under the scheduler lock. Each alone is fine; together they can deadlock.
namespace lock_places {

__attribute__((noinline)) void SubmitUnderDeviceLock(PKSPIN_LOCK device, PKSPIN_LOCK scheduler)
{
    KIRQL old;
    KeAcquireSpinLock(device, &old);
    KeAcquireSpinLockAtDpcLevel(scheduler);
    KeReleaseSpinLockFromDpcLevel(scheduler);
    KeReleaseSpinLock(device, old);
}

__attribute__((noinline)) void CompleteUnderSchedulerLock(PKSPIN_LOCK device, PKSPIN_LOCK scheduler)
{
    KLOCK_QUEUE_HANDLE outer;
    KLOCK_QUEUE_HANDLE inner;
    KeAcquireInStackQueuedSpinLock(scheduler, &outer);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(device, &inner);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&inner);
    KeReleaseInStackQueuedSpinLock(&outer);
}

}  // namespace lock_places

class VerifierLockOrder : public KernelTest {};

TEST_F(VerifierLockOrder, FindsADeviceLockSchedulerLockInversionOnTwoThreadsThatDidNotDeadlock)
{
    Capture capture;
    KSPIN_LOCK device;
    KSPIN_LOCK scheduler;
    KeInitializeSpinLock(&device);
    KeInitializeSpinLock(&scheduler);
    std::thread submitter = kernel->StartThread([&] { lock_places::SubmitUnderDeviceLock(&device, &scheduler); });
    submitter.join();
    EXPECT_EQ(capture.Count(Violation::LockOrder), 0u) << "one order alone is no fault";
    std::thread completer = kernel->StartThread([&] { lock_places::CompleteUnderSchedulerLock(&device, &scheduler); });
    completer.join();
    ASSERT_EQ(capture.Count(Violation::LockOrder), 1u);
    const std::string text = capture.Reports()[0].text;
    EXPECT_NE(text.find("SubmitUnderDeviceLock"), std::string::npos) << text;
    EXPECT_NE(text.find("CompleteUnderSchedulerLock"), std::string::npos) << text;

    lock_places::CompleteUnderSchedulerLock(&device, &scheduler);
    lock_places::SubmitUnderDeviceLock(&device, &scheduler);
    EXPECT_EQ(capture.Count(Violation::LockOrder), 1u) << "a pair is reported once";
}

// A thread remembers the orders it has already recorded, so that a pair taken on every pass costs no search; what
// it remembers must not outlive the record. Here the record goes with the kernel, and the same two locks (same
// addresses) are taken in the known order, then in the other: the second kernel must see both.
TEST_F(VerifierLockOrder, AnOrderTakenAgainAfterTheRecordWasClearedIsRecordedAgain)
{
    KSPIN_LOCK device;
    KSPIN_LOCK scheduler;
    KeInitializeSpinLock(&device);
    KeInitializeSpinLock(&scheduler);
    for (int i = 0; i < 3; ++i) {
        lock_places::SubmitUnderDeviceLock(&device, &scheduler);
    }
    kernel.reset();
    kernel = std::make_unique<platform::Kernel>(Options());
    Capture capture;
    lock_places::SubmitUnderDeviceLock(&device, &scheduler);
    lock_places::CompleteUnderSchedulerLock(&device, &scheduler);
    EXPECT_EQ(capture.Count(Violation::LockOrder), 1u);
}

// Every kind of lock takes part: each pair is taken in one order, again in the same order, then in the other.
TEST_F(VerifierLockOrder, EveryKindOfLockTakesPartInTheOrder)
{
    struct Kind {
        const char* name;
        std::function<void(void*)> init;
        std::function<void(void*)> take;
        std::function<void(void*)> release;
    };
    KIRQL spinIrql[2];
    KLOCK_QUEUE_HANDLE queued[2];
    int depth = 0;
    const Kind spin{"spin lock", [](void* l) { KeInitializeSpinLock(static_cast<PKSPIN_LOCK>(l)); },
                    [&](void* l) { KeAcquireSpinLock(static_cast<PKSPIN_LOCK>(l), &spinIrql[depth++]); },
                    [&](void* l) { KeReleaseSpinLock(static_cast<PKSPIN_LOCK>(l), spinIrql[--depth]); }};
    const Kind queuedSpin{"queued spin lock", [](void* l) { KeInitializeSpinLock(static_cast<PKSPIN_LOCK>(l)); },
                          [&](void* l) { KeAcquireInStackQueuedSpinLock(static_cast<PKSPIN_LOCK>(l), &queued[depth++]); },
                          [&](void*) { KeReleaseInStackQueuedSpinLock(&queued[--depth]); }};
    const Kind mutex{"mutex", [](void* l) { KeInitializeMutex(static_cast<PKMUTEX>(l), 0); },
                     [](void* l) { KeWaitForSingleObject(l, Executive, KernelMode, FALSE, nullptr); },
                     [](void* l) { KeReleaseMutex(static_cast<PKMUTEX>(l), FALSE); }};
    const Kind fast{"fast mutex", [](void* l) { ExInitializeFastMutex(static_cast<PFAST_MUTEX>(l)); },
                    [](void* l) { ExAcquireFastMutex(static_cast<PFAST_MUTEX>(l)); },
                    [](void* l) { ExReleaseFastMutex(static_cast<PFAST_MUTEX>(l)); }};
    struct Pair {
        const Kind& outer;
        const Kind& inner;
    };
    // Pairs that are legal in both orders (a mutex cannot be taken under a spin lock at all).
    const Pair pairs[] = {{spin, queuedSpin}, {queuedSpin, queuedSpin}, {fast, mutex}, {mutex, mutex}, {fast, fast}};
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(std::string(pair.outer.name) + " then " + pair.inner.name);
        Capture capture;
        // Locks in pool: their order is forgotten when the memory is freed, as another pair may come there.
        void* a = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FAST_MUTEX) + sizeof(KMUTEX), kTag);
        void* b = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FAST_MUTEX) + sizeof(KMUTEX), kTag);
        pair.outer.init(a);
        pair.inner.init(b);
        for (int i = 0; i < 2; ++i) {
            pair.outer.take(a);
            pair.inner.take(b);
            pair.inner.release(b);
            pair.outer.release(a);
        }
        EXPECT_EQ(capture.Count(Violation::LockOrder), 0u);
        pair.inner.take(b);
        pair.outer.take(a);
        pair.outer.release(a);
        pair.inner.release(b);
        EXPECT_EQ(capture.Count(Violation::LockOrder), 1u);
        EXPECT_EQ(capture.Reports().size(), 1u);
        EXPECT_TRUE(Mentions(capture, Violation::LockOrder, pair.outer.name));
        EXPECT_TRUE(Mentions(capture, Violation::LockOrder, pair.inner.name));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        ExFreePoolWithTag(a, kTag);
        ExFreePoolWithTag(b, kTag);
    }
}

TEST_F(VerifierLockOrder, ATryThatCannotBlockAndARecursiveMutexAddNoOrder)
{
    Capture capture;
    KMUTEX outer;
    KMUTEX inner;
    KeInitializeMutex(&outer, 0);
    KeInitializeMutex(&inner, 0);
    KeWaitForSingleObject(&outer, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&inner, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&inner, FALSE);
    KeReleaseMutex(&outer, FALSE);

    // The other order, but the outer mutex only tried with a zero time-out: it backs off instead of waiting.
    LARGE_INTEGER zero{};
    KeWaitForSingleObject(&inner, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(KeWaitForSingleObject(&outer, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // Taken again by its owner: no new order either.
    KeWaitForSingleObject(&inner, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&inner, FALSE);
    KeReleaseMutex(&outer, FALSE);
    KeReleaseMutex(&inner, FALSE);
    EXPECT_EQ(capture.Count(Violation::LockOrder), 0u);

    FAST_MUTEX fast;
    ExInitializeFastMutex(&fast);
    ExAcquireFastMutex(&fast);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    EXPECT_FALSE(ExTryToAcquireFastMutex(&fast));
    EXPECT_TRUE(Mentions(capture, Violation::LockOrder, "not recursive"));
    ExReleaseFastMutex(&fast);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

class VerifierStuckMachine : public KernelTest {
protected:
    platform::KernelOptions Options() const override
    {
        platform::KernelOptions o;
        o.stuckReportMs = 50;
        return o;
    }
};

namespace stuck_places {
KEVENT g_never;
NTSTATUS g_waited = STATUS_PENDING;
// The wait's answer is kept, so the call is no tail call in any build type: the wait returns here, and the report
// can name this function.
__attribute__((noinline)) void WaitForTheDevice(PVOID)
{
    g_waited = KeWaitForSingleObject(&g_never, Executive, KernelMode, FALSE, nullptr);
}
}  // namespace stuck_places

TEST_F(VerifierStuckMachine, ReportsEveryWaiterInsteadOfHanging)
{
    Capture capture;
    KeInitializeEvent(&stuck_places::g_never, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, stuck_places::WaitForTheDevice, nullptr),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    ZwClose(handle);
    // The test's thread leaves the machine: what remains waits for ever, and nothing is due.
    kernel->DetachCurrentThread();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (capture.Count(Violation::StuckMachine) == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    KeSetEvent(&stuck_places::g_never, IO_NO_INCREMENT, FALSE);
    kernel->AttachCurrentThread();
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_EQ(stuck_places::g_waited, STATUS_SUCCESS);

    ASSERT_EQ(capture.Count(Violation::StuckMachine), 1u);
    const std::string text = capture.Reports()[0].text;
    char event[32];
    std::snprintf(event, sizeof event, "%p", static_cast<void*>(&stuck_places::g_never));
    EXPECT_NE(text.find("KeWaitForSingleObject called from stuck_places::WaitForTheDevice"), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("the notification event ") + event), std::string::npos) << text;
    EXPECT_NE(text.find("DPC executor (idle)"), std::string::npos) << text;
}

TEST_F(VerifierStuckMachine, AMachineWithATimerDueIsNotStuck)
{
    Capture capture;
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -50 * 10000;
    KeSetTimer(&timer, due, nullptr);
    KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
    // Busy host work on a machine thread (it is not waiting) is no stuck machine either.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(capture.Count(Violation::StuckMachine), 0u);
}

// A driver of one device whose dispatch routine a test chooses, and the request a test sends it.
class VerifierIoRules : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        driver = platform::CreateDriverObject(u"\\Driver\\VerifierIoRules");
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        IoDeleteDevice(device);
        platform::DeleteDriverObject(driver);
        KernelTest::TearDown();
    }
    // Sends a request the test allocated; its completion routine takes it back. Answers the dispatch status.
    NTSTATUS Send(PDRIVER_DISPATCH dispatch)
    {
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch;
        irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(device, irp);
    }
    static NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }
    // A second device of the driver below the first, which becomes a filter; gone again at the test's end.
    PDEVICE_OBJECT AttachBelow()
    {
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
        IoAttachDeviceToDeviceStack(device, lower);
        return lower;
    }
    void TearDownLower()
    {
        IoDetachDevice(lower);
        IoDeleteDevice(lower);
    }
    PDEVICE_OBJECT lower = nullptr;

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PIRP irp = nullptr;
};

namespace io_places {
NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
NTSTATUS MarkAndQueue(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}
NTSTATUS QueueUnmarked(PDEVICE_OBJECT, PIRP) { return STATUS_PENDING; }
NTSTATUS MarkButCompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
NTSTATUS ReturnAtDispatchLevel(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return CompleteAtOnce(device, irp);
}
// The filter (the top device) passes the request on with its own location; the device below runs Lower.
template <PDRIVER_DISPATCH Lower>
NTSTATUS SkipTo(PDEVICE_OBJECT device, PIRP irp)
{
    if (device->AttachedDevice == nullptr) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(platform::GetLowerDevice(device), irp);
    }
    return Lower(device, irp);
}
}  // namespace io_places

TEST_F(VerifierIoRules, PendingIsReturnedExactlyWhenTheRequestWasMarkedAndAtTheCallersIrql)
{
    struct Case {
        const char* name;
        PDRIVER_DISPATCH dispatch;
        bool completeLater;
        Violation kind;
        size_t count;
    };
    const Case cases[] = {
        {"completed at once", io_places::CompleteAtOnce, false, Violation::IrpMisuse, 0},
        {"marked and queued", io_places::MarkAndQueue, true, Violation::IrpMisuse, 0},
        {"pending returned unmarked", io_places::QueueUnmarked, true, Violation::IrpMisuse, 1},
        {"marked but completed with success", io_places::MarkButCompleteAtOnce, false, Violation::IrpMisuse, 1},
        {"returned at DISPATCH_LEVEL", io_places::ReturnAtDispatchLevel, false, Violation::IrqlMismatch, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        NTSTATUS status = Send(c.dispatch);
        if (c.completeLater) {
            EXPECT_EQ(status, STATUS_PENDING);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        IoFreeIrp(irp);
        EXPECT_EQ(capture.Count(c.kind), c.count);
        EXPECT_EQ(capture.Reports().size(), c.count);
    }
}

TEST_F(VerifierIoRules, AFilterThatSkipsItsLocationIsJudgedByTheMarkOfTheDriverBelow)
{
    AttachBelow();
    for (bool lowerMarks : {true, false}) {
        SCOPED_TRACE(lowerMarks ? "the driver below marks" : "the driver below does not mark");
        Capture capture;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = lowerMarks ? io_places::SkipTo<io_places::MarkAndQueue>
                                                                  : io_places::SkipTo<io_places::QueueUnmarked>;
        irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoFreeIrp(irp);
        // Both returned STATUS_PENDING for the one location: both are judged by its mark.
        EXPECT_EQ(capture.Count(Violation::IrpMisuse), lowerMarks ? 0u : 2u);
    }
    TearDownLower();
}

namespace io_places {
// A filter above the device: it forwards the request and takes it back on the way up, as a driver waiting for a
// lower driver does, but never completes it again.
NTSTATUS KeepForEver(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }
}  // namespace io_places

TEST_F(VerifierIoRules, WhatTheDriverStillHoldsAtUnloadIsReported)
{
    Capture capture;
    // A request and a memory descriptor left allocated, and the handle of a system thread left open.
    PIRP left = IoAllocateIrp(1, FALSE);
    UCHAR buffer[64];
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr), STATUS_SUCCESS);

    // A request received from above, taken back by a completion routine and never completed again.
    AttachBelow();
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT d, PIRP i) -> NTSTATUS {
        if (d->AttachedDevice == nullptr) {  // the filter
            IoCopyCurrentIrpStackLocationToNext(i);
            IoSetCompletionRoutine(i, io_places::KeepForEver, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(platform::GetLowerDevice(d), i);
        }
        return io_places::CompleteAtOnce(d, i);
    };
    PIRP kept = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(kept)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(kept, TakeBack, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device, kept);

    EXPECT_EQ(platform::verifier::CheckUnload("the test driver"), 5u);
    EXPECT_EQ(capture.Count(Violation::IoLeftAtUnload), 3u) << "two requests and a memory descriptor";
    EXPECT_EQ(capture.Count(Violation::HandleLeak), 1u);
    EXPECT_TRUE(Mentions(capture, Violation::IrpMisuse, "io_places::KeepForEver"));
    EXPECT_TRUE(Mentions(capture, Violation::HandleLeak, "a thread opened by"));

    IoFreeIrp(kept);
    TearDownLower();
    IoFreeIrp(left);
    IoFreeMdl(mdl);
    ZwClose(thread);
    capture.Clear();
    EXPECT_EQ(platform::verifier::CheckUnload("the test driver"), 0u);
}

// Special pool: a driver allocation ends where its page ends, an inaccessible page follows, and freed pages stay
// inaccessible.
class VerifierSpecialPool : public testing::Test {
protected:
    void SetUp() override { platform::verifier::SetSpecialPool(true); }
    void TearDown() override { platform::verifier::SetSpecialPool(false); }
};

TEST_F(VerifierSpecialPool, PutsADriverAllocationAtThePageEndAndTheMachinesOwnInTheOrdinaryPool)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t size : {size_t(1), size_t(24), size_t(4096), size_t(5000)}) {
        auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(platform::verifier::InSpecialPool(p));
        EXPECT_EQ((reinterpret_cast<uintptr_t>(p) + (size + 15) / 16 * 16) % page, 0u) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        p[size - 1] = 1;
        ExFreePoolWithTag(p, kTag);
        EXPECT_TRUE(platform::verifier::InSpecialPool(p)) << "its pages stay inaccessible after the free";
    }
    PIRP irp = IoAllocateIrp(1, FALSE);
    EXPECT_FALSE(platform::verifier::InSpecialPool(irp));
    IoFreeIrp(irp);
}

TEST_F(VerifierSpecialPool, AWriteIntoTheAlignmentSlackIsFoundAtTheFree)
{
    Capture capture;
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 20, kTag));
    p[20] = 0;
    ExFreePoolWithTag(p, kTag);
    ASSERT_EQ(capture.Count(Violation::PoolCorruption), 1u);
    EXPECT_EQ(capture.Reports()[0].tag, kTag);
}

TEST_F(VerifierSpecialPool, AnOverrunAndAUseAfterFreeFaultAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            platform::verifier::SetSpecialPool(true);
            auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag));
            p[32] = 1;
        },
        "");
    EXPECT_DEATH(
        {
            platform::verifier::SetSpecialPool(true);
            auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag));
            ExFreePoolWithTag(const_cast<UCHAR*>(p), kTag);
            (void)p[0];
        },
        "");
}

// Out of the quarantine a place serves the next block of as many pages: that block ends at its guard page, its
// slack is checked at its free and its pages are shut again after it.
TEST_F(VerifierSpecialPool, APlaceServingAgainAfterTheQuarantineStillFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Places {
        void* first;
        volatile UCHAR* again;
    };
    static const auto reuse = [] {
        platform::verifier::SetSpecialPool(true);
        platform::verifier::SetSpecialPoolQuarantine(2);  // one freed one-page block
        void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 20, kTag);
        ExFreePoolWithTag(first, kTag);
        void* second = ExAllocatePoolWithTag(NonPagedPoolNx, 20, kTag);
        ExFreePoolWithTag(second, kTag);  // the first leaves the quarantine
        return Places{first, static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 20, kTag))};
    };
    {
        Capture capture;
        const Places places = reuse();
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(places.again, places.first) << "the freed place serves again";
#endif
        EXPECT_TRUE(platform::verifier::InSpecialPool(const_cast<UCHAR*>(places.again)));
        places.again[20] = 0;
        ExFreePoolWithTag(const_cast<UCHAR*>(places.again), kTag);
        EXPECT_EQ(capture.Count(Violation::PoolCorruption), 1u);
        platform::verifier::SetSpecialPoolQuarantine(0);
    }
    EXPECT_DEATH(reuse().again[32] = 1, "");
    EXPECT_DEATH(
        {
            volatile UCHAR* p = reuse().again;
            ExFreePoolWithTag(const_cast<UCHAR*>(p), kTag);
            (void)p[0];
        },
        "");
}

// Ordinary non-paged driver blocks of a page or more have pages of their own. A freed block's place serves the
// next block of as many pages: it comes filled as a fresh block does, with nothing of the last one in it, and its
// slack is checked at the free as before.
TEST(VerifierPageBlocks, AFreedPlaceServesTheNextBlockFilledAndChecked)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto end = [](UCHAR* p, size_t size) { return reinterpret_cast<uintptr_t>(p) + (size + 15) / 16 * 16; };
    struct Case {
        size_t first;
        size_t second;  // as many pages as first; not a multiple of 16, so slack follows it
    };
    for (Case c : {Case{page + 904, page + 904}, Case{page + 904, page + 8}, Case{2 * page - 40, page + 1}}) {
        Capture capture;
        auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, c.first, kTag));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x11, c.first);
        const uintptr_t place = end(p, c.first);
        ExFreePoolWithTag(p, kTag);

        auto* q = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, c.second, kTag));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(end(q, c.second), place) << c.first << " then " << c.second << ": the freed place serves it";
        EXPECT_EQ(std::count(q, q + c.second, UCHAR(0xCD)), static_cast<std::ptrdiff_t>(c.second))
            << c.first << " then " << c.second;
        ExFreePoolWithTag(q, kTag);
        EXPECT_EQ(capture.Count(Violation::PoolCorruption), 0u) << c.first << " then " << c.second;

        q = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, c.second, kTag));
        ASSERT_NE(q, nullptr);
        q[c.second] = 0;
        ExFreePoolWithTag(q, kTag);
        EXPECT_EQ(capture.Count(Violation::PoolCorruption), 1u) << c.first << " then " << c.second;
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(VerifierPageBlocks, AUseAfterFreeOfAKeptPlaceIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 3 * 4096, kTag));
            ExFreePoolWithTag(const_cast<UCHAR*>(p), kTag);
            (void)p[100];
        },
        "use-after-poison");
}
#endif

TEST(VerifierLowResources, FailsDriverAllocationsAtRandomFromASeedAndNeverTheMachinesOwn)
{
    auto run = [](uint64_t seed) {
        platform::verifier::SetLowResources(seed, 0.3);
        std::vector<bool> failed;
        for (int i = 0; i < 400; ++i) {
            void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
            failed.push_back(p == nullptr);
            if (p != nullptr) {
                ExFreePoolWithTag(p, kTag);
            }
            PIRP irp = IoAllocateIrp(1, FALSE);
            EXPECT_NE(irp, nullptr) << "the machine's own allocations never fail";
            IoFreeIrp(irp);
        }
        platform::verifier::SetLowResources(0, 0);
        return failed;
    };
    std::vector<bool> first = run(7);
    size_t failures = static_cast<size_t>(std::count(first.begin(), first.end(), true));
    EXPECT_GT(failures, 80u);
    EXPECT_LT(failures, 160u);
    EXPECT_EQ(run(7), first) << "one seed, one run";
    EXPECT_NE(run(8), first);
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    EXPECT_NE(p, nullptr) << "a probability of 0 turns it off";
    ExFreePoolWithTag(p, kTag);
}
