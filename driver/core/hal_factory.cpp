// The choice of the device HAL and its aggregation into the USB device object.
#include "core/usb_audio_device.h"
#include "hal/hal_creators.h"
#include "hal/hal_identification.h"
#include "hal/iuac_hal.h"

namespace {

constexpr ULONG IDENTIFICATION_TAG = MakePoolTag('p', 'm', 'e', 't');

using HalCreator = NTSTATUS (*)(PUNKNOWN*, PUNKNOWN, USHORT, USHORT);

HalCreator CreatorOf(HalKind kind)
{
    switch (kind) {
    case HalKind::Uac20:
        return CreateHalUAC20;
    case HalKind::Chip7242:
        return CreateHal7242;
    case HalKind::Chip7241:
        return CreateHal7241;
    case HalKind::Chip7243:
        return CreateHal7243;
    case HalKind::Chip7250:
        return CreateHal7250;
    case HalKind::Uac10:
        break;
    }
    return CreateHalUAC10;
}

}  // namespace

NTSTATUS CUsbAudioDevice::CreateHal()
{
    PUSB_INTERFACE_DESCRIPTOR control = USBD_ParseConfigurationDescriptorEx(
        m_pConfigurationDescriptor, m_pConfigurationDescriptor, -1, -1, 1, 1, -1);
    if (control == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ControlInterface = control->bInterfaceNumber;

    HalKind kind = HalKind::Uac10;
    NTSTATUS status;
    if (control->bInterfaceProtocol == 0) {
        // The identification string: index 0x50, or 0x32 when the device does not answer that one.
        auto* text = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kIdentificationBytes, IDENTIFICATION_TAG));
        auto* urb = static_cast<PURB>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), IDENTIFICATION_TAG));
        if (text == nullptr || urb == nullptr) {
            if (text != nullptr) {
                ExFreePoolWithTag(text, IDENTIFICATION_TAG);
            }
            if (urb != nullptr) {
                ExFreePoolWithTag(urb, IDENTIFICATION_TAG);
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG read = 0;
        ReadIdentificationString(static_cast<IUsbDevice*>(this), text, urb, &read);
        // The text is bounded by what the device returned and by its own bLength.
        kind = ChooseUac10Hal(read >= 2 ? text : nullptr, read);
        status = CreatorOf(kind)(&m_pHalUnknown, GetOuterUnknown(), m_VendorId,
                                 m_ProductId);
        ExFreePoolWithTag(urb, IDENTIFICATION_TAG);
        ExFreePoolWithTag(text, IDENTIFICATION_TAG);
    } else if (control->bInterfaceProtocol == 0x20) {
        status = CreateHalUAC20(&m_pHalUnknown, GetOuterUnknown(), m_VendorId,
                                m_ProductId);
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Each interface taken through the inner unknown holds a reference on this object, its outer unknown; one is
    // given back per interface, so the HAL keeps no reference on its owner.
    status = m_pHalUnknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pDeviceHal));
    if (!NT_SUCCESS(status)) {
        m_pDeviceHal = nullptr;
        return status;
    }
    Release();
    if (NT_SUCCESS(m_pHalUnknown->QueryInterface(IID_IUacHal, reinterpret_cast<PVOID*>(&m_pUacHal)))) {
        Release();
    } else {
        m_pUacHal = nullptr;
    }
    status = m_pHalUnknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&m_pDeviceHalPower));
    if (NT_SUCCESS(status)) {
        Release();
    } else {
        m_pDeviceHalPower = nullptr;
    }
    return status;
}
