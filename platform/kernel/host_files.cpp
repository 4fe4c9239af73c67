// The host's files as the machine and the tool keep them: the standard streams and the temporaries beside a file.
#include "platform/host/host_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

namespace platform {

namespace {

constexpr char kTemporaryMark[] = ".usbaudio-";

// The process id a temporary's name carries (".NAME.usbaudio-PID-N"); 0 for any other name.
pid_t TemporaryProcess(const std::string& name)
{
    const size_t mark = name.rfind(kTemporaryMark);
    if (name.empty() || name[0] != '.' || mark == std::string::npos || mark < 2) {
        return 0;
    }
    size_t at = mark + sizeof kTemporaryMark - 1;
    long long pid = 0;
    const size_t digits = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < (1LL << 31)) {
        pid = pid * 10 + (name[at++] - '0');
    }
    if (at == digits || pid >= (1LL << 31) || at >= name.size() || name[at] != '-' || at + 1 == name.size() ||
        name.find_first_not_of("0123456789", at + 1) != std::string::npos) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

void KeepStandardStreamsTaken()
{
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is this one: the streams below it are open.
        const int taken = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (taken >= 0 && taken != fd) {
            ::close(taken);
        }
    }
}

int OpenTemporaryBeside(const std::string& target, std::string* temporary)
{
    static std::atomic<unsigned> serial{0};
    const std::filesystem::path place(target);
    const std::string prefix = (place.parent_path() / ("." + place.filename().string() + kTemporaryMark +
                                                       std::to_string(::getpid()) + "-"))
                                   .string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + std::to_string(serial++);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temporary = name;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void RemoveOrphanedTemporaries(const std::string& folder)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const pid_t pid = TemporaryProcess(it->path().filename().string());
        std::error_code ignored;
        if (pid > 0 && it->is_regular_file(ignored) && !it->is_symlink(ignored) && ProcessGone(pid)) {
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

}  // namespace platform
