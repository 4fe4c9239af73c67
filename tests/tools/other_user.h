// A second user (65534) for the tests that need one: whether there is one to run as, and a folder it may reach and
// run a program from, wherever the clone and the temporary folder lie.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_folder.h"
#include "tool_run.h"

namespace tooltest {

// The start of a shell command run as user 65534, with no group of ours.
constexpr char kAsNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
constexpr char kNoSecondUser[] = "no second user to run as (it takes root, and setpriv, to run as user 65534)";

inline bool CanRunAsNobody() { return geteuid() == 0 && Shell(std::string(kAsNobody) + "true").code == 0; }

// Why another user could not run a program from the folder: a folder on the way from / to it that does not let
// others through, or a file system that runs no programs; "" when it could.
inline std::string ClosedToOthers(const std::filesystem::path& folder)
{
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec) {
        return folder.string() + ": " + ec.message();
    }
    for (std::filesystem::path at = real;; at = at.parent_path()) {
        struct stat st;
        if (stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return at.string() + " lets no other user through";
        }
        if (at == at.root_path()) {
            break;
        }
    }
    struct statvfs fs;
    if (statvfs(real.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
        return real.string() + " runs no programs (noexec)";
    }
    return "";
}

// A fresh folder (mode 0755) that another user may reach and run a program from, below the first of the temporary
// folder, /tmp, /var/tmp and /dev/shm that allows it; null, and *why says what each place lacks, when none does.
inline std::unique_ptr<TempFolder> OpenToOthers(std::string* why)
{
    std::error_code ec;
    for (const std::filesystem::path& place :
         {std::filesystem::temp_directory_path(ec), std::filesystem::path("/tmp"), std::filesystem::path("/var/tmp"),
          std::filesystem::path("/dev/shm")}) {
        std::string lacks = place.empty() ? "no temporary folder" : ClosedToOthers(place);
        if (lacks.empty()) {
            auto folder = TempFolder::Try("other-user", place, &lacks);
            if (folder != nullptr && chmod(folder->Path().c_str(), 0755) == 0) {
                return folder;
            }
            if (folder != nullptr) {
                lacks = folder->Path().string() + ": " + std::strerror(errno);
            }
        }
        *why += (why->empty() ? "" : "; ") + lacks;
    }
    return nullptr;
}

}  // namespace tooltest
