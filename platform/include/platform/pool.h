// Kernel pool allocation with tags and pool types.
#pragma once

#include <new>

#include "platform/ntstatus.h"

enum POOL_TYPE : ULONG {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
};

// Pages: memory mapped into a process is mapped in whole pages, so what a process may see is allocated so.
#define PAGE_SIZE 0x1000
#define ROUND_TO_PAGES(Size) ((static_cast<SIZE_T>(Size) + PAGE_SIZE - 1) & ~static_cast<SIZE_T>(PAGE_SIZE - 1))

// The tag a tagless allocation carries.
inline constexpr ULONG POOL_TAG_NONE = MakePoolTag('N', 'o', 'n', 'e');

// A non-paged allocation of a page or more starts on a page and has its pages to itself.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// Base of every driver object created with the pool-and-tag form of new:
//     CFoo* p = new (NonPagedPoolNx, TAG) CFoo(...);   ...   delete p;
// Deleting returns the memory to the pool; a class that does not derive from this cannot be created that way.
struct PoolObject {
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
    {
        return ExAllocatePoolWithTag(poolType, size, tag);
    }
    static void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept
    {
        return ExAllocatePoolWithTag(poolType, size, tag);
    }
    static void operator delete(void* p) noexcept
    {
        if (p != nullptr) {
            ExFreePool(p);
        }
    }
    static void operator delete[](void* p) noexcept
    {
        if (p != nullptr) {
            ExFreePool(p);
        }
    }
    // Called only when a constructor run by the pool form of new does not complete.
    static void operator delete(void* p, POOL_TYPE, ULONG) noexcept { operator delete(p); }
    static void operator delete[](void* p, POOL_TYPE, ULONG) noexcept { operator delete[](p); }
};
