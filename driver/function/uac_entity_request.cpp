// The control requests of the AudioControl entities.
#include "function/uac_entity_request.h"

// Hands back the device's USB access with a reference the caller must release. Once usb itself is
// non-null, *usb is cleared first, so any failure leaves it NULL. A success that yields no pointer
// is turned into STATUS_UNSUCCESSFUL.
NTSTATUS QueryEntityUsbDevice(IUnknown* device, IUsbDevice** usb)
{
    if (usb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *usb = nullptr;
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = device->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(usb));
    if (NT_SUCCESS(status) && *usb == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS SendEntityRequest(IUsbDevice* usb, UCHAR entityId, ULONG flags, UCHAR request, USHORT value,
                           PVOID buffer, ULONG length)
{
    if (usb == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool read = (flags & ENTITY_REQUEST_READ) != 0;
    if (read && length != 0) {
        RtlZeroMemory(buffer, length);
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    auto& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof(r);
    r.Hdr.Function = (flags & ENTITY_REQUEST_VENDOR) != 0 ? URB_FUNCTION_VENDOR_INTERFACE
                                                          : URB_FUNCTION_CLASS_INTERFACE;
    // Only reads set the IN direction bit; with it clear, the buffer is sent to the device.
    r.TransferFlags = read ? USBD_TRANSFER_DIRECTION_IN : 0;
    r.TransferBufferLength = length;
    r.TransferBuffer = buffer;
    r.Request = request;
    r.Value = value;
    // wIndex carries the entity id in the high byte and the AudioControl interface number in the
    // low byte; for example, entity 5 on interface 0 gives 0x0500.
    r.Index = static_cast<USHORT>(entityId << 8 | usb->GetControlInterfaceNumber());
    return usb->SubmitUrb(&urb);
}

NTSTATUS SendEntityRequest(IUnknown* device, UCHAR entityId, ULONG flags, UCHAR request, USHORT value,
                           PVOID buffer, ULONG length)
{
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryEntityUsbDevice(device, &usb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The access is released whatever the request returned, so the caller's status is the
    // request's own.
    status = SendEntityRequest(usb, entityId, flags, request, value, buffer, length);
    usb->Release();
    return status;
}
