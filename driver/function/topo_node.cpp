// CTopoNode: identity and source list of a node.
#include "function/topo_node.h"

// The memory is zeroed before the constructor runs, which is why members no initializer sets start
// at zero; on a failed allocation null is returned and no constructor runs.
void* CTopoNode::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    void* p = ExAllocatePoolWithTag(poolType, size, tag);
    if (p != nullptr) {
        RtlZeroMemory(p, size);
    }
    return p;
}

CTopoNode::CTopoNode(PUNKNOWN pUnknownOuter, ULONG id, ULONG kind)
    : CUnknown(pUnknownOuter), m_Id(id), m_Kind(kind), m_SourceCount(0), m_pSourceIds(nullptr)
{
}

CTopoNode::~CTopoNode()
{
    // The list was allocated with this tag by SetSources, so the tagged free matches it.
    if (m_pSourceIds != nullptr) {
        ExFreePoolWithTag(m_pSourceIds, TOPO_NODE_TAG);
        m_pSourceIds = nullptr;
    }
}

NTSTATUS CTopoNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // A miss clears *ppvObject and returns STATUS_INVALID_PARAMETER; subclasses test for that
    // failure before trying their own interfaces.
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ITopoNode)) {
        *ppvObject = static_cast<ITopoNode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppvObject = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CTopoNode::GetId() { return m_Id; }
ULONG CTopoNode::GetKind() { return m_Kind; }
ULONG CTopoNode::GetSourceCount() { return m_SourceCount; }

NTSTATUS CTopoNode::GetSources(ULONG* count, ULONG* ids)
{
    if (count == nullptr || ids == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // *count is the room in ids and is lowered to the source count: with 3 sources, room 5 gives 3
    // ids and *count 3, room 2 gives the first 2 ids.
    if (*count > m_SourceCount) {
        *count = m_SourceCount;
    }
    if (*count != 0) {
        RtlCopyMemory(ids, m_pSourceIds, *count * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTopoNode::ApplyAll() { return STATUS_SUCCESS; }
NTSTATUS CTopoNode::Refresh() { return STATUS_SUCCESS; }
NTSTATUS CTopoNode::Start() { return STATUS_SUCCESS; }
NTSTATUS CTopoNode::Stop() { return STATUS_SUCCESS; }

NTSTATUS CTopoNode::SetSources(ULONG count, const ULONG* ids)
{
    // A count of 0 with null ids is allowed and empties the list.
    if (ids == nullptr && count != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The new array is filled before the old one is freed, so a failed allocation leaves the
    // previous sources intact.
    ULONG* array = nullptr;
    if (count != 0) {
        array = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), TOPO_NODE_TAG));
        if (array == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(array, ids, count * sizeof(ULONG));
    }
    if (m_pSourceIds != nullptr) {
        ExFreePoolWithTag(m_pSourceIds, TOPO_NODE_TAG);
    }
    m_pSourceIds = array;
    m_SourceCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoNode::ReplaceSources(ULONG count, const ULONG* ids)
{
    // The count must equal the current one, so the existing array is overwritten in place with no
    // allocation.
    if (ids == nullptr || count != m_SourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    if (count != 0) {
        RtlCopyMemory(m_pSourceIds, ids, count * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTopoNode::ReplaceFirstSource(ULONG id)
{
    // With no sources there is no array to write into.
    if (m_SourceCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pSourceIds[0] = id;
    return STATUS_SUCCESS;
}
