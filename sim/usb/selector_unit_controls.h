// A USB Audio Class 1.0 selector unit as the device keeps it: the current input (numbered from 1) among the
// unit's input pins, read with GET_CUR and chosen with SET_CUR (wValue 0, one byte).
#pragma once

#include <cstdint>
#include <vector>

#include "usb/usb_device.h"

namespace sim {

class SelectorUnitControls {
public:
    enum Request : uint8_t {
        SET_CUR = 0x01,
        GET_CUR = 0x81,
    };

    struct Transfer {
        uint8_t request;
        uint16_t value;
        uint16_t index;
        std::vector<uint8_t> data;  // what was sent, or what was answered
    };

    // descriptor: the Selector Unit descriptor (bLength, 0x24, 5, bUnitID, bNrInPins, baSourceID..., iSelector).
    // The device starts on input 1.
    explicit SelectorUnitControls(std::vector<uint8_t> descriptor);

    uint8_t UnitId() const { return m_descriptor.size() > 3 ? m_descriptor[3] : 0; }
    uint8_t InputCount() const { return m_descriptor.size() > 4 ? m_descriptor[4] : 0; }
    const std::vector<uint8_t>& Descriptor() const { return m_descriptor; }

    // What the device holds; set directly, as a front-panel switch would (any value, 0 and out of range too).
    uint8_t Current() const { return m_current; }
    void SetCurrent(uint8_t input) { m_current = input; }

    // A class request to an interface whose wIndex names this unit. A selection outside 1 to the input count,
    // or a request other than GET_CUR and SET_CUR, stalls. false: not for this unit.
    bool Handles(const ControlSetup& setup) const;
    USBD_STATUS HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data);

    void StallRequests(uint8_t request) { m_stalled.push_back(request); }
    void ClearStalls() { m_stalled.clear(); }
    const std::vector<Transfer>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }

private:
    bool Stalled(uint8_t request) const;

    std::vector<uint8_t> m_descriptor;
    uint8_t m_current = 1;
    std::vector<uint8_t> m_stalled;
    std::vector<Transfer> m_log;
};

}  // namespace sim
