// The USB device double over the test bus.
#include "usb_device_double.h"

#include "usb/frame_clock.h"

UsbDeviceDouble::UsbDeviceDouble(IsoBus& bus)
    : m_Bus(bus), m_ConfigurationBytes(bus.Device().ConfigurationBytes()),
      m_Configuration(bus.SelectConfiguration())
{
    m_Port.Init(bus.Pdo(), nullptr, nullptr);
}

NTSTATUS UsbDeviceDouble::NonDelegatingQueryInterface(REFIID riid, PVOID* object)
{
    if (IsEqualGUID(riid, IID_IUsbDevice)) {
        *object = static_cast<IUsbDevice*>(this);
    } else {
        return TestHal::NonDelegatingQueryInterface(riid, object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

PUSB_CONFIGURATION_DESCRIPTOR UsbDeviceDouble::GetConfigurationDescriptor()
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(m_ConfigurationBytes.data());
}

NTSTATUS UsbDeviceDouble::SetPresent(BOOLEAN present)
{
    m_Port.SetPresent(present);
    return STATUS_SUCCESS;
}

NTSTATUS UsbDeviceDouble::SubmitUrb(PURB urb)
{
    if (!m_Port.IsPresent()) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = m_Bus.Process(urb);
    if (status == STATUS_DEVICE_NOT_CONNECTED) {
        m_Port.SetPresent(FALSE);
    }
    return status;
}

NTSTATUS UsbDeviceDouble::GetCurrentFrame(ULONG* frame)
{
    *frame = sim::FrameClock::Current();
    return STATUS_SUCCESS;
}

NTSTATUS UsbDeviceDouble::FreeIrp(PIRP irp)
{
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
}
