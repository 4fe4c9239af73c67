// Device-bound level nodes.
#include "function/uac_level_node.h"

// The division runs in 64 bits, so LONG_MIN divided by a step of -1 cannot overflow. C++ division
// truncates, so with a step of 4 a level of 7 gives 4 and a level of -7 gives -4.
LONG RoundLevelToStep(LONG level, LONG step)
{
    if (step == 0) {
        return level;
    }
    return static_cast<LONG>(static_cast<LONGLONG>(level) / step * step);
}

template <class TLeaf>
NTSTATUS CUacLevelNode<TLeaf>::InitFamily(IUacIntControl* control, ULONG channels)
{
    LONG max = 0;
    LONG min = 0;
    LONG resolution = 0;
    // The range is read for this node's own control selector, in the order maximum, minimum,
    // resolution. A failure is returned before Init runs.
    NTSTATUS status = control->GetRange(this->m_ulControlSelector, &max, &min, &resolution);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CTopoLevelNode::Init(0, channels, max, min, resolution);
}

template <class TLeaf>
LONG CUacLevelNode<TLeaf>::Clamp(LONG value) const
{
    // Clamping ignores the step. With a range of -100..0, a value of 5 gives 0 and -150 gives
    // -100.
    if (value > this->m_lMaximum) {
        return this->m_lMaximum;
    }
    if (value < this->m_lMinimum) {
        return this->m_lMinimum;
    }
    return value;
}

template <class TLeaf>
NTSTATUS CUacLevelNode<TLeaf>::GetValue(ULONG channel, LONG* value)
{
    // The cached value is returned without asking the device, and without taking the value lock.
    if (channel >= this->m_ulChannels || value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = this->m_plValues[channel];
    return STATUS_SUCCESS;
}

template <class TLeaf>
NTSTATUS CUacLevelNode<TLeaf>::SetValue(ULONG channel, LONG value)
{
    if (channel >= this->m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    // The lock is held across both the device write and the cache update, so two setters cannot
    // interleave one value's write with another value's cache.
    CKMutexLockHold hold(this->m_ValueLock);
    LONG cached;
    LONG sent;
    // Silence skips clamping. The sent value comes from SilenceSent, which CVolumeNode overrides.
    if (value == LEVEL_SILENCE) {
        cached = LEVEL_SILENCE;
        sent = SilenceSent();
    } else {
        cached = Clamp(value);
        // With a range of -6000..0 and a step of 256, a value of -1000 is sent as -768 (-1000 /
        // 256 = -3, times 256) but cached as -1000.
        sent = RoundLevelToStep(cached, this->m_lStep);
    }
    // A failed write leaves the cache and the stored setting as they were; the call reports
    // success either way.
    if (NT_SUCCESS(this->WriteDevice(channel, sent))) {
        this->CacheAndStore(channel, cached);
    }
    return STATUS_SUCCESS;
}

// The member definitions live in this file, so each level leaf has to be instantiated here.
template class CUacLevelNode<CTopoVolumeNode>;
template class CUacLevelNode<CTopoBassNode>;
template class CUacLevelNode<CTopoMidNode>;
template class CUacLevelNode<CTopoTrebleNode>;
template class CUacLevelNode<CTopoGainPadNode>;

// Volume hands LEVEL_SILENCE itself to the device, not the rounded minimum.
LONG CVolumeNode::SilenceSent() const { return LEVEL_SILENCE; }

// Every channel is compared with the device; the status tells whether any of them changed, so that the caller
// publishes a change only when there is one.
NTSTATUS CVolumeNode::Refresh()
{
    // The lock keeps SetValue from changing m_plValues while the channels are being compared.
    CKMutexLockHold hold(m_ValueLock);
    IUacIntControl* control = nullptr;
    NTSTATUS status = QueryControl(&control);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN changed = FALSE;
    for (ULONG i = 0; i < m_ulChannels; ++i) {
        LONG device = 0;
        // A failed read stops the loop. Channels before it keep any updates; the read's failure
        // status is returned.
        status = control->GetValue(m_ulControlSelector, i, &device);
        if (!NT_SUCCESS(status)) {
            break;
        }
        // The cache holds unrounded values, so it is rounded before the comparison. With a cached
        // -1000 and a step of 256, a device reading of -768 counts as unchanged.
        if (device != RoundLevelToStep(m_plValues[i], m_lStep)) {
            // The device's value is cached, so the next Refresh matches it unless the device moves
            // again.
            CacheAndStore(i, device);
            changed = TRUE;
        }
    }
    // The control is released on every path after a successful query, including a broken loop.
    control->Release();
    if (NT_SUCCESS(status) && !changed) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS CGainPadNode::GetValue(ULONG channel, LONG* value)
{
    return CUacLevelNode::GetValue(channel == GAIN_PAD_ALL_CHANNELS ? 0 : channel, value);
}

NTSTATUS CGainPadNode::SetValue(ULONG channel, LONG value)
{
    const BOOLEAN all = channel == GAIN_PAD_ALL_CHANNELS;
    // For GAIN_PAD_ALL_CHANNELS the check tests channel 0, so a node with no channels refuses even
    // that request.
    if ((all ? 0 : channel) >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_ValueLock);
    // Unlike the other level nodes, silence here is cached and sent as the minimum.
    const LONG cached = value == LEVEL_SILENCE ? m_lMinimum : Clamp(value);
    const LONG sent = RoundLevelToStep(cached, m_lStep);
    if (!all) {
        if (NT_SUCCESS(WriteDevice(channel, sent))) {
            CacheAndStore(channel, cached);
        }
        return STATUS_SUCCESS;
    }
    // Channels are written in order, and the first failed write stops the loop. With two channels
    // and a failure on channel 1, only channel 0 is written and cached.
    for (ULONG i = 0; i < m_ulChannels; ++i) {
        if (!NT_SUCCESS(WriteDevice(i, sent))) {
            return STATUS_SUCCESS;
        }
        CacheAndStore(i, cached);
    }
    // Channel 0 stands for them all.
    CacheAndStore(0, cached);
    return STATUS_SUCCESS;
}
