/*
 * Converts pin formats between text, the device report's JSON and PinFormat values, and picks the
 * format to open a pin with. FormatJson writes the mask as a "0x" hex string that FormatsOf reads
 * back with base 16, so PCM and float entries round-trip. ChooseFormat matches a WAV file's
 * layout, WishedFormat matches only what the user named.
 */
#include "endpoint_format.h"

#include <cstdio>

namespace tool {

std::string FormatText(const PinFormat& f)
{
    char text[96];
    std::snprintf(text, sizeof text, "%u ch %u/%u bit %s %u Hz mask 0x%X", f.channels, f.validBits, f.bits,
                  f.isFloat ? "float" : "PCM", f.rate, f.channelMask);
    return text;
}

nlohmann::json FormatJson(const PinFormat& f)
{
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%X", f.channelMask);
    return {{"channels", f.channels},     {"bitsPerSample", f.bits}, {"validBitsPerSample", f.validBits},
            {"samplesPerSec", f.rate},    {"channelMask", mask},     {"subFormat", f.isFloat ? "IEEE_FLOAT" : "PCM"}};
}

std::vector<PinFormat> FormatsOf(const nlohmann::json& formats)
{
    std::vector<PinFormat> out;
    if (!formats.is_array()) {
        return out;
    }
    for (const auto& f : formats) {
        // A missing subFormat reads as "" and is skipped.
        const std::string sub = f.value("subFormat", "");
        if (sub != "PCM" && sub != "IEEE_FLOAT") {
            continue;  // compressed pass-through formats carry no samples of a WAV file
        }
        PinFormat p;
        p.channels = f["channels"].get<unsigned>();
        p.rate = f["samplesPerSec"].get<unsigned>();
        p.bits = f["bitsPerSample"].get<unsigned>();
        p.validBits = f["validBitsPerSample"].get<unsigned>();
        // With base 16, stoul accepts the "0x" prefix, so "0x3F" gives 63.
        p.channelMask = static_cast<unsigned>(std::stoul(f["channelMask"].get<std::string>(), nullptr, 16));
        p.isFloat = sub == "IEEE_FLOAT";
        out.push_back(p);
    }
    return out;
}

std::string OfferedFormatsText(const std::vector<PinFormat>& offered)
{
    std::string text;
    for (const PinFormat& f : offered) {
        text += "\n  " + FormatText(f);
    }
    return text.empty() ? "\n  (none)" : text;
}

unsigned DeviceChannels(const PinFormat& format, const std::vector<PinFormat>& descriptorFormats)
{
    unsigned other = 0;
    for (const PinFormat& d : descriptorFormats) {
        // Only the rate, container bits and sample kind are compared; valid bits and mask are
        // ignored.
        if (d.rate != format.rate || d.bits != format.bits || d.isFloat != format.isFloat) {
            continue;
        }
        if (d.channels == format.channels) {
            return 0;
        }
        // The first differing count is kept. For a 2-channel format against matching descriptor
        // formats of 4, then 6 channels, the result is 4, but a matching 2-channel one gives 0.
        other = other != 0 ? other : d.channels;
    }
    return other;
}

bool ChooseFormat(const std::vector<PinFormat>& offered, const PcmLayout& layout, PinFormat* chosen)
{
    const PinFormat* found = nullptr;
    for (const PinFormat& f : offered) {
        if (f.channels != layout.channels || f.rate != layout.rate || f.bits != layout.bits ||
            f.isFloat != layout.isFloat || (layout.channelMask != 0 && f.channelMask != layout.channelMask) ||
            (layout.validBits != 0 && f.validBits != layout.validBits)) {
            continue;
        }
        // Valid bits not named: every bit of the sample, where a format offers that.
        const bool whole = f.validBits == f.bits;
        // The first fit is kept, and a later fit with all bits valid replaces it only when the
        // layout names no valid bits. Offered 24/32 then 32/32 gives 32/32.
        if (found == nullptr || (layout.validBits == 0 && whole && found->validBits != found->bits)) {
            found = &f;
        }
    }
    if (found == nullptr) {
        return false;
    }
    *chosen = *found;
    return true;
}

std::string FormatWish::Text() const
{
    std::string text;
    if (channels) {
        text += " --channels " + std::to_string(*channels);
    }
    if (bits) {
        text += " --bits " + std::to_string(*bits);
    }
    if (rate) {
        text += " --rate " + std::to_string(*rate);
    }
    if (isFloat && *isFloat) {
        text += " --float";
    }
    // Each option adds a leading space, and substr(1) drops the first one.
    return text.empty() ? text : text.substr(1);
}

bool WishedFormat(const std::vector<PinFormat>& offered, const FormatWish& wish, PinFormat* chosen)
{
    const PinFormat* first = nullptr;
    for (const PinFormat& f : offered) {
        if (!wish.Fits(f)) {
            continue;
        }
        // A fit at 48000 Hz returns at once; otherwise the first fit in list order is used.
        if (f.rate == 48000) {
            *chosen = f;
            return true;
        }
        first = first != nullptr ? first : &f;
    }
    if (first == nullptr) {
        return false;
    }
    *chosen = *first;
    return true;
}

}  // namespace tool
