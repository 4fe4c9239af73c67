// The device-bound selector node.
#include "function/selector_node.h"

#include "core/settings_registry.h"
#include "function/entity_interface.h"
#include "function/node_settings.h"
#include "function/placeholder_sources.h"

NTSTATUS CSelectorNode::Init(ITopoNode* entity, PDEVICE_OBJECT deviceObject)
{
    m_pEntity = entity;
    ISelectorNode* unit = nullptr;
    NTSTATUS status = QueryEntityInterface(entity, IID_ISelectorNode, &unit);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG inputs = 0;
    status = unit->GetInputCount(&inputs);
    if (NT_SUCCESS(status)) {
        status = SetPlaceholderSources(this, inputs, SELECTOR_TAG);
    }
    if (NT_SUCCESS(status)) {
        m_pDeviceObject = deviceObject;
        // Both read statuses are ignored: the device's value is the default, and a persisted
        // value, when found, overwrites it.
        unit->GetValue(&m_ulCurrentInput);
        AccessNodeSingleSetting(m_pDeviceObject, REGISTRY_READ, GetId(), &m_ulCurrentInput, sizeof(ULONG));
        // A stored input 5 on a 3-input unit becomes 3; 0, and anything on a unit with no inputs,
        // ends up as 1.
        if (m_ulCurrentInput > inputs) {
            m_ulCurrentInput = inputs;
        }
        if (m_ulCurrentInput == 0) {
            m_ulCurrentInput = 1;
        }
    }
    unit->Release();
    return status;
}

NTSTATUS CSelectorNode::SetValue(ULONG input)
{
    // Checked before the lock, so a bad input neither waits for a running refresh nor reaches the
    // device.
    if (input == 0 || input > m_SourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_ValueLock);
    // Device first: only once the unit accepts the input is it selected and persisted, so a
    // refused input leaves the node and its stored value unchanged.
    NTSTATUS status = CallEntity<ISelectorNode>(m_pEntity, IID_ISelectorNode,
                                                [input](ISelectorNode* unit) { return unit->SetValue(input); });
    if (NT_SUCCESS(status)) {
        Select(input);
        // The write's status is not returned: the selection stands even when persisting it fails.
        AccessNodeSingleSetting(m_pDeviceObject, REGISTRY_WRITE, GetId(), &m_ulCurrentInput, sizeof(ULONG));
    }
    return status;
}

NTSTATUS CSelectorNode::ApplyAll()
{
    CKMutexLockHold hold(m_ValueLock);
    // SetValue takes m_ValueLock again, which the recursive lock allows; holding it here keeps the
    // read of m_ulCurrentInput and its send one step.
    return SetValue(m_ulCurrentInput);
}

NTSTATUS CSelectorNode::Refresh()
{
    CKMutexLockHold hold(m_ValueLock);
    ULONG input = 0;
    NTSTATUS status = CallEntity<ISelectorNode>(m_pEntity, IID_ISelectorNode,
                                                [&input](ISelectorNode* unit) { return unit->GetValue(&input); });
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A selection outside the inputs names no path; the nodes on the inputs must follow any real change.
    if (input == 0 || input > m_SourceCount) {
        return STATUS_UNSUCCESSFUL;
    }
    // Select runs only on a change, so an unchanged answer tells no listeners; unlike SetValue, a
    // refresh persists nothing.
    if (input != m_ulCurrentInput) {
        Select(input);
    }
    return STATUS_SUCCESS;
}
