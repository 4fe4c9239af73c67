// The device-bound output-type selector: switches an output terminal with several output types, has the HAL
// rename the streams it feeds, makes the switch and level nodes upstream follow the new kind, and persists it.
#pragma once

#include "core/mutex_lock.h"
#include "function/topo_output_type_selector_node.h"

class COutputTypeSelectorNode : public CTopoOutputTypeSelectorNode {
public:
    COutputTypeSelectorNode(PUNKNOWN outer, ULONG id) : CTopoOutputTypeSelectorNode(outer, id) {}

    using CTopoOutputTypeSelectorNode::Init;
    // The entity's kinds and current kind; a persisted kind replaces the current one when the terminal offers it.
    // Nothing is sent: ApplyAll does that.
    NTSTATUS Init(ITopoNode* entity, PDEVICE_OBJECT deviceObject, IUnknown* hal);

    // Shares the lock of the terminal entity whose types the node switches: a device report holds it while it reads
    // the device's type and refreshes this node, so that a switch by a property request and a report are one step
    // each. Without one the node serialises its switches and refreshes with a lock of its own.
    void ShareKindLock(CKMutexLock* lock) { m_pKindLock = lock != nullptr ? lock : &m_OwnKindLock; }

    // The entity's current kind, which also becomes the cached one unless a switch or a refresh is under way on
    // another thread. The stream walk's linking asks it before anything is applied, so a start follows the
    // terminal's kind (its stored one, or the device's) over the kind stored for this node.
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
    CKMutexLock m_OwnKindLock;
    // Held by SetKind, Refresh and ApplyAll for their whole run (recursive): the terminal's, or m_OwnKindLock.
    CKMutexLock* m_pKindLock = &m_OwnKindLock;
};
