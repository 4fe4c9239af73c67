// The built-in device profiles: simulated USB audio devices described by their descriptors, with the device-side
// state (feature-unit controls) that answers the driver's class requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "usb/feature_unit_controls.h"
#include "usb/usb_device.h"

namespace sim {

// One plugged-in instance of a profile: the USB device and the units that answer its control requests.
struct ProfileDevice {
    std::unique_ptr<UsbDevice> usb;
    std::vector<std::unique_ptr<FeatureUnitControls>> featureUnits;
};

struct DeviceProfile {
    const char* name;
    const char* description;
    std::unique_ptr<ProfileDevice> (*make)();
};

// Every profile, the default first.
const std::vector<DeviceProfile>& BuiltInProfiles();
// The profile of that name, or NULL.
const DeviceProfile* FindProfile(const std::string& name);
// The descriptors of the default profile (a USB Audio Class 1.0 headset), as the builder makes them.
DescriptorBuilder DefaultHeadsetDescriptors();

// Routes a device's class requests on the AudioControl interface to the feature unit they name.
void InstallFeatureUnits(ProfileDevice& device);

}  // namespace sim
