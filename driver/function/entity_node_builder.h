// The step every entity builder repeats for each node it makes: the node, allocated zeroed and constructed with
// the next node id, is bound by its Init and then put on the HAL's node list and on the entity's.
#pragma once

#include "core/audio_hal.h"
#include "function/uac_entity.h"

// Pool tag of the USB Audio Class 1.0 entities' nodes and buffers.
inline constexpr ULONG UAC1_ENTITY_TAG = MakePoolTag('U', 'A', '1', '0');
// Pool tag of the USB Audio Class 2.0 entities' nodes and buffers.
inline constexpr ULONG UAC2_ENTITY_TAG = MakePoolTag('U', 'A', '2', '0');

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

// An entity's single node: allocated under tag with the next node id, bound by init(node) and handed over.
template <class TNode, class TInit>
NTSTATUS BuildSingleNode(IAudioHal* hal, CUacEntity* entity, ULONG tag, TInit init)
{
    auto* node = new (NonPagedPoolNx, tag) TNode(nullptr, hal->GetNodeCount());
    if (node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return AdoptEntityNode(hal, entity, node, init);
}

// A node of one feature-unit control: allocated under tag, bound to the unit's control selector cs and handed to
// the HAL and the unit; the next id moves on only for a node that stands. allocated tells whether the node could
// be allocated at all (STATUS_INSUFFICIENT_RESOURCES otherwise).
template <class TNode>
NTSTATUS BuildControlNode(IAudioHal* hal, CUacEntity* unit, ULONG cs, ULONG tag, ULONG* nextId, BOOLEAN* allocated)
{
    auto* node = new (NonPagedPoolNx, tag) TNode(nullptr, *nextId);
    *allocated = node != nullptr;
    if (node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = AdoptEntityNode(hal, unit, node, [&](TNode* n) {
        return n->Init(static_cast<ITopoNode*>(unit), cs, hal->GetDeviceObject());
    });
    if (NT_SUCCESS(status)) {
        ++*nextId;
    }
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
