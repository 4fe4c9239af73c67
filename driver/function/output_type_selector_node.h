// The device-bound output-type selector: switches an output terminal with several output types, has the HAL
// rename the streams it feeds, makes the switch and level nodes upstream follow the new kind, and persists it.
#pragma once

#include "function/topo_output_type_selector_node.h"

class COutputTypeSelectorNode : public CTopoOutputTypeSelectorNode {
public:
    COutputTypeSelectorNode(PUNKNOWN outer, ULONG id) : CTopoOutputTypeSelectorNode(outer, id) {}

    using CTopoOutputTypeSelectorNode::Init;
    // The entity's kinds and current kind; a persisted kind replaces the current one when the terminal offers it.
    // Nothing is sent: ApplyAll does that.
    NTSTATUS Init(ITopoNode* entity, PDEVICE_OBJECT deviceObject, IUnknown* hal);

    // The entity's current kind, which also becomes the cached one.
    NTSTATUS GetKind(ULONG* endpointKind) override;
    // Entity, stream renaming, listeners and persistence; any failure from the entity's switch on puts the node
    // and the device back on the old kind.
    NTSTATUS SetKind(ULONG endpointKind) override;
    NTSTATUS ApplyAll() override;
    // Follows a kind the device switched to by itself.
    NTSTATUS Refresh() override;

    using CTopoNode::GetKind;  // the node kind

protected:
    NTSTATUS StoreKind(ULONG kind);
    NTSTATUS ReadEntityKind(ULONG* kind);

    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    IUnknown* m_pHal = nullptr;      // not a reference: the HAL outlives its nodes
    ITopoNode* m_pEntity = nullptr;  // not a reference
};
