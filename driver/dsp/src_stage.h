// The stages of the stream converter: CSrcStage, the base with its per-channel filter memory, and its four
// kinds: the split stage that keeps the formats, and the by-2, by-4 and 147/160 resampling stages.
//
// Every stage takes all its memory once (AllocBuffers); Reset only builds filter states inside that memory, so
// the converter can be reconfigured at DISPATCH_LEVEL.
#pragma once

#include "dsp/channel_conversion.h"
#include "dsp/src_filter_banks.h"
#include "platform/kit_filters.h"

// Per-channel buffers of the stages.
inline constexpr ULONG SRC_BUFFER_TAG = MakePoolTag('S', 'R', 'C', 'X');
inline constexpr LONG SRC_RING_LENGTH = 7680;

class CSrcStage : public PoolObject {
public:
    CSrcStage();
    CSrcStage(const CSrcStage&) = delete;
    CSrcStage& operator=(const CSrcStage&) = delete;

    // Bytes of filter state per channel for each direction; 0 when the kit refuses the filter.
    virtual ULONG GetUpStateSize() = 0;
    virtual ULONG GetDownStateSize() = 0;
    // Converts ulInFrames samples of one channel into pOut (room for ulOutFrames). Input that does not yet make a
    // whole step of the stage waits in the channel's ring for the next call. STATUS_BUFFER_TOO_SMALL, with
    // nothing consumed, when the output would not fit; STATUS_INVALID_DEVICE_STATE before Reset.
    virtual NTSTATUS Process(ULONG ulChannel, const float* pIn, ULONG ulInFrames, float* pOut, ULONG ulOutFrames,
                             ULONG* pulOutFrames) = 0;
    // Builds every channel's filter state for the direction in m_bUp and clears the positions.
    virtual void Reset() = 0;
    // Frees the per-channel buffers (after the four operations above in the table).
    virtual ~CSrcStage();

    // FALSE when already allocated or when a state size is 0; else, for each channel, the down state, the up
    // state and the ring. What was allocated before a failure stays until the stage is freed.
    BOOL AllocBuffers();

    void SetUp(UCHAR bUp) { m_bUp = bUp; }
    UCHAR IsUp() const { return m_bUp; }
    UCHAR IsAllocated() const { return m_bAllocated; }
    KitFIRState32f* GetFilterState(ULONG ulChannel) const { return m_pFilterState[ulChannel]; }
    LONG GetPosition(ULONG ulChannel) const { return m_lPosition[ulChannel]; }

protected:
    // The by-2 and by-4 stages: a multirate filter from one bank, up or down by ulFactor.
    static ULONG MultirateStateSize(int taps, int up, int down);
    void ResetMultirate(const float* pBank, int taps, int factor);
    NTSTATUS ProcessMultirate(int factor, ULONG ulChannel, const float* pIn, ULONG ulInFrames, float* pOut,
                              ULONG ulOutFrames, ULONG* pulOutFrames);
    // The state memory of the current direction for one channel.
    UCHAR* StateMemory(ULONG ulChannel) const
    {
        return static_cast<UCHAR*>(m_bUp ? m_pUpState[ulChannel] : m_pDownState[ulChannel]);
    }
    bool Ready(ULONG ulChannel, const ULONG* pulOutFrames) const;

    void* m_pUpState[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    void* m_pDownState[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    KitFIRState32f* m_pFilterState[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    float* m_pRing[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    LONG m_lPosition[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    LONG m_lRingLength;
    UCHAR m_bUp;
    UCHAR m_bAllocated;
};

// The first stage: keeps the two formats and hands their float versions to its CChannelConversion.
class CDspSplitStage : public CSrcStage {
public:
    CDspSplitStage();
    ~CDspSplitStage() override;

    // Makes the CChannelConversion and initialises it, then the buffers.
    BOOL Init();
    // Keeps both formats as given; m_pSplit gets them turned into 32-bit float.
    BOOL SetFormat(WAVEFORMATEXTENSIBLE InFormat, WAVEFORMATEXTENSIBLE OutFormat);

    ULONG GetUpStateSize() override { return 4; }
    ULONG GetDownStateSize() override { return 4; }
    // Hands the samples on unchanged.
    NTSTATUS Process(ULONG ulChannel, const float* pIn, ULONG ulInFrames, float* pOut, ULONG ulOutFrames,
                     ULONG* pulOutFrames) override;
    void Reset() override;

    CChannelConversion* GetSplit() const { return m_pSplit; }
    const WAVEFORMATEXTENSIBLE& GetInFormat() const { return m_InFormat; }
    const WAVEFORMATEXTENSIBLE& GetOutFormat() const { return m_OutFormat; }

    // Turns a PCM or float format into the 32-bit float format of the same rate and channels.
    static void MakeFloat(WAVEFORMATEXTENSIBLE* pFormat);

private:
    WAVEFORMATEXTENSIBLE m_InFormat;
    WAVEFORMATEXTENSIBLE m_OutFormat;
    CChannelConversion* m_pSplit;
};

// Up or down by an integer factor with one bank: the by-2 and by-4 stages.
template <int FACTOR, const float* BANK, int TAPS>
class CSrcIntegerStage : public CSrcStage {
public:
    ULONG GetUpStateSize() override { return MultirateStateSize(TAPS, FACTOR, 1); }
    ULONG GetDownStateSize() override { return MultirateStateSize(TAPS, 1, FACTOR); }
    NTSTATUS Process(ULONG ulChannel, const float* pIn, ULONG ulInFrames, float* pOut, ULONG ulOutFrames,
                     ULONG* pulOutFrames) override
    {
        return ProcessMultirate(FACTOR, ulChannel, pIn, ulInFrames, pOut, ulOutFrames, pulOutFrames);
    }
    void Reset() override { ResetMultirate(BANK, TAPS, FACTOR); }
};

class CSrcX2 final : public CSrcIntegerStage<2, SRC_BANK_X2, SRC_BANK_X2_TAPS> {};
class CSrcX4 final : public CSrcIntegerStage<4, SRC_BANK_X4, SRC_BANK_X4_TAPS> {};

// 44100 <-> 48000 Hz (and the same ratio between their multiples): up, 160 phases stepped by 147 with bank U;
// down, 147 phases stepped by 160 with bank D.
class CSrc147x160 : public CSrcStage {
public:
    static constexpr ULONG DELAY_LENGTH = 24;  // the longer of the two rows; the line holds it twice

    CSrc147x160();

    ULONG GetUpStateSize() override;
    ULONG GetDownStateSize() override;
    NTSTATUS Process(ULONG ulChannel, const float* pIn, ULONG ulInFrames, float* pOut, ULONG ulOutFrames,
                     ULONG* pulOutFrames) override;
    void Reset() override;

private:
    LONG m_lPhase[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    float m_DelayLine[MAX_SOFTWARE_DSP_PROCESS_CHANNELS][2 * DELAY_LENGTH];
    LONG m_lDelayIndex[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
};
