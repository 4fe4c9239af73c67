// CSrc: one channel's rate converter between a stream rate and the virtualiser's core rate, by a whole factor
// (the larger rate over the smaller, truncated). Down filters with the zero-phase low-pass and keeps every
// factor-th sample; Up inserts factor - 1 zeros after each sample, filters and scales by the factor. Both
// filters run at the higher rate and each delays by LINEAR_PHASE_IIR_OVERLAP samples of it.
//
// Only the factors 1 and 2 have filters, so stream rates from 3 x 44100 Hz up and from 44100 / 3 Hz down are not
// served: Init reports STATUS_NOT_SUPPORTED for them and the converter then gives silence.
#pragma once

#include "globaltopo/common/VHP/linear_phase_iir.h"

inline constexpr LONG SRC_WORK_LENGTH = EachChannelSampleCntMax * 4;

class CSrc : public PoolObject {
public:
    // Stores the rates and runs Init; GetStatus tells how that went.
    CSrc(LONG streamRate, LONG coreRate);
    ~CSrc();

    // Direction and factor from the rates, both filters (when the rates differ) and a zeroed work buffer.
    NTSTATUS Init();

    // len samples to len / factor; len must be a multiple of the factor and at most SRC_WORK_LENGTH. Returns
    // FALSE, writing nothing, when the call or the converter is not usable.
    BOOLEAN Down(float* dst, const float* src, LONG len);
    // len samples to len x factor, at most SRC_WORK_LENGTH. Returns FALSE, writing nothing, when the
    // call or the converter is not usable.
    BOOLEAN Up(float* dst, const float* src, LONG len);

    // Down and Up for count converters (at most LINEAR_PHASE_IIR_MAX_CHANNELS) side by side, converter c from
    // src[c] to dst[c]; each converter's output is exactly what its own call gives. Converters that refuse the
    // call write nothing, as their own call would.
    static void DownChannels(CSrc* const* srcs, float* const* dst, const float* const* src, LONG count, LONG len);
    static void UpChannels(CSrc* const* srcs, float* const* dst, const float* const* src, LONG count, LONG len);

    NTSTATUS GetStatus() const { return m_Status; }
    LONG GetDirection() const { return m_Direction; }
    LONG GetFactor() const { return m_nSrcFactor; }

private:
    void FreeAll();
    BOOLEAN TakesDown(const float* dst, const float* src, LONG len) const;
    BOOLEAN TakesUp(const float* dst, const float* src, LONG len) const;

    LONG m_CoreRate;
    LONG m_StreamRate;
    LONG m_Direction;  // 1 stream rate above the core rate, -1 below, 0 equal
    LONG m_nSrcFactor;
    LONG m_OutLen;
    LONG m_Phase;
    CLinearPhaseIir* m_pDownFilter;
    CLinearPhaseIir* m_pUpFilter;
    float* m_pWork;
    NTSTATUS m_Status;
};
