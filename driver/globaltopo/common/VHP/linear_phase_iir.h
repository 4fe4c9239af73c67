// CIirFilter: one third-order low-pass of the virtualiser's rate converters, with its history.
// CLinearPhaseIir: the same low-pass run forwards and then backwards over each block, which cancels its phase;
// the price is a delay of `overlap` samples, whose newest samples only warm up the backward pass.
#pragma once

#include "globaltopo/common/VHP/vhp_common.h"
#include "platform/kit_filters.h"

inline constexpr LONG LINEAR_PHASE_IIR_ORDER = 3;
inline constexpr LONG LINEAR_PHASE_IIR_OVERLAP = 64;
inline constexpr LONG LINEAR_PHASE_IIR_MAX_CHANNELS = 8;

class CIirFilter : public PoolObject {
public:
    // Factor 1: the low-pass at a quarter of the sample rate; factor 2: at a sixth. Any other factor, or a
    // refused kit state, gives a filter without state (HasState FALSE).
    explicit CIirFilter(LONG factor);
    ~CIirFilter();

    // Filters len samples from src into dst (in place into src when dst is NULL); returns the buffer written.
    // Without a state nothing is written and the last status is the kit's error.
    float* Process(float* dst, float* src, ULONG len);

    // The same for count filters side by side, filter c from src[c] to dst[c]; each filter's output is exactly
    // what its own Process gives. Backward walks the samples from the last to the first, each output landing
    // where its input was. FALSE, writing nothing, when a filter has no state.
    static BOOLEAN ProcessChannels(CIirFilter* const* filters, float* const* dst, float* const* src, LONG count,
                                   ULONG len, BOOLEAN backward = FALSE);

    BOOLEAN HasState() const { return m_pState != nullptr; }
    KitStatus GetLastStatus() const { return m_LastStatus; }

private:
    KitIIRState32f* m_pState;
    KitStatus m_LastStatus;
};

class CLinearPhaseIir : public PoolObject {
public:
    // Makes the three zeroed lines; GetStatus tells whether that worked.
    explicit CLinearPhaseIir(LONG overlap);
    ~CLinearPhaseIir();

    // Replaces both filters with new ones for the factor: STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, or
    // STATUS_NOT_SUPPORTED for a factor without coefficients.
    NTSTATUS SetFilter(LONG factor);

    // Zero-phase filtering of len samples, delayed by the overlap. A block longer than the block limit is taken
    // in pieces of the limit. Without usable filters dst receives silence.
    void Process(float* dst, const float* src, LONG len);

    // The same for count filters (at most LINEAR_PHASE_IIR_MAX_CHANNELS) side by side, filter c from src[c] to
    // dst[c]; each filter's output is exactly what its own Process gives.
    static void ProcessChannels(CLinearPhaseIir* const* filters, float* const* dst, const float* const* src,
                                LONG count, LONG len);

    NTSTATUS GetStatus() const { return m_Status; }

private:
    BOOLEAN IsUsable() const { return m_pLineA != nullptr && m_pForward != nullptr; }
    static void ProcessPieces(CLinearPhaseIir* const* filters, float* const* dst, const float* const* src,
                              LONG count, LONG len);
    void FreeFilters();

    LONG m_BlockLimit;
    LONG m_BufferLength;
    LONG m_Overlap;
    CIirFilter* m_pForward;
    CIirFilter* m_pBackward;
    float* m_pLineA;  // forward output behind its `overlap`-sample history
    float* m_pLineC;  // backward output, in line A's order
    NTSTATUS m_Status;
};
