// The built-in device profiles: simulated USB audio devices described by their descriptors, with the device-side
// state (feature-unit controls) that answers the driver's class requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/chip_behaviour.h"
#include "usb/feature_unit_controls.h"
#include "usb/uac2_audio_control.h"
#include "usb/usb_device.h"

namespace sim {

// One plugged-in instance of a profile: the USB device and the units that answer its control requests.
struct ProfileDevice {
    std::unique_ptr<UsbDevice> usb;
    std::vector<std::unique_ptr<FeatureUnitControls>> featureUnits;
    // Selector units by id, with their current input (numbered from 1) and input count.
    std::map<uint8_t, std::pair<uint8_t, uint8_t>> selectors;
    // Class requests to an endpoint (the sampling frequency), answered by the bus's isochronous schedule once
    // the device is on a bus.
    UsbDevice::ControlHandler endpointRequests;
    // The chip's own requests, answered before the units see them; NULL on a device without a chip model.
    std::shared_ptr<ChipBehaviour> chip;
    // The AudioControl model of a USB Audio Class 2.0 device; NULL on a 1.0 device.
    std::shared_ptr<Uac2AudioControl> audioControl2;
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
// The descriptors of the high-speed USB Audio Class 2.0 stereo DAC: 24-bit render on an asynchronous OUT endpoint
// with its feedback IN endpoint, 24-bit stereo capture, one clock source for both directions.
DescriptorBuilder Uac2DacDescriptors();
// The rates the DAC's clock source offers.
inline constexpr uint32_t kUac2DacRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
// The rates the clocks of a USB Audio Class 2.0 device answer unless its profile sets others.
inline constexpr uint32_t kUac2CommonRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// Whether the device's AudioControl interface speaks USB Audio Class 2.0 (protocol 0x20).
bool IsUac2Device(const UsbDevice& usb);
// Gives a USB Audio Class 2.0 device its AudioControl model, with every clock source answering these rates
// (the common ones when empty) and running at the first, and routes its class requests: the AudioControl
// interface's to the model, the AudioStreaming interfaces' to the device's isochronous side once it is on a bus.
void InstallUac2Units(ProfileDevice& device, std::vector<Uac2AudioControl::Subrange> rates = {});
// The same on a bare device, its endpoint requests going to the handler given; the model lives as long as the
// returned pointer, which must outlive the device's handler.
std::shared_ptr<Uac2AudioControl> InstallUac2Control(UsbDevice& usb, std::vector<Uac2AudioControl::Subrange> rates,
                                                     UsbDevice::ControlHandler endpointRequests);
// The request routing of a 2.0 device around a model: its AudioControl interface's requests to the model, the
// AudioStreaming interfaces' to the device's isochronous side, endpoint requests to the handler given.
UsbDevice::ControlHandler Uac2ControlHandler(UsbDevice& usb, Uac2AudioControl& control,
                                             UsbDevice::ControlHandler endpointRequests);
// The built-in USB Audio Class 2.0 DAC.
const DeviceProfile& Uac2DacProfile();

// The AudioStreaming interfaces of the headsets: interface 1 renders stereo 16-bit at 44100 and 48000 Hz into
// renderTerminal, interface 2 records mono 16-bit at 48000 Hz from captureTerminal.
void AddHeadsetStreaming(DescriptorBuilder& b, uint8_t renderTerminal, uint8_t captureTerminal);
// Headsets built on the 7241 and 7243 chips.
std::unique_ptr<ProfileDevice> MakeHeadset7241();
std::unique_ptr<ProfileDevice> MakeHeadset7243();
// A 1.0 device whose endpoints the driver serves to ASIO; the profile's at 44100 and 48000 Hz, or at the rates
// given (three-byte sampling frequencies, a discrete list).
std::unique_ptr<ProfileDevice> MakeAsioInterface();
std::unique_ptr<ProfileDevice> MakeAsioInterface(const std::vector<uint32_t>& rates);

// Gives the device the state of every feature and selector unit its AudioControl descriptors declare (controls
// at 0 over the range of their width, selectors on input 1), and installs the handler below.
void InstallUnits(ProfileDevice& device);
// Routes a device's class requests on the AudioControl interface to the feature unit or selector they name.
void InstallFeatureUnits(ProfileDevice& device);

}  // namespace sim
