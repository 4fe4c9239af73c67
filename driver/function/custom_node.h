// The device-bound custom node: a vendor on/off control of a feature unit, persisted, with two change flags that
// the effect subclasses take at DISPATCH_LEVEL; the base of the effect nodes, which run on the stream.
#pragma once

#include "function/stream_processing_part.h"
#include "function/topo_custom_node.h"
#include "platform/mmreg.h"

// Holds a node spin lock in its in-stack queued form: the raising acquisition below DISPATCH_LEVEL, the one
// at DPC level at DISPATCH_LEVEL.
class CQueuedNodeLock {
public:
    explicit CQueuedNodeLock(PKSPIN_LOCK lock) : m_AtDpc(KeGetCurrentIrql() >= DISPATCH_LEVEL)
    {
        if (m_AtDpc) {
            KeAcquireInStackQueuedSpinLockAtDpcLevel(lock, &m_Handle);
        } else {
            KeAcquireInStackQueuedSpinLock(lock, &m_Handle);
        }
    }
    ~CQueuedNodeLock()
    {
        if (m_AtDpc) {
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&m_Handle);
        } else {
            KeReleaseInStackQueuedSpinLock(&m_Handle);
        }
    }
    CQueuedNodeLock(const CQueuedNodeLock&) = delete;
    CQueuedNodeLock& operator=(const CQueuedNodeLock&) = delete;

private:
    KLOCK_QUEUE_HANDLE m_Handle;
    BOOLEAN m_AtDpc;
};

class CCustomNode : public CTopoCustomNode, public CStreamProcessingPart {
public:
    DECLARE_STD_UNKNOWN();
    CCustomNode(PUNKNOWN outer, ULONG id);

    using CTopoCustomNode::Init;
    // The device's value with the persisted one over it; nothing is sent.
    NTSTATUS Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);

    // Under the node's lock. SetValue raises both change flags whatever the write returned, and keeps and
    // persists the value only when the device took it.
    NTSTATUS SetValue(BYTE on) override;
    NTSTATUS GetValue(BYTE* on) override;
    NTSTATUS Refresh() override;
    NTSTATUS ApplyAll() override;

    // IStreamProcessingNode: the format is kept for the subclasses; Process does nothing here.
    NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) override;
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;

    // The change flags as they stand (0 or 1).
    LONG ChangeFlagA() const { return m_lChangeA; }
    LONG ChangeFlagB() const { return m_lChangeB; }
    // Under the node spin lock: a pending on/off value (change flag B) becomes the active one. Any IRQL up to
    // DISPATCH_LEVEL.
    void ApplyPendingValue();
    ULONG ActiveValue() const { return m_ulActive; }

protected:
    void RaiseChangeFlags();
    NTSTATUS StoreValue();

    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    ITopoNode* m_pEntity = nullptr;  // not a reference
    ULONG m_ulControlSelector = 0;
    volatile LONG m_lChangeA = 0;
    volatile LONG m_lChangeB = 0;
    KSPIN_LOCK m_SpinLock;           // the subclasses' lock around the flags and their stream state
    ULONG m_ulActive = 0;            // the on/off value the stream pass works with
    volatile LONG m_lFadeState = 0;  // the stream pass's fade: 0 or 1 none, 2 dry to wet, 3 wet to dry
    WAVEFORMATEXTENSIBLE m_Format = {};
};
