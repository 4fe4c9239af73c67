// A built-in profile's device on its own physical USB device, its endpoint requests answered by the bus's
// isochronous schedule, plugged into the machine: with the driver loaded, the driver starts it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "usb/usb_physical_device.h"

inline sim::PluggedDevice* PlugProfile(sim::Machine& machine, const std::string& name,
                                       std::unique_ptr<sim::ProfileDevice>& profile,
                                       std::unique_ptr<sim::UsbPhysicalDevice>& bus)
{
    profile = sim::FindProfile(name)->make();
    bus = std::make_unique<sim::UsbPhysicalDevice>(*profile->usb);
    sim::UsbPhysicalDevice* b = bus.get();
    profile->endpointRequests = [b](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        return b->Iso().EndpointRequest(setup, data);
    };
    return machine.Plug(*bus);
}
