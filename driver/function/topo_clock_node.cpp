// The generic clock node.
#include "function/topo_clock_node.h"

// Frees the rate copy made by Init; the clock owns nothing else.
CTopoClockNode::~CTopoClockNode()
{
    if (m_pRates != nullptr) {
        ExFreePool(m_pRates);
    }
}

NTSTATUS CTopoClockNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The base query runs first, as an argument, and AnswerInterface gets its status together with
    // this node's IClockNode pointer.
    return AnswerInterface(this, static_cast<IClockNode*>(this), IID_IClockNode, riid, ppvObject,
                           CTopoNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CTopoClockNode::GetSampleRates(ULONG* count, ULONG* rates)
{
    // The caller's *count is the room in rates: with 4 rates, *count 3 is refused, while *count 10
    // becomes 4 and 16 bytes are copied.
    if (count == nullptr || rates == nullptr || *count < m_ulRateCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_ulRateCount;
    if (m_ulRateCount != 0) {
        RtlCopyMemory(rates, m_pRates, m_ulRateCount * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTopoClockNode::GetSampleRateCount(ULONG* count)
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_ulRateCount;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoClockNode::SetSampleRate(ULONG hertz)
{
    // Any hertz is kept as given, whether or not it is among the offered rates; GetSampleRate
    // reads it back.
    m_ulCurrentRate = hertz;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoClockNode::GetSampleRate(ULONG* hertz)
{
    if (hertz == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *hertz = m_ulCurrentRate;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoClockNode::GetClockValid(BYTE* valid)
{
    if (valid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *valid = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoClockNode::Init(ULONG rateCount, const ULONG* rates)
{
    // A null rates is refused even when the count is 0.
    if (rates == nullptr || rateCount > MAX_CLOCK_RATES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The copy is allocated before the sources are cleared, so a failed allocation leaves the old
    // rates and sources as they were.
    ULONG* copy = nullptr;
    if (rateCount != 0) {
        copy = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, rateCount * sizeof(ULONG), CLOCK_TAG));
        if (copy == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    NTSTATUS status = SetSources(0, nullptr);
    if (!NT_SUCCESS(status)) {
        if (copy != nullptr) {
            ExFreePool(copy);
        }
        return status;
    }
    if (copy != nullptr) {
        RtlCopyMemory(copy, rates, rateCount * sizeof(ULONG));
    }
    // The old rates are freed only after the sources are set, so a failing SetSources leaves the
    // earlier list and count in place.
    if (m_pRates != nullptr) {
        ExFreePool(m_pRates);
    }
    m_pRates = copy;
    m_ulRateCount = rateCount;
    return STATUS_SUCCESS;
}
