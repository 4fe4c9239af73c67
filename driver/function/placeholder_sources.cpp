// Placeholder sources of selector and mixer nodes.
#include "function/placeholder_sources.h"

NTSTATUS SetPlaceholderSources(ITopoNode* node, ULONG count, ULONG tag)
{
    // No inputs: SetSources gets a count of 0 and a NULL array, and nothing is allocated.
    if (count == 0) {
        return node->SetSources(0, nullptr);
    }
    // Keeps count * sizeof(ULONG) from wrapping, which would allocate a buffer shorter than count
    // elements.
    if (count > MAXULONG / sizeof(ULONG)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* zeros = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), tag));
    if (zeros == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(zeros, count * sizeof(ULONG));
    NTSTATUS status = node->SetSources(count, zeros);
    ExFreePool(zeros);
    return status;
}
