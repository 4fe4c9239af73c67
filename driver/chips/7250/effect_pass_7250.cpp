// The effect nodes' processing pass. Every chunk goes through both paths, the dry one (the input folded to stereo
// and limited) and the wet one (the effect and its limiter), so that switching between them needs no warm-up;
// the chosen result comes back in the caller's planes, crossfaded on the chunk after a switch.
//
// What a node hands on: the channels from 2 on carry only what is not yet in channels 0 and 1. The device hears
// channels 0 and 1 alone, so a result that has taken every channel in (the effect's, or the dry fold) comes back
// with the others silent: the limiters react only to what reaches the device, and an effect node further down
// the chain neither folds the surround channels in a second time nor limits on them. A node followed by another
// that folds hands its input on as it came when its effect is off, so that the other effect gets every channel;
// the crossfade then runs over all channels, and the fold that follows turns it into the crossfade between the
// dry fold and this node's effect.
#include "chips/7250/effect_nodes_7250.h"

#include "dsp/channel_conversion.h"
#include "platform/kit.h"

namespace {

constexpr float DENORMAL_GUARD = 9.9999999e-13f;

}  // namespace

BOOLEAN CEffectNode7250::IsComplete() const
{
    if (!HasEffect() || m_ppDryBuffers == nullptr || m_ppWetBuffers == nullptr || m_pWetLimiter == nullptr ||
        m_pDryLimiter == nullptr) {
        return FALSE;
    }
    for (ULONG i = 0; i < EFFECT_PLANES; ++i) {
        if (m_ppDryBuffers[i] == nullptr || m_ppWetBuffers[i] == nullptr) {
            return FALSE;
        }
    }
    return TRUE;
}

void CEffectNode7250::AddDenormalGuard(float** planes, ULONG channels, ULONG frames)
{
    UNREFERENCED_PARAMETER(planes);
    UNREFERENCED_PARAMETER(channels);
    UNREFERENCED_PARAMETER(frames);
}

void CMixdownNode7250::AddDenormalGuard(float** planes, ULONG channels, ULONG frames)
{
    // Keeps the reverberation's feedback lines out of denormal numbers in silence.
    for (ULONG c = 0; c < channels; ++c) {
        float* plane = planes[c];
        for (ULONG i = 0; i < frames; ++i) {
            plane[i] += DENORMAL_GUARD;
        }
    }
}

void CMixdownNode7250::RunEffect(float** wet, ULONG frames)
{
    m_pMixdown->Process(wet, wet, static_cast<LONG>(frames));
}

void CVhpNode7250::RunEffect(float** wet, ULONG frames)
{
    m_pVhp->Process(wet, static_cast<LONG>(frames));
}

// The output set across a switch, over 2a frames down and 2a frames up (a frames per millisecond): on, the dry
// result fades out and the wet one in; off, the output set fades out and the dry result in. A chunk shorter than
// the fade ends it early. Channels 0 and 1 carry the results; the others are silent in both, unless this node
// hands its input on, and then fade with them.
void CEffectNode7250::Fade(float** out, ULONG channels, ULONG frames, ULONG perMs)
{
    const LONG state = m_lFadeState;
    if (state != 2 && state != 3) {
        return;
    }
    if (perMs != 0) {
        const ULONG half = 2 * perMs;
        const float d = static_cast<float>(half - 1);
        for (ULONG c = 0; c < channels; ++c) {
            const float* dry = m_ppDryBuffers[c];
            float* o = out[c];
            for (ULONG i = 0; i < frames; ++i) {
                if (i < half) {
                    const float down = 1.0f - static_cast<float>(i) / d;
                    o[i] = (state == 2 ? dry[i] : o[i]) * down;
                } else if (i < 2 * half) {
                    const float up = static_cast<float>(i - half) / d;
                    o[i] = (state == 2 ? o[i] : dry[i]) * up;
                } else if (state == 3) {
                    o[i] = dry[i];
                }
            }
        }
    }
    InterlockedExchange(&m_lFadeState, 1);
}

NTSTATUS CEffectNode7250::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    const LONG toggled = InterlockedExchange(&m_lChangeA, 0);
    const ULONG perMs = m_Format.Format.nSamplesPerSec / 1000;
    if (toggled != 0) {
        if (HasEffect()) {
            ApplyPendingValue();
        }
        InterlockedExchange(&m_lFadeState, m_ulActive != 0 ? 2 : 3);
    }
    if (!IsComplete() || format == nullptr || data == nullptr) {
        return STATUS_SUCCESS;
    }
    // Anything but PCM passes as raw bytes, untouched.
    if (WaveFormatDataTag(*format) != WAVE_FORMAT_PCM) {
        return STATUS_SUCCESS;
    }
    const ULONG channels = format->Format.nChannels;
    if (channels == 0 || channels > EFFECT_PLANES || frames == 0 || frames > EFFECT_PLANE_FLOATS) {
        return STATUS_SUCCESS;
    }
    auto** planes = static_cast<float**>(data);
    CQueuedNodeLock lock(&m_SpinLock);

    for (ULONG c = 0; c < channels; ++c) {
        KitCopy_32f(planes[c], m_ppDryBuffers[c], static_cast<int>(frames));
        KitCopy_32f(planes[c], m_ppWetBuffers[c], static_cast<int>(frames));
    }
    // The effect's own input only: the dry fold of a quiet signal stays what the input was.
    AddDenormalGuard(m_ppWetBuffers, channels, frames);
    if (!m_bFoldedAfter) {
        CChannelConversion::Process(m_ppDryBuffers, channels, 2, frames, 1);
    }
    RunEffect(m_ppWetBuffers, frames);
    for (ULONG c = 2; c < channels; ++c) {
        if (!m_bFoldedAfter) {
            KitZero_32f(m_ppDryBuffers[c], static_cast<int>(frames));
        }
        KitZero_32f(m_ppWetBuffers[c], static_cast<int>(frames));
    }
    // PCM never exceeds full scale, so a dry set handed on unfolded passes its limiter unchanged, only delayed
    // as the wet set is.
    m_pDryLimiter->Process(m_ppDryBuffers, static_cast<LONG>(frames));
    m_pWetLimiter->Process(m_ppWetBuffers, static_cast<LONG>(frames));

    // A surround stream keeps the wet set through the chunk that switches the effect off (its channels 0 and 1
    // fade to the dry result there); a narrower one shows the wet set only while the effect is on.
    const BOOLEAN surround = channels >= 6;
    float** out = (m_ulActive != 0 || (surround && toggled != 0)) ? m_ppWetBuffers : m_ppDryBuffers;
    Fade(out, channels, frames, perMs);
    for (ULONG c = 0; c < channels; ++c) {
        KitCopy_32f(out[c], planes[c], static_cast<int>(frames));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CEffectNode7250::ResetState()
{
    if (m_pWetLimiter != nullptr) {
        m_pWetLimiter->Reset();
    }
    if (m_pDryLimiter != nullptr) {
        m_pDryLimiter->Reset();
    }
    return STATUS_SUCCESS;
}
