// The generic clock node: the sample rates a clock offers (at most 30) and the one last set.
#pragma once

#include "function/topo_node.h"

inline constexpr ULONG CLOCK_TAG = MakePoolTag('c', 'l', 'o', 'c');
inline constexpr ULONG MAX_CLOCK_RATES = 30;

class CTopoClockNode : public CTopoNode, public IClockNode {
public:
    DECLARE_STD_UNKNOWN();
    CTopoClockNode(PUNKNOWN outer, ULONG id) : CTopoNode(outer, id, NODE_KIND_CLOCK) {}
    ~CTopoClockNode() override;

    // *count on entry is the room in rates; less room than the rate count: STATUS_INVALID_PARAMETER.
    NTSTATUS GetSampleRates(ULONG* count, ULONG* rates) override;
    NTSTATUS GetSampleRateCount(ULONG* count) override;
    NTSTATUS SetSampleRate(ULONG hertz) override;
    NTSTATUS GetSampleRate(ULONG* hertz) override;
    NTSTATUS GetClockValid(BYTE* valid) override;
    // The rates kept (no sources); NULL rates or more than 30: STATUS_INSUFFICIENT_RESOURCES.
    virtual NTSTATUS Init(ULONG rateCount, const ULONG* rates);

protected:
    ULONG m_ulRateCount = 0;
    ULONG* m_pRates = nullptr;  // non-paged, owned
    ULONG m_ulCurrentRate = 0;
};
