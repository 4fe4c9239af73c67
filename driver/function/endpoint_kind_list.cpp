// Endpoint kind lists of terminals and output-type selectors.
#include "function/endpoint_kind_list.h"

NTSTATUS CEndpointKindList::Set(ULONG count, const ULONG* kinds, ULONG tag)
{
    // The upper bound keeps count * sizeof(ULONG) at 20 bytes at most (5 × 4), so the size
    // computed here and in the copy cannot overflow.
    if (count < 1 || count > MAX_ENDPOINT_KINDS || kinds == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* array = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), tag));
    if (array == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(array, kinds, count * sizeof(ULONG));
    // The old array is freed inside Adopt only after the new one is allocated and filled, so a
    // failed allocation leaves the previous list and current kind in place.
    Adopt(count, array);
    return STATUS_SUCCESS;
}

void CEndpointKindList::Adopt(ULONG count, ULONG* kinds)
{
    Free();
    m_pKinds = kinds;
    m_ulKindCount = count;
    // kinds[0] is read without a check, so count must be at least 1; Set guarantees this before
    // calling.
    m_ulCurrentKind = kinds[0];
}

void CEndpointKindList::Free()
{
    if (m_pKinds != nullptr) {
        ExFreePool(m_pKinds);
        m_pKinds = nullptr;
    }
    // m_ulCurrentKind is not reset, so GetKind still reports the last kind after Free, while
    // SetKind fails because Contains finds nothing.
    m_ulKindCount = 0;
}

BOOLEAN CEndpointKindList::Contains(ULONG kind) const
{
    for (ULONG i = 0; i < m_ulKindCount; ++i) {
        if (m_pKinds[i] == kind) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CEndpointKindList::GetKind(ULONG* kind) const
{
    if (kind == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *kind = m_ulCurrentKind;
    return STATUS_SUCCESS;
}

NTSTATUS CEndpointKindList::GetKindCount(ULONG* count) const
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_ulKindCount;
    return STATUS_SUCCESS;
}

NTSTATUS CEndpointKindList::GetKinds(ULONG* kinds) const
{
    if (kinds == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // With no list nothing is written; otherwise the buffer must hold GetKindCount entries.
    if (m_ulKindCount != 0) {
        RtlCopyMemory(kinds, m_pKinds, m_ulKindCount * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CEndpointKindList::SetKind(ULONG kind)
{
    if (!Contains(kind)) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulCurrentKind = kind;
    return STATUS_SUCCESS;
}
