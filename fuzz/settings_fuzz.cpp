#include "settings_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "core/usb_audio_device.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "fuzz_leak_check.h"
#include "machine/machine.h"
#include "platform/host/kernel_host.h"
#include "platform/host/registry_hive.h"

namespace {

constexpr const char* kProfiles[] = {"headset", "chip7242", "chip7250"};
// The name the driver looks for in the Windows folder unless "ModuleName" names another.
constexpr const char* kFileName = "RX7731.INI";

// The device object's start-up import, reachable from here.
class ImportingDevice : public CUsbAudioDevice {
public:
    using CUsbAudioDevice::CUsbAudioDevice;
    using CUsbAudioDevice::ImportSettingsFile;
};

struct Device {
    FuzzDevice device;
    std::u16string settings;  // the path of its driver key's "Settings"
    std::string baseline;     // "Settings" as the first start left them, in the hive's text form
};

struct World {
    sim::Machine machine;
    std::vector<Device> devices;

    World()
    {
        if (machine.LoadDriver(u"usbaudio", DriverEntry) != STATUS_SUCCESS) {
            std::fprintf(stderr, "settings fuzz: the driver does not load\n");
            std::abort();
        }
        for (const char* name : kProfiles) {
            Device d{PlugStartedDevice(machine, name), {}, {}};
            d.settings = d.device.plugged->node.driverKeyPath + u"\\Settings";
            d.baseline = machine.Registry().Export(d.settings);
            devices.push_back(std::move(d));
        }
    }
    ~World()
    {
        for (auto& d : devices) {
            if (d.device.plugged->state == sim::DeviceState::Started) {
                machine.Unplug(d.device.plugged);
            }
        }
    }
};

World* g_world = nullptr;

// The import as the device object runs it at start.
void Import(PDEVICE_OBJECT fdo)
{
    auto* importer = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) ImportingDevice(nullptr);
    importer->AddRef();
    const NTSTATUS status = importer->ImportSettingsFile(fdo);
    importer->Release();
    if (status != STATUS_SUCCESS) {
        std::fprintf(stderr, "settings fuzz: the import fails (%08x)\n", static_cast<unsigned>(status));
        std::abort();
    }
}

// Stops the device and starts it again: the start imports the file and the HAL applies "Settings".
void Restart(World& w, Device& device)
{
    const NTSTATUS status = w.machine.Pnp().Rebalance(device.device.plugged);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "settings fuzz: the device does not start again (%08x)\n", static_cast<unsigned>(status));
        std::abort();
    }
}

// The next input starts from the same "Settings" (and finds no newer version recorded).
void RestoreSettings(World& w, Device& device)
{
    w.machine.Registry().DeleteKey(device.settings);
    w.machine.Registry().Import(device.baseline);
}

}  // namespace

void RunSettingsFuzzInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384) {
        return;
    }
    if (g_world == nullptr) {
        g_world = new World();
        // The machine runs until the fuzzing process ends, which leaves it without stopping its threads.
        std::atexit(LeaveRunningMachine);
        // Each device started again once with "Settings" as its first start left them: the restart that an input
        // leaving them so would ask for.
        for (auto& d : g_world->devices) {
            Restart(*g_world, d);
            RestoreSettings(*g_world, d);
        }
    }
    World& w = *g_world;
    Device& device = w.devices[(data[0] & 3) % w.devices.size()];
    // A restart costs a whole device start: one input in sixteen asks for it (and has it when its file changed
    // "Settings").
    const bool restart = (data[0] & 0xF0) == 0x80;
    {
        std::ofstream file(w.machine.WindowsFolder() / kFileName, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }

    FuzzLeakCheck leaks;
    auto& registry = w.machine.Registry();
    Import(device.device.Fdo());
    // A restart runs this same import inside the device's start, then the HAL applies what "Settings" hold. When
    // the file left them as they were, that start is the one every such restart makes (run once when the world
    // was made): only a file that changed them is worth the restart.
    if (registry.Export(device.settings) != device.baseline) {
        RestoreSettings(w, device);
        if (restart) {
            Restart(w, device);
            // The device runs as the file's values made it (another output type may offer other formats): without
            // the file, and from the first start's "Settings", it starts as it was, and holds what it held.
            std::filesystem::remove(w.machine.WindowsFolder() / kFileName);
            RestoreSettings(w, device);
            Restart(w, device);
            RestoreSettings(w, device);
        }
    }
    w.machine.Kernel().ClearDebugLog();
    leaks.Check("settings fuzz");
}

void EndSettingsFuzz()
{
    delete g_world;
    g_world = nullptr;
}
