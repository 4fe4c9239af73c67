// The device-bound custom node.
#include "function/custom_node.h"

#include "core/settings_registry.h"
#include "function/entity_interface.h"
#include "function/node_settings.h"
#include "function/uac_controls.h"

static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "the stream format is 40 bytes");

// The spin lock is ready from construction, so ApplyPendingValue can take it even before Init.
CCustomNode::CCustomNode(PUNKNOWN outer, ULONG id) : CTopoCustomNode(outer, id) { KeInitializeSpinLock(&m_SpinLock); }

NTSTATUS CCustomNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The base lookup runs first, and its status goes to AnswerProcessing with the same riid and
    // out pointer.
    return AnswerProcessing(this, riid, ppvObject, CTopoCustomNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CCustomNode::Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject)
{
    m_pEntity = entity;
    m_ulControlSelector = controlSelector;
    IUacBoolControl* control = nullptr;
    NTSTATUS status = QueryEntityInterface(entity, IID_IUacBoolControl, &control);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_lChangeA = 0;
    m_lChangeB = 0;
    m_pDeviceObject = deviceObject;
    // A failed device read starts the value at 0 (off). The persisted value read next can then
    // replace it, and that read's status is not checked.
    if (!NT_SUCCESS(control->GetValue(m_ulControlSelector, 0, &m_bOn))) {
        m_bOn = 0;
    }
    AccessNodeSingleSetting(m_pDeviceObject, REGISTRY_READ, GetId(), &m_bOn, sizeof(BYTE));
    status = CTopoCustomNode::Init(0);
    control->Release();
    return status;
}

void CCustomNode::RaiseChangeFlags()
{
    // Each flag moves only from 0 to 1, so raising it again while it is set leaves it at 1. B is
    // raised before A.
    InterlockedCompareExchange(&m_lChangeB, 1, 0);
    InterlockedCompareExchange(&m_lChangeA, 1, 0);
}

NTSTATUS CCustomNode::StoreValue()
{
    return AccessNodeSingleSetting(m_pDeviceObject, REGISTRY_WRITE, GetId(), &m_bOn, sizeof(BYTE));
}

NTSTATUS CCustomNode::SetValue(BYTE on)
{
    m_Lock.Lock();
    IUacBoolControl* control = nullptr;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacBoolControl, &control);
    if (NT_SUCCESS(status)) {
        status = control->SetValue(m_ulControlSelector, 0, on);
        // The flags are raised whatever the write returned, while the control is still held.
        RaiseChangeFlags();
        control->Release();
    }
    if (NT_SUCCESS(status)) {
        m_bOn = on;
        // StoreValue's status is dropped, so the caller sees the device write's status.
        StoreValue();
    }
    m_Lock.Unlock();
    return status;
}

NTSTATUS CCustomNode::GetValue(BYTE* on)
{
    // A null pointer is rejected before the lock is taken.
    if (on == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.Lock();
    *on = m_bOn;
    m_Lock.Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS CCustomNode::Refresh()
{
    m_Lock.Lock();
    IUacBoolControl* control = nullptr;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacBoolControl, &control);
    if (NT_SUCCESS(status)) {
        BYTE on = 0;
        status = control->GetValue(m_ulControlSelector, 0, &on);
        control->Release();
        // If the read fails, the cached value, the flags and the registry are left unchanged.
        if (NT_SUCCESS(status)) {
            m_bOn = on;
            RaiseChangeFlags();
            StoreValue();
        }
    }
    m_Lock.Unlock();
    return status;
}

void CCustomNode::ApplyPendingValue()
{
    CQueuedNodeLock lock(&m_SpinLock);
    // The plain read skips the interlocked call when B is clear. The exchange clears B from 1 to
    // 0, so only one caller copies each raise. Flag A is left alone.
    if (m_lChangeB != 0 && InterlockedCompareExchange(&m_lChangeB, 0, 1) == 1) {
        m_ulActive = m_bOn;
    }
}

// Resending the held value goes through SetValue, so it also raises both flags and persists the
// value.
NTSTATUS CCustomNode::ApplyAll() { return SetValue(m_bOn); }

NTSTATUS CCustomNode::SetFormat(const WAVEFORMATEXTENSIBLE* format)
{
    // A null format keeps the previous one.
    if (format != nullptr) {
        m_Format = *format;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CCustomNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    UNREFERENCED_PARAMETER(format);
    UNREFERENCED_PARAMETER(data);
    UNREFERENCED_PARAMETER(frames);
    return STATUS_SUCCESS;
}
