#include "host_files.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/host/host_files.h"

namespace tool {

namespace {

// The sample kinds a WAV file may hold that the tool moves unchanged, by the file library's subtype.
struct SampleKind {
    int subtype;
    unsigned bits;
    bool isFloat;
};
constexpr SampleKind kSampleKinds[] = {
    {SF_FORMAT_PCM_U8, 8, false}, {SF_FORMAT_PCM_16, 16, false}, {SF_FORMAT_PCM_24, 24, false},
    {SF_FORMAT_PCM_32, 32, false}, {SF_FORMAT_FLOAT, 32, true},
};

std::string Reason(const std::string& path, const std::string& why) { return path + ": " + why; }

// Opens a file for reading without waiting on it (a FIFO with no writer would block) and only when it is a
// regular file; -1 with the reason otherwise.
int OpenRegular(const std::string& path, struct stat* info, std::string* error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason(path, std::strerror(errno));
        return -1;
    }
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        *error = Reason(path, S_ISDIR(info->st_mode) ? "is a folder" : "is not a regular file");
        close(fd);
        return -1;
    }
    return fd;
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr unsigned kTagPcm = 1;
constexpr unsigned kTagFloat = 3;
constexpr unsigned kTagExtensible = 0xFFFE;
// The extensible record's sub-format is a format tag followed by this GUID's remaining bytes.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Whether the process may act as the owner of any file (CAP_FOWNER): a sticky folder then lets it replace
// another user's file.
bool MayActForAnyOwner()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Whether a folder takes new files but lets none be renamed or removed (its append-only attribute), as far as its
// file system tells.
bool AppendOnly(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    const bool append = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    if (fd >= 0) {
        close(fd);
    }
    return append;
}

// What a WAV file's header says, as this file reads it.
struct WavHeader {
    unsigned tag = 0;  // the sample kind: PCM or float (an extensible record's sub-format)
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
    unsigned blockAlign = 0;
    bool extensible = false;
    unsigned validBits = 0;
    unsigned channelMask = 0;
    off_t formatAt = 0;  // where the format record begins
    off_t dataAt = 0;
    uint64_t dataSize = 0;
};

// The format record of a "fmt " chunk of size bytes at `at`; false with the reason when the tool cannot take it.
bool ReadFormat(int fd, off_t at, uint64_t size, const std::string& path, WavHeader* h, std::string* error)
{
    uint8_t f[40] = {};
    if (size < 16 || pread(fd, f, static_cast<size_t>(std::min<uint64_t>(size, sizeof f)), at) < 16) {
        *error = Reason(path, "its format chunk is " + std::to_string(size) + " bytes, too short for a format record");
        return false;
    }
    h->formatAt = at;
    h->tag = Le16(f);
    h->channels = Le16(f + 2);
    h->rate = Le32(f + 4);
    h->blockAlign = Le16(f + 12);
    h->bits = Le16(f + 14);
    h->extensible = h->tag == kTagExtensible;
    h->validBits = h->bits;
    if (h->extensible) {
        if (size < 40 || Le16(f + 16) < 22) {
            *error = Reason(path, "its extensible format record is cut short");
            return false;
        }
        h->validBits = Le16(f + 18);
        h->channelMask = Le32(f + 20);
        h->tag = std::memcmp(f + 26, kSubFormatTail, sizeof kSubFormatTail) == 0 ? Le16(f + 24) : 0;
    }
    char tag[8];
    std::snprintf(tag, sizeof tag, "0x%04X", h->tag);
    if (h->tag != kTagPcm && h->tag != kTagFloat) {
        *error = Reason(path, h->extensible && h->tag == 0 ? std::string("its samples are of a kind the tool does not know")
                                                            : std::string("its samples are of format ") + tag +
                                                                  " (compressed), not PCM or float");
        return false;
    }
    if (h->channels == 0) {
        *error = Reason(path, "its format names no channels");
        return false;
    }
    if (h->rate == 0) {
        *error = Reason(path, "its format's sampling rate is 0 Hz");
        return false;
    }
    const bool known = h->tag == kTagFloat ? h->bits == 32 : (h->bits == 8 || h->bits == 16 || h->bits == 24 || h->bits == 32);
    if (!known) {
        *error = Reason(path, "its samples are " + std::to_string(h->bits) + "-bit " +
                                  (h->tag == kTagFloat ? "float" : "integers") +
                                  "; the tool moves 8, 16, 24 and 32-bit integer and 32-bit float samples");
        return false;
    }
    if (h->blockAlign != h->channels * (h->bits / 8)) {
        *error = Reason(path, "its format's block align is " + std::to_string(h->blockAlign) + ", not " +
                                  std::to_string(h->channels) + " channels of " + std::to_string(h->bits / 8) +
                                  " bytes");
        return false;
    }
    if (h->validBits == 0 || h->validBits > h->bits) {
        *error = Reason(path, "its format says " + std::to_string(h->validBits) + " valid bits in samples of " +
                                  std::to_string(h->bits) + " bits");
        return false;
    }
    return true;
}

// What the file library would take on trust in a WAV header, checked against the file: one format record of a
// kind the tool moves, then one data chunk of whole frames; every chunk before the data lies within the file.
// false with the reason.
bool ReadWavHeader(int fd, off_t fileSize, const std::string& path, WavHeader* h, std::string* error)
{
    uint8_t head[12];
    if (pread(fd, head, sizeof head, 0) != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        *error = Reason(path, "is not a WAV file (it does not begin with a RIFF WAVE header)");
        return false;
    }
    bool haveFormat = false;
    bool haveData = false;
    for (off_t at = 12; at + 8 <= fileSize;) {
        uint8_t chunk[8];
        if (pread(fd, chunk, sizeof chunk, at) != sizeof chunk) {
            break;
        }
        const uint64_t size = Le32(chunk + 4);
        const uint64_t left = static_cast<uint64_t>(fileSize - at - 8);
        const bool format = std::memcmp(chunk, "fmt ", 4) == 0;
        const bool data = std::memcmp(chunk, "data", 4) == 0;
        if ((format || data) && haveData) {
            *error = Reason(path, format ? "its format chunk comes after its data chunk" : "it has two data chunks");
            return false;
        }
        if (haveData) {
            // What follows the samples (a list of tags, say) is not read.
        } else if (format) {
            if (haveFormat) {
                *error = Reason(path, "it has two format chunks");
                return false;
            }
            if (size > left) {
                *error = Reason(path, "its format chunk runs past the end of the file");
                return false;
            }
            if (!ReadFormat(fd, at + 8, size, path, h, error)) {
                return false;
            }
            haveFormat = true;
        } else if (data) {
            if (!haveFormat) {
                *error = Reason(path, "its data chunk comes before its format chunk");
                return false;
            }
            if (size > left) {
                *error = Reason(path, "its header promises " + std::to_string(size) + " bytes of samples (" +
                                          std::to_string(size / h->blockAlign) + " frames) but the file holds " +
                                          std::to_string(left));
                return false;
            }
            if (size % h->blockAlign != 0) {
                *error = Reason(path, "its " + std::to_string(size) + " bytes of samples are not whole " +
                                          std::to_string(h->blockAlign) + "-byte frames");
                return false;
            }
            h->dataAt = at + 8;
            h->dataSize = size;
            haveData = true;
        } else if (size > left) {
            *error = Reason(path, "its chunk \"" + Shown(std::string(reinterpret_cast<char*>(chunk), 4)) +
                                      "\" runs past the end of the file");
            return false;
        }
        if (haveData && size > left) {
            break;
        }
        at += static_cast<off_t>(8 + size + (size & 1));
    }
    if (!haveData) {
        *error = Reason(path, haveFormat ? "it has no data chunk" : "it has neither a format nor a data chunk");
        return false;
    }
    return true;
}

// Where the format record of a WAV file this file wrote begins; 0 when there is none.
off_t FormatRecordAt(int fd)
{
    struct stat info {};
    WavHeader h;
    std::string ignored;
    return fstat(fd, &info) == 0 && ReadWavHeader(fd, info.st_size, "", &h, &ignored) ? h.formatAt : 0;
}

// The outputs the run names and has not written yet, and the temporary files being written; a signal that ends
// the run takes the lock for good.
std::mutex g_outputsLock;
std::set<std::string> g_pendingOutputs;
std::set<std::string> g_temporaryFiles;

// Why the system resolves no place for path (ResolvePlace's reason), as the tool says it; a link's target is shown
// escaped.
std::string PlaceError(const std::string& path, const platform::FilePlace& place, int reason)
{
    if (reason == ELOOP && !place.leadsTo.empty()) {
        return Reason(path, "is a symbolic link that leads round in a loop");
    }
    const std::string folder =
        place.leadsTo.empty() ? std::string("its folder") : "leads to " + Shown(place.leadsTo) + ", whose folder";
    return Reason(path, folder + (reason == ENOENT ? " does not exist" : " cannot be reached") + " (" +
                            std::strerror(reason) + ")");
}

// What a temporary that could not be removed leaves behind, as the end of a message ("" when nothing is left).
std::string Left(const std::string& left) { return left.empty() ? "" : "; " + Shown(left); }

// A file written beside the output it becomes (a symbolic link's target), put in its place only when it was
// written whole; removed otherwise.
class OutputFile {
public:
    ~OutputFile() { Discard(); }
    bool Open(const std::string& path, std::string* error)
    {
        m_path = path;
        platform::FilePlace place;
        if (const int unreachable = platform::ResolvePlace(path, &place)) {
            *error = PlaceError(path, place, unreachable);
            return false;
        }
        m_target = place.Path();
        {
            std::lock_guard<std::mutex> hold(g_outputsLock);
            if (!m_temporary.Create(m_target)) {
                *error = Reason(path, "cannot be written (" + std::string(std::strerror(errno)) + ")");
                return false;
            }
            g_temporaryFiles.insert(m_temporary.Path());
        }
        // An output written over keeps its permissions.
        struct stat info {};
        if (stat(m_target.c_str(), &info) == 0) {
            fchmod(m_temporary.Fd(), info.st_mode & 07777);
        }
        return true;
    }
    int Fd() const { return m_temporary.Fd(); }
    // Closes the file and puts it in place; false with the reason when a write (why: what failed) or the close
    // failed, or the folder would not let it take the output's place.
    bool Commit(bool written, const std::string& why, std::string* error)
    {
        const bool closed = m_temporary.Close();
        const int closeError = errno;
        if (!written || !closed) {
            const std::string reason = !written ? why : std::strerror(closeError);
            *error = Reason(m_path, "could not be written whole" +
                                        (reason.empty() ? std::string() : " (" + reason + ")") +
                                        "; nothing was written" + Left(Discard()));
            return false;
        }
        return CommitOutput(m_path, [&] {
            const std::string temporary = m_temporary.Path();
            if (!m_temporary.PutInPlace(m_target)) {
                const std::string reason = std::strerror(errno);
                *error = Reason(m_path, "could not be put in place (" + reason + "); nothing was written" +
                                            Left(Forget()));
                return false;
            }
            g_temporaryFiles.erase(temporary);
            return true;
        });
    }

private:
    // Removes the temporary unless it was put in place; what is left of it (Left). Forget: with g_outputsLock held.
    std::string Forget()
    {
        g_temporaryFiles.erase(m_temporary.Path());
        return m_temporary.Remove();
    }
    std::string Discard()
    {
        if (m_temporary.Path().empty()) {
            return "";
        }
        std::lock_guard<std::mutex> hold(g_outputsLock);
        return Forget();
    }

    std::string m_path;
    std::string m_target;
    platform::TemporaryFile m_temporary;
};

}  // namespace

bool ReadBoundedFile(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* error)
{
    struct stat info {};
    const int fd = OpenRegular(path, &info, error);
    if (fd < 0) {
        return false;
    }
    bytes->clear();
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = Reason(path, std::strerror(errno));
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        if (bytes->size() + static_cast<size_t>(n) > limit) {
            *error = Reason(path, "is larger than " + std::to_string(limit) + " bytes");
            close(fd);
            return false;
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

bool CheckWritablePath(const std::string& path, std::string* error)
{
    if (path.empty()) {
        *error = "an empty name names no file";
        return false;
    }
    // What the name leads to (following every link): a regular file the run may replace, or nothing yet, in a
    // folder the system finds.
    struct stat file {};
    const bool exists = stat(path.c_str(), &file) == 0;
    if (exists && !S_ISREG(file.st_mode)) {
        *error = Reason(path, S_ISDIR(file.st_mode) ? "is a folder" : "is not a regular file");
        return false;
    }
    platform::FilePlace place;
    if (const int unreachable = platform::ResolvePlace(path, &place)) {
        *error = PlaceError(path, place, unreachable);
        return false;
    }
    const std::string target = place.Path();
    if (exists && access(target.c_str(), W_OK) != 0) {
        *error = Reason(path, "cannot be written (" + std::string(std::strerror(errno)) + ")");
        return false;
    }
    struct stat folder {};
    if (stat(place.folder.c_str(), &folder) != 0 || access(place.folder.c_str(), W_OK | X_OK) != 0) {
        *error = Reason(path, "its folder cannot be written (" + std::string(std::strerror(errno)) + ")");
        return false;
    }
    // The output is written beside itself and renamed over its place: the folder must let files be renamed and
    // removed, the temporary must be one it takes (its name is longer than the output's), and a file there must be
    // one we may replace. In a sticky folder only the file's owner, the folder's or a process that may act for any
    // owner can.
    if (AppendOnly(place.folder)) {
        *error = Reason(path, "its folder is append-only: it takes new files but lets none be renamed or removed, so "
                              "no output can take its place there");
        return false;
    }
    {
        // Made and removed again before a signal's watcher may look for temporaries to remove.
        std::lock_guard<std::mutex> hold(g_outputsLock);
        platform::TemporaryFile temporary;
        if (!temporary.Create(target)) {
            *error = Reason(path, "no file can be made beside it to write it whole (" +
                                      std::string(std::strerror(errno)) + ")");
            return false;
        }
        const std::string left = temporary.Remove();
        if (!left.empty()) {
            *error = Reason(path, "its folder lets no file be removed, so no output can take its place there" +
                                      Left(left));
            return false;
        }
    }
    const uid_t us = geteuid();
    if (exists && (folder.st_mode & S_ISVTX) != 0 && file.st_uid != us && folder.st_uid != us &&
        !MayActForAnyOwner()) {
        *error = Reason(path, "cannot be replaced: it belongs to another user in a folder where only a file's "
                              "owner may replace it");
        return false;
    }
    return true;
}

std::string Shown(const std::string& text)
{
    auto hex = [](unsigned value) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", value);
        return std::string(digits);
    };
    auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto continuation = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned lead = byte(i);
        // The length of the UTF-8 sequence at i: 0 when it is none (a stray or overlong byte, a surrogate, a
        // sequence cut short).
        size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = continuation(i + 1) ? 2 : 0;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned second = byte(i + 1);
            const bool fits = lead == 0xE0 ? second >= 0xA0 : lead == 0xED ? second < 0xA0 : true;
            length = continuation(i + 1) && fits && continuation(i + 2) ? 3 : 0;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned second = byte(i + 1);
            const bool fits = lead == 0xF0 ? second >= 0x90 : lead == 0xF4 ? second < 0x90 : true;
            length = continuation(i + 1) && fits && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
        }
        if (length == 0 || lead < 0x20 || lead == 0x7F) {
            out += "\\x" + hex(lead);
            i += 1;
        } else if (lead == 0xC2 && byte(i + 1) <= 0x9F) {  // U+0080 to U+009F
            out += "\\u00" + hex(byte(i + 1));
            i += 2;
        } else if (lead == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
            out += "\\u20" + hex(byte(i + 2) - 0x80);  // U+2028, U+2029
            i += 3;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::optional<double> ParseNumber(const std::string& text)
{
    // [+-] digits [. digits] [e [+-] digits], with digits on at least one side of the point.
    size_t at = text.size() > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    auto digits = [&] {
        const size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        return at - from;
    };
    size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0) {
        return std::nullopt;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        at += at < text.size() && (text[at] == '+' || text[at] == '-') ? 1 : 0;
        if (digits() == 0) {
            return std::nullopt;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat x {}, y {};
    const bool hasA = stat(a.c_str(), &x) == 0;
    const bool hasB = stat(b.c_str(), &y) == 0;
    if (hasA || hasB) {
        return hasA && hasB && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
    }
    // Neither is there yet: the same name in the same folder, whichever way each reaches it (a link, a second
    // mount of the folder). A name the system resolves to no place names no file.
    platform::FilePlace placeA, placeB;
    if (platform::ResolvePlace(a, &placeA) != 0 || platform::ResolvePlace(b, &placeB) != 0 ||
        placeA.name.empty() || placeA.name != placeB.name) {
        return false;
    }
    return stat(placeA.folder.c_str(), &x) == 0 && stat(placeB.folder.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

void ExpectOutputs(const std::vector<std::string>& paths, const platform::RunFiles& spared)
{
    for (const std::string& path : paths) {
        platform::FilePlace place;
        if (platform::ResolvePlace(path, &place) == 0) {
            platform::RemoveAbandonedTemporaries(place.folder, spared);
        }
    }
    std::lock_guard<std::mutex> hold(g_outputsLock);
    g_pendingOutputs.insert(paths.begin(), paths.end());
}

bool CommitOutput(const std::string& path, const std::function<bool()>& write)
{
    std::lock_guard<std::mutex> hold(g_outputsLock);
    if (!write()) {
        return false;
    }
    g_pendingOutputs.erase(path);
    return true;
}

std::vector<std::string> AbandonOutputs()
{
    g_outputsLock.lock();  // for good: the process ends
    for (const std::string& temporary : g_temporaryFiles) {
        unlink(temporary.c_str());
    }
    g_temporaryFiles.clear();
    return {g_pendingOutputs.begin(), g_pendingOutputs.end()};
}

std::string LayoutText(const PcmLayout& layout)
{
    return std::to_string(layout.channels) + " ch " + std::to_string(layout.bits) + " bit " +
           (layout.isFloat ? "float" : "PCM") + " " + std::to_string(layout.rate) + " Hz";
}

void EncodeSample(const PcmLayout& layout, double v, uint8_t* out, unsigned validBits)
{
    v = v < -1.0 ? -1.0 : v > 1.0 ? 1.0 : v;
    if (layout.isFloat) {
        const float f = static_cast<float>(v);
        std::memcpy(out, &f, sizeof f);
        return;
    }
    if (layout.bits == 8) {
        out[0] = static_cast<uint8_t>(128 + std::lround(v * 127));  // 8-bit samples are unsigned
        return;
    }
    const unsigned valid = validBits != 0 && validBits < layout.bits ? validBits : layout.bits;
    const double full = static_cast<double>((1ull << (valid - 1)) - 1);
    const auto n = static_cast<uint32_t>(static_cast<int32_t>(std::llround(v * full))) << (layout.bits - valid);
    for (unsigned i = 0; i < layout.bits / 8; ++i) {
        out[i] = static_cast<uint8_t>(n >> (8 * i));
    }
}

bool ReadWav(const std::string& path, PcmLayout* layout, std::vector<uint8_t>* bytes, std::string* error)
{
    struct stat info {};
    const int fd = OpenRegular(path, &info, error);
    if (fd < 0) {
        return false;
    }
    WavHeader h;
    if (!ReadWavHeader(fd, info.st_size, path, &h, error)) {
        close(fd);
        return false;
    }
    *layout = {};
    layout->channels = h.channels;
    layout->rate = h.rate;
    layout->bits = h.bits;
    layout->isFloat = h.tag == kTagFloat;
    layout->channelMask = h.channelMask;
    layout->validBits = h.extensible ? h.validBits : 0;
    if (h.dataSize > kMaxWavBytes) {
        close(fd);
        *error = Reason(path, "holds more than " + std::to_string(kMaxWavBytes >> 20) + " MiB of samples");
        return false;
    }
    // The header is this file's own reading; the file library reads the samples where it finds them.
    SF_INFO sf{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &sf, SF_TRUE);
    const SampleKind* kind = nullptr;
    for (const SampleKind& k : kSampleKinds) {
        if (file != nullptr && k.subtype == (sf.format & SF_FORMAT_SUBMASK)) {
            kind = &k;
        }
    }
    if (kind == nullptr || kind->bits != layout->bits || kind->isFloat != layout->isFloat ||
        sf.channels != static_cast<int>(layout->channels) || sf.frames < 0 ||
        static_cast<uint64_t>(sf.frames) * layout->BlockAlign() != h.dataSize) {
        if (file != nullptr) {
            sf_close(file);  // closes fd, as the file library does itself when it cannot open it
        }
        *error = Reason(path, "could not be read as the WAV file its header describes");
        return false;
    }
    bytes->assign(h.dataSize, 0);
    const sf_count_t read = bytes->empty() ? 0 : sf_read_raw(file, bytes->data(), static_cast<sf_count_t>(bytes->size()));
    sf_close(file);
    if (read != static_cast<sf_count_t>(bytes->size())) {
        const size_t block = layout->BlockAlign();
        *error = Reason(path, "holds " + std::to_string(read > 0 ? static_cast<size_t>(read) / block : 0) + " of the " +
                                  std::to_string(bytes->size() / block) + " frames its header announces");
        return false;
    }
    return true;
}

bool WriteWav(const std::string& path, const PcmLayout& layout, const std::vector<uint8_t>& bytes, std::string* error)
{
    const SampleKind* kind = nullptr;
    for (const SampleKind& k : kSampleKinds) {
        if (k.bits == layout.bits && k.isFloat == layout.isFloat) {
            kind = &k;
        }
    }
    if (kind == nullptr || layout.channels == 0 || layout.rate == 0 || layout.ValidBits() > layout.bits) {
        *error = Reason(path, "no WAV form for " + LayoutText(layout));
        return false;
    }
    const bool extensible = layout.channels > 2 || layout.bits > 16 || layout.ValidBits() != layout.bits;
    OutputFile out;
    if (!out.Open(path, error)) {
        return false;
    }
    SF_INFO sf{};
    sf.samplerate = static_cast<int>(layout.rate);
    sf.channels = static_cast<int>(layout.channels);
    sf.format = (extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | kind->subtype;
    // Why a step failed: the system's reason (a full disk, a file too large), else the file library's.
    std::string why;
    auto failed = [&](const char* library) {
        if (why.empty()) {
            why = errno != 0 ? std::strerror(errno) : library != nullptr ? library : "";
        }
        return false;
    };
    errno = 0;
    SNDFILE* file = sf_open_fd(out.Fd(), SFM_WRITE, &sf, SF_FALSE);
    if (file == nullptr) {
        failed(sf_strerror(nullptr));
        return out.Commit(false, why, error);
    }
    const size_t whole = bytes.size() / layout.BlockAlign() * layout.BlockAlign();
    errno = 0;
    const sf_count_t written = whole != 0 ? sf_write_raw(file, bytes.data(), static_cast<sf_count_t>(whole)) : 0;
    bool ok = (written == static_cast<sf_count_t>(whole) && sf_error(file) == SF_ERR_NO_ERROR) ||
              failed(sf_strerror(file));
    errno = 0;
    ok = (sf_close(file) == 0 || failed(nullptr)) && ok;
    if (ok && extensible) {
        // The extensible record carries the valid bits and the endpoint's own speaker positions (0: none named).
        const off_t at = FormatRecordAt(out.Fd());
        const unsigned valid = layout.ValidBits();
        const unsigned mask = layout.channelMask;
        const uint8_t record[6] = {uint8_t(valid), uint8_t(valid >> 8), uint8_t(mask), uint8_t(mask >> 8),
                                   uint8_t(mask >> 16), uint8_t(mask >> 24)};
        errno = 0;
        ok = (at != 0 && pwrite(out.Fd(), record, sizeof record, at + 18) == sizeof record) || failed(nullptr);
    }
    return out.Commit(ok, why, error);
}

}  // namespace tool
