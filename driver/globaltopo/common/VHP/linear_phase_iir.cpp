// The converters' zero-phase low-pass.
#include "globaltopo/common/VHP/linear_phase_iir.h"

namespace {

// Taps b0..b3 then a0..a3 of the two Butterworth low-passes, by factor; both have a gain of exactly 1 at 0 Hz.
struct IirCoefficientSet {
    // The integer rate ratio a converter serves; CSrc passes its m_nSrcFactor here.
    LONG factor;
    // Gain at 0 Hz is the sum of b over the sum of a: for factor 1, 0.1667 + 0.5 + 0.5 + 0.1667 =
    // 1.3333 over 1 + 0.3333 = 1.3333, so exactly 1.
    float taps[2 * (LINEAR_PHASE_IIR_ORDER + 1)];
};

constexpr IirCoefficientSet IIR_COEFFICIENT_SETS[] = {
    // -3 dB at a quarter of the sample rate.
    {1, {0.16666667f, 0.5f, 0.5f, 0.16666667f, 1.0f, -0.0f, 0.33333334f, -0.0f}},
    // -3 dB at a sixth of the sample rate.
    {2, {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f, 1.0f, -0.96577972f, 0.58264416f, -0.10601705f}},
};

// Linear lookup by factor; any factor other than 1 or 2, say 4, gives nullptr, which SetFilter
// reports as STATUS_NOT_SUPPORTED.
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

// The status starts as KIT_ERR_NULL_PTR, so a filter for an unknown factor reports that it has no
// state without ever calling the kit; a known factor takes the kit's own status.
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

// The kit takes an int length, so a len above MAXLONG is refused with KIT_ERR_SIZE before it is
// narrowed.
float* CIirFilter::Process(float* dst, float* src, ULONG len)
{
    float* out = dst != nullptr ? dst : src;
    m_LastStatus = len > static_cast<ULONG>(MAXLONG) ? KIT_ERR_SIZE : KitIIR_32f(src, out, static_cast<int>(len), m_pState);
    return out;
}

// States are gathered first and every filter is checked before any kit call, so a stateless filter
// makes the whole group write nothing; on a run every filter receives the same status.
BOOLEAN CIirFilter::ProcessChannels(CIirFilter* const* filters, float* const* dst, float* const* src, LONG count,
                                    ULONG len, BOOLEAN backward)
{
    KitIIRState32f* states[LINEAR_PHASE_IIR_MAX_CHANNELS];
    // The bound keeps count within the states array.
    if (count < 1 || count > LINEAR_PHASE_IIR_MAX_CHANNELS || len > static_cast<ULONG>(MAXLONG)) {
        return FALSE;
    }
    for (LONG c = 0; c < count; ++c) {
        if (!filters[c]->HasState()) {
            return FALSE;
        }
        states[c] = filters[c]->m_pState;
    }
    const KitStatus status =
        backward ? KitIIRChannelsBackward_32f(src, dst, static_cast<int>(count), static_cast<int>(len), states)
                 : KitIIRChannels_32f(src, dst, static_cast<int>(count), static_cast<int>(len), states);
    for (LONG c = 0; c < count; ++c) {
        filters[c]->m_LastStatus = status;
    }
    return status == KIT_OK;
}

// A negative overlap is clamped to 0; each line is the block limit plus the overlap long, so a
// piece of at most the limit plus its history always fits.
CLinearPhaseIir::CLinearPhaseIir(LONG overlap)
    : m_BlockLimit(EachChannelSampleCntMax),
      m_BufferLength(EachChannelSampleCntMax + (overlap > 0 ? overlap : 0)),
      m_Overlap(overlap > 0 ? overlap : 0),
      m_pForward(nullptr),
      m_pBackward(nullptr),
      m_pLineA(nullptr),
      m_pLineC(nullptr),
      m_Status(STATUS_SUCCESS)
{
    // Both lines come from one allocation: with overlap 64 that is 2 x 4 x (limit + 64) bytes.
    const SIZE_T bytes = 2 * sizeof(float) * static_cast<SIZE_T>(m_BufferLength);
    m_pLineA = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, VHP_POOL_TAG));
    if (m_pLineA == nullptr) {
        m_Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    // Zeroing makes the first piece's overlap history silence.
    RtlZeroMemory(m_pLineA, bytes);
    // Line C begins right after line A in the same allocation, which is why only m_pLineA is
    // freed.
    m_pLineC = m_pLineA + m_BufferLength;
}

CLinearPhaseIir::~CLinearPhaseIir()
{
    FreeFilters();
    if (m_pLineA != nullptr) {
        ExFreePoolWithTag(m_pLineA, VHP_POOL_TAG);
    }
}

// Pointers are reset so IsUsable turns FALSE and a second call deletes nothing twice.
void CLinearPhaseIir::FreeFilters()
{
    delete m_pForward;
    delete m_pBackward;
    m_pForward = nullptr;
    m_pBackward = nullptr;
}

// The old filters are freed first, so on any failure both pointers are nullptr and the object
// writes silence.
NTSTATUS CLinearPhaseIir::SetFilter(LONG factor)
{
    FreeFilters();
    m_pForward = new (NonPagedPoolNx, VHP_POOL_TAG) CIirFilter(factor);
    m_pBackward = new (NonPagedPoolNx, VHP_POOL_TAG) CIirFilter(factor);
    // If only one allocation succeeded, the other is freed too.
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
    CLinearPhaseIir* self = this;
    ProcessChannels(&self, &dst, &src, 1, len);
}

void CLinearPhaseIir::ProcessChannels(CLinearPhaseIir* const* filters, float* const* dst, const float* const* src,
                                      LONG count, LONG len)
{
    // Bad arguments return without writing anything to dst.
    if (dst == nullptr || src == nullptr || count < 1 || count > LINEAR_PHASE_IIR_MAX_CHANNELS || len <= 0) {
        return;
    }
    for (LONG c = 0; c < count; ++c) {
        if (dst[c] == nullptr || src[c] == nullptr) {
            return;
        }
    }
    // Filters side by side only when every one of them can run and they share a block limit; otherwise each
    // alone (an unusable one writes silence).
    BOOLEAN together = TRUE;
    for (LONG c = 0; c < count; ++c) {
        together = together && filters[c]->IsUsable() && filters[c]->m_BlockLimit == filters[0]->m_BlockLimit &&
                   filters[c]->m_Overlap == filters[0]->m_Overlap;
    }
    if (!together) {
        for (LONG c = 0; c < count; ++c) {
            if (filters[c]->IsUsable()) {
                filters[c]->ProcessChannels(&filters[c], &dst[c], &src[c], 1, len);
            } else {
                RtlZeroMemory(dst[c], sizeof(float) * static_cast<SIZE_T>(len));
            }
        }
        return;
    }
    // Local copies let the pointers advance piece by piece without changing the caller's arrays.
    float* d[LINEAR_PHASE_IIR_MAX_CHANNELS];
    const float* s[LINEAR_PHASE_IIR_MAX_CHANNELS];
    for (LONG c = 0; c < count; ++c) {
        d[c] = dst[c];
        s[c] = src[c];
    }
    const LONG limit = filters[0]->m_BlockLimit;
    for (LONG done = 0; done < len;) {
        // With a block limit L, a block of 2L + 5 samples goes as pieces of L, L and 5.
        const LONG n = len - done < limit ? len - done : limit;
        ProcessPieces(filters, d, s, count, n);
        for (LONG c = 0; c < count; ++c) {
            d[c] += n;
            s[c] += n;
        }
        done += n;
    }
}

void CLinearPhaseIir::ProcessPieces(CLinearPhaseIir* const* filters, float* const* dst, const float* const* src,
                                    LONG count, LONG len)
{
    const LONG overlap = filters[0]->m_Overlap;
    const LONG span = len + overlap;
    CIirFilter* forward[LINEAR_PHASE_IIR_MAX_CHANNELS] = {};
    CIirFilter* backward[LINEAR_PHASE_IIR_MAX_CHANNELS] = {};
    float* in[LINEAR_PHASE_IIR_MAX_CHANNELS] = {};
    float* lineA[LINEAR_PHASE_IIR_MAX_CHANNELS] = {};
    float* lineANew[LINEAR_PHASE_IIR_MAX_CHANNELS] = {};
    float* lineC[LINEAR_PHASE_IIR_MAX_CHANNELS] = {};
    for (LONG c = 0; c < count; ++c) {
        forward[c] = filters[c]->m_pForward;
        backward[c] = filters[c]->m_pBackward;
        in[c] = const_cast<float*>(src[c]);
        lineA[c] = filters[c]->m_pLineA;
        // The forward output lands after the overlap history, so line A reads [previous piece's
        // last overlap samples | this piece's len samples].
        lineANew[c] = filters[c]->m_pLineA + overlap;
        lineC[c] = filters[c]->m_pLineC;
    }
    // The forward state carries over from piece to piece, so pieces join without a seam.
    CIirFilter::ProcessChannels(forward, lineANew, in, count, static_cast<ULONG>(len));
    // The backward pass walks line A from its newest sample to its oldest; the overlap's newest samples only warm
    // it up, and its outputs at line A's 0 .. len - 1 are this piece's.
    CIirFilter::ProcessChannels(backward, lineC, lineA, count, static_cast<ULONG>(span), TRUE);
    for (LONG c = 0; c < count; ++c) {
        // Line C's first len samples go out; then line A's last overlap samples move to its front
        // as the next piece's history, e.g. with len 512 and overlap 64 samples 512 to 575 move to
        // 0 to 63.
        KitCopy_32f(lineC[c], dst[c], len);
        KitCopy_32f(lineA[c] + len, lineA[c], overlap);
    }
}
