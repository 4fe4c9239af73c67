// The signal-processing kit takes its own memory (FFT set-ups, filter states, scratch) only through a hook
// table that the driver hands over before it first uses the kit.
#pragma once

#include "platform/types.h"

struct KIT_MEMORY_HOOKS {
    void* (*Alloc)(ULONG size);
    void* (*AllocArray)(ULONG count, SIZE_T size);
    void* (*Realloc)(void* block, SIZE_T size);
    void (*Free)(void* block);
};

// Installs the driver's hooks (NULL goes back to the host heap, which only a kit used outside the driver sees).
void KitSetMemoryHooks(const KIT_MEMORY_HOOKS* hooks);
const KIT_MEMORY_HOOKS* KitGetMemoryHooks();

// What the kit's own operations call for memory: through the hooks when installed.
void* KitInternalAlloc(SIZE_T size);
void KitInternalFree(void* block);
