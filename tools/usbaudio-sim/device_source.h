// Where the tool's device comes from: a built-in profile, or a real device's raw descriptors (sysfs layout) with
// the string descriptors given on the command line or in a strings.json beside the file.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "devices/device_profiles.h"
#include "machine/machine.h"

namespace tool {

struct DeviceChoice {
    std::string profile;      // empty: the default profile unless descriptors are given
    std::string descriptors;  // a "descriptors" file
    std::map<uint8_t, std::u16string> strings;  // --string INDEX=TEXT
};

// Parses "INDEX=TEXT" (INDEX 1 to 255, decimal or 0x hex); false with the reason.
bool ParseStringOption(const std::string& option, uint8_t* index, std::u16string* text, std::string* error);

// The files a device of raw descriptors is read from: the descriptors file and, beside it, its strings
// ("strings.json") and bus speed ("speed"), each read when it is there.
struct SysfsFiles {
    std::string descriptors;
    std::string strings;
    std::string speed;
};
SysfsFiles SysfsFilesOf(const std::string& descriptors);

// Makes the device; NULL with the reason when the profile is unknown or the file unreadable or malformed.
std::unique_ptr<sim::ProfileDevice> MakeDevice(const DeviceChoice& choice, std::string* name, std::string* error);

// Copies a regular file of at most 1 MiB (read as ReadBoundedFile reads) into the machine's Windows folder under the given name; false with the
// reason otherwise.
bool PlaceWindowsFile(const sim::Machine& machine, const std::string& source, const std::string& name,
                      std::string* error);

}  // namespace tool
