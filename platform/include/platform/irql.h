// Interrupt request levels and spin locks.
#pragma once

#include "platform/ntstatus.h"

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

// Laid out as Windows lays it out: the lock queue entry (its link, then the lock) and the IRQL to return to.
struct KLOCK_QUEUE_HANDLE {
    void* Reserved;
    KSPIN_LOCK* Lock;
    KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL NewIrql, KIRQL* OldIrql);
KIRQL KeRaiseIrqlToDpcLevel();
void KeLowerIrql(KIRQL NewIrql);

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, KIRQL* OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);

// Marks code that may run only at or below APC_LEVEL; the verifier checks it.
void PagedCodeCheck(const char* function);
#define PAGED_CODE() PagedCodeCheck(__func__)
