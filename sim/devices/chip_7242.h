// The 7242 chip as a device sees it: one fixed configuration layout with a HID interface (number 3) through
// which the host writes the chip's six 16-bit registers (output report 0: 0x20, value low, value high, index) and
// reads the headphone jack (input report 0, bit 4 of its first byte set while nothing is plugged), and two
// one-byte answers to a vendor read that tell the chip revision.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/chip_behaviour.h"
#include "devices/device_profiles.h"
#include "usb/descriptor_builder.h"

namespace sim {

class Chip7242 : public ChipBehaviour {
public:
    struct Access {
        enum Kind { RegisterWrite, JackRead, ChipRead } kind;
        uint8_t index;   // register index, or the vendor read's wIndex
        uint16_t value;  // the value written, the report's first byte, or the answer
        bool operator==(const Access&) const = default;
    };
    static constexpr int kRegisters = 6;

    // d and b: the answers to the vendor read with wIndex 9 and 8.
    Chip7242(uint8_t answerD, uint8_t answerB) : m_answerD(answerD), m_answerB(answerB) {}

    bool Handles(const ControlSetup& setup) const override;
    USBD_STATUS HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data) override;

    uint16_t Register(int index) const;
    // Every access in the order the chip saw it.
    std::vector<Access> Log() const;
    // The register writes alone, as (index, value).
    std::vector<std::pair<uint8_t, uint16_t>> RegisterWrites() const;
    void ClearLog();
    void SetHeadphonesPlugged(bool plugged);
    // Makes every later register write stall (or not).
    void StallRegisterWrites(bool stall);

private:
    mutable std::mutex m_lock;
    uint8_t m_answerD;
    uint8_t m_answerB;
    uint16_t m_registers[kRegisters] = {};
    bool m_plugged = false;
    bool m_stallWrites = false;
    std::vector<Access> m_log;
};

// The chip's configuration: the fixed layout of its AudioControl and AudioStreaming interfaces, then its HID
// interface. The identification string (index 0x50) is the chip's.
DescriptorBuilder Chip7242Descriptors(uint16_t idVendor, uint16_t idProduct);

// A plugged-in 7242 device with its units, ranges and chip model (device->chip is a Chip7242).
std::unique_ptr<ProfileDevice> MakeChip7242Device(uint16_t idVendor, uint16_t idProduct, uint8_t answerD,
                                                  uint8_t answerB);

}  // namespace sim
