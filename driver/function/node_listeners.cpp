// Listener lists of the selector nodes.
#include "function/node_listeners.h"

CPtrList* CreateListenerList(ULONG tag)
{
    auto* list = static_cast<CPtrList*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CPtrList), tag));
    if (list != nullptr) {
        list->Init();
    }
    return list;
}

NTSTATUS AddListenerTo(CPtrList* list, IUnknown* listener)
{
    if (listener == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    listener->AddRef();
    if (list == nullptr || list->AddTail(listener) == nullptr) {
        listener->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void FreeListenerList(CPtrList** list)
{
    if (*list == nullptr) {
        return;
    }
    PVOID data = nullptr;
    while ((*list)->RemoveHead(&data)) {
        static_cast<IUnknown*>(data)->Release();
    }
    ExFreePool(*list);
    *list = nullptr;
}
