// The kit's memory: every block through the installed hook table.
#include "platform/kit_memory.h"

#include <atomic>
#include <cstdlib>

namespace {
// The installed hook table, read atomically on every call; while it is null, the C heap serves
// every block.
std::atomic<const KIT_MEMORY_HOOKS*> g_hooks{nullptr};
}

void KitSetMemoryHooks(const KIT_MEMORY_HOOKS* hooks) { g_hooks.store(hooks); }

const KIT_MEMORY_HOOKS* KitGetMemoryHooks() { return g_hooks.load(); }

void* KitInternalAlloc(SIZE_T size)
{
    const KIT_MEMORY_HOOKS* hooks = g_hooks.load();
    if (hooks != nullptr) {
        // The hook's Alloc takes a ULONG, so a size above MAXULONG gives null instead of a block
        // cut to a smaller size.
        return size > MAXULONG ? nullptr : hooks->Alloc(static_cast<ULONG>(size));
    }
    // A zero size asks for one byte, so the C heap never sees a zero-size request.
    return std::malloc(size == 0 ? 1 : size);
}

void KitInternalFree(void* block)
{
    // Freeing null does nothing, as with free.
    if (block == nullptr) {
        return;
    }
    const KIT_MEMORY_HOOKS* hooks = g_hooks.load();
    if (hooks != nullptr) {
        hooks->Free(block);
    } else {
        std::free(block);
    }
}
