// The step every entity builder repeats for each node it makes: the node, allocated zeroed and constructed with
// the next node id, is bound by its Init and then put on the HAL's node list and on the entity's.
#pragma once

#include "core/audio_hal.h"
#include "function/uac_entity.h"

// Pool tag of the USB Audio Class 1.0 entities' nodes and buffers.
inline constexpr ULONG UAC1_ENTITY_TAG = MakePoolTag('U', 'A', '1', '0');

// Takes the builder's reference, runs init(node), adds the node to the HAL and to the entity, and drops the
// builder's reference; the first failure is returned (the lists keep what they already took).
template <class TNode, class TInit>
NTSTATUS AdoptEntityNode(IAudioHal* hal, CUacEntity* entity, TNode* node, TInit init)
{
    ITopoNode* topo = static_cast<ITopoNode*>(node);
    topo->AddRef();
    NTSTATUS status = init(node);
    if (NT_SUCCESS(status)) {
        status = static_cast<CAudioHal*>(hal)->AddNode(topo);
    }
    if (NT_SUCCESS(status)) {
        status = entity->AddNode(topo);
    }
    topo->Release();
    return status;
}

// The walker's call on every entity: the descriptor is checked (class-specific interface type, the entity's
// subtype, at least the bytes the entity reads), kept, and the entity's nodes built through its own builder and
// chained. prepare runs between keeping the descriptor and building (a unit that reads the device first).
template <class TEntity, class TPrepare>
NTSTATUS InitEntityFromDescriptor(TEntity* entity, const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal,
                                  UCHAR subtype, ULONG minLength, TPrepare prepare)
{
    if (descriptor == nullptr || device == nullptr || hal == nullptr || descriptor[0] < minLength ||
        descriptor[1] != 0x24 || descriptor[2] != subtype) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = entity->InitDescriptor(descriptor, device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    prepare();
    status = entity->BuildNodes(hal);
    if (NT_SUCCESS(status)) {
        entity->ChainNodes();
    }
    return status;
}

template <class TEntity>
NTSTATUS InitEntityFromDescriptor(TEntity* entity, const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal,
                                  UCHAR subtype, ULONG minLength)
{
    return InitEntityFromDescriptor(entity, descriptor, device, hal, subtype, minLength, [] {});
}
