// Kit memory from the kernel pool.
#include "dsp/kit_memory_hooks.h"

#include "platform/kernel.h"

void* KitAlloc(ULONG size) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, KIT_POOL_TAG); }

void* KitAllocArray(ULONG count, SIZE_T size)
{
    // A product that does not fit would hand the kit a block smaller than it asked for.
    if (size != 0 && count > static_cast<SIZE_T>(-1) / size) {
        return nullptr;
    }
    const SIZE_T bytes = static_cast<SIZE_T>(count) * size;
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, KIT_POOL_TAG);
    if (block != nullptr) {
        RtlZeroMemory(block, bytes);
    }
    return block;
}

void* KitRealloc(void* block, SIZE_T size)
{
    UNREFERENCED_PARAMETER(block);
    UNREFERENCED_PARAMETER(size);
    return nullptr;
}

void KitFree(void* block)
{
    if (block != nullptr) {
        ExFreePool(block);
    }
}

const KIT_MEMORY_HOOKS g_KitMemoryHooks = {KitAlloc, KitAllocArray, KitRealloc, KitFree};

void InstallKitMemoryHooks() { KitSetMemoryHooks(&g_KitMemoryHooks); }
