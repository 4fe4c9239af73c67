// A feature unit's controls answered per control selector and channel.
#include "usb/feature_unit_controls.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint8_t CS_VOLUME = 2;
constexpr uint8_t CS_DELAY = 8;
constexpr uint8_t CS_BASS = 3;
constexpr uint8_t CS_TREBLE = 5;

// Volume, selectors 3 through 5, and delay carry signed levels. Every other selector is treated as
// an on/off switch.
bool IsLevel(uint8_t cs) { return cs == CS_VOLUME || (cs >= CS_BASS && cs <= CS_TREBLE) || cs == CS_DELAY; }

int32_t SignExtend(uint32_t raw, uint16_t width)
{
    // The raw value is sign-extended from its width: 0x80 at width 1 gives -128, and 0xFF00 at
    // width 2 gives -256.
    return width == 1 ? static_cast<int8_t>(raw) : static_cast<int16_t>(raw);
}

}  // namespace

FeatureUnitControls::FeatureUnitControls(std::vector<uint8_t> descriptor) : m_descriptor(std::move(descriptor))
{
    // Each of the 16 selectors gets a default step of 1 and a range: 0 to 1 for switches, -128 to
    // 127 for one-byte levels, -32767 to 32767 for two-byte levels.
    for (uint8_t cs = 1; cs <= 16; ++cs) {
        if (!IsLevel(cs)) {
            m_ranges[cs] = {0, 1, 1};
        } else if (Width(cs) == 1) {
            m_ranges[cs] = {-128, 127, 1};
        } else {
            m_ranges[cs] = {-32767, 32767, 1};
        }
    }
}

// Only volume and delay are two bytes wide; every other control is one byte.
uint16_t FeatureUnitControls::Width(uint8_t cs) { return cs == CS_VOLUME || cs == CS_DELAY ? 2 : 1; }

bool FeatureUnitControls::Has(uint8_t cs, uint8_t cn) const
{
    if (m_descriptor.size() < 7 || cs == 0 || cs > 16) {
        return false;
    }
    // n is bControlSize at offset 5. length is capped by both bLength and the bytes actually held.
    const size_t n = m_descriptor[5];
    const size_t length = std::min<size_t>(m_descriptor[0], m_descriptor.size());
    // The bitmaps lie between bControlSize and the closing iFeature byte.
    if (n == 0 || length < 7 || cn >= (length - 7) / n) {
        return false;
    }
    // Only the first two bytes of a bitmap are read, and selector cs is bit cs-1, so volume (2) is
    // bit 1.
    const size_t at = 6 + cn * n;
    uint32_t bits = m_descriptor[at];
    if (n > 1) {
        bits |= static_cast<uint32_t>(m_descriptor[at + 1]) << 8;
    }
    return (bits >> (cs - 1)) & 1;
}

void FeatureUnitControls::SetRange(uint8_t cs, Range range) { m_ranges[cs] = range; }

FeatureUnitControls::Range FeatureUnitControls::GetRange(uint8_t cs) const
{
    auto it = m_ranges.find(cs);
    // A selector with no stored range answers with a default Range.
    return it == m_ranges.end() ? Range{} : it->second;
}

void FeatureUnitControls::SetCurrent(uint8_t cs, uint8_t cn, int32_t value) { m_current[{cs, cn}] = value; }

int32_t FeatureUnitControls::Current(uint8_t cs, uint8_t cn) const
{
    auto it = m_current.find({cs, cn});
    // A control never set reads 0.
    return it == m_current.end() ? 0 : it->second;
}

bool FeatureUnitControls::Stalled(uint8_t request) const
{
    // An entry of 0 stalls every request.
    return std::any_of(m_stalled.begin(), m_stalled.end(), [&](uint8_t r) { return r == 0 || r == request; });
}

bool FeatureUnitControls::HandleClassRequest(uint8_t request, uint16_t wValue, uint16_t wIndex, uint8_t* data,
                                             uint16_t length)
{
    const uint8_t cs = wValue >> 8;
    const uint8_t cn = wValue & 0xFF;
    const uint16_t width = Width(cs);
    Transfer transfer{request, wValue, wIndex, {}};
    // A request is handled only when wIndex's high byte names this unit, the control exists on
    // that channel, and the buffer is present with room for the control's width.
    const bool addressed = (wIndex >> 8) == UnitId() && Has(cs, cn) && length >= width && data != nullptr;
    if (!addressed || Stalled(request)) {
        // A refused SET_CUR still logs every byte it carried.
        if (request == SET_CUR && data != nullptr) {
            transfer.data.assign(data, data + length);
        }
        m_log.push_back(transfer);
        return false;
    }
    if (request == SET_CUR) {
        // The bytes are little-endian, and levels are sign-extended. Volume bytes 00 FF are stored
        // as -256.
        uint32_t raw = data[0] | (width > 1 ? static_cast<uint32_t>(data[1]) << 8 : 0);
        m_current[{cs, cn}] = IsLevel(cs) ? SignExtend(raw, width) : static_cast<int32_t>(raw);
        // Only width bytes are logged, even if the host sent more.
        transfer.data.assign(data, data + width);
        m_log.push_back(transfer);
        return true;
    }
    int32_t answer;
    const Range range = GetRange(cs);
    switch (request) {
    case GET_CUR:
        answer = Current(cs, cn);
        break;
    case GET_MIN:
        answer = range.minimum;
        break;
    case GET_MAX:
        answer = range.maximum;
        break;
    case GET_RES:
        answer = range.resolution;
        break;
    // Any other request stalls and is logged without data.
    default:
        m_log.push_back(transfer);
        return false;
    }
    for (uint16_t i = 0; i < width; ++i) {
        // The answer is written little-endian over the first width bytes, so a minimum of -32767
        // at width 2 becomes 01 80.
        data[i] = static_cast<uint8_t>(static_cast<uint32_t>(answer) >> (8 * i));
    }
    transfer.data.assign(data, data + width);
    m_log.push_back(transfer);
    return true;
}

USBD_STATUS FeatureUnitControls::HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    // Only class requests to an interface pass, and the setup's direction must agree with bit 7 of
    // bRequest.
    if (setup.Type() != 1 || setup.Recipient() != 1 || setup.In() != ((setup.bRequest & 0x80) != 0)) {
        return USBD_STATUS_STALL_PID;
    }
    const size_t room = data.size();
    if (!HandleClassRequest(setup.bRequest, setup.wValue, setup.wIndex, data.data(),
                            static_cast<uint16_t>(room < 0xFFFF ? room : 0xFFFF))) {
        return USBD_STATUS_STALL_PID;
    }
    if (setup.In()) {
        // A handled request already had room for at least width bytes, so IN data ends up exactly
        // width bytes long.
        data.resize(std::min<size_t>(room, Width(setup.wValue >> 8)));
    }
    return USBD_STATUS_SUCCESS;
}

}  // namespace sim
