// Lookaside lists: fixed-size blocks from the pool with a cache of freed blocks.
#pragma once

#include "platform/pool.h"
#include "platform/irql.h"

using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
using PFREE_FUNCTION = void (*)(PVOID Buffer);

// PAGED_LOOKASIDE_LIST names this same record, so paged and nonpaged lists share one layout. Freed
// blocks of Size bytes wait on ListHead, which Lock guards, and the counters tally allocations,
// misses and frees.
struct NPAGED_LOOKASIDE_LIST {
    KSPIN_LOCK Lock;
    SINGLE_LIST_ENTRY ListHead;
    USHORT Depth;
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    // The allocate hook's signature takes a pool type, a byte count and a tag, which match the
    // Type, Size and Tag fields kept here.
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;
using PAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST;
using PPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

// Size fixes the byte size of every block the list hands out, and Tag and Depth are recorded with
// it.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                    ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
