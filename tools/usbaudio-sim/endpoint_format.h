// The format the tool opens an endpoint's wave pin with: one the endpoint offers (channel mask, valid bits and
// sub-format from its list), chosen to carry a WAV file's samples unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_files.h"

namespace tool {

struct PinFormat {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;  // the container
    unsigned validBits = 0;
    unsigned channelMask = 0;
    bool isFloat = false;
    // Channels of each frame the device's endpoint takes or gives, when the driver makes its own of the
    // device's (0: the same).
    unsigned deviceChannels = 0;

    PcmLayout Layout() const { return {channels, rate, bits, isFloat, channelMask}; }
    PcmLayout DeviceLayout() const
    {
        return deviceChannels == 0 ? Layout() : PcmLayout{deviceChannels, rate, bits, isFloat, 0};
    }
};

// "4 ch 16/16 bit PCM 48000 Hz mask 0x33"
std::string FormatText(const PinFormat& format);
// The PCM and float formats of an endpoint of the device report, in its order.
std::vector<PinFormat> OfferedFormats(const nlohmann::json& endpoint);
// One line per offered format, for a message.
std::string OfferedFormatsText(const std::vector<PinFormat>& offered);
// The offered format with the layout's channels, rate, sample width and kind; among several, the one whose mask
// is the layout's when it names one, else the first. false when none fits.
bool ChooseFormat(const std::vector<PinFormat>& offered, const PcmLayout& layout, PinFormat* chosen);

}  // namespace tool
