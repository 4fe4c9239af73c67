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

std::vector<PinFormat> OfferedFormats(const nlohmann::json& endpoint)
{
    std::vector<PinFormat> out;
    if (!endpoint.contains("formats")) {
        return out;
    }
    for (const auto& f : endpoint["formats"]) {
        const std::string sub = f.value("subFormat", "");
        if (sub != "PCM" && sub != "IEEE_FLOAT") {
            continue;  // compressed pass-through formats carry no samples of a WAV file
        }
        PinFormat p;
        p.channels = f["channels"].get<unsigned>();
        p.rate = f["samplesPerSec"].get<unsigned>();
        p.bits = f["bitsPerSample"].get<unsigned>();
        p.validBits = f["validBitsPerSample"].get<unsigned>();
        p.channelMask = static_cast<unsigned>(std::stoul(f["channelMask"].get<std::string>(), nullptr, 16));
        p.isFloat = sub == "IEEE_FLOAT";
        p.deviceChannels = f.value("deviceChannels", 0u);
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

bool ChooseFormat(const std::vector<PinFormat>& offered, const PcmLayout& layout, PinFormat* chosen)
{
    const PinFormat* found = nullptr;
    for (const PinFormat& f : offered) {
        if (f.channels != layout.channels || f.rate != layout.rate || f.bits != layout.bits ||
            f.isFloat != layout.isFloat) {
            continue;
        }
        if (found == nullptr || (layout.channelMask != 0 && f.channelMask == layout.channelMask &&
                                 found->channelMask != layout.channelMask)) {
            found = &f;
        }
    }
    if (found == nullptr) {
        return false;
    }
    *chosen = *found;
    return true;
}

}  // namespace tool
