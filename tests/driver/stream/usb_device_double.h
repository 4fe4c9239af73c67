// The USB device object as the streams see it, over the test bus: IUsbDevice (synchronous URBs answered by the
// device model, asynchronous IRPs sent to the bus's physical device object, the port through the port
// recovery) and the HAL the streams ask for their device object.
#pragma once

#include <atomic>
#include <vector>

#include "core/iusb_device.h"
#include "core/usb_port_recovery.h"
#include "stream_doubles.h"
#include "support/bus_usb_device.h"
#include "support/iso_bus.h"

class UsbDeviceDouble : public TestHal, public BusUsbDevice<IsoBus> {
public:
    explicit UsbDeviceDouble(IsoBus& bus);
    DECLARE_STD_UNKNOWN()

    // IUsbDevice: the port through the port recovery, activity counted.
    NTSTATUS SetPresent(BOOLEAN present) override;
    NTSTATUS SubmitUrb(PURB urb) override;
    BOOLEAN IsHighSpeed() override { return m_bus.Device().HighSpeed(); }
    BOOLEAN CheckPortStatus() override { return m_Port.CheckPortStatus(); }
    BOOLEAN CyclePort() override { return m_Port.CyclePort(); }
    ULONG AddActivity() override { return ++m_Activity; }
    ULONG ReleaseActivity() override { return --m_Activity; }

    // IAudioHal: the device object is what the recovery asks for.
    PDEVICE_OBJECT GetDeviceObject() override { return m_bus.Pdo(); }

    IUnknown* Hal() { return static_cast<IAudioHal*>(this); }
    LONG Activity() const { return m_Activity.load(); }

private:
    CUsbPortRecovery m_Port;
    std::atomic<LONG> m_Activity{0};
};
