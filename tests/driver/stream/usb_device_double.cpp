// The USB device double over the test bus.
#include "usb_device_double.h"

UsbDeviceDouble::UsbDeviceDouble(IsoBus& bus) : BusUsbDevice<IsoBus>(bus)
{
    m_Port.Init(bus.Pdo(), nullptr, nullptr);
}

NTSTATUS UsbDeviceDouble::NonDelegatingQueryInterface(REFIID riid, PVOID* object)
{
    // Only IUsbDevice is answered here, so the AddRef below runs only for it; every other
    // interface is left to the test HAL.
    if (IsEqualGUID(riid, IID_IUsbDevice)) {
        *object = static_cast<IUsbDevice*>(this);
    } else {
        return TestHal::NonDelegatingQueryInterface(riid, object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS UsbDeviceDouble::SetPresent(BOOLEAN present)
{
    m_Port.SetPresent(present);
    return STATUS_SUCCESS;
}

NTSTATUS UsbDeviceDouble::SubmitUrb(PURB urb)
{
    // A port marked absent fails each URB before it reaches the bus.
    if (!m_Port.IsPresent()) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = m_bus.Process(urb);
    // A disconnected answer marks the port absent, so every later URB stops at the check above.
    if (status == STATUS_DEVICE_NOT_CONNECTED) {
        m_Port.SetPresent(FALSE);
    }
    return status;
}
