// The USB device object as the streams see it, over the test bus: IUsbDevice (synchronous URBs answered by the
// device model, asynchronous IRPs sent to the bus's physical device object, the port through the port
// recovery) and the HAL the streams ask for their device object.
#pragma once

#include <atomic>
#include <vector>

#include "core/iusb_device.h"
#include "core/usb_port_recovery.h"
#include "stream_doubles.h"
#include "support/iso_bus.h"

class UsbDeviceDouble : public TestHal, public IUsbDevice {
public:
    explicit UsbDeviceDouble(IsoBus& bus);
    DECLARE_STD_UNKNOWN()

    // IUsbDevice
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override;
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return m_Configuration; }
    UCHAR GetControlInterfaceNumber() override { return 0; }
    NTSTATUS SetPresent(BOOLEAN present) override;
    NTSTATUS CallDriver(PIRP irp) override { return IoCallDriver(m_Bus.Pdo(), irp); }
    NTSTATUS SubmitUrb(PURB urb) override;
    NTSTATUS GetCurrentFrame(ULONG* frame) override;
    PIRP AllocateIrp() override { return IoAllocateIrp(static_cast<CCHAR>(m_Bus.Pdo()->StackSize + 1), FALSE); }
    NTSTATUS FreeIrp(PIRP irp) override;
    BOOLEAN IsHighSpeed() override { return m_Bus.Device().HighSpeed(); }
    BOOLEAN CheckPortStatus() override { return m_Port.CheckPortStatus(); }
    BOOLEAN CyclePort() override { return m_Port.CyclePort(); }
    PDEVICE_OBJECT GetLowerDevice() override { return m_Bus.Pdo(); }
    ULONG AddActivity() override { return ++m_Activity; }
    ULONG ReleaseActivity() override { return --m_Activity; }

    // IAudioHal: the device object is what the recovery asks for.
    PDEVICE_OBJECT GetDeviceObject() override { return m_Bus.Pdo(); }

    IUnknown* Hal() { return static_cast<IAudioHal*>(this); }
    LONG Activity() const { return m_Activity.load(); }

private:
    IsoBus& m_Bus;
    std::vector<uint8_t> m_ConfigurationBytes;
    USBD_CONFIGURATION_HANDLE m_Configuration;
    CUsbPortRecovery m_Port;
    std::atomic<LONG> m_Activity{0};
};
