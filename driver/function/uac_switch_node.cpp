// Device-bound switch nodes.
#include "function/uac_switch_node.h"

template <class TLeaf>
NTSTATUS CUacSwitchNode<TLeaf>::InitFamily(IUacBoolControl* control, ULONG channels)
{
    // A switch needs only its channel count from the device; there is no range to read.
    UNREFERENCED_PARAMETER(control);
    return CTopoSwitchNode::Init(0, channels);
}

template <class TLeaf>
NTSTATUS CUacSwitchNode<TLeaf>::InitSingleChannel(ITopoNode* entity, PDEVICE_OBJECT deviceObject)
{
    // The entity is set before Init. A failed Init returns before the device object and the stored
    // setting for channel 0 are touched.
    this->m_pEntity = entity;
    NTSTATUS status = CTopoSwitchNode::Init(0, 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    this->m_pDeviceObject = deviceObject;
    this->LoadSetting(0);
    return STATUS_SUCCESS;
}

template <class TLeaf>
NTSTATUS CUacSwitchNode<TLeaf>::SetValue(ULONG channel, BYTE value)
{
    if (channel >= this->m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(this->m_ValueLock);
    this->WriteDevice(channel, value);
    this->CacheAndStore(channel, value);
    return STATUS_SUCCESS;
}

// The member definitions live in this file, so each switch leaf has to be instantiated here.
template class CUacSwitchNode<CTopoMuteNode>;
template class CUacSwitchNode<CTopoAgcNode>;
template class CUacSwitchNode<CTopoLoudnessNode>;
template class CUacSwitchNode<CTopoVendorSwitchNode>;
template class CUacSwitchNode<CTopoHalSwitchNode>;

NTSTATUS CStreamMuteNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The plain mute's answer is computed first and handed to AnswerNodeLink, which returns the
    // final status.
    return AnswerNodeLink(this, riid, ppvObject, CMuteNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CVendorSwitchNode::SetValue(ULONG channel, BYTE value)
{
    if (channel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_ValueLock);
    // The call reports success whether or not the write and cache happen.
    if (NT_SUCCESS(WriteDevice(channel, value))) {
        CacheAndStore(channel, value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHalSwitchNode::SetValue(ULONG channel, BYTE value)
{
    if (channel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_ValueLock);
    // Nothing is written to the device here.
    CacheAndStore(channel, value);
    return STATUS_SUCCESS;
}
