#include "machine/machine.h"

#include <filesystem>

namespace sim {

Machine::Machine(const MachineOptions& options)
    : m_options(options), m_kernel(std::make_unique<platform::Kernel>(options.kernel))
{
    std::error_code ec;
    if (!m_options.registryFile.empty() && std::filesystem::exists(m_options.registryFile, ec) &&
        !m_kernel->Registry().Load(m_options.registryFile, &m_registryError) && m_registryError.empty()) {
        m_registryError = "did not load";
    }
    m_pnp = std::make_unique<PnpManager>(m_kernel->Registry());
}

Machine::~Machine()
{
    m_pnp.reset();
    SaveRegistry();
    m_kernel.reset();
}

bool Machine::SaveRegistry() const
{
    if (m_options.registryFile.empty() || !m_registryError.empty()) {
        return false;
    }
    return m_kernel->Registry().Save(m_options.registryFile);
}

}  // namespace sim
