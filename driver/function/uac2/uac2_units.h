// The USB Audio Class 2.0 selector, mixer and extension unit entities. Each takes the unit's input pins as its
// sources and builds one node: a selector node for the selector unit, whose current input it reads and sets on
// the device, and a mixer node for a mixer or an extension unit, whose controls the driver does not use.
#pragma once

#include "function/uac_entity.h"

class CUac2SelectorUnit : public ISelectorNode, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    CUac2SelectorUnit(PUNKNOWN outer, ULONG id);

    // ISelectorNode; inputs are numbered from 1.
    NTSTATUS GetValue(ULONG* input) override;
    NTSTATUS SetValue(ULONG input) override;
    NTSTATUS GetInputCount(ULONG* count) override;
    NTSTATUS AddListener(INodeLink* link) override;

    NTSTATUS Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    NTSTATUS BuildNodes(IAudioHal* hal);

protected:
    BOOLEAN IsSelectorUnit() const;
};

// A mixer unit (kind 4) or an extension unit (kind 9).
class CUac2GenericEntity : public CUacEntity {
public:
    CUac2GenericEntity(PUNKNOWN outer, ULONG id);

    NTSTATUS InitMixerUnit(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    NTSTATUS InitExtensionUnit(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    NTSTATUS BuildNodes(IAudioHal* hal);
};
