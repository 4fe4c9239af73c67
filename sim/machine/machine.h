// The simulated machine: its kernel (clock, executors, registry hive), the PnP manager and, as they arrive, the
// USB bus and the clients that drive the driver as Windows would.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/host/host_files.h"
#include "platform/host/kernel_host.h"
#include "machine/pnp_manager.h"
#include "platform/host/registry_hive.h"

namespace sim {

struct MachineOptions {
    platform::KernelOptions kernel;
    // Loaded at start when it exists and saved only through SaveRegistry (a run that ends badly leaves the file as
    // it was); a file that does not load is never saved over.
    std::string registryFile;
    // The machine's own folder on the host; its "Windows" subfolder is the machine's \SystemRoot\. When empty the
    // machine makes a temporary folder and removes it when it stops.
    std::string directory;
};

// A machine's own temporary folder is named usbaudio-machine-PID-XXXXXX and held while the machine lives (its file
// "lock", as platform::CreateHeld holds a file). A process that ends on a signal can remove its own
// (StopMakingMachineFolders, which makes every later machine of the process wait for good, then
// RemoveOwnMachineFolders), and a later run those that no live process holds, except one that holds a file of
// its own (a folder without its lock file, as older versions made them, is never taken for abandoned).
void StopMakingMachineFolders();
void RemoveOwnMachineFolders();
void RemoveAbandonedMachineFolders(const platform::RunFiles& spared);

class Machine {
public:
    explicit Machine(const MachineOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    platform::Kernel& Kernel() { return *m_kernel; }
    platform::RegistryHive& Registry() { return m_kernel->Registry(); }
    const MachineOptions& Options() const { return m_options; }
    // Plug and Play: the function driver and the devices the bus reports.
    PnpManager& Pnp() { return *m_pnp; }
    NTSTATUS LoadDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE driverEntry)
    {
        return m_pnp->LoadDriver(serviceName, driverEntry);
    }
    PluggedDevice* Plug(PhysicalDevice& device) { return m_pnp->Plug(device); }
    NTSTATUS SurpriseRemove(PluggedDevice* device) { return m_pnp->SurpriseRemove(device); }
    NTSTATUS Unplug(PluggedDevice* device) { return m_pnp->Unplug(device); }
    // Sends the device stack a device power request (IRP_MN_SET_POWER) through the power manager and waits for it.
    NTSTATUS SetPower(PluggedDevice* device, DEVICE_POWER_STATE state);
    // What Windows does to a device around sleep: D3, then D0 on wake.
    NTSTATUS SleepAndWake(PluggedDevice* device);

    // The machine's Windows folder (\SystemRoot\ for the driver's file calls), a real folder of the host.
    const std::filesystem::path& WindowsFolder() const { return m_windowsFolder; }

    // Saves the registry to the options' file now; false with the reason when there is none, it did not load or
    // it cannot be written.
    bool SaveRegistry(std::string* error = nullptr) const;
    // Why the registry file did not load ("" when it loaded or there is none).
    const std::string& RegistryError() const { return m_registryError; }

private:
    MachineOptions m_options;
    std::string m_registryError;
    std::filesystem::path m_directory;
    bool m_ownsDirectory = false;
    int m_directoryHold = -1;  // holds the folder the machine made
    std::filesystem::path m_windowsFolder;
    std::unique_ptr<platform::Kernel> m_kernel;
    std::unique_ptr<PnpManager> m_pnp;
};

}  // namespace sim
