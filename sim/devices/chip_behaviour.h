// What a chip adds to a simulated device beside its class-defined units: requests of its own (vendor requests,
// HID reports) that it answers before the units see them.
#pragma once

#include <vector>

#include "usb/usb_device.h"

namespace sim {

class ChipBehaviour {
public:
    virtual ~ChipBehaviour() = default;
    // Whether the request is the chip's; if so HandleControl answers it.
    virtual bool Handles(const ControlSetup& setup) const = 0;
    virtual USBD_STATUS HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data) = 0;
};

}  // namespace sim
