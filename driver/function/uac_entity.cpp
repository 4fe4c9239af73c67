// The entity base and the wiring of node chains.
#include "function/uac_entity.h"

namespace {

// Every node and entity of the driver is a CTopoNode.
CTopoNode* AsTopoNode(ITopoNode* node) { return static_cast<CTopoNode*>(node); }

}  // namespace

CUacEntity::CUacEntity(PUNKNOWN outer, ULONG id) : CTopoNode(outer, id, 0) {}

CUacEntity::~CUacEntity()
{
    if (m_pDescriptor != nullptr) {
        ExFreePool(m_pDescriptor);
    }
    if (m_pNodeList != nullptr) {
        ReleaseAllNodes();
        ExFreePool(m_pNodeList);
    }
}

NTSTATUS CUacEntity::InitDescriptor(const UCHAR* descriptor, IAudioHal* hal)
{
    // Every class-specific descriptor starts with its length, type and subtype; a shorter one cannot be read.
    if (descriptor == nullptr || hal == nullptr || descriptor[0] < 3) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG length = descriptor[0];
    m_pDescriptor = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, length, ENTITY_TAG));
    if (m_pDescriptor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(m_pDescriptor, descriptor, length);
    m_pNodeList = NewPtrList(ENTITY_TAG);
    if (m_pNodeList == nullptr) {
        ExFreePool(m_pDescriptor);
        m_pDescriptor = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pHal = hal;
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::OnInterrupt(ULONG controlSelector, ULONG channel, ULONG* nodeId)
{
    UNREFERENCED_PARAMETER(controlSelector);
    UNREFERENCED_PARAMETER(channel);
    if (m_pNodeList == nullptr || m_pNodeList->GetCount() != 1 || nodeId == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return GetLastNodeId(nodeId);
}

NTSTATUS CUacEntity::AddNode(ITopoNode* node)
{
    if (node == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pNodeList == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    node->AddRef();
    if (m_pNodeList->AddHead(node) == nullptr) {
        // The list could not grow: out of pool, which is what the start reports to the system.
        node->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetNode(ULONG index, ITopoNode** node)
{
    if (m_pNodeList == nullptr || node == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Past the end there is no node to hand out: say so, and leave no stale pointer behind.
    *node = nullptr;
    if (index >= static_cast<ULONG>(m_pNodeList->GetCount())) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID data = nullptr;
    m_pNodeList->GetAt(static_cast<LONG>(index), &data);
    *node = static_cast<ITopoNode*>(data);
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetNodeCount(ULONG* count)
{
    if (m_pNodeList == nullptr || count == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *count = static_cast<ULONG>(m_pNodeList->GetCount());
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetLastNodeId(ULONG* id)
{
    PVOID data = nullptr;
    if (id == nullptr || m_pNodeList == nullptr || !m_pNodeList->PeekTail(&data) || data == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *id = static_cast<ITopoNode*>(data)->GetId();
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::ChainNodes()
{
    if (m_pNodeList == nullptr) {
        return STATUS_SUCCESS;
    }
    POSITION position = m_pNodeList->GetHeadPosition();
    PVOID data = nullptr;
    if (!m_pNodeList->GetNext(&position, &data)) {
        return STATUS_SUCCESS;
    }
    ULONG previous = static_cast<ITopoNode*>(data)->GetId();
    while (m_pNodeList->GetNext(&position, &data)) {
        auto* node = static_cast<ITopoNode*>(data);
        const ULONG kind = node->GetKind();
        if (NodeKindSources(kind) == NODE_SOURCES_ONE) {
            AsTopoNode(node)->ReplaceFirstSource(previous);
        }
        // Output terminals end the chain: each of them takes the node before the first of them.
        if (kind != NODE_KIND_OUTPUT_TERMINAL) {
            previous = node->GetId();
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::SetInputSources(ULONG count, const ULONG* ids)
{
    PVOID data = nullptr;
    if (ids == nullptr || m_pNodeList == nullptr || !m_pNodeList->PeekHead(&data) || data == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* head = static_cast<ITopoNode*>(data);
    const ULONG kind = head->GetKind();
    if (NodeKindSources(kind) == NODE_SOURCES_ONE) {
        // Without an upstream id the placeholder stays.
        if (count != 0) {
            AsTopoNode(head)->ReplaceFirstSource(ids[0]);
        }
    } else if (NodeKindSources(kind) == NODE_SOURCES_ALL) {
        // The number of inputs was fixed when the node was made; a list of another length is not taken.
        AsTopoNode(head)->ReplaceSources(count, ids);
    }
    return STATUS_SUCCESS;
}

void CUacEntity::ReleaseAllNodes() { ReleasePtrListReferences(m_pNodeList); }
