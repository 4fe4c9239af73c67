// CPeakLimiter: a look-ahead peak limiter with make-up gain for planar float audio of up to eight channels.
// The audio comes back delayed by two blocks (256 samples) in the same planes. All channels share the smallest
// per-channel gain target, so the image does not shift while the limiter works.
#pragma once

#include "platform/kernel.h"
#include "platform/mmreg.h"

inline constexpr ULONG PEAK_LIMITER_BUFFER_TAG = MakePoolTag('D', 'S', 'P', 's');
inline constexpr LONG PEAK_LIMITER_CHANNELS = 8;
inline constexpr LONG PEAK_LIMITER_BLOCK = 128;
inline constexpr LONG PEAK_LIMITER_RING = 200;
inline constexpr LONG PEAK_LIMITER_HOLD_BLOCKS = 19;  // ring entries read beside the newest block peak
inline constexpr float PEAK_LIMITER_RELEASE_DIVISOR = 10240.0f;

// A plain object: its owner allocates it zero-filled from non-paged pool, constructs it, calls Allocate and
// configures it, and at the end calls FreeBuffers and frees it. The owner serialises every call.
class CPeakLimiter : public PoolObject {
public:
    CPeakLimiter();

    BOOLEAN Allocate();
    void SetLinkMode(LONG mode);
    void SetGain(float gain);
    void SetCeiling(float ceiling);
    void SetFormat(const WAVEFORMATEXTENSIBLE* format);
    void Reset();
    void ResetAll() { Reset(); }
    void Process(float** planes, LONG frames);
    void FreeBuffers();

    BOOLEAN IsAllocated() const { return m_Allocated != 0; }
    float GetCurrentGain(LONG channel) const { return m_CurrentGain[channel]; }

private:
    LONG Channels() const;
    void ProcessBlock();
    void UpdateTargets();
    static float BlockPeak(const float* block);
    void SetFastUpdate();

    WAVEFORMATEXTENSIBLE m_Format;
    float* m_pBlock[PEAK_LIMITER_CHANNELS];
    float* m_pInput[PEAK_LIMITER_CHANNELS];
    float* m_pOutput[PEAK_LIMITER_CHANNELS];
    LONG m_Half;
    LONG m_FillPos;
    LONG m_ReadPos;
    float m_MakeupGain[PEAK_LIMITER_CHANNELS];
    float m_CurrentGain[PEAK_LIMITER_CHANNELS];
    float m_TargetGain[PEAK_LIMITER_CHANNELS];
    float m_HeldPeak[PEAK_LIMITER_CHANNELS];
    float m_PeakRing[PEAK_LIMITER_CHANNELS][PEAK_LIMITER_RING];
    float m_Ceiling;
    LONG m_RingPos;
    LONG m_LinkMode;
    LONG m_FastUpdate[PEAK_LIMITER_CHANNELS];
    LONG m_Allocated;
};
