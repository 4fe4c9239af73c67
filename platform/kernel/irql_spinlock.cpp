// The per-thread IRQL and non-recursive spin locks.
#include <sched.h>

#include <atomic>
#include <functional>

#include "kernel_private.h"
#include "platform/host/kernel_host.h"

using namespace platform::detail;
using platform::verifier::Violation;

namespace {

// A spin lock holds its owner's mark: the address of a variable of the owning thread, never 0.
constinit thread_local char t_ownerMark = 0;
// OR-ing in 1 keeps the mark nonzero, so 0 can always mean "free".
ULONG_PTR OwnerId() { return reinterpret_cast<ULONG_PTR>(&t_ownerMark) | 1; }

// Spins on a compare-and-swap from 0 to the caller's mark. A second acquire by the owner is
// reported and then returns without spinning, since waiting would never end. The caller sets the
// IRQL first; the lock word itself never changes IRQL.
void Acquire(PKSPIN_LOCK lock, const char* call, const void* caller, LockKind kind = LockKind::SpinLock)
{
    ULONG_PTR self = OwnerId();
    ULONG_PTR current = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (current == self) {
        Violate(Violation::SpinLockRecursion, call, caller, 0, "the spin lock is already held by this thread");
        return;
    }
    // Counts failed attempts: the first 64 use the CPU pause hint, and every attempt after that
    // yields the thread so the owner can run.
    unsigned spins = 0;
    for (;;) {
        // Reset on each pass, because a failed compare-and-swap writes the value it saw into
        // expected.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            LockAcquired(lock, kind, caller, true);
            return;
        }
        if (++spins > 64) {
            sched_yield();
        } else {
            __builtin_ia32_pause();
        }
    }
}

// Only the thread whose mark is stored may release. Any other caller is reported, with the reason
// chosen by whether the word is 0 or another thread's mark, and the lock is left as it was.
void Release(PKSPIN_LOCK lock, const char* call, const void* caller)
{
    ULONG_PTR self = OwnerId();
    ULONG_PTR current = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (current != self) {
        Violate(Violation::SpinLockNotHeld, call, caller, 0,
                current == 0 ? "the spin lock is not held" : "the spin lock is held by another thread");
        return;
    }
    // The bookkeeping runs while the lock is still held. The release store that follows publishes
    // the critical section's writes to the next thread that acquires the lock.
    LockReleased(lock);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// The test's release hook: the lock it watches (NULL: none) and what it runs.
std::atomic<PKSPIN_LOCK> g_releaseHookLock{nullptr};
// Read only by KeReleaseSpinLock, and only after it sees g_releaseHookLock equal to the lock being
// released.
std::function<void()> g_releaseHook;

[[gnu::cold, gnu::noinline]] void BelowDispatch(const char* call, const void* caller)
{
    Violate(Violation::IrqlMismatch, call, caller, 0,
            "called at IRQL " + std::to_string(CurrentIrql()) + ", below DISPATCH_LEVEL");
}

// The check stays inline and the report is a cold call, so the common path at or above
// DISPATCH_LEVEL costs one comparison.
inline void RequireDispatch(const char* call, const void* caller)
{
    if (__builtin_expect(CurrentIrql() < DISPATCH_LEVEL, 0)) {
        BelowDispatch(call, caller);
    }
}

}  // namespace

KIRQL KeGetCurrentIrql() { return CurrentIrql(); }

// A lower target is reported but still applied, and the old level is returned either way.
void KeRaiseIrql(KIRQL NewIrql, KIRQL* OldIrql)
{
    KIRQL old = CurrentIrql();
    if (NewIrql < old) {
        Violate(Violation::IrqlMismatch, "KeRaiseIrql", __builtin_return_address(0), 0,
                "raising to " + std::to_string(NewIrql) + " from " + std::to_string(old));
    }
    *OldIrql = old;
    CurrentIrql() = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// A raise through this call is reported but still applied.
void KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > CurrentIrql()) {
        Violate(Violation::IrqlMismatch, "KeLowerIrql", __builtin_return_address(0), 0,
                "lowering to " + std::to_string(NewIrql) + " from " + std::to_string(CurrentIrql()));
    }
    CurrentIrql() = NewIrql;
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

// The old IRQL is saved before the raise, so KeReleaseSpinLock can restore it. The raise comes
// before Acquire, so the thread spins at DISPATCH_LEVEL.
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, KIRQL* OldIrql)
{
    *OldIrql = CurrentIrql();
    if (*OldIrql > DISPATCH_LEVEL) {
        Violate(Violation::IrqlMismatch, "KeAcquireSpinLock", __builtin_return_address(0), 0,
                "called above DISPATCH_LEVEL");
    }
    CurrentIrql() = DISPATCH_LEVEL;
    Acquire(SpinLock, "KeAcquireSpinLock", __builtin_return_address(0));
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    Release(SpinLock, "KeReleaseSpinLock", __builtin_return_address(0));
    CurrentIrql() = NewIrql;
    // The hook runs after the lock is free and the IRQL is restored, so it may take the same lock
    // again.
    if (__builtin_expect(g_releaseHookLock.load(std::memory_order_acquire) == SpinLock, 0)) {
        g_releaseHook();
    }
}

// Unpublishing the lock first keeps releasers from calling g_releaseHook while it is replaced. The
// final release store makes the new function visible to any releaser whose acquire load sees the
// lock. A null lock leaves an empty function and no lock watched.
void platform::SetSpinLockReleaseHook(PKSPIN_LOCK lock, std::function<void()> hook)
{
    g_releaseHookLock.store(nullptr, std::memory_order_release);
    g_releaseHook = lock != nullptr ? std::move(hook) : std::function<void()>();
    g_releaseHookLock.store(lock, std::memory_order_release);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatch("KeAcquireSpinLockAtDpcLevel", __builtin_return_address(0));
    Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel", __builtin_return_address(0));
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    Release(SpinLock, "KeReleaseSpinLockFromDpcLevel", __builtin_return_address(0));
}

// Records the lock and the prior IRQL in the caller's handle. KeReleaseInStackQueuedSpinLock reads
// both back, so the handle must outlive the hold.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->Lock = SpinLock;
    LockHandle->OldIrql = CurrentIrql();
    LockHandle->Reserved = nullptr;
    CurrentIrql() = DISPATCH_LEVEL;
    Acquire(SpinLock, "KeAcquireInStackQueuedSpinLock", __builtin_return_address(0), LockKind::QueuedSpinLock);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    Release(LockHandle->Lock, "KeReleaseInStackQueuedSpinLock", __builtin_return_address(0));
    CurrentIrql() = LockHandle->OldIrql;
}

// The IRQL is not changed here, so OldIrql records the current DISPATCH_LEVEL-or-higher level and
// the matching release leaves it in place.
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    RequireDispatch("KeAcquireInStackQueuedSpinLockAtDpcLevel", __builtin_return_address(0));
    LockHandle->Lock = SpinLock;
    LockHandle->OldIrql = CurrentIrql();
    LockHandle->Reserved = nullptr;
    Acquire(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel", __builtin_return_address(0),
            LockKind::QueuedSpinLock);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    Release(LockHandle->Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel", __builtin_return_address(0));
}

// TRUE means the word is 0, that is, nobody holds the lock. The load is relaxed, so the answer can
// be stale by the time the caller acts on it.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

// PASSIVE_LEVEL and APC_LEVEL pass; anything higher is reported but not stopped.
void PagedCodeCheck(const char* function)
{
    if (CurrentIrql() > APC_LEVEL) {
        Violate(Violation::PagedAtDispatch, function, __builtin_return_address(0), 0,
                "pageable code run at IRQL " + std::to_string(CurrentIrql()));
    }
}

// The prior first entry is read before the insert and returned, or nullptr when the list was
// empty.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    KeReleaseSpinLock(lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
    InsertTailList(head, entry);
    KeReleaseSpinLock(lock, old);
    return last;
}

// Returns nullptr for an empty list instead of calling RemoveHeadList.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock)
{
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KeReleaseSpinLock(lock, old);
    return entry;
}
