// Lookaside lists over the pool.
#include "kernel_private.h"

namespace {

// Sets up a list that starts empty with zeroed counters. A depth of 0 means 4. The entry size is
// raised to at least one SINGLE_LIST_ENTRY, because a cached entry keeps its link in its first
// bytes: a 4-byte entry on a 64-bit host becomes 8 bytes.
void Init(NPAGED_LOOKASIDE_LIST* l, PALLOCATE_FUNCTION a, PFREE_FUNCTION f, SIZE_T size, ULONG tag, USHORT depth,
          POOL_TYPE type)
{
    KeInitializeSpinLock(&l->Lock);
    l->ListHead.Next = nullptr;
    l->Depth = 0;
    l->MaximumDepth = depth == 0 ? 4 : depth;
    l->TotalAllocates = l->AllocateMisses = l->TotalFrees = 0;
    l->Type = type;
    l->Tag = tag;
    l->Size = static_cast<ULONG>(size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : size);
    l->Allocate = a;
    l->Free = f;
}

// Pops a cached entry under the spin lock, or counts a miss. The allocator runs only after the
// lock is released, so a caller-supplied Allocate never runs under the list's lock.
PVOID Take(NPAGED_LOOKASIDE_LIST* l)
{
    KIRQL old;
    KeAcquireSpinLock(&l->Lock, &old);
    l->TotalAllocates++;
    SINGLE_LIST_ENTRY* e = l->ListHead.Next;
    if (e != nullptr) {
        l->ListHead.Next = e->Next;
        l->Depth--;
    } else {
        l->AllocateMisses++;
    }
    KeReleaseSpinLock(&l->Lock, old);
    if (e != nullptr) {
        return e;
    }
    return l->Allocate != nullptr ? l->Allocate(l->Type, l->Size, l->Tag)
                                  : ExAllocatePoolWithTag(l->Type, l->Size, l->Tag);
}

// Caches the entry while Depth is below MaximumDepth. With the default depth of 4, a fifth free in
// a row goes back through Free, or to the pool under the list's tag, and that also happens outside
// the lock.
void Give(NPAGED_LOOKASIDE_LIST* l, PVOID entry)
{
    KIRQL old;
    KeAcquireSpinLock(&l->Lock, &old);
    l->TotalFrees++;
    if (l->Depth < l->MaximumDepth) {
        auto* e = static_cast<SINGLE_LIST_ENTRY*>(entry);
        e->Next = l->ListHead.Next;
        l->ListHead.Next = e;
        l->Depth++;
        entry = nullptr;
    }
    KeReleaseSpinLock(&l->Lock, old);
    if (entry != nullptr) {
        if (l->Free != nullptr) {
            l->Free(entry);
        } else {
            ExFreePoolWithTag(entry, l->Tag);
        }
    }
}

// Frees every cached entry without taking the spin lock, so no other thread may use the list
// meanwhile. The counters keep their values.
void Drain(NPAGED_LOOKASIDE_LIST* l)
{
    SINGLE_LIST_ENTRY* e = l->ListHead.Next;
    l->ListHead.Next = nullptr;
    l->Depth = 0;
    while (e != nullptr) {
        SINGLE_LIST_ENTRY* next = e->Next;
        if (l->Free != nullptr) {
            l->Free(e);
        } else {
            ExFreePoolWithTag(e, l->Tag);
        }
        e = next;
    }
}

}  // namespace

// The unnamed flags argument is ignored, and entries come from NonPagedPoolNx.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    Init(Lookaside, Allocate, Free, Size, Tag, Depth, NonPagedPoolNx);
}
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { Drain(Lookaside); }
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { return Take(Lookaside); }
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) { Give(Lookaside, Entry); }

// The paged variant goes through the same helpers and differs only in using PagedPool.
void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                    ULONG, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    Init(Lookaside, Allocate, Free, Size, Tag, Depth, PagedPool);
}
void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) { Drain(Lookaside); }
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) { return Take(Lookaside); }
void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) { Give(Lookaside, Entry); }
