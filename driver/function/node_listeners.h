// The listener lists of the selector and output-type selector nodes: a CPtrList of interface references that the
// node holds and tells in list order, stopping at the first listener that fails.
#pragma once

#include "core/ptr_list.h"
#include "platform/com.h"

// Takes a reference and appends the listener; NULL listener: STATUS_INVALID_PARAMETER; no list or no room: the
// reference is dropped and STATUS_INSUFFICIENT_RESOURCES returned.
NTSTATUS AddListenerTo(CPtrList* list, IUnknown* listener);
// Releases every listener and frees the header; the pointer becomes NULL.
void FreeListenerList(CPtrList** list);

// Calls notify on every listener in list order until one fails; the failing status, or STATUS_SUCCESS.
template <class TListener, class TNotify>
NTSTATUS NotifyListeners(CPtrList* list, TNotify notify)
{
    if (list == nullptr) {
        return STATUS_SUCCESS;
    }
    POSITION position = list->GetHeadPosition();
    PVOID data = nullptr;
    while (list->GetNext(&position, &data)) {
        NTSTATUS status = notify(static_cast<TListener*>(data));
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
