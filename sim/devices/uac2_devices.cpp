// USB Audio Class 2.0 devices: the AudioControl model of any 2.0 device (its clocks answering the common rates
// unless a profile sets others), the routing of its class requests, and the built-in stereo DAC.
#include "devices/device_profiles.h"

namespace sim {

namespace {

// These are the CS_INTERFACE descriptor type and the UAC2 clock source subtype.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kClockSourceSubtype = 0x0A;

// The class-specific descriptors of the AudioControl interface, each whole.
std::vector<std::vector<uint8_t>> ControlDescriptors(const std::vector<uint8_t>& config, uint8_t* interfaceNumber)
{
    std::vector<std::vector<uint8_t>> out;
    bool inside = false;
    // Walks the descriptors by their length byte. A length below 2, or one that runs past the
    // buffer, ends the walk, so it never loops forever or reads beyond the end.
    for (size_t i = 0; i + 1 < config.size() && config[i] >= 2 && i + config[i] <= config.size(); i += config[i]) {
        const uint8_t* d = &config[i];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            // Only an Audio/AudioControl interface (class 1, subclass 1) opens the span. The next
            // interface descriptor, such as an AudioStreaming one, closes it, so streaming class
            // descriptors are left out.
            inside = d[5] == 1 && d[6] == 1;
            if (inside) {
                *interfaceNumber = d[2];
            }
        } else if (inside && d[1] == kCsInterface && d[0] >= 4) {
            // Every entity descriptor has its subtype and id; a shorter one describes nothing.
            out.emplace_back(d, d + d[0]);
        }
    }
    return out;
}

std::unique_ptr<ProfileDevice> MakeUac2Dac()
{
    DescriptorBuilder b = Uac2DacDescriptors();
    auto device = std::make_unique<ProfileDevice>();
    device->usb = std::make_unique<UsbDevice>(
        b.DeviceDescriptor(), b.ConfigurationDescriptor(),
        std::map<uint8_t, std::u16string>{{1, u"Simulated Audio"}, {2, u"USB DAC"}, {3, u"SIM0020"}}, true);
    // Each DAC rate is a discrete subrange.
    std::vector<Uac2AudioControl::Subrange> rates;
    for (uint32_t rate : kUac2DacRates) {
        rates.push_back({rate, rate, 0});
    }
    InstallUac2Units(*device, rates);
    return device;
}

}  // namespace

bool IsUac2Device(const UsbDevice& usb)
{
    const auto& config = usb.ConfigurationBytes();
    // The first AudioControl interface decides: protocol 0x20 means 2.0, and a device without one
    // counts as 1.0.
    for (size_t i = 0; i + 1 < config.size() && config[i] >= 2 && i + config[i] <= config.size(); i += config[i]) {
        const uint8_t* d = &config[i];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9 && d[5] == 1 && d[6] == 1) {
            return d[7] == 0x20;
        }
    }
    return false;
}

UsbDevice::ControlHandler Uac2ControlHandler(UsbDevice& usb, Uac2AudioControl& control,
                                             UsbDevice::ControlHandler endpointRequests)
{
    // The handler keeps raw pointers, so usb and control must outlive it.
    UsbDevice* device = &usb;
    Uac2AudioControl* model = &control;
    const uint8_t controlInterface = control.InterfaceNumber();
    return [device, model, controlInterface, endpointRequests](const ControlSetup& setup, std::vector<uint8_t>& data) {
        if (setup.Recipient() == 2) {
            return endpointRequests ? endpointRequests(setup, data) : USBD_STATUS_STALL_PID;
        }
        // Interface requests are told apart by the low byte of wIndex, the interface number.
        if (setup.Recipient() == 1 && (setup.wIndex & 0xFF) == controlInterface) {
            return model->HandleControl(setup, data);
        }
        // Looked up on each request, so streaming requests stall until the device has a streaming
        // model and work once it does. Requests to the device itself always stall.
        StreamingModel* streaming = device->Streaming();
        return setup.Recipient() == 1 && streaming != nullptr ? streaming->StreamingRequest(setup, data)
                                                              : USBD_STATUS_STALL_PID;
    };
}

std::shared_ptr<Uac2AudioControl> InstallUac2Control(UsbDevice& usb, std::vector<Uac2AudioControl::Subrange> rates,
                                                     UsbDevice::ControlHandler endpointRequests)
{
    // An empty list means the common rates, each a discrete subrange with min equal to max and
    // resolution 0.
    if (rates.empty()) {
        for (uint32_t rate : kUac2CommonRates) {
            rates.push_back({rate, rate, 0});
        }
    }
    // Stays 0 when the configuration has no AudioControl interface.
    uint8_t controlInterface = 0;
    auto descriptors = ControlDescriptors(usb.ConfigurationBytes(), &controlInterface);
    auto control = std::make_shared<Uac2AudioControl>(descriptors, controlInterface);
    // Every clock runs at the first of its rates until the host sets one; the device's isochronous side hears
    // each frequency the clock takes.
    for (const auto& d : descriptors) {
        // Byte 3 of a clock source descriptor is its id. For the DAC, clock 9 gets six rates and
        // starts at 44100 Hz, which ClockChanged passes on directly because the listener is not
        // set yet.
        if (d[2] == kClockSourceSubtype) {
            control->SetClockRange(d[3], rates);
            control->SetFrequency(d[3], static_cast<uint32_t>(rates.front().min));
            usb.ClockChanged(d[3], control->Frequency(d[3]));
        }
    }
    UsbDevice* device = &usb;
    // From here on, every frequency the host sets reaches the device through this listener.
    control->SetFrequencyListener([device](uint8_t clockId, uint32_t hertz) { device->ClockChanged(clockId, hertz); });
    // Setting the clocks up is not a change the device reports.
    Uac2AudioControl::Interrupt setUp;
    while (control->TakeInterrupt(&setUp)) {
    }
    usb.SetControlHandler(Uac2ControlHandler(usb, *control, endpointRequests));
    return control;
}

void InstallUac2Units(ProfileDevice& device, std::vector<Uac2AudioControl::Subrange> rates)
{
    ProfileDevice* owner = &device;
    // Kept in audioControl2 so the model lives as long as the ProfileDevice. The endpoint lambda
    // reads owner->endpointRequests on each request, so a handler set after installation still
    // takes effect.
    device.audioControl2 =
        InstallUac2Control(*device.usb, std::move(rates), [owner](const ControlSetup& setup, std::vector<uint8_t>& data) {
            return owner->endpointRequests ? owner->endpointRequests(setup, data) : USBD_STATUS_STALL_PID;
        });
}

const DeviceProfile& Uac2DacProfile()
{
    // Built once on the first call, and the reference stays valid for the rest of the program.
    static const DeviceProfile profile = {
        "uac2-dac",
        "USB Audio Class 2.0 high-speed stereo DAC: 24-bit render on an asynchronous endpoint with feedback, 24-bit "
        "capture, one clock of 44.1 to 192 kHz, mute and volume",
        MakeUac2Dac};
    return profile;
}

}  // namespace sim
