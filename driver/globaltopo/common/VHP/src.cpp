// A channel's rate converter to and from the virtualiser's core rate.
#include "globaltopo/common/VHP/src.h"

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
    if (!NT_SUCCESS(m_Status)) {
        FreeAll();
    }
    return m_Status;
}

BOOLEAN CSrc::Down(float* dst, const float* src, LONG len)
{
    if (!NT_SUCCESS(m_Status) || m_pDownFilter == nullptr || dst == nullptr || src == nullptr || len <= 0 ||
        len % m_nSrcFactor != 0 || len > SRC_WORK_LENGTH) {
        return FALSE;
    }
    m_pDownFilter->Process(m_pWork, src, len);
    KitSampleDown_32f(m_pWork, len, dst, &m_OutLen, m_nSrcFactor, &m_Phase);
    return TRUE;
}

BOOLEAN CSrc::Up(float* dst, const float* src, LONG len)
{
    if (!NT_SUCCESS(m_Status) || m_pUpFilter == nullptr || dst == nullptr || src == nullptr || len <= 0 ||
        len > SRC_WORK_LENGTH / m_nSrcFactor) {
        return FALSE;
    }
    const LONG n = len * m_nSrcFactor;
    KitSampleUp_32f(src, len, m_pWork, &m_OutLen, m_nSrcFactor, &m_Phase);
    m_pUpFilter->Process(dst, m_pWork, n);
    KitMulC_32f_I(static_cast<float>(m_nSrcFactor), dst, n);
    return TRUE;
}
