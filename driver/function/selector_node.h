// The device-bound selector node: drives a selector unit, restores and persists the chosen input, and tells the
// nodes on its inputs about every selection.
#pragma once

#include "core/mutex_lock.h"
#include "function/topo_selector_node.h"

class CSelectorNode : public CTopoSelectorNode {
public:
    CSelectorNode(PUNKNOWN outer, ULONG id) : CTopoSelectorNode(outer, id) {}

    // One placeholder source per input of the unit; the current input from the device, with the persisted one
    // over it, kept within 1 to the input count. Nothing is sent.
    NTSTATUS Init(ITopoNode* entity, PDEVICE_OBJECT deviceObject);

    // Input 0 or above the source count: STATUS_INVALID_PARAMETER. Once the device took it: listeners told,
    // input current and persisted. The device's status.
    NTSTATUS SetValue(ULONG input) override;
    NTSTATUS ApplyAll() override;
    // The device's current input. A valid new one is taken and told to the listeners; an answer outside the
    // inputs is refused with STATUS_UNSUCCESSFUL and changes nothing.
    NTSTATUS Refresh() override;

protected:
    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    ITopoNode* m_pEntity = nullptr;  // not a reference
    // Makes each selection (SetValue, ApplyAll) and each Refresh one step: a property request selects an input while
    // the HAL's status thread refreshes the node from the device, and a refresh that read the device before the
    // selection and took its answer over after it would leave the node and its listeners on the input the user had
    // just replaced while the device has the user's. Recursive, so ApplyAll's SetValue takes it again.
    CKMutexLock m_ValueLock;
};
