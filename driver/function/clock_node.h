// The device-bound clock node: the rates of a clock source entity, its rate set through the entity, its
// validity asked of the entity.
#pragma once

#include "function/topo_clock_node.h"

class CClockNode : public CTopoClockNode {
public:
    CClockNode(PUNKNOWN outer, ULONG id) : CTopoClockNode(outer, id) {}

    // The entity's rates (1 to 30); none or a failed count read: STATUS_UNSUCCESSFUL.
    NTSTATUS Init(ITopoNode* entity);
    // Bound to the entity with the rates it was given instead of those it lists.
    NTSTATUS Init(ITopoNode* entity, ULONG rateCount, const ULONG* rates);
    using CTopoClockNode::Init;
    // Sent to the entity; cached when it took it.
    NTSTATUS SetSampleRate(ULONG hertz) override;
    NTSTATUS GetClockValid(BYTE* valid) override;

protected:
    ITopoNode* m_pEntity = nullptr;  // not a reference
};
