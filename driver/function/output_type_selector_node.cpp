// The device-bound output-type selector node.
#include "function/output_type_selector_node.h"

#include "core/settings_registry.h"
#include "function/entity_interface.h"
#include "function/node_settings.h"
#include "hal/iuac_hal.h"

NTSTATUS COutputTypeSelectorNode::Init(ITopoNode* entity, PDEVICE_OBJECT deviceObject, IUnknown* hal)
{
    m_pEntity = entity;
    ITerminalNode* terminal = nullptr;
    NTSTATUS status = QueryEntityInterface(entity, IID_ITerminalNode, &terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0;
    ULONG kinds[MAX_ENDPOINT_KINDS] = {};
    if (!NT_SUCCESS(terminal->GetKindCount(&count)) || count < 1 || count > MAX_ENDPOINT_KINDS ||
        !NT_SUCCESS(terminal->GetKinds(kinds))) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = CTopoOutputTypeSelectorNode::Init(0, count, kinds);
    }
    if (NT_SUCCESS(status)) {
        status = terminal->GetKind(&m_Kinds.m_ulCurrentKind);
    }
    if (NT_SUCCESS(status)) {
        m_pDeviceObject = deviceObject;
        m_pHal = hal;
        // A stored kind the terminal no longer offers would make ApplyAll fail, and with it the device's start.
        ULONG stored = m_Kinds.m_ulCurrentKind;
        AccessNodeSingleSetting(m_pDeviceObject, REGISTRY_READ, GetId(), &stored, sizeof(ULONG));
        if (m_Kinds.Contains(stored)) {
            m_Kinds.m_ulCurrentKind = stored;
        }
    }
    terminal->Release();
    return status;
}

NTSTATUS COutputTypeSelectorNode::StoreKind(ULONG kind)
{
    return AccessNodeSingleSetting(m_pDeviceObject, REGISTRY_WRITE, GetId(), &kind, sizeof(ULONG));
}

NTSTATUS COutputTypeSelectorNode::GetKind(ULONG* endpointKind)
{
    if (endpointKind == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without waiting: the stream naming asks under an engine's registration lock, which comes after the kind lock.
    // Taken (or already held by this thread, inside a switch's renaming), the answer becomes the cached kind; held
    // by another thread, a switch or a device report is under way and sets the cached kind itself when done: the
    // answer taken over now could make that report's change look done to its refresh, which would then neither
    // rename the streams nor tell the listeners.
    const BOOLEAN locked = m_pKindLock->TryLock();
    const NTSTATUS status = ReadEntityKind(endpointKind);
    if (locked) {
        if (NT_SUCCESS(status)) {
            m_Kinds.m_ulCurrentKind = *endpointKind;
        }
        m_pKindLock->Unlock();
    }
    return status;
}

NTSTATUS COutputTypeSelectorNode::SetKind(ULONG endpointKind)
{
    CKMutexLockHold hold(*m_pKindLock);
    ITerminalNode* terminal = nullptr;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_ITerminalNode, &terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (endpointKind == m_Kinds.m_ulCurrentKind) {
        terminal->Release();
        return STATUS_SUCCESS;
    }
    const ULONG oldKind = m_Kinds.m_ulCurrentKind;
    status = terminal->SetKind(endpointKind);
    IUacHal* uacHal = nullptr;
    if (NT_SUCCESS(status)) {
        m_Kinds.m_ulCurrentKind = endpointKind;
        status = QueryEntityInterface(m_pHal, IID_IUacHal, &uacHal);
    }
    if (NT_SUCCESS(status)) {
        m_lChanged = 1;
        status = uacHal->NameStreams(m_pEntity->GetId());
    }
    PVOID callbackObject = nullptr;
    if (NT_SUCCESS(status)) {
        status = uacHal->GetCallbackObject(&callbackObject);
    }
    if (NT_SUCCESS(status)) {
        TellListeners(m_Kinds.m_ulCurrentKind, callbackObject);
        StoreKind(m_Kinds.m_ulCurrentKind);
    }
    if (!NT_SUCCESS(status)) {
        m_Kinds.m_ulCurrentKind = oldKind;
        terminal->SetKind(oldKind);
        if (uacHal != nullptr) {
            // The streams were renamed, or unregistered for it: back under the old kind's names, registered again.
            m_lChanged = 1;
            uacHal->NameStreams(m_pEntity->GetId());
        }
    }
    if (uacHal != nullptr) {
        uacHal->Release();
    }
    terminal->Release();
    return status;
}

NTSTATUS COutputTypeSelectorNode::ApplyAll()
{
    CKMutexLockHold hold(*m_pKindLock);
    const ULONG kind = m_Kinds.m_ulCurrentKind;
    return CallEntity<ITerminalNode>(m_pEntity, IID_ITerminalNode,
                                     [kind](ITerminalNode* terminal) { return terminal->SetKind(kind); });
}

NTSTATUS COutputTypeSelectorNode::ReadEntityKind(ULONG* kind)
{
    return CallEntity<ITerminalNode>(m_pEntity, IID_ITerminalNode,
                                     [kind](ITerminalNode* terminal) { return terminal->GetKind(kind); });
}

NTSTATUS COutputTypeSelectorNode::Refresh()
{
    CKMutexLockHold hold(*m_pKindLock);
    ULONG kind = 0;
    NTSTATUS status = ReadEntityKind(&kind);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (kind != m_Kinds.m_ulCurrentKind) {
        StoreKind(kind);
        SetKind(kind);
    }
    m_Kinds.m_ulCurrentKind = kind;
    return status;
}
