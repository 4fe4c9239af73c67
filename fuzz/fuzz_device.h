// A built-in profile's device plugged into a fuzz target's machine and started by the loaded driver; the target
// stops when it does not start, as nothing it sends would mean anything.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "usb/usb_physical_device.h"

struct FuzzDevice {
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;

    PDEVICE_OBJECT Fdo() const { return plugged->pdo->AttachedDevice; }
};

// A device made elsewhere; named in the message when it does not start.
inline FuzzDevice PlugStartedDevice(sim::Machine& machine, std::unique_ptr<sim::ProfileDevice> device,
                                    const char* profileName)
{
    FuzzDevice d;
    d.profile = std::move(device);
    d.bus = std::make_unique<sim::UsbPhysicalDevice>(*d.profile->usb);
    sim::UsbPhysicalDevice* bus = d.bus.get();
    d.profile->endpointRequests = [bus](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        return bus->Iso().EndpointRequest(setup, data);
    };
    d.plugged = machine.Plug(*d.bus);
    if (d.plugged == nullptr || d.plugged->state != sim::DeviceState::Started) {
        std::fprintf(stderr, "fuzz: profile %s does not start\n", profileName);
        std::abort();
    }
    return d;
}

inline FuzzDevice PlugStartedDevice(sim::Machine& machine, const char* profileName)
{
    return PlugStartedDevice(machine, sim::FindProfile(profileName)->make(), profileName);
}
