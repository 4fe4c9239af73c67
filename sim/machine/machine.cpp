#include "machine/machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/host/host_files.h"

namespace sim {

namespace {

constexpr char kFolderPrefix[] = "usbaudio-machine-";

// Held while a folder is made; held for good once the process stops making them.
std::mutex& FolderLock()
{
    static std::mutex lock;
    return lock;
}

// A new empty folder below the host's temporary folder, named with the process's id.
std::filesystem::path MakeTemporaryFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() /
                           (kFolderPrefix + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    std::lock_guard<std::mutex> hold(FolderLock());
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// The process id a machine folder's name carries; 0 for any other name.
pid_t FolderProcess(const std::string& name)
{
    const size_t prefix = sizeof kFolderPrefix - 1;
    if (name.compare(0, prefix, kFolderPrefix) != 0) {
        return 0;
    }
    size_t at = prefix;
    long long pid = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < (1LL << 31)) {
        pid = pid * 10 + (name[at++] - '0');
    }
    return at > prefix && at < name.size() && name[at] == '-' && pid < (1LL << 31) ? static_cast<pid_t>(pid) : 0;
}

// Removes the machine folders in the temporary folder whose process the predicate names.
template <class Predicate>
void RemoveMachineFoldersIf(Predicate remove)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(ec), ec), end; !ec && it != end;
         it.increment(ec)) {
        const pid_t pid = FolderProcess(it->path().filename().string());
        std::error_code ignored;
        if (pid > 0 && it->is_directory(ignored) && remove(pid)) {
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

}  // namespace

void StopMakingMachineFolders()
{
    FolderLock().lock();
}

void RemoveMachineFolders(pid_t process)
{
    RemoveMachineFoldersIf([process](pid_t pid) { return pid == process; });
}

void RemoveOrphanedMachineFolders()
{
    RemoveMachineFoldersIf([](pid_t pid) { return platform::ProcessGone(pid); });
}

Machine::Machine(const MachineOptions& options) : m_options(options)
{
    if (m_options.directory.empty()) {
        m_directory = MakeTemporaryFolder();
        m_ownsDirectory = !m_directory.empty();
    } else {
        m_directory = m_options.directory;
    }
    if (!m_directory.empty()) {
        std::error_code ec;
        m_windowsFolder = m_directory / "Windows";
        std::filesystem::create_directories(m_windowsFolder, ec);
        if (ec) {
            m_windowsFolder.clear();
        }
    }
    platform::KernelOptions kernelOptions = options.kernel;
    kernelOptions.systemRoot = m_windowsFolder.string();
    m_kernel = std::make_unique<platform::Kernel>(kernelOptions);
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
    m_kernel.reset();
    if (m_ownsDirectory) {
        std::error_code ec;
        std::filesystem::remove_all(m_directory, ec);
    }
}

bool Machine::SaveRegistry(std::string* error) const
{
    if (m_options.registryFile.empty() || !m_registryError.empty()) {
        if (error != nullptr) {
            *error = m_registryError.empty() ? "no registry file" : "it did not load";
        }
        return false;
    }
    return m_kernel->Registry().Save(m_options.registryFile, error);
}

NTSTATUS Machine::SetPower(PluggedDevice* device, DEVICE_POWER_STATE state)
{
    struct Wait {
        KEVENT done;
        NTSTATUS status;
    } wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    wait.status = STATUS_PENDING;
    POWER_STATE power;
    power.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(
        device->pdo, IRP_MN_SET_POWER, power,
        [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
            auto* w = static_cast<Wait*>(context);
            w->status = io->Status;
            KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
        },
        &wait, nullptr);
    if (status != STATUS_PENDING) {
        return status;
    }
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    return wait.status;
}

NTSTATUS Machine::SleepAndWake(PluggedDevice* device)
{
    NTSTATUS status = SetPower(device, PowerDeviceD3);
    NTSTATUS wake = SetPower(device, PowerDeviceD0);
    return NT_SUCCESS(status) ? wake : status;
}

}  // namespace sim
