// The software volume.
#include "function/soft_volume_node.h"

#include "function/stream_planes.h"

CSoftVolumeNode::~CSoftVolumeNode()
{
    // m_pGains stays NULL when Init failed before or at its allocation.
    if (m_pGains != nullptr) {
        ExFreePool(m_pGains);
    }
}

NTSTATUS CSoftVolumeNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The base answers first; AnswerProcessing answers only IID_IStreamProcessingNode and
    // otherwise passes the base's status on.
    NTSTATUS status =
        AnswerProcessing(this, riid, ppvObject, CVolumeNode::NonDelegatingQueryInterface(riid, ppvObject));
    return AnswerNodeLink(this, riid, ppvObject, status);
}

NTSTATUS CSoftVolumeNode::Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject)
{
    NTSTATUS status = CVolumeNode::Init(entity, controlSelector, deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // One float more than the channels, all zeroed: with 2 channels this is 12 bytes, and gains[2]
    // stays 0.
    const SIZE_T bytes = (static_cast<SIZE_T>(m_ulChannels) + 1) * sizeof(float);
    m_pGains = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, LEVEL_VALUE_TAG));
    if (m_pGains == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pGains, bytes);
    for (ULONG i = 0; i < m_ulChannels; ++i) {
        // The first gains come from the values the base Init loaded, converted directly without
        // SetValue's clamp.
        m_pGains[i] = LevelToGain(m_plValues[i]);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSoftVolumeNode::SetValue(ULONG channel, LONG value)
{
    // Checked before the lock so that m_pGains[channel] stays inside the array.
    if (channel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_ValueLock);
    // The base's status is discarded: the gain follows the value even when the device write fails,
    // and STATUS_SUCCESS is returned.
    CVolumeNode::SetValue(channel, value);
    if (m_pGains != nullptr) {
        // Silence is tested on the raw value before clamping, so a silence value gives gain 0 and
        // not the gain of the clamped minimum.
        m_pGains[channel] = IsLevelSilence(value) ? 0.0f : LevelToGain(Clamp(value));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSoftVolumeNode::OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject)
{
    CVolumeNode::OnOutputTypeChanged(endpointKind, callbackObject);
    {
        // One hold across all channels keeps another SetValue from interleaving; SetValue's own
        // hold nests inside this one because the lock is recursive.
        CKMutexLockHold hold(m_ValueLock);
        for (ULONG i = 0; i < m_ulChannels; ++i) {
            // Each channel's value for the new kind is loaded and then applied, which also
            // recomputes its gain.
            LoadSetting(i);
            SetValue(i, m_plValues[i]);
        }
    }
    PublishNodeChange(callbackObject, GetId());
    return STATUS_SUCCESS;
}

// The shared Refresh of the bound nodes, not the volume's compare-and-report one: every channel's device level is
// applied (and so becomes its gain), cached and persisted.
NTSTATUS CSoftVolumeNode::Refresh() { return CUacLevelNode::Refresh(); }

// Refreshed levels go through SetValue so each gain stays in step with the level the device
// reports.
NTSTATUS CSoftVolumeNode::ApplyRefreshed(ULONG channel, LONG value) { return SetValue(channel, value); }

NTSTATUS CSoftVolumeNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    if (m_ulSelection == m_ulInputIndex) {
        ScaleStreamPlanes(format, data, frames, m_pGains, m_ulChannels);
    }
    return STATUS_SUCCESS;
}
