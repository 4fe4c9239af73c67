// IUacHal: the USB Audio Class view of the generic HALs and the 7242 HAL: stream renaming after an output-type
// change, the HAL's node-change callback object, and the two descriptor-parsing steps.
#pragma once

#include "platform/kernel.h"
#include "platform/com.h"
#include "platform/usb.h"

DEFINE_GUID(IID_IUacHal, 0xB00C6788, 0x253F, 0x4638, 0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6, 0xEE, 0x9A);

struct IUacHal : public IUnknown {
    // Renames (and re-registers) the stream engines fed by the output terminal whose output type changed.
    virtual NTSTATUS NameStreams(ULONG terminalId) = 0;
    // The HAL's kernel callback object for node changes, without a reference; NULL out: STATUS_UNSUCCESSFUL.
    virtual NTSTATUS GetCallbackObject(PVOID* callbackObject) = 0;
    // The AudioControl interface descriptor and the bytes from it to the end of the configuration.
    virtual NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) = 0;
    // The configuration, its first AudioStreaming interface descriptor and the bytes from it to the end.
    virtual NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                              PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) = 0;
};
using PUACHAL = IUacHal*;
