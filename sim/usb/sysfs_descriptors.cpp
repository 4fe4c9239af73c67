// Raw-descriptor import.
#include "usb/sysfs_descriptors.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/host/kernel_host.h"

namespace sim {

namespace {

// Stores the reason only when the caller passed somewhere to put it, and always returns false so
// that callers can write `return Fail(...)`.
bool Fail(std::string* error, const std::string& why)
{
    if (error != nullptr) {
        *error = why;
    }
    return false;
}

}  // namespace

bool SplitSysfsDescriptors(const std::vector<uint8_t>& bytes, RawDescriptors* out, std::string* error)
{
    // The file must open with a whole device descriptor: at least 18 bytes, bLength exactly 18 and
    // the device descriptor type.
    if (bytes.size() < 18 || bytes[0] != 18 || bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        return Fail(error, "no device descriptor at the start");
    }
    // The configuration descriptor's 9-byte header must follow at offset 18, with a bLength of at
    // least 9.
    if (bytes.size() < 18 + 9 || bytes[18] < 9 || bytes[19] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return Fail(error, "no configuration descriptor after the device descriptor");
    }
    // wTotalLength comes little-endian from bytes 20-21. For example, 0x22 0x01 gives 290, so the
    // configuration is taken as bytes 18 to 307 and any bytes after it are dropped.
    size_t total = bytes[20] | (bytes[21] << 8);
    // A total below 9 could not even hold the header, so it is rejected like a total that runs
    // past the file.
    if (total < 9 || 18 + total > bytes.size()) {
        return Fail(error, "wTotalLength runs past the end of the file");
    }
    out->device.assign(bytes.begin(), bytes.begin() + 18);
    out->configuration.assign(bytes.begin() + 18, bytes.begin() + 18 + static_cast<long>(total));
    return true;
}

bool ParseStringTable(const std::string& json, std::map<uint8_t, std::u16string>* out, std::string* error)
{
    std::u16string checked;
    // The text must convert as UTF-8 before it is parsed. The converted copy itself is not used.
    if (!platform::ToU16Checked(json, &checked)) {
        return Fail(error, "strings.json is not UTF-8 text");
    }
    // Parsing with exceptions turned off yields a discarded value on a syntax error instead of
    // throwing.
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return Fail(error, "strings.json is not a JSON object");
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        unsigned long index = 0;
        size_t used = 0;
        try {
            // stoul throws on a key with no leading number or one out of range. The catch sets
            // used to 0 so the check below rejects the key. A key such as "12a" parses only two of
            // its three characters and is rejected too.
            index = std::stoul(it.key(), &used, 10);
        } catch (...) {
            used = 0;
        }
        // Indexes run from 1 to 255, and each value must be a JSON string.
        if (used != it.key().size() || index == 0 || index > 255 || !it.value().is_string()) {
            return Fail(error, "bad string entry \"" + it.key() + "\"");
        }
        const std::u16string text = platform::ToU16(it.value().get<std::string>());
        // The limit is counted in UTF-16 code units after conversion, not in UTF-8 bytes.
        if (text.size() > kMaxStringCharacters) {
            return Fail(error, "string " + it.key() + " is longer than a string descriptor holds (" +
                                   std::to_string(kMaxStringCharacters) + " characters)");
        }
        (*out)[static_cast<uint8_t>(index)] = text;
    }
    return true;
}

bool DescriptorsAllowHighSpeed(const RawDescriptors& raw)
{
    const auto& d = raw.device;
    // bcdUSB (bytes 2-3) below 0x0200, or a bMaxPacketSize0 (byte 7) other than 64, means full
    // speed.
    if (d.size() < 18 || (d[2] | (d[3] << 8)) < 0x0200 || d[7] != 64) {
        return false;
    }
    const auto& c = raw.configuration;
    // The walk steps by each descriptor's bLength. It stops when fewer than 7 bytes remain or a
    // bLength is under 2, because a zero length would never advance.
    for (size_t i = 0; i + 7 <= c.size() && c[i] >= 2; i += c[i]) {
        // Transfer type 2 in the low bits of bmAttributes is bulk.
        const bool bulk = c[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && c[i] >= 7 && (c[i + 3] & 3) == 2;
        // Only the low 11 bits of wMaxPacketSize count. For example, 0x0200 gives 512 and passes,
        // while 0x0040 gives 64 and forces full speed.
        if (bulk && ((c[i + 4] | (c[i + 5] << 8)) & 0x7FF) != 512) {
            return false;
        }
    }
    return true;
}

std::optional<bool> ParseSysfsSpeed(const std::string& text)
{
    // Only trailing whitespace is trimmed. Leading spaces make the text fail the character check
    // below.
    size_t end = text.find_last_not_of(" \t\r\n");
    const std::string figure = end == std::string::npos ? std::string() : text.substr(0, end + 1);
    // At most 8 characters, made only of digits and dots, and at least one digit. For example,
    // "480\n" gives true, "12" gives false, and "" or "fast" gives nullopt.
    if (figure.size() > 8 || figure.find_first_of("0123456789") == std::string::npos ||
        figure.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    // strtod stops at the first character it cannot use, so "1.2.3" reads as 1.2.
    return std::strtod(figure.c_str(), nullptr) >= 480.0;
}

std::unique_ptr<UsbDevice> LoadSysfsDevice(const std::string& folder, bool highSpeed, std::string* error)
{
    // Binary mode keeps the descriptor bytes untranslated.
    std::ifstream file(folder + "/descriptors", std::ios::binary);
    if (!file) {
        Fail(error, "cannot read " + folder + "/descriptors");
        return nullptr;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    RawDescriptors raw;
    if (!SplitSysfsDescriptors(bytes, &raw, error)) {
        return nullptr;
    }
    // strings.json is optional. A missing file leaves the table empty, but one that is present and
    // bad fails the whole load.
    std::ifstream strings(folder + "/strings.json");
    if (strings) {
        std::string text((std::istreambuf_iterator<char>(strings)), std::istreambuf_iterator<char>());
        if (!ParseStringTable(text, &raw.strings, error)) {
            return nullptr;
        }
    }
    return std::make_unique<UsbDevice>(std::move(raw.device), std::move(raw.configuration), std::move(raw.strings),
                                       highSpeed);
}

}  // namespace sim
