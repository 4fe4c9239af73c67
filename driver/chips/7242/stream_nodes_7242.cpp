// The 7242 stream processing nodes.
#include "chips/7242/stream_nodes_7242.h"

#include "function/stream_planes.h"
#include "platform/kit.h"

// Hands AnswerProcessing the result of the base mute's own interface query.
NTSTATUS CMuteNode7242::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerProcessing(this, riid, ppvObject, CMuteNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CMuteNode7242::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    // Only S/PDIF output is muted here, and only channel 0's value decides. When m_pValues is null
    // nothing is done, and success is returned either way.
    if (m_ulOutputKind == ENDPOINT_KIND_SPDIF && m_pValues != nullptr && m_pValues[0] != 0) {
        SilenceStream(format, data, frames);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMuteNode7242Soft::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerProcessing(this, riid, ppvObject, CMuteNode::NonDelegatingQueryInterface(riid, ppvObject));
}

// Refuses a channel past the node's count, then caches and stores the value under the value lock;
// no device request is made here.
NTSTATUS CMuteNode7242Soft::SetValue(ULONG channel, BYTE value)
{
    if (channel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_ValueLock);
    CacheAndStore(channel, value);
    return STATUS_SUCCESS;
}

NTSTATUS CMuteNode7242Soft::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    // Mutes for every output kind, going by channel 0's value alone.
    if (m_pValues != nullptr && m_pValues[0] != 0) {
        SilenceStream(format, data, frames);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CVolumeNode7242::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerProcessing(this, riid, ppvObject, CVolumeNode::NonDelegatingQueryInterface(riid, ppvObject));
}

void CVolumeNode7242::ComputeGains(ULONG first, ULONG count)
{
    // Nothing is computed when first is past the 8-entry gain array or the channel count, or when
    // no levels exist yet.
    if (first >= VOLUME_7242_GAINS || first >= m_ulChannels || m_plValues == nullptr) {
        return;
    }
    // room is how many channels remain from first within both limits. With 6 channels and first 2,
    // room is 4, and a count of 10 is cut to 4.
    const ULONG room = (m_ulChannels < VOLUME_7242_GAINS ? m_ulChannels : VOLUME_7242_GAINS) - first;
    const int n = static_cast<int>(count < room ? count : room);
    // 10^(value / 1310720), that is 10^(dB / 20); silence's value gives a power too small for a float: 0.
    float exponents[VOLUME_7242_GAINS];
    float tens[VOLUME_7242_GAINS];
    // Levels become floats and are divided by LEVEL_PER_GAIN_DECADE into exponents, then 10 is
    // raised to each. A level of -1310720 (-20 dB in 16.16) gives 10^-1 = 0.1.
    KitConvert_32s32f_Scale(m_plValues + first, exponents, n, 1.0f);
    KitDivC_32f_I(LEVEL_PER_GAIN_DECADE, exponents, n);
    KitSet_32f(10.0f, tens, n);
    KitPow_32f(tens, exponents, m_Gains + first, n);
}

void CVolumeNode7242::ComputeGain(ULONG channel) { ComputeGains(channel, 1); }

NTSTATUS CVolumeNode7242::ComputeGains()
{
    // When the count cannot be read, the gains are left as they were and the failure is returned.
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(&count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ComputeGains(0, count);
    return STATUS_SUCCESS;
}

NTSTATUS CVolumeNode7242::Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject)
{
    NTSTATUS status = CVolumeNode::Init(entity, controlSelector, deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A failing base init is returned before any gain is computed; otherwise the result is that of
    // ComputeGains.
    return ComputeGains();
}

NTSTATUS CVolumeNode7242::SetValue(ULONG channel, LONG value)
{
    // The stored level and its gain change under one hold of the value lock. Refresh, the
    // output-type handler and other setters also hold that lock, so they cannot interleave.
    CKMutexLockHold hold(m_ValueLock);
    NTSTATUS status = CVolumeNode::SetValue(channel, value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ComputeGain(channel);
    return STATUS_SUCCESS;
}

NTSTATUS CVolumeNode7242::OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject)
{
    // The base handler runs first and its status is not used; the gains are then recomputed for
    // the current channel count under the value lock.
    CVolumeNode::OnOutputTypeChanged(endpointKind, callbackObject);
    CKMutexLockHold hold(m_ValueLock);
    ComputeGains();
    return STATUS_SUCCESS;
}

NTSTATUS CVolumeNode7242::Refresh()
{
    CKMutexLockHold hold(m_ValueLock);
    // The gains are recomputed only after the base refresh succeeds, and both steps run under the
    // value lock.
    NTSTATUS status = CVolumeNode::Refresh();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ComputeGains();
}

NTSTATUS CVolumeNode7242::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    // The gains are applied only while the output is S/PDIF, over at most 8 channels.
    if (m_ulOutputKind == ENDPOINT_KIND_SPDIF) {
        ScaleStreamPlanes(format, data, frames, m_Gains, m_ulChannels < VOLUME_7242_GAINS ? m_ulChannels : VOLUME_7242_GAINS);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStreamMuteNode7242::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerProcessing(this, riid, ppvObject, CStreamMuteNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CStreamMuteNode7242::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    // Silences only while the selector's current choice is input 3 and channel 0 is muted.
    if (m_ulSelection == STREAM_MUTE_7242_SPDIF_INPUT && m_pValues != nullptr && m_pValues[0] != 0) {
        SilenceStream(format, data, frames);
    }
    return STATUS_SUCCESS;
}

namespace {

// IUnknown and IStreamProcessingNode, both answered with the processing part, for the two plain processing objects.
NTSTATUS AnswerPlainProcessing(IStreamProcessingNode* part, REFIID riid, PVOID* ppvObject)
{
    // A null out pointer is refused before anything is written. Any interface other than the two
    // named here clears the out pointer and returns STATUS_INVALID_PARAMETER.
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsEqualGUIDAligned(riid, IID_IUnknown) && !IsEqualGUIDAligned(riid, IID_IStreamProcessingNode)) {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    *ppvObject = part;
    // The reference taken here belongs to the caller.
    part->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CChannelSwap7242::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerPlainProcessing(this, riid, ppvObject);
}

NTSTATUS CChannelSwap7242::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    UNREFERENCED_PARAMETER(frames);
    // Anything other than eight-channel PCM with data passes untouched. frames is not needed
    // because only plane pointers move, not samples.
    if (data == nullptr || !IsPcmStream(format) || format->Format.nChannels != 8) {
        return STATUS_SUCCESS;
    }
    // data is an array of per-channel plane pointers. Swapping them leaves channels 4 to 7 in the
    // order 6, 7, 4, 5 for whatever reads the planes afterwards.
    float** planes = static_cast<float**>(data);
    float* side = planes[4];
    planes[4] = planes[6];
    planes[6] = side;
    side = planes[5];
    planes[5] = planes[7];
    planes[7] = side;
    return STATUS_SUCCESS;
}

NTSTATUS CJackNotify7242::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerPlainProcessing(this, riid, ppvObject);
}

NTSTATUS CJackNotify7242::Init()
{
    // Resets the state so the node starts with no attenuation whenever Init runs.
    m_lJackState = JACK_NOTIFY_NONE;
    return STATUS_SUCCESS;
}

NTSTATUS CJackNotify7242::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    // Attenuation scales every plane to a quarter (about -12 dB) whatever the format, while
    // silencing is applied only to PCM; any other state leaves the data alone.
    switch (m_lJackState) {
    case JACK_NOTIFY_ATTENUATE:
        ScaleAllStreamPlanes(format, data, frames, 0.25f);
        break;
    case JACK_NOTIFY_SILENCE:
        if (IsPcmStream(format)) {
            SilenceStream(format, data, frames);
        }
        break;
    default:
        break;
    }
    return STATUS_SUCCESS;
}
