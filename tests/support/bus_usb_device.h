// The USB device object's USB side over a test bus: the configuration the bus selected, synchronous URBs answered
// by the bus, asynchronous IRPs sent to the bus's physical device object, the bus's frame clock. The port is
// always present and healthy and no activity is counted; a stand-in that tests those overrides them.
#pragma once

#include <vector>

#include "core/iusb_device.h"
#include "usb/frame_clock.h"

// Bus: what the stand-in needs of the bus under it: Pdo(), Process(urb) (a URB answered synchronously),
// Device().ConfigurationBytes() and SelectConfiguration().
template <class Bus>
class BusUsbDevice : public IUsbDevice {
public:
    explicit BusUsbDevice(Bus& bus)
        : m_bus(bus), m_config(bus.Device().ConfigurationBytes()), m_handle(bus.SelectConfiguration())
    {
    }

    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override
    {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(m_config.data());
    }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return m_handle; }
    UCHAR GetControlInterfaceNumber() override { return 0; }
    NTSTATUS SetPresent(BOOLEAN) override { return STATUS_SUCCESS; }
    NTSTATUS CallDriver(PIRP irp) override { return IoCallDriver(m_bus.Pdo(), irp); }
    NTSTATUS SubmitUrb(PURB urb) override { return m_bus.Process(urb); }
    NTSTATUS GetCurrentFrame(ULONG* frame) override
    {
        *frame = sim::FrameClock::Current();
        return STATUS_SUCCESS;
    }
    PIRP AllocateIrp() override { return IoAllocateIrp(static_cast<CCHAR>(m_bus.Pdo()->StackSize + 1), FALSE); }
    NTSTATUS FreeIrp(PIRP irp) override
    {
        IoFreeIrp(irp);
        return STATUS_SUCCESS;
    }
    BOOLEAN IsHighSpeed() override { return FALSE; }
    BOOLEAN CheckPortStatus() override { return FALSE; }
    BOOLEAN CyclePort() override { return TRUE; }
    PDEVICE_OBJECT GetLowerDevice() override { return m_bus.Pdo(); }
    ULONG AddActivity() override { return 1; }
    ULONG ReleaseActivity() override { return 0; }

protected:
    Bus& m_bus;

private:
    std::vector<uint8_t> m_config;
    USBD_CONFIGURATION_HANDLE m_handle;
};
