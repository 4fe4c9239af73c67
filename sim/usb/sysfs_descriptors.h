// Import of a real device's raw descriptors in the layout Linux shows in sysfs: the 18-byte device descriptor
// followed by the configuration descriptor (further configurations, if any, are ignored), with its strings from a
// strings.json beside it ({"1": "text", ...}).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb/usb_device.h"

namespace sim {

struct RawDescriptors {
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;
    std::map<uint8_t, std::u16string> strings;
};

// Splits the bytes of a "descriptors" file; false (with the reason) when they do not hold a device descriptor
// and a whole first configuration descriptor.
bool SplitSysfsDescriptors(const std::vector<uint8_t>& bytes, RawDescriptors* out, std::string* error = nullptr);
// The most characters (UTF-16 code units) a string descriptor holds: 254 bytes after its length and type.
constexpr size_t kMaxStringCharacters = 126;
// Parses a strings.json text into a string table; false when it is not UTF-8, not an object of index-to-text
// entries, or holds a text longer than a string descriptor.
bool ParseStringTable(const std::string& json, std::map<uint8_t, std::u16string>* out, std::string* error = nullptr);
// The bus speed the descriptors allow when the device's own (sysfs "speed") is not at hand: full speed for a
// device of USB 1.x, one whose endpoint zero takes other than 64-byte packets, or one with a bulk endpoint of other
// than 512 bytes (all that high speed allows for either); high speed otherwise.
bool DescriptorsAllowHighSpeed(const RawDescriptors& raw);
// A sysfs "speed" text in Mb/s ("1.5", "12", "480", "5000", ...): whether the device runs at high speed or faster;
// nullopt when it is no such figure.
std::optional<bool> ParseSysfsSpeed(const std::string& text);
// Reads <folder>/descriptors and, when present, <folder>/strings.json into a device; NULL on failure.
std::unique_ptr<UsbDevice> LoadSysfsDevice(const std::string& folder, bool highSpeed = true,
                                           std::string* error = nullptr);

}  // namespace sim
