// The calling user process as the driver meets it: whether a request comes from a 32-bit process, user events
// referenced by handle, and memory descriptors mapped into the process's address space.
#pragma once

#include "platform/io.h"
#include "platform/object.h"

extern POBJECT_TYPE* ExEventObjectType;
#define EVENT_MODIFY_STATE 0x0002

// Whether the process that sent the request is a 32-bit one.
BOOLEAN IoIs32bitProcess(PIRP Irp);

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY : ULONG { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
#define MdlMappingNoExecute 0x40000000

// Maps the pages a descriptor describes. With UserMode the view is made in the calling process; a failure
// answers NULL (where Windows raises an exception the caller catches).
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority);
// Removes a view made by MmMapLockedPagesSpecifyCache; a user view must be removed in its own process.
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
