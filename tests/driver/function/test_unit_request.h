// One class or vendor request to the AudioControl interface, for the test entities: wIndex carries the unit id in
// its high byte and the interface number in its low byte, and the URB goes through the IUsbDevice the HAL answers.
#pragma once

#include "core/iaudio_hal.h"
#include "core/iusb_device.h"

inline NTSTATUS SendUnitRequest(IAudioHal* hal, USHORT function, UCHAR request, USHORT wValue, UCHAR unitId,
                                UCHAR* bytes, ULONG length, BOOLEAN in)
{
    IUsbDevice* usb = nullptr;
    NTSTATUS status = hal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    URB urb = {};
    auto& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = function;
    r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : 0;
    r.TransferBufferLength = length;
    r.TransferBuffer = bytes;
    r.Request = request;
    r.Value = wValue;
    r.Index = static_cast<USHORT>(unitId << 8 | usb->GetControlInterfaceNumber());
    status = usb->SubmitUrb(&urb);
    usb->Release();
    return status;
}
