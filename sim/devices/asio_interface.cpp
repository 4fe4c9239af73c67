// The ASIO interface: a USB Audio Class 1.0 device whose identification string and vendor answers make the
// driver's 1.0 HAL serve its endpoints to ASIO. Stereo headphones and a stereo line input, 16 and 24-bit, at
// 44100 and 48000 Hz (or the rates given).
#include <algorithm>

#include "devices/device_profiles.h"

namespace sim {

namespace {

// The vendor requests the identification reads (bRequest 0 to the "other" recipient): the feature byte at
// wValue 0x1A (ASIO-capable when its bits 1 to 3 are set) and the restriction byte at 0x20 (none).
class AsioIdentification : public ChipBehaviour {
public:
    bool Handles(const ControlSetup& setup) const override { return setup.Type() == 2 && setup.Recipient() == 3; }
    USBD_STATUS HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data) override
    {
        if (setup.bRequest != 0 || data.empty() || (setup.wValue != 0x1A && setup.wValue != 0x20)) {
            return USBD_STATUS_STALL_PID;
        }
        data.assign(1, setup.wValue == 0x1A ? 0x0E : 0x00);
        return USBD_STATUS_SUCCESS;
    }
};

// An AudioStreaming interface with two formats (16 and 24-bit stereo at the rates): a zero-bandwidth setting and one
// setting per format, each on the same isochronous endpoint with a rate control.
void AddStereoStreaming(DescriptorBuilder& b, uint8_t interface, uint8_t terminal, uint8_t endpoint,
                        uint8_t attributes, const std::vector<uint32_t>& rates)
{
    b.Interface(interface, 0, 0, 1, 2, 0);
    const uint32_t highest = *std::max_element(rates.begin(), rates.end());
    const uint8_t bits[] = {16, 24};
    for (uint8_t alt = 1; alt <= 2; ++alt) {
        uint8_t width = bits[alt - 1];
        // A frame beyond the highest rate's share of a millisecond.
        uint16_t packet = static_cast<uint16_t>((highest / 1000 + 1) * 2 * (width / 8));
        std::vector<uint8_t> format{uint8_t(8 + 3 * rates.size()), 0x24, 2, 1, 2, uint8_t(width / 8), width,
                                    uint8_t(rates.size())};
        for (uint32_t rate : rates) {
            format.insert(format.end(), {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)});
        }
        b.Interface(interface, alt, 1, 1, 2, 0)
            .Descriptor({0x24, 1, terminal, 1, 0x01, 0x00})
            .Bytes(format)
            .Bytes({9, 5, endpoint, attributes, uint8_t(packet), uint8_t(packet >> 8), 1, 0, 0})
            .Descriptor({0x25, 1, 0x01, 0, 0, 0});
    }
}

}  // namespace

std::unique_ptr<ProfileDevice> MakeAsioInterface() { return MakeAsioInterface({44100, 48000}); }

std::unique_ptr<ProfileDevice> MakeAsioInterface(const std::vector<uint32_t>& rates)
{
    DescriptorBuilder b;
    b.Device(0x1209, 0x7A10, 1, 2, 3).Configuration(1, 0x80, 50);
    // AudioControl: IT1 streaming -> FU2 (master mute, volume) -> OT3 headphones;
    //               IT4 line in -> OT5 streaming.
    b.Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 1, 0x00, 0x01, 62, 0, 2, 1, 2})
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, 2, 1, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 3, 3, 0x02, 0x03, 0, 2, 0})
        .Descriptor({0x24, 2, 4, 0x03, 0x06, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 3, 5, 0x01, 0x01, 0, 4, 0});
    AddStereoStreaming(b, 1, 1, 0x01, 0x09, rates);
    AddStereoStreaming(b, 2, 5, 0x82, 0x05, rates);
    auto device = std::make_unique<ProfileDevice>();
    device->usb = std::make_unique<UsbDevice>(
        b.DeviceDescriptor(), b.ConfigurationDescriptor(),
        std::map<uint8_t, std::u16string>{
            {1, u"Simulated Audio"}, {2, u"USB ASIO Interface"}, {3, u"SIM0003"}, {0x50, u"KVQ410"}},
        false);
    InstallUnits(*device);
    for (auto& unit : device->featureUnits) {
        unit->SetRange(2, {-64 * 256, 0, 256});
        unit->SetCurrent(2, 0, 0);
    }
    device->chip = std::make_shared<AsioIdentification>();
    return device;
}

}  // namespace sim
