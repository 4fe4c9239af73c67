// The on/off and level controls of a feature-unit entity, keyed by control selector, that the device-bound nodes
// call. Channels are counted from 0 over the channels that have the control; levels are 16.16 dB.
#pragma once

#include "platform/com.h"

DEFINE_GUID(IID_IUacBoolControl, 0xAE45E80C, 0xD8A3, 0x4E59, 0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62, 0xF3, 0xCC);
DEFINE_GUID(IID_IUacIntControl, 0x934E9EE1, 0x3402, 0x4AE4, 0xB5, 0x20, 0xE1, 0xE4, 0x92, 0x5F, 0xAC, 0x8E);

struct IUacBoolControl : IUnknown {
    virtual NTSTATUS GetValue(ULONG controlSelector, ULONG channel, BYTE* value) = 0;
    virtual NTSTATUS SetValue(ULONG controlSelector, ULONG channel, BYTE value) = 0;
    virtual NTSTATUS GetChannelCount(ULONG controlSelector, ULONG* count) = 0;

protected:
    ~IUacBoolControl() = default;
};

struct IUacIntControl : IUnknown {
    virtual NTSTATUS GetValue(ULONG controlSelector, ULONG channel, LONG* value) = 0;
    virtual NTSTATUS SetValue(ULONG controlSelector, ULONG channel, LONG value) = 0;
    virtual NTSTATUS GetRange(ULONG controlSelector, LONG* max, LONG* min, LONG* resolution) = 0;
    virtual NTSTATUS GetChannelCount(ULONG controlSelector, ULONG* count) = 0;

protected:
    ~IUacIntControl() = default;
};

inline const GUID& UacControlIid(IUacBoolControl*) { return IID_IUacBoolControl; }
inline const GUID& UacControlIid(IUacIntControl*) { return IID_IUacIntControl; }
