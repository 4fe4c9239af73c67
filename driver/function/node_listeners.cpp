// Listener lists of the selector nodes.
#include "function/node_listeners.h"

NTSTATUS AddListenerTo(CPtrList* list, IUnknown* listener)
{
    if (listener == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken before the append so the list never holds a listener without one; a
    // failed append releases it again, leaving the listener's count as the caller gave it.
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
    // The listeners are released before the header is freed; the NULL written back makes a second
    // call return at once.
    ReleasePtrListReferences(*list);
    ExFreePool(*list);
    *list = nullptr;
}
