// The converters' zero-phase low-pass.
#include "globaltopo/common/VHP/linear_phase_iir.h"

namespace {

// Taps b0..b3 then a0..a3 of the two Butterworth low-passes, by factor; both have a gain of exactly 1 at 0 Hz.
struct IirCoefficientSet {
    LONG factor;
    float taps[2 * (LINEAR_PHASE_IIR_ORDER + 1)];
};

constexpr IirCoefficientSet IIR_COEFFICIENT_SETS[] = {
    // -3 dB at a quarter of the sample rate.
    {1, {0.16666667f, 0.5f, 0.5f, 0.16666667f, 1.0f, -0.0f, 0.33333334f, -0.0f}},
    // -3 dB at a sixth of the sample rate.
    {2, {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f, 1.0f, -0.96577972f, 0.58264416f, -0.10601705f}},
};

const float* CoefficientsFor(LONG factor)
{
    for (const IirCoefficientSet& set : IIR_COEFFICIENT_SETS) {
        if (set.factor == factor) {
            return set.taps;
        }
    }
    return nullptr;
}

}  // namespace

CIirFilter::CIirFilter(LONG factor) : m_pState(nullptr), m_LastStatus(KIT_ERR_NULL_PTR)
{
    const float* taps = CoefficientsFor(factor);
    if (taps != nullptr) {
        m_LastStatus = KitIIRInitAlloc_32f(&m_pState, taps, LINEAR_PHASE_IIR_ORDER, nullptr);
    }
}

CIirFilter::~CIirFilter()
{
    KitIIRFree_32f(m_pState);
    m_pState = nullptr;
}

float* CIirFilter::Process(float* dst, float* src, ULONG len)
{
    float* out = dst != nullptr ? dst : src;
    m_LastStatus = len > static_cast<ULONG>(MAXLONG) ? KIT_ERR_SIZE : KitIIR_32f(src, out, static_cast<int>(len), m_pState);
    return out;
}

CLinearPhaseIir::CLinearPhaseIir(LONG overlap)
    : m_BlockLimit(EachChannelSampleCntMax),
      m_BufferLength(EachChannelSampleCntMax + (overlap > 0 ? overlap : 0)),
      m_Overlap(overlap > 0 ? overlap : 0),
      m_pForward(nullptr),
      m_pBackward(nullptr),
      m_pLineA(nullptr),
      m_pLineB(nullptr),
      m_pLineC(nullptr),
      m_Status(STATUS_SUCCESS)
{
    const SIZE_T bytes = 3 * sizeof(float) * static_cast<SIZE_T>(m_BufferLength);
    m_pLineA = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, VHP_POOL_TAG));
    if (m_pLineA == nullptr) {
        m_Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    RtlZeroMemory(m_pLineA, bytes);
    m_pLineB = m_pLineA + m_BufferLength;
    m_pLineC = m_pLineB + m_BufferLength;
}

CLinearPhaseIir::~CLinearPhaseIir()
{
    FreeFilters();
    if (m_pLineA != nullptr) {
        ExFreePoolWithTag(m_pLineA, VHP_POOL_TAG);
    }
}

void CLinearPhaseIir::FreeFilters()
{
    delete m_pForward;
    delete m_pBackward;
    m_pForward = nullptr;
    m_pBackward = nullptr;
}

NTSTATUS CLinearPhaseIir::SetFilter(LONG factor)
{
    FreeFilters();
    m_pForward = new (NonPagedPoolNx, VHP_POOL_TAG) CIirFilter(factor);
    m_pBackward = new (NonPagedPoolNx, VHP_POOL_TAG) CIirFilter(factor);
    if (m_pForward == nullptr || m_pBackward == nullptr) {
        FreeFilters();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!m_pForward->HasState() || !m_pBackward->HasState()) {
        // The kit refuses only for memory; a factor without coefficients is not served at all.
        const bool known = CoefficientsFor(factor) != nullptr;
        FreeFilters();
        return known ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

void CLinearPhaseIir::Process(float* dst, const float* src, LONG len)
{
    if (dst == nullptr || src == nullptr || len <= 0) {
        return;
    }
    if (m_pLineA == nullptr || m_pForward == nullptr) {
        RtlZeroMemory(dst, sizeof(float) * static_cast<SIZE_T>(len));
        return;
    }
    while (len > 0) {
        const LONG n = len < m_BlockLimit ? len : m_BlockLimit;
        ProcessPiece(dst, src, n);
        dst += n;
        src += n;
        len -= n;
    }
}

void CLinearPhaseIir::ProcessPiece(float* dst, const float* src, LONG len)
{
    const LONG span = len + m_Overlap;
    m_pForward->Process(m_pLineA + m_Overlap, const_cast<float*>(src), static_cast<ULONG>(len));
    KitFlip_32f(m_pLineA, m_pLineB, span);
    m_pBackward->Process(m_pLineC, m_pLineB, static_cast<ULONG>(span));
    // Line C runs backwards in time: its samples overlap .. span - 1, reversed, are line A's 0 .. len - 1.
    KitFlip_32f(m_pLineC + m_Overlap, dst, len);
    KitCopy_32f(m_pLineA + len, m_pLineA, m_Overlap);
}
