#include "devices/chip_7242.h"

namespace sim {

namespace {

constexpr uint16_t kHidInterface = 3;
constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kSetReport = 0x09;
constexpr uint16_t kInputReport0 = 0x0100;
constexpr uint16_t kOutputReport0 = 0x0200;
constexpr uint8_t kRegisterReport = 0x20;
constexpr uint8_t kChipRead = 0x81;
constexpr uint8_t kJackUnplugged = 0x10;

// One render alternate setting of the layout: 16-bit PCM of `channels` at the listed rates on OUT endpoint 1,
// whose packets have room for one frame more than a millisecond of the highest rate (or of `carried`, a rate the
// setting plays at without declaring it).
void RenderSetting(DescriptorBuilder& b, uint8_t alternate, uint8_t channels, std::vector<uint32_t> rates,
                   uint32_t carried = 0)
{
    b.Interface(1, alternate, 1, 1, 2, 0).Descriptor({0x24, 1, 1, 1, 0x01, 0x00});
    std::vector<uint8_t> format{static_cast<uint8_t>(8 + 3 * rates.size()), 0x24, 2, 1, channels, 2, 16,
                                static_cast<uint8_t>(rates.size())};
    uint32_t highest = 0;
    for (uint32_t rate : rates) {
        format.insert(format.end(), {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)});
        highest = std::max(highest, rate);
    }
    highest = std::max(highest, carried);
    const uint16_t packet = static_cast<uint16_t>((highest / 1000 + 1) * channels * 2);
    b.Bytes(format).Bytes({9, 5, 0x01, 0x09, Lo(packet), Hi(packet), 1, 0, 0}).Descriptor({0x25, 1, 0x01, 0, 0, 0});
}

}  // namespace

bool Chip7242::Handles(const ControlSetup& setup) const
{
    if (setup.Type() == 2 && setup.Recipient() == 3) {
        return setup.bRequest == kChipRead && setup.In();
    }
    return setup.Type() == 1 && setup.Recipient() == 1 && setup.wIndex == kHidInterface;
}

USBD_STATUS Chip7242::HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (setup.Type() == 2) {
        if (data.empty() || (setup.wIndex != 8 && setup.wIndex != 9)) {
            return USBD_STATUS_STALL_PID;
        }
        data[0] = setup.wIndex == 9 ? m_answerD : m_answerB;
        m_log.push_back({Access::ChipRead, static_cast<uint8_t>(setup.wIndex), data[0]});
        return USBD_STATUS_SUCCESS;
    }
    if (setup.bRequest == kSetReport && !setup.In() && setup.wValue == kOutputReport0) {
        if (m_stallWrites || data.size() != 4 || data[0] != kRegisterReport || data[3] >= kRegisters) {
            return USBD_STATUS_STALL_PID;
        }
        const uint16_t value = static_cast<uint16_t>(data[1] | data[2] << 8);
        m_registers[data[3]] = value;
        m_log.push_back({Access::RegisterWrite, data[3], value});
        return USBD_STATUS_SUCCESS;
    }
    if (setup.bRequest == kGetReport && setup.In() && setup.wValue == kInputReport0 && !data.empty()) {
        std::fill(data.begin(), data.end(), 0);
        data[0] = m_plugged ? 0 : kJackUnplugged;
        m_log.push_back({Access::JackRead, 0, data[0]});
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

uint16_t Chip7242::Register(int index) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_registers[index];
}

std::vector<Chip7242::Access> Chip7242::Log() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_log;
}

std::vector<std::pair<uint8_t, uint16_t>> Chip7242::RegisterWrites() const
{
    std::vector<std::pair<uint8_t, uint16_t>> writes;
    for (const Access& access : Log()) {
        if (access.kind == Access::RegisterWrite) {
            writes.emplace_back(access.index, access.value);
        }
    }
    return writes;
}

void Chip7242::ClearLog()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_log.clear();
}

void Chip7242::SetHeadphonesPlugged(bool plugged)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_plugged = plugged;
}

void Chip7242::StallRegisterWrites(bool stall)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stallWrites = stall;
}

DescriptorBuilder Chip7242Descriptors(uint16_t idVendor, uint16_t idProduct)
{
    DescriptorBuilder b;
    b.Device(idVendor, idProduct, 1, 2, 0).Configuration(1, 0x80, 50);
    // AudioControl. Render: IT1 streaming (8 ch) -> MU10 (with FU9 mic and FU11 line) -> FU13 -> OT3 speakers.
    // Capture: IT4 mic -> FU8, IT5 line -> FU15, IT6 S/PDIF -> FU16, MU10 -> MU14 -> FU2 stereo mix, all four
    // -> SU12 -> OT7 streaming.
    b.Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 1, 0x00, 0x01, 200, 0, 2, 1, 2})
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 8, 0x3F, 0x06, 0, 0})
        .Descriptor({0x24, 2, 4, 0x01, 0x02, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, 8, 4, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 6, 9, 4, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 4, 10, 3, 1, 9, 11, 8, 0x3F, 0x06, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                     0xFF, 0xFF, 0xFF, 0})
        .Descriptor({0x24, 6, 13, 10, 1, 0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0})
        .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 13, 0})
        .Descriptor({0x24, 4, 14, 1, 10, 2, 0x03, 0x00, 0, 0xFF, 0xFF, 0})
        .Descriptor({0x24, 3, 7, 0x01, 0x01, 0, 12, 0})
        .Descriptor({0x24, 5, 12, 4, 8, 15, 16, 2, 0})
        .Descriptor({0x24, 2, 5, 0x03, 0x06, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, 15, 5, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 6, 11, 5, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 2, 6, 0x05, 0x06, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, 2, 14, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 6, 16, 6, 1, 0x01, 0x00, 0x00, 0});
    // Render: alternate settings of 8, 2, 4 and 6 channels at 44.1 and 48 kHz, and one 2-channel setting at a
    // single rate, whose endpoint carries the 96 kHz the driver runs it at.
    b.Interface(1, 0, 0, 1, 2, 0);
    RenderSetting(b, 1, 8, {44100, 48000});
    RenderSetting(b, 2, 2, {44100, 48000});
    RenderSetting(b, 3, 4, {44100, 48000});
    RenderSetting(b, 4, 6, {44100, 48000});
    RenderSetting(b, 5, 2, {88200}, 96000);
    // Capture: stereo 16-bit at 44.1 and 48 kHz on an asynchronous IN endpoint.
    b.Interface(2, 0, 0, 1, 2, 0)
        .Interface(2, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 1, 7, 1, 0x01, 0x00})
        .Descriptor({0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00})
        .Bytes({9, 5, 0x82, 0x05, 196, 0, 1, 0, 0})
        .Descriptor({0x25, 1, 0x01, 0, 0, 0});
    // HID: the register and jack reports.
    b.Interface(3, 0, 1, 3, 0, 0).Descriptor({0x21, 0x11, 0x01, 0, 1, 0x22, 34, 0}).Endpoint(0x83, 0x03, 8, 10);
    return b;
}

std::unique_ptr<ProfileDevice> MakeChip7242Device(uint16_t idVendor, uint16_t idProduct, uint8_t answerD,
                                                  uint8_t answerB)
{
    DescriptorBuilder b = Chip7242Descriptors(idVendor, idProduct);
    auto device = std::make_unique<ProfileDevice>();
    device->usb = std::make_unique<UsbDevice>(
        b.DeviceDescriptor(), b.ConfigurationDescriptor(),
        std::map<uint8_t, std::u16string>{{1, u"Simulated Audio"}, {2, u"USB Sound 7242"}, {0x50, u"\x0B\x05\x50"}},
        false);
    device->chip = std::make_shared<Chip7242>(answerD, answerB);
    InstallUnits(*device);
    // Volumes: -48 to 0 dB on the wire; unit 13 down to its table's last device value.
    for (auto& unit : device->featureUnits) {
        const bool table = unit->UnitId() == 13;
        unit->SetRange(2, {table ? -9728 : -48 * 256, 0, 256});
    }
    return device;
}

}  // namespace sim
