// The host's files as the machine and the tool keep them: the standard streams, where a name leads, and the files
// a process holds while it lives.
#include "platform/host/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace platform {

namespace {

constexpr char kTemporaryMark[] = ".usbaudio-";
constexpr char kTemporaryEnd[] = ".tmp";

// Whether a name is one TemporaryFile makes: ".NAME.usbaudio-PID-N.tmp".
bool IsTemporaryName(const std::string& name)
{
    const size_t end = sizeof kTemporaryEnd - 1;
    const size_t mark = name.rfind(kTemporaryMark);
    if (name.size() <= end || name.compare(name.size() - end, end, kTemporaryEnd) != 0 || name[0] != '.' ||
        mark == std::string::npos || mark < 2) {
        return false;
    }
    // The mark ends before the end's dot: PID-N lies between them.
    const size_t from = mark + sizeof kTemporaryMark - 1;
    const std::string numbers = name.substr(from, name.size() - end - from);
    const size_t dash = numbers.find('-');
    auto digits = [](const std::string& text) {
        return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    return dash != std::string::npos && digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

// Holds the file open at fd: a write lock on the whole file, of its open file description. wait: until no other
// description holds it; otherwise false at once when one does.
bool Hold(int fd, bool wait)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole) != 0) {
        if (!wait || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Whether path still names the file open at fd.
bool StillNamed(const std::string& path, int fd)
{
    struct stat named {}, open {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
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
        // The system's own verdict on the folders up to the last name; realpath then gives the folder's path.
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

RunFiles::RunFiles(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            m_files.emplace_back(info.st_dev, info.st_ino);
        }
        FilePlace place;
        if (ResolvePlace(path, &place) == 0) {
            m_places.push_back(place.Path());
        }
    }
}

bool RunFiles::Holds(const struct stat& file) const
{
    return std::find(m_files.begin(), m_files.end(), std::make_pair(file.st_dev, file.st_ino)) != m_files.end();
}

bool RunFiles::AnyWithin(const std::string& folder) const
{
    return std::any_of(m_places.begin(), m_places.end(), [&](const std::string& place) {
        return place == folder || place.rfind(folder + "/", 0) == 0;
    });
}

int CreateHeld(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    // A clean-up may take the new file in the instant before it is held, and remove it: it is ours only if its name
    // still leads to it once held. A file system that keeps no locks lets no clean-up take it either.
    if (!Hold(fd, true) || StillNamed(path, fd)) {
        return fd;
    }
    ::close(fd);
    errno = EEXIST;
    return -1;
}

int TakeAbandoned(const std::string& path, const RunFiles& spared)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || spared.Holds(info) || !Hold(fd, false) ||
        !StillNamed(path, fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool TemporaryFile::Create(const std::string& target)
{
    static std::atomic<unsigned> serial{0};
    Remove();
    const size_t slash = target.rfind('/') + 1;  // 0 without one
    const std::string prefix = target.substr(0, slash) + "." + target.substr(slash) + kTemporaryMark +
                               std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + std::to_string(serial++) + kTemporaryEnd;
        const int fd = CreateHeld(name);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return false;
        }
        // A second descriptor of the same description keeps it held once the first is closed.
        m_hold = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (m_hold < 0) {
            const int error = errno;
            ::unlink(name.c_str());
            ::close(fd);
            errno = error;
            return false;
        }
        m_fd = fd;
        m_path = name;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool TemporaryFile::Close()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
}

bool TemporaryFile::PutInPlace(const std::string& target)
{
    if (::rename(m_path.c_str(), target.c_str()) != 0) {
        return false;
    }
    m_path.clear();
    Remove();
    return true;
}

std::string TemporaryFile::Remove()
{
    Close();
    std::string left;
    if (!m_path.empty() && ::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        left = m_path + " is left there (it cannot be removed: " + std::strerror(errno) + ")";
    }
    m_path.clear();
    if (m_hold >= 0) {
        ::close(m_hold);
        m_hold = -1;
    }
    return left;
}

void RemoveAbandonedTemporaries(const std::string& folder, const RunFiles& spared)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!IsTemporaryName(it->path().filename().string())) {
            continue;
        }
        const std::string path = it->path().string();
        const int fd = TakeAbandoned(path, spared);
        if (fd >= 0) {
            ::unlink(path.c_str());
            ::close(fd);
        }
    }
}

}  // namespace platform
