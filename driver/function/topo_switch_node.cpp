// Generic switch nodes.
#include "function/topo_switch_node.h"

// Stream, speaker, HDMI and line outputs report every channel; any other kind reports at most 2,
// so 6 channels give 2 and 1 channel gives 1.
ULONG ReportedChannelCount(ULONG channels, ULONG outputKind)
{
    switch (outputKind) {
    case ENDPOINT_KIND_STREAM:
    case ENDPOINT_KIND_SPK:
    case ENDPOINT_KIND_HDMI:
    case ENDPOINT_KIND_LINE:
        return channels;
    default:
        return channels < 2 ? channels : 2;
    }
}

// The kind is passed through so each leaf class fixes its own node kind.
CTopoSwitchNode::CTopoSwitchNode(PUNKNOWN outer, ULONG id, ULONG kind) : CTopoNode(outer, id, kind) {}

CTopoSwitchNode::~CTopoSwitchNode()
{
    if (m_pValues != nullptr) {
        ExFreePool(m_pValues);
    }
}

NTSTATUS CTopoSwitchNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // Only a failure from the base lets this node try ISwitchNode and IOutputTypeListener; a miss
    // returns that failure.
    NTSTATUS status = CTopoNode::NonDelegatingQueryInterface(riid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUIDAligned(riid, IID_ISwitchNode)) {
        *ppvObject = static_cast<ISwitchNode*>(this);
    } else if (IsEqualGUIDAligned(riid, IID_IOutputTypeListener)) {
        *ppvObject = static_cast<IOutputTypeListener*>(this);
    } else {
        *ppvObject = nullptr;
        return status;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CTopoSwitchNode::GetValue(ULONG channel, BYTE* value)
{
    // Unlike the level node, the channel equal to the count is refused, so the spare byte is not
    // reached here; with no channels every call fails.
    if (channel >= m_ulChannels || value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = m_pValues[channel];
    return STATUS_SUCCESS;
}

NTSTATUS CTopoSwitchNode::SetValue(ULONG channel, BYTE value)
{
    if (channel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pValues[channel] = value;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoSwitchNode::GetChannelCount(ULONG* count)
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = ReportedChannelCount(m_ulChannels, m_ulOutputKind);
    return STATUS_SUCCESS;
}

NTSTATUS CTopoSwitchNode::Init(ULONG sourceId, ULONG channels)
{
    // The generic switch keeps its values in non-paged pool; InitValues lets a caller choose the
    // pool and tag.
    return InitValues(sourceId, channels, NonPagedPoolNx, SWITCH_VALUE_TAG);
}

NTSTATUS CTopoSwitchNode::InitValues(ULONG sourceId, ULONG channels, POOL_TYPE pool, ULONG tag)
{
    // One spare byte after the last channel.
    if (channels == MAXULONG) {
        // Where SIZE_T is 32 bits, channels + 1 would wrap to 0 for MAXULONG.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pValues = static_cast<BYTE*>(ExAllocatePoolWithTag(pool, static_cast<SIZE_T>(channels) + 1, tag));
    if (m_pValues == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With 2 channels 3 bytes are zeroed, so every switch starts at 0.
    RtlZeroMemory(m_pValues, static_cast<SIZE_T>(channels) + 1);
    // If setting the source fails the values are freed and the pointer cleared, so the destructor
    // does not free them again.
    NTSTATUS status = SetSources(1, &sourceId);
    if (!NT_SUCCESS(status)) {
        ExFreePool(m_pValues);
        m_pValues = nullptr;
        return status;
    }
    m_ulChannels = channels;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoSwitchNode::OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject)
{
    UNREFERENCED_PARAMETER(callbackObject);
    // Only the kind is kept; it changes what GetChannelCount reports, not the stored values.
    m_ulOutputKind = endpointKind;
    return STATUS_SUCCESS;
}
