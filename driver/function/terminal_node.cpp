// Device-bound terminal nodes.
#include "function/terminal_node.h"

#include "function/entity_interface.h"

namespace {

// A paged array of count elements of T under the bound terminals' tag.
template <class T>
T* AllocateArray(ULONG count)
{
    // A zero count returns NULL just like a failed allocation; the second test keeps count *
    // sizeof(T) from wrapping.
    if (count == 0 || count > MAXULONG / sizeof(T)) {
        return nullptr;
    }
    return static_cast<T*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(T), BOUND_TERMINAL_TAG));
}

void FreeArray(PVOID array)
{
    // Accepts NULL, so cleanup can free arrays that were never allocated.
    if (array != nullptr) {
        ExFreePool(array);
    }
}

// The entity's kind count when it is 1 to 5.
NTSTATUS ReadKindCount(ITerminalNode* terminal, ULONG* count)
{
    // A failed query and a count outside 1 to MAX_ENDPOINT_KINDS are both reported as
    // STATUS_INSUFFICIENT_RESOURCES.
    if (!NT_SUCCESS(terminal->GetKindCount(count)) || *count < 1 || *count > MAX_ENDPOINT_KINDS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// All the entity's kinds in a fresh array.
NTSTATUS ReadKinds(ITerminalNode* terminal, ULONG count, ULONG** kinds)
{
    *kinds = AllocateArray<ULONG>(count);
    if (*kinds == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // On failure the array is freed and *kinds reset to NULL, so the caller holds no freed
    // pointer; the entity's own status is replaced.
    if (!NT_SUCCESS(terminal->GetKinds(*kinds))) {
        FreeArray(*kinds);
        *kinds = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

}  // namespace

template <class TBase>
NTSTATUS CBoundTerminalNode<TBase>::ReadJacks(ITerminalNode* terminal, ULONG typeIndex)
{
    ULONG count = 0;
    // typeIndex selects which of the entity's types the jacks belong to; input terminals pass 0.
    if (!NT_SUCCESS(terminal->GetJackCount(&count, typeIndex))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The jack array is resized only when the count changed, so a refresh that finds the same
    // count reuses it.
    if (count != this->m_ulJackCount) {
        NTSTATUS status = this->ResizeJacks(count, BOUND_TERMINAL_TAG);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // With no jacks there is nothing to describe, and the entity is not asked.
    if (this->m_ulJackCount == 0) {
        return STATUS_SUCCESS;
    }
    // The size is given in bytes: 3 jacks give 3 * sizeof(JackRecord).
    return terminal->GetJackDescriptions(this->m_ulJackCount * sizeof(JackRecord), this->m_pJacks, typeIndex);
}

// The template's member is defined only in this file, so these explicit instantiations are the two
// bases other files can link against.
template class CBoundTerminalNode<CTopoInputTerminalNode>;
template class CBoundTerminalNode<CTopoOutputTerminalNode>;

NTSTATUS CInputTerminalNode::Init(ITopoNode* entity, const HalCapabilities* capabilities)
{
    m_pEntity = entity;
    ITerminalNode* terminal = nullptr;
    NTSTATUS status = QueryEntityInterface(entity, IID_ITerminalNode, &terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0;
    ULONG* kinds = nullptr;
    status = ReadKindCount(terminal, &count);
    if (NT_SUCCESS(status)) {
        status = ReadKinds(terminal, count, &kinds);
    }
    if (NT_SUCCESS(status)) {
        // kinds is handed to m_Kinds.Adopt and not freed in this function, unlike
        // COutputTerminalNode::Init, which frees its copy.
        m_Kinds.Adopt(count, kinds);
        status = ReadJacks(terminal, 0);
    }
    if (NT_SUCCESS(status)) {
        status = terminal->GetKind(&m_Kinds.m_ulCurrentKind);
    }
    if (NT_SUCCESS(status)) {
        // A NULL pointer keeps the node's existing capabilities.
        if (capabilities != nullptr) {
            m_Capabilities = *capabilities;
        }
        // The input terminal is set up with no sources.
        status = SetSources(0, nullptr);
    }
    terminal->Release();
    return status;
}

NTSTATUS CInputTerminalNode::Refresh()
{
    // The kind is stored before the jacks are read again, so a failed jack read still leaves the
    // new kind in place.
    return CallEntity<ITerminalNode>(m_pEntity, IID_ITerminalNode, [this](ITerminalNode* terminal) {
        ULONG kind = 0;
        NTSTATUS status = terminal->GetKind(&kind);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_Kinds.m_ulCurrentKind = kind;
        return ReadJacks(terminal, 0);
    });
}

NTSTATUS COutputTerminalNode::Init(ITopoNode* entity, const HalCapabilities* capabilities)
{
    m_pEntity = entity;
    ITerminalNode* terminal = nullptr;
    NTSTATUS status = QueryEntityInterface(entity, IID_ITerminalNode, &terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG kindCount = 0;
    ULONG jackCount = 0;
    ULONG* kinds = nullptr;
    JackRecord* jacks = nullptr;
    status = ReadKindCount(terminal, &kindCount);
    // m_ulTypeIndex must be below the count because it later indexes kinds: with 2 kinds, only 0
    // and 1 pass.
    if (NT_SUCCESS(status) && m_ulTypeIndex >= kindCount) {
        // The node stands for one of the entity's types; there is no kind for one past them.
        status = STATUS_INVALID_PARAMETER;
    }
    // A failing jack-count query for this node's type is reported as
    // STATUS_INSUFFICIENT_RESOURCES.
    if (NT_SUCCESS(status) && !NT_SUCCESS(terminal->GetJackCount(&jackCount, m_ulTypeIndex))) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = ReadKinds(terminal, kindCount, &kinds);
    }
    // No jacks: jacks stays NULL, and the base Init gets a count of 0 with a NULL array.
    if (NT_SUCCESS(status) && jackCount != 0) {
        jacks = AllocateArray<JackRecord>(jackCount);
        status = jacks == nullptr ? STATUS_INSUFFICIENT_RESOURCES
                                  : terminal->GetJackDescriptions(jackCount * sizeof(JackRecord), jacks, m_ulTypeIndex);
    }
    if (NT_SUCCESS(status)) {
        if (capabilities != nullptr) {
            m_Capabilities = *capabilities;
        }
        // Only this node's one kind is passed, as count 1 and a pointer into the kinds array; any
        // base failure becomes STATUS_INSUFFICIENT_RESOURCES.
        if (!NT_SUCCESS(CTopoOutputTerminalNode::Init(0, 1, &kinds[m_ulTypeIndex], jackCount, jacks))) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Both arrays are freed on every path, success included; FreeArray accepts the NULL ones.
    FreeArray(kinds);
    FreeArray(jacks);
    terminal->Release();
    return status;
}

NTSTATUS COutputTerminalNode::Refresh()
{
    // Only the jacks of this node's type are read again; unlike the input terminal, the kind is
    // not re-read.
    return CallEntity<ITerminalNode>(m_pEntity, IID_ITerminalNode,
                                     [this](ITerminalNode* terminal) { return ReadJacks(terminal, m_ulTypeIndex); });
}
