// Generic terminal nodes.
#include "function/topo_terminal_node.h"

CTopoTerminalNode::CTopoTerminalNode(PUNKNOWN outer, ULONG id, ULONG kind) : CTopoNode(outer, id, kind) {}

CTopoTerminalNode::~CTopoTerminalNode()
{
    m_Kinds.Free();
    FreeJacks();
}

NTSTATUS CTopoTerminalNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerInterface(this, static_cast<ITerminalNode*>(this), IID_ITerminalNode, riid, ppvObject,
                           CTopoNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CTopoTerminalNode::GetKind(ULONG* endpointKind) { return m_Kinds.GetKind(endpointKind); }
NTSTATUS CTopoTerminalNode::GetKindCount(ULONG* count) { return m_Kinds.GetKindCount(count); }
NTSTATUS CTopoTerminalNode::GetKinds(ULONG* kinds) { return m_Kinds.GetKinds(kinds); }
NTSTATUS CTopoTerminalNode::SetKind(ULONG endpointKind) { return m_Kinds.SetKind(endpointKind); }

NTSTATUS CTopoTerminalNode::GetJackCount(ULONG* count, ULONG typeIndex)
{
    UNREFERENCED_PARAMETER(typeIndex);
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_ulJackCount;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoTerminalNode::GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex)
{
    UNREFERENCED_PARAMETER(typeIndex);
    // A node with no jacks answers STATUS_INVALID_PARAMETER here, even though GetJackCount reports
    // 0 for it.
    if (records == nullptr || size == 0 || m_pJacks == nullptr || m_ulJackCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const SIZE_T held = static_cast<SIZE_T>(m_ulJackCount) * sizeof(JackRecord);
    // With 3 jacks, held is 3 * sizeof(JackRecord). A smaller size copies only its own bytes,
    // which can end partway through a record.
    RtlCopyMemory(records, m_pJacks, size < held ? size : held);
    return STATUS_SUCCESS;
}

NTSTATUS CTopoTerminalNode::GetCapabilities(HalCapabilities* record)
{
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *record = m_Capabilities;
    return STATUS_SUCCESS;
}

// Every check, allocation and the SetSources call come before m_Kinds or the jack members change.
// A failure therefore frees only the local list and copy, and the node keeps its previous kinds
// and jacks.
NTSTATUS CTopoTerminalNode::InitTerminal(BOOLEAN hasSource, ULONG sourceId, ULONG kindCount, const ULONG* kinds,
                                         ULONG jackCount, const JackRecord* jacks)
{
    // At least one and at most MAX_ENDPOINT_KINDS kinds are required. A null jacks pointer is
    // accepted only together with a jackCount of 0.
    if (kindCount < 1 || kindCount > MAX_ENDPOINT_KINDS || kinds == nullptr ||
        (jacks == nullptr && jackCount != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    CEndpointKindList list = {};
    NTSTATUS status = list.Set(kindCount, kinds, TERMINAL_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    JackRecord* copy = nullptr;
    if (jackCount != 0) {
        // Without this check, jackCount * sizeof(JackRecord) could wrap in ULONG arithmetic and
        // allocate a smaller array than the copy below writes.
        if (jackCount > MAXULONG / sizeof(JackRecord)) {
            list.Free();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        copy = static_cast<JackRecord*>(ExAllocatePoolWithTag(PagedPool, jackCount * sizeof(JackRecord), TERMINAL_TAG));
        if (copy == nullptr) {
            list.Free();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // An input terminal passes hasSource FALSE and gets an empty source list. An output terminal
    // gets exactly the one sourceId.
    status = hasSource ? SetSources(1, &sourceId) : SetSources(0, nullptr);
    if (!NT_SUCCESS(status)) {
        list.Free();
        if (copy != nullptr) {
            ExFreePool(copy);
        }
        return status;
    }
    // The local list is not freed after this, so its kind array now belongs to m_Kinds.
    m_Kinds.Adopt(list.m_ulKindCount, list.m_pKinds);
    // Only now is the old jack array released. The new copy, or null for no jacks, replaces it
    // together with the count.
    FreeJacks();
    if (copy != nullptr) {
        RtlCopyMemory(copy, jacks, jackCount * sizeof(JackRecord));
    }
    m_pJacks = copy;
    m_ulJackCount = jackCount;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoTerminalNode::ResizeJacks(ULONG count, ULONG tag)
{
    // The old array is freed before anything else, so a failed allocation leaves the node with no
    // jacks and a count of 0.
    FreeJacks();
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (count > MAXULONG / sizeof(JackRecord)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new records are not zeroed or filled here, so the caller must write all count records.
    m_pJacks = static_cast<JackRecord*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(JackRecord), tag));
    if (m_pJacks == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ulJackCount = count;
    return STATUS_SUCCESS;
}

void CTopoTerminalNode::FreeJacks()
{
    if (m_pJacks != nullptr) {
        ExFreePool(m_pJacks);
        m_pJacks = nullptr;
    }
    // The count is reset even when there was no array, so the count and the pointer always agree
    // afterwards.
    m_ulJackCount = 0;
}

NTSTATUS CTopoInputTerminalNode::Init(ULONG kindCount, const ULONG* kinds, ULONG jackCount, const JackRecord* jacks)
{
    return InitTerminal(FALSE, 0, kindCount, kinds, jackCount, jacks);
}

NTSTATUS CTopoOutputTerminalNode::Init(ULONG sourceId, ULONG kindCount, const ULONG* kinds, ULONG jackCount,
                                       const JackRecord* jacks)
{
    return InitTerminal(TRUE, sourceId, kindCount, kinds, jackCount, jacks);
}
