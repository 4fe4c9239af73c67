// Vendor values of AudioControl units.
#include "usb/unit_vendor_controls.h"

#include <algorithm>

namespace sim {

void UnitVendorControls::Set(uint8_t unit, uint16_t wValue, std::vector<uint8_t> bytes)
{
    // Replaces any earlier value under the same unit and wValue. The value's length decides how
    // many bytes later IN and OUT requests move.
    m_values[{unit, wValue}] = std::move(bytes);
}

std::vector<uint8_t> UnitVendorControls::Get(uint8_t unit, uint16_t wValue) const
{
    auto it = m_values.find({static_cast<uint8_t>(unit), wValue});
    return it == m_values.end() ? std::vector<uint8_t>{} : it->second;
}

bool UnitVendorControls::Handles(const ControlSetup& setup) const
{
    return setup.Type() == 2 && setup.Recipient() == 1 &&
           m_values.count({static_cast<uint8_t>(setup.wIndex >> 8), setup.wValue}) != 0;
}

USBD_STATUS UnitVendorControls::HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    Transfer transfer{setup.In(), setup.bRequest, setup.wValue, setup.wIndex, {}};
    // A request for a value that does not exist, or any write while writes stall, is logged and
    // stalls. A write's log entry carries the bytes sent, and the store is left unchanged.
    if (!Handles(setup) || (!setup.In() && m_stallWrites)) {
        if (!setup.In()) {
            transfer.data = data;
        }
        m_log.push_back(transfer);
        return USBD_STATUS_STALL_PID;
    }
    auto& value = m_values[{static_cast<uint8_t>(setup.wIndex >> 8), setup.wValue}];
    if (setup.In()) {
        // An IN answer is cut to the shorter of the host's buffer and the value. For example, a
        // 2-byte value read with room for 4 answers 2 bytes.
        data.resize(std::min(data.size(), value.size()));
        std::copy_n(value.begin(), data.size(), data.begin());
    } else {
        // A write never changes the value's length: bytes beyond it are dropped, and a short write
        // leaves the value's tail as it was.
        std::copy_n(data.begin(), std::min(data.size(), value.size()), value.begin());
    }
    transfer.data = data;
    m_log.push_back(transfer);
    return USBD_STATUS_SUCCESS;
}

}  // namespace sim
