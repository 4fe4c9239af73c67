// The format the tool opens an endpoint's wave pin with: one the running driver offers (channel mask, valid bits
// and sub-format from its list), chosen to carry a WAV file's samples unchanged or as the user narrowed it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host_files.h"

namespace tool {

// The sampling rates a client tries on a device (the system's audio engine, an ASIO host).
inline constexpr unsigned kStandardRates[] = {8000,  11025, 16000,  22050,  24000,  32000,  44100,  48000,  64000,
                                              88200, 96000, 128000, 176400, 192000, 352800, 384000, 705600, 768000};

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

    PcmLayout Layout() const { return {channels, rate, bits, isFloat, channelMask, validBits}; }
    PcmLayout DeviceLayout() const
    {
        return deviceChannels == 0 ? Layout() : PcmLayout{deviceChannels, rate, bits, isFloat, 0, validBits};
    }
};

// "4 ch 16/16 bit PCM 48000 Hz mask 0x33"
std::string FormatText(const PinFormat& format);
// A format as the device report writes one: channels, bitsPerSample, validBitsPerSample, samplesPerSec,
// channelMask ("0x3F") and subFormat ("PCM" or "IEEE_FLOAT").
nlohmann::json FormatJson(const PinFormat& format);
// The PCM and float formats of a list in that form, in its order.
std::vector<PinFormat> FormatsOf(const nlohmann::json& formats);
// One line per format, for a message.
std::string OfferedFormatsText(const std::vector<PinFormat>& offered);
// The channels the device's endpoint carries for a format the driver offers: the endpoint's descriptor formats
// of that rate and sample form say (0 when one of them has the format's channels, or none matches).
unsigned DeviceChannels(const PinFormat& format, const std::vector<PinFormat>& descriptorFormats);

// The first offered format with the layout's channels, rate, sample width and kind, and its speaker positions and
// valid bits where it names them: a file that names no positions takes the endpoint's own, one that names no
// valid bits the format with all bits valid when there is one. false when none fits.
bool ChooseFormat(const std::vector<PinFormat>& offered, const PcmLayout& layout, PinFormat* chosen);

// What a user asked of a format (--channels, --bits, --float, --rate); what is not given is free.
struct FormatWish {
    std::optional<unsigned> channels;
    std::optional<unsigned> bits;  // valid bits
    std::optional<unsigned> rate;
    std::optional<bool> isFloat;
    bool Any() const { return channels || bits || rate || isFloat; }
    bool Fits(const PinFormat& f) const
    {
        return (!channels || f.channels == *channels) && (!bits || f.validBits == *bits) && (!rate || f.rate == *rate) &&
               (!isFloat || f.isFloat == *isFloat);
    }
    // "--channels 2 --bits 24 --rate 96000 --float" of what was given.
    std::string Text() const;
};
// The first of the formats the wish fits at 48000 Hz, else the first it fits; false when it fits none.
bool WishedFormat(const std::vector<PinFormat>& offered, const FormatWish& wish, PinFormat* chosen);

}  // namespace tool
