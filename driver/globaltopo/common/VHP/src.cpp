// A channel's rate converter to and from the virtualiser's core rate.
#include "globaltopo/common/VHP/src.h"

// Init does all the work; a failure shows only in m_Status, and then every pointer is nullptr.
CSrc::CSrc(LONG streamRate, LONG coreRate)
    : m_CoreRate(coreRate),
      m_StreamRate(streamRate),
      m_Direction(0),
      m_nSrcFactor(1),
      m_OutLen(0),
      m_Phase(0),
      m_pDownFilter(nullptr),
      m_pUpFilter(nullptr),
      m_pWork(nullptr),
      m_Status(STATUS_SUCCESS)
{
    Init();
}

CSrc::~CSrc() { FreeAll(); }

// Pointers are reset so Init can call this again before reallocating.
void CSrc::FreeAll()
{
    delete m_pDownFilter;
    delete m_pUpFilter;
    m_pDownFilter = nullptr;
    m_pUpFilter = nullptr;
    if (m_pWork != nullptr) {
        ExFreePoolWithTag(m_pWork, VHP_POOL_TAG);
        m_pWork = nullptr;
    }
}

// Rebuilds the converter from its two rates; phase and output count restart at 0.
NTSTATUS CSrc::Init()
{
    FreeAll();
    m_Phase = 0;
    m_OutLen = 0;
    m_Direction = 0;
    m_nSrcFactor = 1;
    if (m_StreamRate <= 0 || m_CoreRate <= 0) {
        m_Status = STATUS_INVALID_PARAMETER;
        return m_Status;
    }
    // The factor is the integer ratio: 88200 over 44100 gives 2. 176400 gives 4, which has no
    // coefficients, so SetFilter returns STATUS_NOT_SUPPORTED and Init fails. Equal rates keep
    // factor 1 and build no filters, so TakesDown and TakesUp refuse every call for them.
    if (m_StreamRate > m_CoreRate) {
        m_Direction = 1;
        m_nSrcFactor = m_StreamRate / m_CoreRate;
    } else if (m_StreamRate < m_CoreRate) {
        m_Direction = -1;
        m_nSrcFactor = m_CoreRate / m_StreamRate;
    }
    m_Status = STATUS_SUCCESS;
    if (m_Direction != 0) {
        m_pDownFilter = new (NonPagedPoolNx, VHP_POOL_TAG) CLinearPhaseIir(LINEAR_PHASE_IIR_OVERLAP);
        m_pUpFilter = new (NonPagedPoolNx, VHP_POOL_TAG) CLinearPhaseIir(LINEAR_PHASE_IIR_OVERLAP);
        if (m_pDownFilter == nullptr || m_pUpFilter == nullptr) {
            m_Status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (!NT_SUCCESS(m_pDownFilter->GetStatus())) {
            m_Status = m_pDownFilter->GetStatus();
        } else if (!NT_SUCCESS(m_pUpFilter->GetStatus())) {
            m_Status = m_pUpFilter->GetStatus();
        } else {
            m_Status = m_pDownFilter->SetFilter(m_nSrcFactor);
            if (NT_SUCCESS(m_Status)) {
                m_Status = m_pUpFilter->SetFilter(m_nSrcFactor);
            }
        }
    }
    if (NT_SUCCESS(m_Status)) {
        const SIZE_T bytes = sizeof(float) * SRC_WORK_LENGTH;
        m_pWork = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, VHP_POOL_TAG));
        if (m_pWork == nullptr) {
            m_Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(m_pWork, bytes);
        }
    }
    // On any failure everything is freed, so TakesDown and TakesUp refuse later calls.
    if (!NT_SUCCESS(m_Status)) {
        FreeAll();
    }
    return m_Status;
}

// len must divide by the factor so decimation leaves whole samples, and it must fit the work
// buffer, which holds the filtered full-rate block.
BOOLEAN CSrc::TakesDown(const float* dst, const float* src, LONG len) const
{
    return NT_SUCCESS(m_Status) && m_pDownFilter != nullptr && dst != nullptr && src != nullptr && len > 0 &&
           len % m_nSrcFactor == 0 && len <= SRC_WORK_LENGTH;
}

// The zero-stuffed block, len times the factor samples, must fit the work buffer: with factor 2,
// len at most SRC_WORK_LENGTH / 2.
BOOLEAN CSrc::TakesUp(const float* dst, const float* src, LONG len) const
{
    return NT_SUCCESS(m_Status) && m_pUpFilter != nullptr && dst != nullptr && src != nullptr && len > 0 &&
           len <= SRC_WORK_LENGTH / m_nSrcFactor;
}

// The result tells whether this converter took the call; a refused call leaves dst untouched.
BOOLEAN CSrc::Down(float* dst, const float* src, LONG len)
{
    CSrc* self = this;
    DownChannels(&self, &dst, &src, 1, len);
    return TakesDown(dst, src, len);
}

BOOLEAN CSrc::Up(float* dst, const float* src, LONG len)
{
    CSrc* self = this;
    UpChannels(&self, &dst, &src, 1, len);
    return TakesUp(dst, src, len);
}

// The converters that take the call, gathered: their filters, work buffers and planes.
struct CSrcGroup {
    // Only converters that take the call, packed from index 0; count says how many.
    LONG count = 0;
    CSrc* srcs[LINEAR_PHASE_IIR_MAX_CHANNELS];
    CLinearPhaseIir* filters[LINEAR_PHASE_IIR_MAX_CHANNELS];
    float* work[LINEAR_PHASE_IIR_MAX_CHANNELS];
    float* dst[LINEAR_PHASE_IIR_MAX_CHANNELS];
    const float* src[LINEAR_PHASE_IIR_MAX_CHANNELS];
};

// Low-pass at the stream rate into each work buffer, then keep every factor-th sample into dst.
// Converters that refuse are skipped and their dst is left as it was.
void CSrc::DownChannels(CSrc* const* srcs, float* const* dst, const float* const* src, LONG count, LONG len)
{
    CSrcGroup g;
    // At most LINEAR_PHASE_IIR_MAX_CHANNELS converters are considered; any beyond are ignored.
    for (LONG c = 0; c < count && c < LINEAR_PHASE_IIR_MAX_CHANNELS; ++c) {
        if (srcs[c] != nullptr && srcs[c]->TakesDown(dst[c], src[c], len)) {
            g.srcs[g.count] = srcs[c];
            g.filters[g.count] = srcs[c]->m_pDownFilter;
            g.work[g.count] = srcs[c]->m_pWork;
            g.dst[g.count] = dst[c];
            g.src[g.count] = src[c];
            ++g.count;
        }
    }
    if (g.count == 0) {
        return;
    }
    CLinearPhaseIir::ProcessChannels(g.filters, g.work, g.src, g.count, len);
    for (LONG c = 0; c < g.count; ++c) {
        CSrc* s = g.srcs[c];
        // Phase and output count are per converter and carried across calls, so decimation stays
        // aligned from one block to the next.
        KitSampleDown_32f(s->m_pWork, len, g.dst[c], &s->m_OutLen, s->m_nSrcFactor, &s->m_Phase);
    }
}

// The reverse order: zero-stuff each input into its work buffer at the stream rate, then low-pass
// from work into dst.
void CSrc::UpChannels(CSrc* const* srcs, float* const* dst, const float* const* src, LONG count, LONG len)
{
    CSrcGroup g;
    for (LONG c = 0; c < count && c < LINEAR_PHASE_IIR_MAX_CHANNELS; ++c) {
        if (srcs[c] != nullptr && srcs[c]->TakesUp(dst[c], src[c], len)) {
            CSrc* s = srcs[c];
            KitSampleUp_32f(src[c], len, s->m_pWork, &s->m_OutLen, s->m_nSrcFactor, &s->m_Phase);
            g.srcs[g.count] = s;
            g.filters[g.count] = s->m_pUpFilter;
            g.work[g.count] = s->m_pWork;
            g.dst[g.count] = dst[c];
            ++g.count;
        }
    }
    if (g.count == 0) {
        return;
    }
    // Groups of one factor run together; converters of other factors are rare enough to run alone.
    for (LONG c = 0; c < g.count; ++c) {
        // The filters now read the stuffed work buffers, not the callers' inputs.
        g.src[c] = g.work[c];
    }
    LONG start = 0;
    // Runs of consecutive equal factors: factors 2, 2, 4, 2 give the runs 0 to 1, 2, and 3.
    while (start < g.count) {
        const LONG factor = g.srcs[start]->m_nSrcFactor;
        LONG end = start + 1;
        while (end < g.count && g.srcs[end]->m_nSrcFactor == factor) {
            ++end;
        }
        // Every converter in a run yields len x factor samples at the stream rate.
        const LONG n = len * factor;
        CLinearPhaseIir::ProcessChannels(g.filters + start, g.dst + start, g.src + start, end - start, n);
        for (LONG c = start; factor != 1 && c < end; ++c) {
            // Zero-stuffing leaves one nonzero sample in each factor samples, and the low-pass has
            // gain 1 at 0 Hz, so multiplying by the factor restores the level: times 2 for factor
            // 2.
            KitMulC_32f_I(static_cast<float>(factor), g.dst[c], n);
        }
        start = end;
    }
}
