// IUacHal: the USB Audio Class view of the generic HALs and the 7242 HAL.
#pragma once

#include "platform/com.h"

DEFINE_GUID(IID_IUacHal, 0xB00C6788, 0x253F, 0x4638, 0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6, 0xEE, 0x9A);

struct IUacHal : public IUnknown {
    // An output terminal changed its endpoint kind: rename and re-register the streams it feeds.
    virtual NTSTATUS NameStreams(ULONG TerminalId) = 0;
    virtual NTSTATUS GetCallbackObject(PVOID* CallbackObject) = 0;
    virtual NTSTATUS ParseControlInterface() = 0;
    virtual NTSTATUS ParseStreamingInterfaces() = 0;
};
using PUACHAL = IUacHal*;
