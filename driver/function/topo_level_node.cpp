// Generic level nodes.
#include "function/topo_level_node.h"

#include "function/topo_switch_node.h"

// The kind is passed through so each leaf class can fix its own node kind.
CTopoLevelNode::CTopoLevelNode(PUNKNOWN outer, ULONG id, ULONG kind) : CTopoNode(outer, id, kind) {}

CTopoLevelNode::~CTopoLevelNode()
{
    if (m_plValues != nullptr) {
        ExFreePool(m_plValues);
    }
}

NTSTATUS CTopoLevelNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The base answers IUnknown and ITopoNode; only its failure lets this node try its own
    // interfaces, and a miss returns that same failure status.
    NTSTATUS status = CTopoNode::NonDelegatingQueryInterface(riid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUIDAligned(riid, IID_ILevelNode)) {
        *ppvObject = static_cast<ILevelNode*>(this);
    } else if (IsEqualGUIDAligned(riid, IID_IOutputTypeListener)) {
        *ppvObject = static_cast<IOutputTypeListener*>(this);
    } else {
        *ppvObject = nullptr;
        return status;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// The array has a spare entry after the last channel, so the channel equal to the count is still inside it.
NTSTATUS CTopoLevelNode::GetValue(ULONG channel, LONG* value)
{
    // With 2 channels the array holds 3 levels, so channels 0, 1 and 2 are accepted and 3 is
    // refused.
    if (channel > m_ulChannels || value == nullptr || m_plValues == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = m_plValues[channel];
    return STATUS_SUCCESS;
}

NTSTATUS CTopoLevelNode::SetValue(ULONG channel, LONG value)
{
    // A null array, before Init or after a failed one, makes every channel fail.
    if (channel > m_ulChannels || m_plValues == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_plValues[channel] = value;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoLevelNode::GetRange(LONG* max, LONG* min, LONG* step)
{
    if (max == nullptr || min == nullptr || step == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *max = m_lMaximum;
    *min = m_lMinimum;
    *step = m_lStep;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoLevelNode::GetChannelCount(ULONG* count)
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = ReportedChannelCount(m_ulChannels, m_ulOutputKind);
    return STATUS_SUCCESS;
}

NTSTATUS CTopoLevelNode::Init(ULONG sourceId, ULONG channels, LONG max, LONG min, LONG step)
{
    // One spare level after the last channel.
    if (channels >= MAXULONG / sizeof(LONG)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With 2 channels the buffer is 3 LONGs, 12 bytes; the check above keeps (channels + 1) *
    // sizeof(LONG) within MAXULONG.
    const SIZE_T bytes = (static_cast<SIZE_T>(channels) + 1) * sizeof(LONG);
    m_plValues = static_cast<LONG*>(ExAllocatePoolWithTag(PagedPool, bytes, LEVEL_VALUE_TAG));
    if (m_plValues == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_plValues, bytes);
    // The levels exist before the source is set; if that fails they are freed and the pointer
    // cleared, so the destructor does not free them again.
    NTSTATUS status = SetSources(1, &sourceId);
    if (!NT_SUCCESS(status)) {
        ExFreePool(m_plValues);
        m_plValues = nullptr;
        return status;
    }
    // The range, step and channel count are stored only after both steps succeeded, so a failed
    // Init leaves them unchanged.
    m_lMinimum = min;
    m_lStep = step;
    m_ulChannels = channels;
    m_lMaximum = max;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoLevelNode::OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject)
{
    UNREFERENCED_PARAMETER(callbackObject);
    // Only the kind is kept; it changes what GetChannelCount reports, not the stored levels.
    m_ulOutputKind = endpointKind;
    return STATUS_SUCCESS;
}
