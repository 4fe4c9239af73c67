/*
 * Models the 7250 chip's control requests: a memory image per feature unit, read with GET_MEM, and
 * one-byte vendor switches that the image gates per channel. Handles claims a request only when it
 * goes to an interface and the high byte of wIndex names a unit with an image. HandleControl then
 * serves either the memory read or a vendor SET_CUR/GET_CUR, and logs every write it accepts. All
 * state sits under one mutex, so Switch and Writes can run while requests arrive.
 */
#include "devices/chip_7250.h"

#include "usb/audio_control_requests.h"
#include "usb/uac1_audio_control.h"

namespace sim {

namespace {

constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMem = 0x85;
constexpr uint8_t kHeadphoneUnit = 10;
constexpr uint8_t kMixdownUnit = 11;
constexpr uint8_t kCaptureUnit = 13;
// A switch on the master channel alone (0x8B is bit 10, 0x8C bit 11).
constexpr uint16_t MasterBit(uint8_t cs) { return static_cast<uint16_t>(1u << (cs - 0x81)); }

}  // namespace

Chip7250::Chip7250(const std::map<uint8_t, std::vector<uint16_t>>& maps)
{
    for (const auto& [unit, entries] : maps) {
        m_memory[unit] = Uac1AudioControl::VendorControlMap(2, entries);
    }
}

bool Chip7250::Handles(const ControlSetup& setup) const
{
    if (setup.Recipient() != 1 || m_memory.count(static_cast<uint8_t>(setup.wIndex >> 8)) == 0) {
        return false;
    }
    // Class requests reach the chip only as GET_MEM, and vendor ones only with bit 15 of wValue
    // set (selector 0x80 or above); every other request falls through to the feature-unit models.
    return (setup.Type() == 1 && setup.bRequest == kGetMem) || (setup.Type() == 2 && (setup.wValue & 0x8000) != 0);
}

bool Chip7250::MapHas(uint8_t unit, uint8_t cs, uint8_t channel) const
{
    const std::vector<uint8_t>& memory = m_memory.at(unit);
    const size_t at = 19 + 2 * size_t(channel);
    // Channel 0 reads bytes 19 and 20. Selectors outside 0x81 to 0x90 have no bit in the 16-bit
    // word, and a channel past the image's end answers false.
    if (at + 1 >= memory.size() || cs <= 0x80 || cs > 0x90) {
        return false;
    }
    const uint16_t entry = static_cast<uint16_t>(memory[at] | memory[at + 1] << 8);
    return ((entry >> (cs - 0x81)) & 1) != 0;
}

USBD_STATUS Chip7250::HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const uint8_t unit = static_cast<uint8_t>(setup.wIndex >> 8);
    if (setup.Type() == 1) {
        const std::vector<uint8_t>& memory = m_memory.at(unit);
        // An offset at or past the image's end stalls.
        if (!setup.In() || setup.wValue >= memory.size()) {
            return USBD_STATUS_STALL_PID;
        }
        ReplyWithin(data, std::vector<uint8_t>(memory.begin() + setup.wValue, memory.end()));
        return USBD_STATUS_SUCCESS;
    }
    const uint8_t cs = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t channel = static_cast<uint8_t>(setup.wValue);
    // With the maps below, 0x8C on unit 10 channel 0 passes, while the same switch on channel 1
    // stalls.
    if (!MapHas(unit, cs, channel) || data.empty()) {
        return USBD_STATUS_STALL_PID;
    }
    if (setup.bRequest == kSetCur && !setup.In()) {
        // Keyed by the whole wValue, so each channel keeps its own value.
        m_values[setup.wValue] = data[0];
        m_writes.emplace_back(cs, data[0]);
        return USBD_STATUS_SUCCESS;
    }
    if (setup.bRequest == kGetCur && setup.In()) {
        auto it = m_values.find(setup.wValue);
        ReplyWithin(data, {it != m_values.end() ? it->second : uint8_t{0}});
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

uint8_t Chip7250::Switch(uint8_t cs) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    // The key cs << 8 is channel 0, the master.
    auto it = m_values.find(static_cast<uint16_t>(cs << 8));
    return it != m_values.end() ? it->second : 0;
}

std::vector<std::pair<uint8_t, uint8_t>> Chip7250::Writes() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_writes;
}

// AudioControl: IT1 streaming -> FU11 (master mute; mixdown switch) -> FU10 (master mute, volume; virtualiser
//               switch) -> OT3 headphones; IT4 microphone -> FU13 (master mute, volume) -> OT6 streaming.
// The stream runs its processing units from the headphones upstream: the virtualiser first, then the mixdown.
std::unique_ptr<ProfileDevice> MakeHeadset7250()
{
    DescriptorBuilder b;
    b.Device(0x2B0D, 0x0086, 1, 2, 3).Configuration(1, 0x80, 50);
    // 81 is the total length of the eight descriptors below, each one length byte longer than
    // listed: 10+12+10+10+9+12+9+9.
    b.Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 1, 0x00, 0x01, 81, 0, 2, 1, 2})
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0})
        .Descriptor({0x24, 6, kMixdownUnit, 1, 1, 0x01, 0x00, 0x00, 0})
        .Descriptor({0x24, 6, kHeadphoneUnit, kMixdownUnit, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 3, 3, 0x02, 0x03, 0, kHeadphoneUnit, 0})
        .Descriptor({0x24, 2, 4, 0x01, 0x02, 0, 1, 0x00, 0x00, 0, 0})
        .Descriptor({0x24, 6, kCaptureUnit, 4, 1, 0x03, 0x00, 0})
        .Descriptor({0x24, 3, 6, 0x01, 0x01, 0, kCaptureUnit, 0});
    AddHeadsetStreaming(b, 1, 6);
    auto device = std::make_unique<ProfileDevice>();
    device->usb = std::make_unique<UsbDevice>(
        b.DeviceDescriptor(), b.ConfigurationDescriptor(),
        std::map<uint8_t, std::u16string>{
            {1, u"Simulated Audio"}, {2, u"7250 USB Headset"}, {3, u"SIM0003"}, {0x50, u"KVQ4116 USB Audio"}},
        false);
    // Only the master words carry a bit, so vendor requests on any other channel stall.
    device->chip = std::make_shared<Chip7250>(std::map<uint8_t, std::vector<uint16_t>>{
        {kMixdownUnit, {MasterBit(Chip7250::kMixdown), 0, 0}},
        {kHeadphoneUnit, {MasterBit(Chip7250::kVirtualiser), 0, 0}}});
    // Its handler asks device->chip first, so GET_MEM and the vendor switches go to the chip and
    // the class controls go to the units.
    InstallUnits(*device);
    return device;
}

}  // namespace sim
