// A USB Audio Class 1.0 device for the streaming tests of the tool: render from the USB streaming terminal
// through a feature unit with a mute into a speaker, capture from a microphone through a feature unit with a mute
// into the USB streaming terminal, each AudioStreaming interface with the alternate settings given (setting 0
// without endpoints first), every data endpoint with a sampling-frequency control and served every bInterval.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "devices/device_profiles.h"
#include "usb/descriptor_builder.h"
#include "usb/frame_clock.h"

namespace tooltest {

struct Setting {
    uint8_t channels;
    uint8_t subframe;  // bytes per sample
    uint8_t bits;      // valid bits
    uint16_t tag;      // 1 PCM, 2 PCM8, 3 IEEE float
    std::vector<uint32_t> rates;
};

inline void AddStreamingInterface(sim::DescriptorBuilder& b, uint8_t number, uint8_t link, uint8_t address,
                                  bool highSpeed, uint8_t interval, const std::vector<Setting>& settings)
{
    if (settings.empty()) {
        return;
    }
    b.Interface(number, 0, 0, 1, 2, 0);
    const uint32_t perMs = sim::FrameClock::PacketsPerFrame(highSpeed, interval);
    for (size_t k = 0; k < settings.size(); ++k) {
        const Setting& s = settings[k];
        uint32_t top = 0;
        for (uint32_t r : s.rates) {
            top = std::max(top, r);
        }
        // One frame more than the service interval holds at the highest rate.
        const uint32_t block = uint32_t(s.channels) * s.subframe;
        const uint16_t maxPacket = static_cast<uint16_t>(std::min<uint32_t>((top / (1000 * perMs) + 1) * block, 1023));
        std::vector<uint8_t> format = {0, 0x24, 2, 1, s.channels, s.subframe, s.bits, uint8_t(s.rates.size())};
        for (uint32_t r : s.rates) {
            format.insert(format.end(), {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16)});
        }
        format[0] = static_cast<uint8_t>(format.size());
        b.Interface(number, static_cast<uint8_t>(k + 1), 1, 1, 2, 0)
            .Descriptor({0x24, 1, link, 1, sim::Lo(s.tag), sim::Hi(s.tag)})
            .Bytes(format)
            .Endpoint(address, (address & 0x80) != 0 ? 0x05 : 0x09, maxPacket, interval)
            .Descriptor({0x25, 1, 0x01, 0, 0, 0});
    }
}

inline std::unique_ptr<sim::ProfileDevice> StreamingDevice(bool highSpeed, uint8_t interval,
                                                           const std::vector<Setting>& render,
                                                           const std::vector<Setting>& capture)
{
    sim::DescriptorBuilder b;
    b.Device(0x1209, 0x7A02, 1, 2, 0).Configuration(1, 0x80, 50);
    b.Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 1, 0x00, 0x01, 58, 0, 2, 1, 2})
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, 2, 1, 1, 0x01, 0x00, 0x00, 0})
        .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 2, 0})
        .Descriptor({0x24, 2, 4, 0x01, 0x02, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, 5, 4, 1, 0x01, 0x00, 0x00, 0})
        .Descriptor({0x24, 3, 6, 0x01, 0x01, 0, 5, 0});
    AddStreamingInterface(b, 1, 1, 0x01, highSpeed, interval, render);
    AddStreamingInterface(b, 2, 6, 0x82, highSpeed, interval, capture);
    auto device = std::make_unique<sim::ProfileDevice>();
    device->usb = std::make_unique<sim::UsbDevice>(
        b.DeviceDescriptor(), b.ConfigurationDescriptor(),
        std::map<uint8_t, std::u16string>{{1, u"Simulated Audio"}, {2, u"Streaming Test"}, {0x50, u"Generic"}},
        highSpeed);
    sim::InstallUnits(*device);
    return device;
}

}  // namespace tooltest
