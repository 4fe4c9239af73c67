// The simulated machine: its kernel (clock, executors, registry hive) and, as they arrive, the PnP manager, the
// USB bus and the clients that drive the driver as Windows would.
#pragma once

#include <memory>
#include <string>

#include "platform/host/kernel_host.h"
#include "platform/host/registry_hive.h"

namespace sim {

struct MachineOptions {
    platform::KernelOptions kernel;
    std::string registryFile;  // loaded at start when it exists, saved when the machine stops
};

class Machine {
public:
    explicit Machine(const MachineOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    platform::Kernel& Kernel() { return *m_kernel; }
    platform::RegistryHive& Registry() { return m_kernel->Registry(); }
    const MachineOptions& Options() const { return m_options; }
    // Saves the registry to the options' file now; false when there is none or it cannot be written.
    bool SaveRegistry() const;

private:
    MachineOptions m_options;
    std::unique_ptr<platform::Kernel> m_kernel;
};

}  // namespace sim
