#include "devices/device_profiles.h"

#include "devices/chip_7242.h"
#include "devices/chip_7250.h"

namespace sim {

namespace {

// The headset's identity and the entities of its AudioControl interface.
constexpr uint16_t kHeadsetVendor = 0x1209;
constexpr uint16_t kHeadsetProduct = 0x7A01;
constexpr uint8_t kRenderFeatureUnit = 2;

std::unique_ptr<ProfileDevice> MakeHeadset()
{
    DescriptorBuilder b = DefaultHeadsetDescriptors();
    auto device = std::make_unique<ProfileDevice>();
    device->usb = std::make_unique<UsbDevice>(
        b.DeviceDescriptor(), b.ConfigurationDescriptor(),
        std::map<uint8_t, std::u16string>{{1, u"Simulated Audio"}, {2, u"USB Headset"}, {3, u"SIM0001"},
                                          {0x50, u"UAC1 Headset"}},
        false);
    InstallUnits(*device);
    // The render feature unit: -64 dB to 0 dB in 1/256 dB steps, starting at unity gain.
    for (auto& unit : device->featureUnits) {
        if (unit->UnitId() == kRenderFeatureUnit) {
            unit->SetRange(2, {-64 * 256, 0, 256});
            unit->SetCurrent(2, 0, 0);
        }
    }
    return device;
}

}  // namespace

void AddHeadsetStreaming(DescriptorBuilder& b, uint8_t renderTerminal, uint8_t captureTerminal)
{
    // Render: stereo 16-bit at 44100 and 48000 Hz on an adaptive OUT endpoint with a rate control.
    b.Interface(1, 0, 0, 1, 2, 0)
        .Interface(1, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 1, renderTerminal, 1, 0x01, 0x00})
        .Descriptor({0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00})
        .Bytes({9, 5, 0x01, 0x09, 192, 0, 1, 0, 0})
        .Descriptor({0x25, 1, 0x01, 0, 0, 0});
    // Capture: mono 16-bit at 48000 Hz on an asynchronous IN endpoint.
    b.Interface(2, 0, 0, 1, 2, 0)
        .Interface(2, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 1, captureTerminal, 1, 0x01, 0x00})
        .Descriptor({0x24, 2, 1, 1, 2, 16, 1, 0x80, 0xBB, 0x00})
        .Bytes({9, 5, 0x82, 0x05, 96, 0, 1, 0, 0})
        .Descriptor({0x25, 1, 0x00, 0, 0, 0});
}

DescriptorBuilder DefaultHeadsetDescriptors()
{
    DescriptorBuilder b;
    b.Device(kHeadsetVendor, kHeadsetProduct, 1, 2, 3).Configuration(1, 0x80, 50);
    // AudioControl: IT1 streaming -> FU2 (master mute, volume) -> OT3 headphones;
    //               IT4 microphone -> SU5 (one input) -> OT6 streaming.
    b.Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 1, 0x00, 0x01, 69, 0, 2, 1, 2})
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, kRenderFeatureUnit, 1, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 3, 3, 0x02, 0x03, 0, kRenderFeatureUnit, 0})
        .Descriptor({0x24, 2, 4, 0x01, 0x02, 0, 1, 0x00, 0x00, 0, 0})
        .Descriptor({0x24, 5, 5, 1, 4, 0})
        .Descriptor({0x24, 3, 6, 0x01, 0x01, 0, 5, 0});
    AddHeadsetStreaming(b, 1, 6);
    return b;
}

DescriptorBuilder Uac2DacDescriptors()
{
    constexpr uint8_t kClock = 9;
    DescriptorBuilder b;
    b.Device(kHeadsetVendor, 0x7A20, 1, 2, 3, 0x0200).DeviceClass(0xEF, 2, 1).Configuration(1, 0x80, 50);
    // AudioControl: clock source 9 (internal, programmable: frequency read/write, validity read);
    //               IT1 streaming -> FU2 (master mute, volume) -> OT3 speaker;
    //               IT4 line in -> OT5 streaming. Every terminal runs off clock 9.
    b.Bytes({8, 0x0B, 0, 3, 1, 0, 0x20, 0})
        .Interface(0, 0, 0, 1, 1, 0x20)
        .Descriptor({0x24, 1, 0x00, 0x02, 0x01, 0, 0, 0})
        .Descriptor({0x24, 10, kClock, 0x03, 0x07, 0, 0})
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, kClock, 2, 0x03, 0, 0, 0, 0, 0, 0, 0})
        .Descriptor({0x24, 6, kRenderFeatureUnit, 1, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, kRenderFeatureUnit, kClock, 0, 0, 0})
        .Descriptor({0x24, 2, 4, 0x03, 0x06, 0, kClock, 2, 0x03, 0, 0, 0, 0, 0, 0, 0})
        .Descriptor({0x24, 3, 5, 0x01, 0x01, 0, 4, kClock, 0, 0, 0});
    // Render: 24 bits in 3-byte subslots; a packet each microframe with room for one frame beyond 192 kHz, and
    // the feedback endpoint read every 8 microframes.
    b.Interface(1, 0, 0, 1, 2, 0x20)
        .Interface(1, 1, 2, 1, 2, 0x20)
        .Descriptor({0x24, 1, 1, 0x04, 1, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0})
        .Descriptor({0x24, 2, 1, 3, 24})
        .Endpoint(0x01, 0x05, 156, 1)
        .Descriptor({0x25, 1, 0, 0, 0, 0, 0})
        .Endpoint(0x81, 0x11, 4, 4);
    // Capture: the same format on an asynchronous IN endpoint.
    b.Interface(2, 0, 0, 1, 2, 0x20)
        .Interface(2, 1, 1, 1, 2, 0x20)
        .Descriptor({0x24, 1, 5, 0x04, 1, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0})
        .Descriptor({0x24, 2, 1, 3, 24})
        .Endpoint(0x82, 0x05, 156, 1)
        .Descriptor({0x25, 1, 0, 0, 0, 0, 0});
    return b;
}

void InstallUnits(ProfileDevice& device)
{
    if (IsUac2Device(*device.usb)) {
        InstallUac2Units(device);
        return;
    }
    // Every feature unit and selector unit of the AudioControl descriptors gets its device-side state.
    const auto& config = device.usb->ConfigurationBytes();
    for (size_t i = 9; i + 4 < config.size() && config[i] >= 2 && i + config[i] <= config.size(); i += config[i]) {
        const uint8_t* d = &config[i];
        if (d[1] != 0x24) {
            continue;
        }
        if (d[2] == 6 && d[0] >= 7) {
            device.featureUnits.push_back(
                std::make_unique<FeatureUnitControls>(std::vector<uint8_t>(d, d + d[0])));
        } else if (d[2] == 5 && d[0] >= 6 && d[4] >= 1) {
            device.selectors[d[3]] = {1, d[4]};
        }
    }
    InstallFeatureUnits(device);
}

void InstallFeatureUnits(ProfileDevice& device)
{
    ProfileDevice* owner = &device;
    device.usb->SetControlHandler([owner](const ControlSetup& setup, std::vector<uint8_t>& data) -> USBD_STATUS {
        if (owner->chip != nullptr && owner->chip->Handles(setup)) {
            return owner->chip->HandleControl(setup, data);
        }
        if (setup.Recipient() == 2) {
            return owner->endpointRequests ? owner->endpointRequests(setup, data) : USBD_STATUS_STALL_PID;
        }
        const uint8_t unitId = static_cast<uint8_t>(setup.wIndex >> 8);
        for (auto& unit : owner->featureUnits) {
            if (unit->UnitId() == unitId) {
                return unit->HandleControl(setup, data);
            }
        }
        // A selector answers its current input (GET_CUR), 1 and its input count (GET_MIN, GET_MAX, GET_RES 1),
        // and takes SET_CUR of an input it has.
        auto selector = owner->selectors.find(unitId);
        if (selector == owner->selectors.end() || setup.Type() != 1 || data.empty()) {
            return USBD_STATUS_STALL_PID;
        }
        auto& [current, inputs] = selector->second;
        switch (setup.bRequest) {
        case FeatureUnitControls::SET_CUR:
            if (data[0] < 1 || data[0] > inputs) {
                return USBD_STATUS_STALL_PID;
            }
            current = data[0];
            return USBD_STATUS_SUCCESS;
        case FeatureUnitControls::GET_CUR:
            data[0] = current;
            return USBD_STATUS_SUCCESS;
        case FeatureUnitControls::GET_MIN:
        case FeatureUnitControls::GET_RES:
            data[0] = 1;
            return USBD_STATUS_SUCCESS;
        case FeatureUnitControls::GET_MAX:
            data[0] = inputs;
            return USBD_STATUS_SUCCESS;
        default:
            return USBD_STATUS_STALL_PID;
        }
    });
}

const std::vector<DeviceProfile>& BuiltInProfiles()
{
    static const std::vector<DeviceProfile> profiles = {
        {"headset", "USB Audio Class 1.0 headset: stereo headphones (mute, volume), mono microphone (selector)",
         MakeHeadset},
        {"asio-interface", "USB Audio Class 1.0 interface served to ASIO: stereo headphones and stereo line input, "
         "16 and 24-bit at 44100 and 48000 Hz", MakeAsioInterface},
        {"chip7241", "7241 headset: stereo headphones and mono microphone through the chip's volume stages",
         MakeHeadset7241},
        {"chip7243", "7243 headset: stereo headphones (a speaker terminal to the chip) and mono microphone",
         MakeHeadset7243},
        {"chip7250",
         "7250 headset: 7.1 render through the host's headphone virtualiser or surround mixdown to stereo "
         "headphones (effect switches on the headphone unit), mono microphone",
         MakeHeadset7250},
        {"chip7242",
         "7242 chip: 8, 2, 4 and 6-channel render with speaker, headphone and S/PDIF output types, capture from "
         "microphone, line and S/PDIF through a selector",
         [] { return MakeChip7242Device(0x1209, 0x7242, 0x9F, 0x01); }},
        {"chip7242-jackpoll",
         "7242 chip in product 1E7D:3750: 6 and 2-channel render on speakers, headphone jack polled every 50 ms",
         [] { return MakeChip7242Device(0x1E7D, 0x3750, 0x9F, 0x83); }},
        Uac2DacProfile(),
    };
    return profiles;
}

const DeviceProfile* FindProfile(const std::string& name)
{
    for (const auto& profile : BuiltInProfiles()) {
        if (name == profile.name) {
            return &profile;
        }
    }
    return nullptr;
}

}  // namespace sim
