// IUacClockedTerminal: the clock source a USB Audio Class 2.0 terminal runs on, for the walker that pairs each
// streaming interface with its clock.
#pragma once

#include "platform/com.h"

DEFINE_GUID(IID_IUacClockedTerminal, 0xE2FABFB5, 0xCA88, 0x4F28, 0xAF, 0xF8, 0x48, 0x50, 0x5F, 0xDC, 0x23, 0x4B);

struct IUacClockedTerminal : IUnknown {
    // bCSourceID of the terminal's descriptor.
    virtual NTSTATUS GetClockSourceId(ULONG* id) = 0;

protected:
    ~IUacClockedTerminal() = default;
};
