// The identification string request shared by the HAL factory and the generic 1.0 HAL.
#include "core/iusb_device.h"
#include "hal/hal_identification.h"

// Tries kIdentificationString, then kIdentificationStringAlternate, and stops at the first request
// that succeeds. The buffer and URB are cleared before each try.
NTSTATUS ReadIdentificationString(IUsbDevice* usb, PUCHAR text, PURB urb, ULONG* read)
{
    *read = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const UCHAR indexes[] = {kIdentificationString, kIdentificationStringAlternate};
    for (UCHAR index : indexes) {
        RtlZeroMemory(text, kIdentificationBytes);
        RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, index,
                                     kIdentificationLanguage, text, nullptr, kIdentificationBytes, nullptr);
        status = usb->SubmitUrb(urb);
        if (NT_SUCCESS(status)) {
            *read = urb->UrbControlDescriptorRequest.TransferBufferLength;
            break;
        }
    }
    return status;
}
