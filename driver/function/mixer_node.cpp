// The device-bound mixer node.
#include "function/mixer_node.h"

#include "function/entity_interface.h"
#include "function/placeholder_sources.h"

NTSTATUS CMixerNode::Init(ITopoNode* entity)
{
    // The entity pointer is kept even if the query below fails; no reference is taken on it.
    m_pEntity = entity;
    ITopoNode* unit = nullptr;
    NTSTATUS status = QueryEntityInterface(entity, IID_ITopoNode, &unit);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG inputs = unit->GetSourceCount();
    // Only the input count is needed, so the interface is released right away; each input gets one
    // placeholder source.
    unit->Release();
    return SetPlaceholderSources(this, inputs, MIXER_TAG);
}
