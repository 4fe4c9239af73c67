/*
 * Builds the simulated device the tool runs, either from a built-in profile or from a raw
 * descriptors file in the sysfs layout, and copies host files into a simulated machine's Windows
 * folder. For raw descriptors, MakeDevice splits the file into device and configuration
 * descriptors, adds strings from a strings.json beside it and then from --string options, picks
 * the bus speed, and passes all of it to a new UsbDevice. ParseStringOption fills the --string map
 * that MakeDevice applies on either path.
 */
#include "device_source.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "host_files.h"

#include "platform/host/kernel_host.h"
#include "usb/sysfs_descriptors.h"

namespace tool {

bool ParseStringOption(const std::string& option, uint8_t* index, std::u16string* text, std::string* error)
{
    const size_t eq = option.find('=');
    if (eq == std::string::npos || eq == 0) {
        *error = "--string wants INDEX=TEXT, got '" + option + "'";
        return false;
    }
    const std::string number = option.substr(0, eq);
    // Decimal, or hexadecimal after "0x" as string indexes are often written; a leading zero is no octal.
    const bool hex = number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
    size_t used = 0;
    unsigned long value = 0;
    try {
        // Requiring a hex digit first keeps stoul from accepting the leading spaces or sign it
        // would otherwise take. A letter in decimal makes stoul throw, which is caught below as
        // used = 0.
        if (std::isxdigit(static_cast<unsigned char>(number[hex ? 2 : 0]))) {
            value = std::stoul(number, &used, hex ? 16 : 10);
        }
    } catch (...) {
        used = 0;
    }
    // A used count short of the whole text catches trailing characters: "12x" stops at 2 of 3.
    // "0x1F" gives 31, while "0x" alone is not read as hex and stops after the 0, so it fails
    // here.
    if (used != number.size() || value < 1 || value > 255) {
        *error = "--string index must be 1 to 255, got '" + number + "'";
        return false;
    }
    std::u16string converted;
    if (!platform::ToU16Checked(option.substr(eq + 1), &converted)) {
        *error = "--string " + number + "=: the text is not valid UTF-8";
        return false;
    }
    if (converted.size() > sim::kMaxStringCharacters) {
        *error = "--string text is longer than a string descriptor holds (" +
                 std::to_string(sim::kMaxStringCharacters) + " characters)";
        return false;
    }
    *index = static_cast<uint8_t>(value);
    *text = converted;
    return true;
}

SysfsFiles SysfsFilesOf(const std::string& descriptors)
{
    const auto folder = std::filesystem::path(descriptors).parent_path();
    // "/d/descriptors" gives "/d/strings.json" and "/d/speed". A bare "descriptors" has an empty
    // parent, so the two names are looked up in the current directory.
    return {descriptors, (folder / "strings.json").string(), (folder / "speed").string()};
}

std::unique_ptr<sim::ProfileDevice> MakeDevice(const DeviceChoice& choice, std::string* name, std::string* error)
{
    if (!choice.descriptors.empty()) {
        // Descriptors decide the branch whenever they are given, so also naming a profile is
        // refused rather than one being dropped.
        if (!choice.profile.empty()) {
            *error = "give either --device or --descriptors, not both";
            return nullptr;
        }
        // The device descriptor and a configuration of at most 65535 bytes.
        std::vector<uint8_t> bytes;
        if (!ReadBoundedFile(choice.descriptors, 18 + 65535, &bytes, error)) {
            return nullptr;
        }
        sim::RawDescriptors raw;
        std::string why;
        if (!sim::SplitSysfsDescriptors(bytes, &raw, &why)) {
            *error = choice.descriptors + ": " + why;
            return nullptr;
        }
        const SysfsFiles files = SysfsFilesOf(choice.descriptors);
        std::error_code ec;
        // The error_code overload does not throw: a file whose existence cannot be checked counts
        // as absent, and its optional step is skipped.
        if (std::filesystem::exists(files.strings, ec)) {
            std::vector<uint8_t> text;
            if (!ReadBoundedFile(files.strings, 1 << 20, &text, error)) {
                return nullptr;
            }
            if (!sim::ParseStringTable(std::string(text.begin(), text.end()), &raw.strings, &why)) {
                *error = files.strings + ": " + why;
                return nullptr;
            }
        }
        // Applied after strings.json, so a --string of the same index replaces the file's text.
        for (const auto& [index, text] : choice.strings) {
            raw.strings[index] = text;
        }
        // The bus speed: sysfs's "speed" beside the file when it is there, else what the descriptors allow.
        bool highSpeed = sim::DescriptorsAllowHighSpeed(raw);
        if (std::filesystem::exists(files.speed, ec)) {
            std::vector<uint8_t> text;
            if (!ReadBoundedFile(files.speed, 64, &text, error)) {
                return nullptr;
            }
            const auto speed = sim::ParseSysfsSpeed(std::string(text.begin(), text.end()));
            if (!speed) {
                *error = files.speed + ": not a speed in Mb/s (12, 480, ...)";
                return nullptr;
            }
            highSpeed = *speed;
        }
        auto device = std::make_unique<sim::ProfileDevice>();
        device->usb = std::make_unique<sim::UsbDevice>(raw.device, raw.configuration, raw.strings, highSpeed);
        sim::InstallUnits(*device);
        *name = choice.descriptors;
        return device;
    }
    // With neither option given, the first built-in profile is used.
    const std::string profileName = choice.profile.empty() ? sim::BuiltInProfiles().front().name : choice.profile;
    const sim::DeviceProfile* profile = sim::FindProfile(profileName);
    if (!profile) {
        *error = "unknown device profile '" + profileName + "' (usbaudio-sim devices lists them)";
        return nullptr;
    }
    auto device = profile->make();
    for (const auto& [index, text] : choice.strings) {
        device->usb->SetString(index, text);
    }
    *name = profileName;
    return device;
}

bool PlaceWindowsFile(const sim::Machine& machine, const std::string& source, const std::string& name,
                      std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!ReadBoundedFile(source, 1 << 20, &bytes, error)) {
        return false;
    }
    std::ofstream out;
    if (!machine.WindowsFolder().empty()) {
        // An empty folder skips the open. A failed open or write leaves the stream failed, so the
        // test below catches both cases. The message names the source file.
        out.open(machine.WindowsFolder() / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
    }
    if (machine.WindowsFolder().empty() || !out) {
        *error = source + ": cannot be placed in the machine's Windows folder";
        return false;
    }
    return true;
}

}  // namespace tool
