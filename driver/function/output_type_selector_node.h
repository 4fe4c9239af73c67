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

    // The entity's current kind. The cached kind is the one this node last switched to or took over from a
    // refresh: a read taken over here, outside their lock, could make a switch under way look done to a refresh.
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
