// The device-bound custom node: a vendor on/off control of a feature unit, persisted, with two change flags that
// the effect subclasses take at DISPATCH_LEVEL; the base of the effect nodes, which run on the stream.
#pragma once

#include "function/stream_processing_part.h"
#include "function/topo_custom_node.h"
#include "platform/mmreg.h"

class CCustomNode : public CTopoCustomNode, public CStreamProcessingPart {
public:
    DECLARE_STD_UNKNOWN();
    CCustomNode(PUNKNOWN outer, ULONG id);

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

protected:
    void RaiseChangeFlags();
    NTSTATUS StoreValue();

    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    ITopoNode* m_pEntity = nullptr;  // not a reference
    ULONG m_ulControlSelector = 0;
    volatile LONG m_lChangeA = 0;
    volatile LONG m_lChangeB = 0;
    KSPIN_LOCK m_SpinLock;           // the subclasses' lock around the flags and their stream state
    ULONG m_ulActive = 0;            // for the subclasses
    WAVEFORMATEXTENSIBLE m_Format = {};
};
