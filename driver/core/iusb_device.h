// IUsbDevice: the USB access of the device object, used by every HAL, entity, node and stream.
#pragma once

#include "platform/kernel.h"
#include "platform/com.h"
#include "platform/usb.h"

DEFINE_GUID(IID_IUsbDevice, 0x4E0BFAF2, 0x66CC, 0x40AC, 0x82, 0x03, 0xC3, 0xC4, 0xD0, 0x8C, 0xD4, 0xFF);

struct IUsbDevice : public IUnknown {
    // The cached configuration descriptor (borrowed).
    virtual PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() = 0;
    // The selected configuration's handle, for select-interface URBs.
    virtual USBD_CONFIGURATION_HANDLE GetConfigurationHandle() = 0;
    // bInterfaceNumber of the AudioControl interface: the low byte of wIndex of every class request.
    virtual UCHAR GetControlInterfaceNumber() = 0;
    virtual NTSTATUS SetPresent(BOOLEAN present) = 0;
    // Sends an IRP to the lower device (the streams' and status threads' asynchronous requests).
    virtual NTSTATUS CallDriver(PIRP irp) = 0;
    // Sends a URB and waits for it, at most 500 ms before the request is cancelled. PASSIVE_LEVEL only.
    virtual NTSTATUS SubmitUrb(PURB urb) = 0;
    // The bus's current frame; 0 when the bus cannot tell.
    virtual NTSTATUS GetCurrentFrame(ULONG* frame) = 0;
    virtual PIRP AllocateIrp() = 0;
    virtual NTSTATUS FreeIrp(PIRP irp) = 0;
    virtual BOOLEAN IsHighSpeed() = 0;
    // TRUE: the device is gone.
    virtual BOOLEAN CheckPortStatus() = 0;
    // TRUE: the device is gone.
    virtual BOOLEAN CyclePort() = 0;
    virtual PDEVICE_OBJECT GetLowerDevice() = 0;
    virtual ULONG AddActivity() = 0;
    virtual ULONG ReleaseActivity() = 0;
};
using PUSBDEVICE = IUsbDevice*;
