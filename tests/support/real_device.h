// A real device of tests/data/realdev as a profile device: its raw descriptors on a simulated USB device, with the
// device-side state of its units.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "usb/sysfs_descriptors.h"

// The device of the folder, the strings given set over its own (an identification string for a 1.0 device the
// generic HAL does not know by its ids); NULL, with a test failure, when its files cannot be read.
inline std::unique_ptr<sim::ProfileDevice> RealDevice(const std::string& folder,
                                                      const std::map<uint8_t, std::u16string>& strings = {},
                                                      bool highSpeed = true)
{
    std::string error;
    auto device = std::make_unique<sim::ProfileDevice>();
    device->usb = sim::LoadSysfsDevice(std::string(USBAUDIO_TEST_DATA) + "/realdev/" + folder, highSpeed, &error);
    if (device->usb == nullptr) {
        ADD_FAILURE() << folder << ": " << error;
        return nullptr;
    }
    for (const auto& [index, text] : strings) {
        device->usb->SetString(index, text);
    }
    sim::InstallUnits(*device);
    return device;
}

// A device the tests plug by name.
struct NamedDevice {
    std::string name;
    std::unique_ptr<sim::ProfileDevice> (*make)();
};

// Every built-in profile, then the three real devices ("djplayer", "gamepad", "uac2dac"); the 1.0 ones are known
// by no ids and start with an identification string.
inline std::vector<NamedDevice> EveryDevice()
{
    std::vector<NamedDevice> devices;
    for (const auto& p : sim::BuiltInProfiles()) {
        devices.push_back({p.name, p.make});
    }
    devices.push_back({"djplayer", [] { return RealDevice("uac1-djplayer-08e4-0157", {{80, u"Player"}}); }});
    devices.push_back({"gamepad", [] { return RealDevice("uac1-gamepad-054c-0ce6", {{80, u"Pad"}}); }});
    devices.push_back({"uac2dac", [] { return RealDevice("uac2-dac-2d87-c002"); }});
    return devices;
}
