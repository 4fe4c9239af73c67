// Headsets built on the 7241 and 7243 chips: the chip's identification string at index 0x50, the unit ids the
// chip's volume stages have, and those stages answering in the chip's own register values.
#include "devices/device_profiles.h"

namespace sim {

namespace {

struct ChipHeadset {
    uint16_t vendor;
    uint16_t product;
    const char16_t* product_name;
    const char16_t* identification;
    uint8_t renderUnit;
    uint8_t renderTerminal;
    uint16_t renderTerminalType;
    uint8_t captureUnit;
    uint8_t captureTerminal;
    // The volume registers of the two units: range and the value at 0 dB.
    FeatureUnitControls::Range renderRange;
    int32_t renderZeroDb;
    FeatureUnitControls::Range captureRange;
    int32_t captureZeroDb;
};

// AudioControl: IT1 streaming -> FU (master mute, volume) -> OT headphones or speaker;
//               IT4 microphone -> FU (master mute, volume) -> OT streaming.
std::unique_ptr<ProfileDevice> MakeChipHeadset(const ChipHeadset& h)
{
    DescriptorBuilder b;
    b.Device(h.vendor, h.product, 1, 2, 3).Configuration(1, 0x80, 50);
    b.Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 1, 0x00, 0x01, 71, 0, 2, 1, 2})
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, h.renderUnit, 1, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 3, h.renderTerminal, uint8_t(h.renderTerminalType), uint8_t(h.renderTerminalType >> 8), 0,
                     h.renderUnit, 0})
        .Descriptor({0x24, 2, 4, 0x01, 0x02, 0, 1, 0x00, 0x00, 0, 0})
        .Descriptor({0x24, 6, h.captureUnit, 4, 1, 0x03, 0x00, 0})
        .Descriptor({0x24, 3, h.captureTerminal, 0x01, 0x01, 0, h.captureUnit, 0});
    AddHeadsetStreaming(b, 1, h.captureTerminal);
    auto device = std::make_unique<ProfileDevice>();
    device->usb = std::make_unique<UsbDevice>(
        b.DeviceDescriptor(), b.ConfigurationDescriptor(),
        std::map<uint8_t, std::u16string>{
            {1, u"Simulated Audio"}, {2, h.product_name}, {3, u"SIM0002"}, {0x50, h.identification}},
        false);
    InstallUnits(*device);
    for (auto& unit : device->featureUnits) {
        const bool render = unit->UnitId() == h.renderUnit;
        unit->SetRange(2, render ? h.renderRange : h.captureRange);
        unit->SetCurrent(2, 0, render ? h.renderZeroDb : h.captureZeroDb);
    }
    return device;
}

}  // namespace

// Headphones on the 7241's main stage (register -256 per table row, rows 0 to 37), the microphone on a stage of
// 1.5 dB per 256 from -36 dB to +22.5 dB.
std::unique_ptr<ProfileDevice> MakeHeadset7241()
{
    return MakeChipHeadset({0x1209, 0x7A41, u"7241 USB Headset", u"7241 USB Audio", 9, 3, 0x0302, 13, 6,
                            {-9472, 0, 256}, 0, {-7168, 2816, 256}, -1024});
}

// A headset whose headphones the 7243 describes as a speaker on terminal 6; the headphone stage has 192 per dB
// from -37 dB, the microphone stage 384 per 1.5 dB from -13.5 dB to +9 dB.
std::unique_ptr<ProfileDevice> MakeHeadset7243()
{
    return MakeChipHeadset({0x1B1C, 0x0A06, u"7243 USB Headset", u"7243 USB Audio", 9, 6, 0x0301, 13, 7,
                            {-7120, -16, 192}, -16, {0, 5760, 384}, 3456});
}

}  // namespace sim
