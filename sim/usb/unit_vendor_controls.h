// The vendor requests a chip answers on an AudioControl unit or terminal: a little store of values, each named
// by the unit id and wValue (a vendor on/off control: the selector with bit 7 in the high byte and the channel
// number in the low byte; an output terminal's output type: 0x0800), read by an IN vendor request and written by
// an OUT one, whatever the request code. Values that were never set are not there: requests for them stall.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "usb/usb_device.h"

namespace sim {

class UnitVendorControls {
public:
    struct Transfer {
        bool in;
        uint8_t request;
        uint16_t value;
        uint16_t index;
        std::vector<uint8_t> data;  // what was sent, or what was answered
    };

    // Makes a value exist (and sets it).
    void Set(uint8_t unit, uint16_t wValue, std::vector<uint8_t> bytes);
    // The value's bytes, empty when it does not exist.
    std::vector<uint8_t> Get(uint8_t unit, uint16_t wValue) const;

    // A vendor request to an interface (wIndex: the unit id in the high byte) for a value that exists.
    bool Handles(const ControlSetup& setup) const;
    USBD_STATUS HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data);

    // Makes every later write (OUT request) stall until cleared.
    void StallWrites(bool stall) { m_stallWrites = stall; }
    const std::vector<Transfer>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }

private:
    std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> m_values;
    bool m_stallWrites = false;
    std::vector<Transfer> m_log;
};

}  // namespace sim
