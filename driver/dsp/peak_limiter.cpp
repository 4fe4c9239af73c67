// CPeakLimiter: two-block look-ahead, 20-block peak hold, one-block attack and a slow release.
#include "dsp/peak_limiter.h"

#include "platform/kit.h"

namespace {

// Each channel's buffer holds two 128-frame halves, one filling while the other plays: 256 floats,
// 1024 bytes.
constexpr LONG kBufferFloats = 2 * PEAK_LIMITER_BLOCK;  // a double buffer per channel
constexpr ULONG kBufferBytes = kBufferFloats * sizeof(float);
constexpr float kMinStepFactor = 1.1920929e-7f;  // 2^-23: the smallest step is this fraction of the gain

}  // namespace

// Starts from the zero state its owner's zero-filled allocation gives, so a limiter made any other way behaves
// the same: make-up gain 0 until SetGain.
CPeakLimiter::CPeakLimiter()
{
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    RtlZeroMemory(m_MakeupGain, sizeof(m_MakeupGain));
    RtlZeroMemory(m_HeldPeak, sizeof(m_HeldPeak));
    RtlZeroMemory(m_PeakRing, sizeof(m_PeakRing));
    m_Half = 0;
    m_FillPos = 0;
    m_ReadPos = 0;
    m_LinkMode = 0;
    for (LONG c = 0; c < PEAK_LIMITER_CHANNELS; ++c) {
        // Gains start at unity, so the first block is not ramped up from zero.
        m_CurrentGain[c] = 1.0f;
        m_TargetGain[c] = 1.0f;
        m_pBlock[c] = NULL;
        m_pInput[c] = NULL;
        m_pOutput[c] = NULL;
    }
    m_Ceiling = 1.0f;
    m_RingPos = 0;
    m_Allocated = 0;
    // Fast update on every channel lets the first block reach its target within that block.
    SetFastUpdate();
}

BOOLEAN CPeakLimiter::Allocate()
{
    // A second call keeps the buffers and their state.
    if (m_Allocated) {
        return TRUE;
    }
    for (LONG c = 0; c < PEAK_LIMITER_CHANNELS; ++c) {
        if (m_pInput[c] == NULL) {
            m_pInput[c] = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, kBufferBytes, PEAK_LIMITER_BUFFER_TAG));
            // After a failure the buffers already allocated stay and m_Allocated stays 0;
            // FreeBuffers releases them, and a later Allocate reuses them, since it fills only
            // null pointers.
            if (m_pInput[c] == NULL) {
                return FALSE;
            }
        }
        if (m_pOutput[c] == NULL) {
            m_pOutput[c] = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, kBufferBytes, PEAK_LIMITER_BUFFER_TAG));
            if (m_pOutput[c] == NULL) {
                return FALSE;
            }
        }
    }
    m_Allocated = 1;
    // Pool memory arrives uncleared, so the new buffers are zeroed here.
    Reset();
    return TRUE;
}

void CPeakLimiter::FreeBuffers()
{
    for (LONG c = 0; c < PEAK_LIMITER_CHANNELS; ++c) {
        if (m_pInput[c] != NULL) {
            ExFreePoolWithTag(m_pInput[c], PEAK_LIMITER_BUFFER_TAG);
            m_pInput[c] = NULL;
        }
        if (m_pOutput[c] != NULL) {
            ExFreePoolWithTag(m_pOutput[c], PEAK_LIMITER_BUFFER_TAG);
            m_pOutput[c] = NULL;
        }
        m_pBlock[c] = NULL;
    }
    m_Allocated = 0;
}

void CPeakLimiter::SetFastUpdate()
{
    for (LONG c = 0; c < PEAK_LIMITER_CHANNELS; ++c) {
        m_FastUpdate[c] = 1;
    }
}

void CPeakLimiter::SetLinkMode(LONG mode)
{
    m_LinkMode = mode;
    SetFastUpdate();
}

void CPeakLimiter::SetGain(float gain)
{
    for (LONG c = 0; c < PEAK_LIMITER_CHANNELS; ++c) {
        m_MakeupGain[c] = gain;
    }
    // Only with link mode 0 does a gain change act fast; otherwise a rise to the new gain goes
    // through the slow release.
    if (m_LinkMode == 0) {
        SetFastUpdate();
    }
}

void CPeakLimiter::SetCeiling(float ceiling)
{
    m_Ceiling = ceiling;
    SetFastUpdate();
}

void CPeakLimiter::SetFormat(const WAVEFORMATEXTENSIBLE* format)
{
    // Reset runs even for a null format, so passing null only clears the buffers.
    Reset();
    if (format != NULL) {
        RtlCopyMemory(&m_Format, format, sizeof(m_Format));
    }
}

void CPeakLimiter::Reset()
{
    if (!m_Allocated) {
        return;
    }
    SetFastUpdate();
    for (LONG c = 0; c < PEAK_LIMITER_CHANNELS; ++c) {
        KitZero_32f(m_pInput[c], kBufferFloats);
        KitZero_32f(m_pOutput[c], kBufferFloats);
        KitZero_32f(m_PeakRing[c], PEAK_LIMITER_RING);
        m_HeldPeak[c] = 0.0f;
    }
    m_Half = 0;
    m_FillPos = 0;
    m_ReadPos = 0;
    m_RingPos = 0;
}

// The stream formats carry at most eight channels; a wider format limits its first eight.
LONG CPeakLimiter::Channels() const
{
    LONG channels = m_Format.Format.nChannels;
    return channels < PEAK_LIMITER_CHANNELS ? channels : PEAK_LIMITER_CHANNELS;
}

void CPeakLimiter::Process(float** planes, LONG frames)
{
    if (!m_Allocated || frames <= 0 || planes == NULL) {
        return;
    }
    const LONG channels = Channels();
    float* cursor[PEAK_LIMITER_CHANNELS];
    for (LONG c = 0; c < channels; ++c) {
        cursor[c] = planes[c];
    }
    while (frames > 0) {
        // Each pass stops at the end of the current half: with m_FillPos at 100 and 50 frames
        // left, n is 28 first, then 22.
        LONG n = PEAK_LIMITER_BLOCK - m_FillPos;
        if (frames < n) {
            n = frames;
        }
        // Input fills the half opposite the one playing.
        const LONG fillHalf = (1 - m_Half) * PEAK_LIMITER_BLOCK;
        for (LONG c = 0; c < channels; ++c) {
            KitCopy_32f(cursor[c], m_pInput[c] + fillHalf + m_FillPos, n);
        }
        m_FillPos += n;
        if (m_FillPos == PEAK_LIMITER_BLOCK) {
            // ProcessBlock writes the half that plays next, from the input half filled one block
            // earlier, with the newest block as look-ahead: audio comes out two blocks, 256
            // frames, late.
            ProcessBlock();
            m_FillPos = 0;
        }
        const LONG playHalf = m_Half * PEAK_LIMITER_BLOCK;
        // Output goes back into the plane positions the input was just copied from, which is why
        // the copy-in comes first.
        for (LONG c = 0; c < channels; ++c) {
            KitCopy_32f(m_pOutput[c] + playHalf + m_ReadPos, cursor[c], n);
            cursor[c] += n;
        }
        // m_ReadPos advances by the same n as m_FillPos and wraps at the same frame, and the wrap
        // flips the halves.
        m_ReadPos += n;
        if (m_ReadPos == PEAK_LIMITER_BLOCK) {
            m_ReadPos = 0;
            m_Half = 1 - m_Half;
        }
        frames -= n;
    }
}

float CPeakLimiter::BlockPeak(const float* block)
{
    float mx = 0.0f;
    float mn = 0.0f;
    // The larger of |max| and |min| is the block's absolute peak: max 0.4 and min -0.9 give 0.9.
    KitMax_32f(block, PEAK_LIMITER_BLOCK, &mx);
    KitMin_32f(block, PEAK_LIMITER_BLOCK, &mn);
    KitAbs_32f_I(&mx, 1);
    KitAbs_32f_I(&mn, 1);
    return mx > mn ? mx : mn;
}

void CPeakLimiter::UpdateTargets()
{
    const LONG channels = Channels();
    for (LONG c = 0; c < channels; ++c) {
        const float peak = BlockPeak(m_pBlock[c]);
        float held = peak;
        // The held peak is the largest of this block's peak and the 19 before it in the ring, 20
        // blocks in all.
        for (LONG k = 1; k <= PEAK_LIMITER_HOLD_BLOCKS; ++k) {
            // Adding the ring size before the modulo keeps the index non-negative: at m_RingPos 3
            // and k 5 it reads entry 198.
            const float old = m_PeakRing[c][(m_RingPos - k + PEAK_LIMITER_RING) % PEAK_LIMITER_RING];
            held = old > held ? old : held;
        }
        m_HeldPeak[c] = held;
        m_PeakRing[c][m_RingPos] = peak;
        float target = m_MakeupGain[c];
        // Make-up 2, ceiling 1 and held 0.8 give 1.6, above the ceiling, so the target is 1 / 0.8
        // = 1.25.
        if (m_MakeupGain[c] * held > m_Ceiling) {
            target = m_Ceiling / held;
        }
        m_TargetGain[c] = target < 0.0f ? 0.0f : target;
    }
    m_RingPos = (m_RingPos + 1) % PEAK_LIMITER_RING;
}

void CPeakLimiter::ProcessBlock()
{
    const LONG channels = Channels();
    const LONG newHalf = (1 - m_Half) * PEAK_LIMITER_BLOCK;
    const LONG oldHalf = m_Half * PEAK_LIMITER_BLOCK;
    for (LONG c = 0; c < channels; ++c) {
        m_pBlock[c] = m_pInput[c] + newHalf;
    }
    UpdateTargets();

    // The smallest target over the active channels drives every channel; m_LinkMode does not enter
    // this choice.
    float linked = m_TargetGain[0];
    for (LONG c = 1; c < channels; ++c) {
        linked = m_TargetGain[c] < linked ? m_TargetGain[c] : linked;
    }

    for (LONG c = 0; c < channels; ++c) {
        const float* in = m_pInput[c] + oldHalf;
        float* out = m_pOutput[c] + newHalf;
        float g = m_CurrentGain[c];
        const float minStep = g * kMinStepFactor;
        if (linked > g) {
            // The step is recomputed each block from the remaining gap, so a slow release closes
            // 128/10240, or 1/80, of the gap per block; a fast rise closes all of it within the
            // block.
            float step = (linked - g) / (m_FastUpdate[c] ? static_cast<float>(PEAK_LIMITER_BLOCK) : PEAK_LIMITER_RELEASE_DIVISOR);
            // The floor keeps the gain moving when the gap is tiny next to the gain.
            step = step > minStep ? step : minStep;
            for (LONG i = 0; i < PEAK_LIMITER_BLOCK; ++i) {
                out[i] = g * in[i];
                g = g + step < linked ? g + step : linked;
            }
            if (m_FastUpdate[c]) {
                g = linked;  // a fast rise ends on its target, whatever the rounding of the steps
            }
        } else if (linked < g) {
            // A fall always covers its whole gap within one block, whatever the update mode.
            float step = (g - linked) / static_cast<float>(PEAK_LIMITER_BLOCK);
            step = step > minStep ? step : minStep;
            for (LONG i = 0; i < PEAK_LIMITER_BLOCK; ++i) {
                out[i] = g * in[i];
                g = g - step > linked ? g - step : linked;
            }
            g = linked;  // the attack ends on its target, so the loud block is never played above the ceiling
        } else {
            // Equal gains need no ramp, so the block is only scaled.
            KitMulC_32f(in, g, out, PEAK_LIMITER_BLOCK);
        }
        m_CurrentGain[c] = g;
        // Fast update lasts for one block per setting change.
        m_FastUpdate[c] = 0;
    }
}
