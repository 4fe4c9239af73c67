// A USB device plugged into the machine with a function device object of our own attached above the bus's, as
// start-up sees it: for tests that drive the USB device object directly rather than through the driver's AddDevice.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "machine/machine.h"
#include "platform/host/kernel_host.h"
#include "usb/usb_physical_device.h"

struct FunctionStack {
    // extensionSize: room for a device extension on our function device (the driver's device context).
    void Plug(sim::Machine& machine, sim::UsbDevice& model, ULONG extensionSize = 0)
    {
        m_machine = &machine;
        bus = std::make_unique<sim::UsbPhysicalDevice>(model);
        plugged = machine.Plug(*bus);
        driver = platform::CreateDriverObject(u"\\Driver\\usbaudio");
        ASSERT_EQ(IoCreateDevice(driver, extensionSize, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo), STATUS_SUCCESS);
        lower = IoAttachDeviceToDeviceStack(fdo, plugged->pdo);
    }
    void Unplug()
    {
        if (fdo != nullptr) {
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
            fdo = nullptr;
        }
        if (driver != nullptr) {
            platform::DeleteDriverObject(driver);
            driver = nullptr;
        }
        if (plugged != nullptr) {
            m_machine->Unplug(plugged);
            plugged = nullptr;
        }
        bus.reset();
    }

    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;

private:
    sim::Machine* m_machine = nullptr;
};
