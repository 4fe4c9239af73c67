// A USB Audio Class 1.0 device the generic HAL serves, whose output terminal the device switches between types:
// six-channel streaming terminal 1 -> feature unit 2 (mute and volume on the master and on each channel) -> output
// terminal 3 (headphones), which the device also switches to speakers. On the headphones the feature unit's nodes
// show two channels, on the speakers six. Its AudioControl model is kept beside it, for what the device holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/device_profiles.h"
#include "usb/descriptor_builder.h"
#include "usb/uac1_audio_control.h"

namespace switchable_device {

inline constexpr uint8_t kTerminal = 3;
inline constexpr uint16_t kHeadphoneType = 0x0302;
inline constexpr uint16_t kSpeakerType = 0x0301;

inline std::vector<std::vector<uint8_t>> Controls()
{
    return {
        {9, 0x24, 1, 0x00, 0x01, 44, 0, 1, 1},
        {12, 0x24, 2, 1, 0x01, 0x01, 0, 6, 0x3F, 0, 0, 0},
        {14, 0x24, 6, 2, 1, 1, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0},
        {9, 0x24, 3, kTerminal, 0x02, 0x03, 0, 2, 0},
    };
}

struct Device {
    std::unique_ptr<sim::ProfileDevice> device;
    std::shared_ptr<sim::Uac1AudioControl> model;
};

// The device, currently on the output type given.
inline Device Make(uint16_t currentType)
{
    sim::DescriptorBuilder b;
    b.Device(0x1209, 0x0001).Interface(0, 0, 0, 1, 1, 0);
    for (const auto& d : Controls()) {
        b.Bytes(d);
    }
    b.Interface(1, 0, 0, 1, 2, 0)
        .Interface(1, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 1, 1, 1, 0x01, 0x00})
        .Descriptor({0x24, 2, 1, 6, 2, 16, 1, 0x80, 0xBB, 0x00})
        .Bytes({9, 5, 0x01, 0x09, 0x40, 0x02, 1, 0, 0})
        .Descriptor({0x25, 1, 0x01, 0, 0, 0});
    Device g;
    g.model = std::make_shared<sim::Uac1AudioControl>(Controls());
    g.model->Feature(2)->SetRange(2, {-64 * 256, 0, 256});
    g.model->SetOutputTypes(kTerminal, {kHeadphoneType, kSpeakerType});
    g.model->SetCurrentOutputType(kTerminal, currentType);
    g.device = std::make_unique<sim::ProfileDevice>();
    g.device->usb = std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                                     std::map<uint8_t, std::u16string>{{0x50, u"Generic"}}, false);
    sim::ProfileDevice* owner = g.device.get();
    std::shared_ptr<sim::Uac1AudioControl> model = g.model;
    g.device->usb->SetControlHandler([owner, model](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        if (setup.Recipient() == 2) {
            return owner->endpointRequests ? owner->endpointRequests(setup, data) : USBD_STATUS_STALL_PID;
        }
        return model->HandleControl(setup, data);
    });
    return g;
}

}  // namespace switchable_device
