// The USB Audio Class 2.0 selector, mixer and extension unit entities. Each takes the unit's input pins as its
// sources and builds one node: a selector node for the selector unit, whose current input it reads and sets on
// the device, and a mixer node for a mixer or an extension unit, whose controls the driver does not use.
#pragma once

#include "function/uac1/uac1_mixer_selector_units.h"

// The 1.0 selector with the class's CUR request on the selector control.
class CUac2SelectorUnit : public CUac1SelectorUnit {
public:
    CUac2SelectorUnit(PUNKNOWN outer, ULONG id);

    NTSTATUS Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
};

// A mixer unit (kind 4) or an extension unit (kind 9).
class CUac2GenericEntity : public CUacEntity {
public:
    CUac2GenericEntity(PUNKNOWN outer, ULONG id);

    NTSTATUS InitMixerUnit(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    NTSTATUS InitExtensionUnit(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    NTSTATUS BuildNodes(IAudioHal* hal);
};
