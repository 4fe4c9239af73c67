// The 7250 chip as a device sees it: its render feature units keep vendor control maps in their memory space
// (read with GET_MEM) announcing the two effect switches 0x8B (surround mixdown) and 0x8C (headphone
// virtualiser), which the host reads and writes with one-byte vendor requests. The chip itself renders nothing:
// the effects run in the host, the endpoint takes two channels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/chip_behaviour.h"
#include "devices/device_profiles.h"

namespace sim {

class Chip7250 : public ChipBehaviour {
public:
    static constexpr uint8_t kMixdown = 0x8B;
    static constexpr uint8_t kVirtualiser = 0x8C;

    // Per feature unit holding a map, its entries: one 16-bit word per channel, master first, with bit k - 1 for
    // vendor control 0x80 | k.
    explicit Chip7250(const std::map<uint8_t, std::vector<uint16_t>>& maps);

    bool Handles(const ControlSetup& setup) const override;
    USBD_STATUS HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data) override;

    // The switch's value on the master channel as the host last wrote it (0 before).
    uint8_t Switch(uint8_t cs) const;
    // Every vendor write in order, as (control selector, value).
    std::vector<std::pair<uint8_t, uint8_t>> Writes() const;

private:
    bool MapHas(uint8_t unit, uint8_t cs, uint8_t channel) const;

    mutable std::mutex m_lock;
    std::map<uint8_t, std::vector<uint8_t>> m_memory;  // by unit
    std::map<uint16_t, uint8_t> m_values;              // cs << 8 | channel (each switch lives on one unit)
    std::vector<std::pair<uint8_t, uint8_t>> m_writes;
};

// A headset on the 7250: identification "KVQ4116" (variant 6) at string index 0x50, id 2B0D:0086; headphones
// behind feature unit 11 (master mute, the mixdown switch) and feature unit 10 (master mute and volume, the
// virtualiser switch), a microphone on feature unit 13. The render endpoint takes two 16-bit channels at 44.1 and
// 48 kHz; Windows sees it as eight.
std::unique_ptr<ProfileDevice> MakeHeadset7250();

}  // namespace sim
