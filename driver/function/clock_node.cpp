// The device-bound clock node.
#include "function/clock_node.h"

#include "function/entity_interface.h"

NTSTATUS CClockNode::Init(ITopoNode* entity)
{
    // m_pEntity is set before the query, so the node stays bound to the entity even when Init
    // fails.
    m_pEntity = entity;
    IClockNode* clock = nullptr;
    NTSTATUS status = QueryEntityInterface(entity, IID_IClockNode, &clock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0;
    // A failed count read and a count of zero both release the interface and give
    // STATUS_UNSUCCESSFUL.
    if (!NT_SUCCESS(clock->GetSampleRateCount(&count)) || count == 0) {
        clock->Release();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG* rates = nullptr;
    // This check keeps count * sizeof(ULONG) from wrapping; past it, rates stays null and the call
    // returns STATUS_INSUFFICIENT_RESOURCES. A count of 5 asks for 20 bytes.
    if (count <= MAXULONG / sizeof(ULONG)) {
        rates = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), CLOCK_TAG));
    }
    if (rates == nullptr) {
        clock->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // room goes in as the buffer's capacity; whatever it holds after the call is the count handed
    // to the base Init.
    ULONG room = count;
    status = clock->GetSampleRates(&room, rates);
    if (NT_SUCCESS(status)) {
        status = CTopoClockNode::Init(room, rates);
    }
    // The buffer is freed on every path after the allocation, so the base Init sees it only during
    // its call.
    ExFreePool(rates);
    clock->Release();
    return status;
}

NTSTATUS CClockNode::Init(ITopoNode* entity, ULONG rateCount, const ULONG* rates)
{
    m_pEntity = entity;
    return CTopoClockNode::Init(rateCount, rates);
}

NTSTATUS CClockNode::SetSampleRate(ULONG hertz)
{
    NTSTATUS status =
        CallEntity<IClockNode>(m_pEntity, IID_IClockNode, [hertz](IClockNode* clock) { return clock->SetSampleRate(hertz); });
    // The cached rate changes only when the entity accepted it.
    if (NT_SUCCESS(status)) {
        m_ulCurrentRate = hertz;
    }
    return status;
}

NTSTATUS CClockNode::GetClockValid(BYTE* valid)
{
    return CallEntity<IClockNode>(m_pEntity, IID_IClockNode,
                                  [valid](IClockNode* clock) { return clock->GetClockValid(valid); });
}
