/*
 * Gives each simulated machine a host folder and builds its kernel and PnP manager on top of it.
 * MakeTemporaryFolder creates a uniquely named folder under the host's temporary folder, holds its
 * lock file through the returned descriptor and records the path in a process-wide set, all under
 * one mutex; the destructor erases from that set under the same mutex before removing the folder.
 * StopMakingMachineFolders takes that mutex without releasing it, after which
 * RemoveOwnMachineFolders walks a set that can no longer change. RemoveAbandonedMachineFolders
 * scans the temporary folder for names of the same shape and removes those whose lock file
 * platform::TakeAbandoned hands over.
 */
#include "machine/machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/host/host_files.h"

namespace sim {

namespace {

constexpr char kFolderPrefix[] = "usbaudio-machine-";
constexpr char kFolderLock[] = "/lock";

// Held while a folder is made or one of the process's folders is forgotten; held for good once the process stops
// making them.
std::mutex& FolderLock()
{
    // A function-local static is built on first use, so every caller in the process shares this
    // one mutex whatever the order of static initialisation.
    static std::mutex lock;
    return lock;
}

// The folders the process's machines made and hold.
std::set<std::filesystem::path>& OwnFolders()
{
    static std::set<std::filesystem::path> folders;
    return folders;
}

// A new empty folder below the host's temporary folder, named with the process's id and held by *hold (its lock
// file); empty when none can be made.
std::filesystem::path MakeTemporaryFolder(int* hold)
{
    std::lock_guard<std::mutex> guard(FolderLock());
    // Only an EEXIST from creating the lock file leads to another attempt; the loop gives up with
    // an empty path after 100 of them.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // With process id 4242 the pattern ends in usbaudio-machine-4242-XXXXXX; mkdtemp replaces
        // the six X characters in place, which is why the string's own buffer is passed and then
        // already holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() /
                               (kFolderPrefix + std::to_string(::getpid()) + "-XXXXXX"))
                                  .string();
        // A failing mkdtemp ends the attempts at once and leaves *hold as it was, so a machine's
        // hold stays -1.
        if (::mkdtemp(pattern.data()) == nullptr) {
            return {};
        }
        // A folder without its lock file is no clean-up's; one whose new lock file a clean-up took in the instant
        // before it was held is gone: another is made.
        *hold = platform::CreateHeld(pattern + kFolderLock);
        if (*hold >= 0) {
            // Recorded under the lock before returning, so RemoveOwnMachineFolders finds the
            // folder once the process stops making them.
            OwnFolders().insert(pattern);
            return pattern;
        }
        // Any other failure removes the folder just made and returns an empty path, with *hold
        // left negative.
        if (errno != EEXIST) {
            std::error_code ec;
            std::filesystem::remove_all(pattern, ec);
            return {};
        }
    }
    return {};
}

// Whether a name is one MakeTemporaryFolder gives: usbaudio-machine-PID-XXXXXX.
bool IsMachineFolderName(const std::string& name)
{
    // Traced for usbaudio-machine-4242-a1B2c3: the prefix is 17 characters, the dash after the
    // digits is at 21, 21 - 17 = 4 digits (at most 10 allowed), the first non-digit from 17 is
    // that dash, and the size must be 28, i.e. exactly six letters or digits after it.
    const size_t prefix = sizeof kFolderPrefix - 1;
    const size_t dash = name.find('-', prefix);
    return name.compare(0, prefix, kFolderPrefix) == 0 && dash != std::string::npos && dash > prefix &&
           dash - prefix <= 10 && name.find_first_not_of("0123456789", prefix) == dash && name.size() == dash + 7 &&
           std::all_of(name.begin() + static_cast<long>(dash) + 1, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void StopMakingMachineFolders()
{
    // The lock is never released here, so any later MakeTemporaryFolder in the process blocks on
    // it.
    FolderLock().lock();
}

void RemoveOwnMachineFolders()
{
    // Meant to run after StopMakingMachineFolders, whose held mutex keeps the set from changing
    // during this unlocked walk; errors for one folder are ignored and the next is tried.
    for (const std::filesystem::path& folder : OwnFolders()) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

void RemoveAbandonedMachineFolders(const platform::RunFiles& spared)
{
    std::error_code ec;
    // On any error the path is empty, the iterator fails to open and the scan ends without
    // removing anything.
    const std::filesystem::path temporary = std::filesystem::canonical(std::filesystem::temp_directory_path(ec), ec);
    for (std::filesystem::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& folder = it->path();
        std::error_code ignored;
        // Skips other names, symbolic links (never followed), non-directories and any folder that
        // holds one of the spared run files.
        if (!IsMachineFolderName(folder.filename().string()) || it->is_symlink(ignored) ||
            !it->is_directory(ignored) || spared.AnyWithin(folder.string())) {
            continue;
        }
        // A descriptor of zero or more means the lock file was taken; it is kept open while the
        // folder is removed and closed only afterwards.
        const int hold = platform::TakeAbandoned(folder.string() + kFolderLock, spared);
        if (hold >= 0) {
            std::filesystem::remove_all(folder, ignored);
            ::close(hold);
        }
    }
}

Machine::Machine(const MachineOptions& options) : m_options(options)
{
    // Without a directory option the machine makes and owns a temporary folder; if that fails the
    // path stays empty and nothing is owned or removed later.
    if (m_options.directory.empty()) {
        m_directory = MakeTemporaryFolder(&m_directoryHold);
        m_ownsDirectory = !m_directory.empty();
    } else {
        m_directory = m_options.directory;
    }
    // A Windows subfolder that cannot be created leaves an empty path, so the kernel gets an empty
    // system root.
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
    // A missing file is not an error; a Load that fails without giving a reason still sets a text,
    // because SaveRegistry relies on a non-empty m_registryError to refuse overwriting the file.
    if (!m_options.registryFile.empty() && std::filesystem::exists(m_options.registryFile, ec) &&
        !m_kernel->Registry().Load(m_options.registryFile, &m_registryError) && m_registryError.empty()) {
        m_registryError = "did not load";
    }
    // Made after the kernel because it is handed the kernel's registry hive.
    m_pnp = std::make_unique<PnpManager>(m_kernel->Registry());
}

Machine::~Machine()
{
    // The PnP manager goes first: its destructor unplugs every device and unloads the driver,
    // which still needs the kernel and its hive.
    m_pnp.reset();
    m_kernel.reset();
    if (m_ownsDirectory) {
        {
            // Erased under the same mutex MakeTemporaryFolder inserts under, so the set is never
            // changed by two threads at once.
            std::lock_guard<std::mutex> guard(FolderLock());
            OwnFolders().erase(m_directory);
        }
        std::error_code ec;
        // The hold is closed only after removal, so the lock file stays held for as long as the
        // folder exists.
        std::filesystem::remove_all(m_directory, ec);
        ::close(m_directoryHold);
    }
}

bool Machine::SaveRegistry(std::string* error) const
{
    // Refuses when no file is configured or when the file failed to load; the reason given depends
    // on which.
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
    // The captureless lambda converts to the plain completion function; it receives this stack
    // record as context, stores the final status and signals the event.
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
    // Any status other than STATUS_PENDING is returned as is, without waiting on the event.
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
    // D0 is requested even when D3 failed; a failing D3 status wins, otherwise the wake's status
    // is returned.
    return NT_SUCCESS(status) ? wake : status;
}

}  // namespace sim
