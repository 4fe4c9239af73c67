// Writes the device target's seed inputs: one per built-in profile (its descriptors, strings and chip behaviour)
// and one per real device folder given (a sysfs "descriptors" file with its strings.json; "=full" after the folder
// for a full-speed device), each with a capture stream.
// Usage: fuzz_device_seeds <output folder> [real device folder[=full] ...]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "device_fuzz.h"
#include "devices/device_profiles.h"
#include "usb/sysfs_descriptors.h"

namespace {

// Reports failure through the stream's state, so both an output file that cannot be opened and a
// write that fails give false.
bool Write(const std::filesystem::path& file, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

std::string ReadText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv)
{
    // A missing output folder exits with 2; every later failure exits with 1 after the seeds
    // already written.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder> [real device folder ...]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    const auto& profiles = sim::BuiltInProfiles();
    for (size_t i = 0; i < profiles.size(); ++i) {
        auto device = profiles[i].make();
        DeviceFuzzSeed seed;
        seed.device = device->usb->DeviceBytes();
        seed.configuration = device->usb->ConfigurationBytes();
        seed.strings = device->usb->Strings();
        seed.highSpeed = device->usb->HighSpeed();
        // The index is shifted by one because behaviour 0 means no chip behaviour, so profile 0 is
        // stored as 1.
        seed.behaviour = static_cast<uint8_t>(i + 1);
        if (!Write(out / (std::string("profile-") + profiles[i].name), EncodeDeviceFuzzInput(seed))) {
            return 1;
        }
    }
    for (int a = 2; a < argc; ++a) {
        std::string arg = argv[a];
        // The length test keeps an argument that is only "=full" as a folder name. For example,
        // "usb1=full" gives folder "usb1" and full speed.
        const bool fullSpeed = arg.size() > 5 && arg.compare(arg.size() - 5, 5, "=full") == 0;
        const std::filesystem::path folder = fullSpeed ? arg.substr(0, arg.size() - 5) : arg;
        const std::string bytes = ReadText(folder / "descriptors");
        sim::RawDescriptors raw;
        std::string error;
        // The sysfs file is one run of descriptors; it is split into the device descriptor, the
        // configuration and any strings it yields, and a file that does not split stops the whole
        // run.
        if (!sim::SplitSysfsDescriptors(std::vector<uint8_t>(bytes.begin(), bytes.end()), &raw, &error)) {
            std::fprintf(stderr, "%s: %s\n", folder.c_str(), error.c_str());
            return 1;
        }
        // The strings file is optional; when it exists it must parse, and its entries go into
        // raw.strings.
        if (std::filesystem::exists(folder / "strings.json") &&
            !sim::ParseStringTable(ReadText(folder / "strings.json"), &raw.strings, &error)) {
            std::fprintf(stderr, "%s: %s\n", folder.c_str(), error.c_str());
            return 1;
        }
        // Behaviour, script, replies and isoData keep their defaults, so the device gets the
        // model's answers and a counting capture pattern.
        DeviceFuzzSeed seed;
        seed.device = raw.device;
        seed.configuration = raw.configuration;
        seed.strings = raw.strings;
        seed.highSpeed = !fullSpeed;
        if (!Write(out / ("realdev-" + folder.filename().string()), EncodeDeviceFuzzInput(seed))) {
            return 1;
        }
    }
    return 0;
}
