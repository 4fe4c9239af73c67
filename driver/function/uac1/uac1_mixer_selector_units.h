// The USB Audio Class 1.0 mixer and selector unit entities. Each takes the unit's input pins as its sources and
// builds one node; the selector unit also reads and sets the device's current input.
#pragma once

#include "function/uac_entity.h"

class CUac1MixerUnit : public CUacEntity {
public:
    CUac1MixerUnit(PUNKNOWN outer, ULONG id);

    NTSTATUS InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    virtual NTSTATUS BuildNodes(IAudioHal* hal);
};

// How a class of selector units is asked for its input: the read and write requests, their wValue, and the pool
// tag of what the unit allocates.
struct SelectorRequestSet {
    UCHAR get;
    UCHAR set;
    USHORT value;
    ULONG tag;
};

class CUac1SelectorUnit : public ISelectorNode, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    CUac1SelectorUnit(PUNKNOWN outer, ULONG id);

    // ISelectorNode; inputs are numbered from 1.
    NTSTATUS GetValue(ULONG* input) override;
    NTSTATUS SetValue(ULONG input) override;
    NTSTATUS GetInputCount(ULONG* count) override;
    NTSTATUS AddListener(INodeLink* link) override;
    virtual NTSTATUS BuildNodes(IAudioHal* hal);

    NTSTATUS InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

protected:
    BOOLEAN IsSelectorUnit() const;

    const SelectorRequestSet* m_pRequests;
};

// Whether a descriptor is a unit of the subtype whose bNrInPins (the byte at pinsAt) source ids follow within
// bLength.
BOOLEAN HoldsUnitSources(const UCHAR* descriptor, UCHAR subtype, ULONG pinsAt);
// The unit's sources: the ids after bNrInPins (at pinsAt), passed through a paged array under tag.
NTSTATUS SetUnitSources(CTopoNode* unit, const UCHAR* descriptor, ULONG pinsAt, ULONG tag);

// The number of input pins of a selector unit's descriptor copy (also a USB Audio Class 2.0 selector's), or
// STATUS_INVALID_PARAMETER when the copy is not one of that subtype.
NTSTATUS SelectorUnitInputCount(const UCHAR* descriptor, UCHAR subtype, ULONG* count);
