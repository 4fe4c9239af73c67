// A selector unit's current input.
#include "usb/selector_unit_controls.h"

#include <algorithm>

namespace sim {

SelectorUnitControls::SelectorUnitControls(std::vector<uint8_t> descriptor) : m_descriptor(std::move(descriptor)) {}

bool SelectorUnitControls::Stalled(uint8_t request) const
{
    // An entry of 0 stalls every request; any other entry stalls only the request with that
    // bRequest.
    return std::any_of(m_stalled.begin(), m_stalled.end(), [&](uint8_t r) { return r == 0 || r == request; });
}

bool SelectorUnitControls::Handles(const ControlSetup& setup) const
{
    // Only class requests to an interface whose wIndex high byte names this unit.
    return setup.Type() == 1 && setup.Recipient() == 1 && (setup.wIndex >> 8) == UnitId();
}

USBD_STATUS SelectorUnitControls::HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    Transfer transfer{setup.bRequest, setup.wValue, setup.wIndex, {}};
    const bool in = setup.In();
    // bit 7 of bRequest must match the transfer's direction, so a GET must be IN and a SET must be
    // OUT; wValue must be 0 and data non-empty.
    bool ok = Handles(setup) && setup.wValue == 0 && !data.empty() && !Stalled(setup.bRequest) &&
              in == ((setup.bRequest & 0x80) != 0);
    if (ok && setup.bRequest == GET_CUR) {
        data.resize(1);
        data[0] = m_current;
    } else if (ok && setup.bRequest == SET_CUR) {
        // Inputs count from 1: with three inputs, 0 or 4 stalls and the current input stays.
        ok = data[0] >= 1 && data[0] <= InputCount();
        if (ok) {
            m_current = data[0];
        }
    } else {
        ok = false;
    }
    // The log keeps at most one byte, and none for an IN request that stalled.
    if (!in || ok) {
        transfer.data.assign(data.begin(), data.begin() + std::min<size_t>(data.size(), 1));
    }
    m_log.push_back(transfer);
    return ok ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
}

}  // namespace sim
