// Interlocked operations and the doubly linked LIST_ENTRY helpers.
#pragma once

#include "platform/irql.h"

inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// The Add, Or and And forms answer the value before the change, unlike Increment and Decrement,
// which answer the new one: with *p = 5, adding 3 answers 5 and leaves 8.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
// On a mismatch the builtin writes the value it found into comparand, and on a match comparand
// already held it, so the return is always what *p held before the call. For example, with *p = 4,
// comparand 4 and exchange 9, *p becomes 9 and the call answers 4; with *p = 7, *p stays 7 and it
// answers 7.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v)
{
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// These acquire loads pair with the release stores below: a thread whose acquire load sees a value
// written by a release store also sees every write the storing thread made before that store.
inline LONG ReadLongAcquire(LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline ULONG ReadULongAcquire(ULONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteULongRelease(ULONG volatile* p, ULONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteBooleanRelease(BOOLEAN volatile* p, BOOLEAN v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
template <typename T> inline T* ReadPointerAcquire(T* const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> inline void WritePointerRelease(T* volatile* p, T* v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// An empty list is a head linked to itself in both directions, which is why IsListEmpty needs to
// test Flink alone.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Answers TRUE when the list is now empty, since next and prev are the same entry only when both
// are the head. The removed entry keeps its stale links.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// The caller checks IsListEmpty first: on an empty list the entry taken here is the head itself.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
// The new entry gets both links before the old last entry and the head point to it, so the ring is
// whole again once the last write is done.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// The same under a spin lock; callable at or below DISPATCH_LEVEL. They answer the entry that was
// first (or NULL when the list was empty).
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);
