// The host's files as the machine and the tool keep them: the standard streams, where a name leads and the
// temporaries beside a file.
#include "platform/host/host_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

std::string FilePlace::Path() const
{
    return name.empty() ? folder : (folder == "/" ? "" : folder) + "/" + name;
}

int ResolvePlace(const std::string& path, FilePlace* place)
{
    *place = {};
    std::string name = path;
    for (int links = 0;; ++links) {
        const size_t slash = name.rfind('/');
        std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
        std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
        if (last.empty() || last == "." || last == "..") {
            folder = name;
            last.clear();
        }
        // The system's own verdict on the folder part; realpath then gives the folder's path.
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        ::close(fd);
        char* real = ::realpath(folder.c_str(), nullptr);
        if (real == nullptr) {
            return errno;
        }
        place->folder = real;
        std::free(real);
        place->name = last;
        struct stat info {};
        if (last.empty() || ::lstat(place->Path().c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return 0;
        }
        if (links == 40) {  // as many as the system follows
            return ELOOP;
        }
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(place->Path(), ec).string();
        if (ec || target.empty()) {
            return ec ? ec.value() : ENOENT;
        }
        name = target.front() == '/' ? target : (place->folder == "/" ? "" : place->folder) + "/" + target;
        place->leadsTo = name;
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
