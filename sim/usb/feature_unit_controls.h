// The controls of one USB Audio Class 1.0 feature unit as the device keeps them: for every control selector and
// channel number that the unit's descriptor announces, a current value with its minimum, maximum and resolution,
// answered and set through the unit's class requests (GET_CUR/MIN/MAX/RES, SET_CUR).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "usb/usb_device.h"

namespace sim {

class FeatureUnitControls {
public:
    enum Request : uint8_t {
        SET_CUR = 0x01,
        GET_CUR = 0x81,
        GET_MIN = 0x82,
        GET_MAX = 0x83,
        GET_RES = 0x84,
    };

    struct Range {
        int32_t minimum = 0;
        int32_t maximum = 0;
        int32_t resolution = 1;
    };

    struct Transfer {
        uint8_t request;
        uint16_t value;
        uint16_t index;
        std::vector<uint8_t> data;  // what was sent, or what was answered
    };

    // descriptor: the Feature Unit descriptor (bLength, 0x24, 6, bUnitID, bSourceID, bControlSize, bmaControls...).
    // Every control present starts at 0 with the range of its width (a signed byte or word; 0 and 1 for switches).
    explicit FeatureUnitControls(std::vector<uint8_t> descriptor);

    uint8_t UnitId() const { return m_descriptor.size() > 3 ? m_descriptor[3] : 0; }
    const std::vector<uint8_t>& Descriptor() const { return m_descriptor; }
    // Whether the descriptor gives control selector cs to channel number cn (0 the master).
    bool Has(uint8_t cs, uint8_t cn) const;
    // Bytes of the control's parameter block: 2 for volume and delay, 1 for the rest.
    static uint16_t Width(uint8_t cs);

    // The range of a control on every channel that has it (wire units: 1/256 dB for volume, 1/4 dB for tone).
    void SetRange(uint8_t cs, Range range);
    Range GetRange(uint8_t cs) const;
    void SetCurrent(uint8_t cs, uint8_t cn, int32_t value);
    int32_t Current(uint8_t cs, uint8_t cn) const;

    // A class request on the AudioControl interface. wIndex carries the unit id in its high byte, wValue the
    // selector in its high byte and the channel number in its low byte. false: the device stalls.
    bool HandleClassRequest(uint8_t request, uint16_t wValue, uint16_t wIndex, uint8_t* data, uint16_t length);

    // The same as a device's control handler (UsbDevice::SetControlHandler): class requests to an interface whose
    // wIndex names this unit; anything else stalls.
    USBD_STATUS HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data);

    // Makes every later request with this code stall (0: any request) until cleared.
    void StallRequests(uint8_t request) { m_stalled.push_back(request); }
    void ClearStalls() { m_stalled.clear(); }

    const std::vector<Transfer>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }

private:
    bool Stalled(uint8_t request) const;

    std::vector<uint8_t> m_descriptor;
    std::map<uint8_t, Range> m_ranges;
    std::map<std::pair<uint8_t, uint8_t>, int32_t> m_current;
    std::vector<uint8_t> m_stalled;
    std::vector<Transfer> m_log;
};

}  // namespace sim
