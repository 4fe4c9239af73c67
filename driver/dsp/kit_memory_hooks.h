// The memory hooks through which the signal-processing kit takes its own memory (FFT set-ups, filter
// states, scratch): non-paged, non-executable pool with the tag "IPP ", usable up to DISPATCH_LEVEL.
#pragma once

#include "platform/kit_memory.h"

inline constexpr ULONG KIT_POOL_TAG = MakePoolTag('I', 'P', 'P', ' ');

// size bytes, not zeroed; NULL when the pool is exhausted.
void* KitAlloc(ULONG size);
// count x size bytes, zeroed; NULL when the product overflows or the pool is exhausted.
void* KitAllocArray(ULONG count, SIZE_T size);
// Reallocation is not offered: always NULL.
void* KitRealloc(void* block, SIZE_T size);
void KitFree(void* block);

// The constant hook table, in the order the kit calls through it.
extern const KIT_MEMORY_HOOKS g_KitMemoryHooks;

// Hands the table to the kit; the driver does this before it first uses the kit. Idempotent.
void InstallKitMemoryHooks();
