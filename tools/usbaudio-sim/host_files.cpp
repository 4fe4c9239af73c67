#include "host_files.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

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

// Where the extensible format record's dwChannelMask lies in a WAV file (the "fmt " chunk's body + 20); 0 when
// the file has no extensible format record within its first 4 KiB.
off_t ChannelMaskOffset(int fd)
{
    uint8_t head[4096];
    const ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        return 0;
    }
    for (size_t at = 12; at + 8 <= static_cast<size_t>(n);) {
        const uint32_t size = head[at + 4] | (head[at + 5] << 8) | (head[at + 6] << 16) | (uint32_t(head[at + 7]) << 24);
        if (std::memcmp(head + at, "fmt ", 4) == 0) {
            const bool extensible = size >= 40 && at + 10 <= static_cast<size_t>(n) && head[at + 8] == 0xFE &&
                                    head[at + 9] == 0xFF;
            return extensible ? static_cast<off_t>(at + 8 + 20) : 0;
        }
        at += 8 + size + (size & 1);
    }
    return 0;
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// What the file library takes on trust in a WAV header, checked against the file: every chunk lies within it,
// the format's block align is its channels times its sample bytes, and the data chunk holds the whole frames it
// announces. false with the reason.
bool CheckWavHeader(int fd, off_t fileSize, const std::string& path, std::string* error)
{
    uint8_t head[12];
    if (pread(fd, head, sizeof head, 0) != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        return true;  // not a RIFF WAVE file: the file library says what it is
    }
    uint32_t blockAlign = 0;
    bool haveFormat = false;
    for (off_t at = 12; at + 8 <= fileSize;) {
        uint8_t chunk[8];
        if (pread(fd, chunk, sizeof chunk, at) != sizeof chunk) {
            break;
        }
        const uint64_t size = Le32(chunk + 4);
        const uint64_t left = static_cast<uint64_t>(fileSize - at - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= left) {
            uint8_t format[16];
            if (pread(fd, format, sizeof format, at + 8) != sizeof format) {
                break;
            }
            // PCM, IEEE float and the extensible form: the kinds of sample the tool moves.
            const unsigned tag = Le16(format);
            const unsigned channels = Le16(format + 2);
            const unsigned bits = Le16(format + 14);
            blockAlign = Le16(format + 12);
            haveFormat = tag == 1 || tag == 3 || tag == 0xFFFE;
            if (haveFormat && (blockAlign == 0 || bits % 8 != 0 || blockAlign != channels * (bits / 8))) {
                *error = Reason(path, "its format's block align is " + std::to_string(blockAlign) + ", not " +
                                          std::to_string(channels) + " channels of " + std::to_string(bits / 8) +
                                          " bytes");
                return false;
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (size > left) {
                const std::string frames =
                    haveFormat ? " (" + std::to_string(size / blockAlign) + " frames)" : std::string();
                *error = Reason(path, "its header promises " + std::to_string(size) + " bytes of samples" + frames +
                                          " but the file holds " + std::to_string(left));
                return false;
            }
            if (haveFormat && size % blockAlign != 0) {
                *error = Reason(path, "its " + std::to_string(size) + " bytes of samples are not whole " +
                                          std::to_string(blockAlign) + "-byte frames");
                return false;
            }
            return true;
        } else if (size > left) {
            *error = Reason(path, "its chunk \"" + std::string(reinterpret_cast<char*>(chunk), 4) +
                                      "\" runs past the end of the file");
            return false;
        }
        at += static_cast<off_t>(8 + size + (size & 1));
    }
    return true;
}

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
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            *error = Reason(path, S_ISDIR(info.st_mode) ? "is a folder" : "is not a regular file");
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *error = Reason(path, "cannot be written (" + std::string(std::strerror(errno)) + ")");
            return false;
        }
        return true;
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = Reason(path, "its folder does not exist");
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = Reason(path, "its folder cannot be written (" + std::string(std::strerror(errno)) + ")");
        return false;
    }
    return true;
}

std::optional<double> ParseNumber(const std::string& text)
{
    size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (...) {
        return std::nullopt;
    }
    if (used == 0 || used != text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat x {}, y {};
    if (stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0) {
        return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
    }
    std::error_code ec1, ec2;
    const auto p = std::filesystem::weakly_canonical(a, ec1);
    const auto q = std::filesystem::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && p == q;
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
    if (!CheckWavHeader(fd, info.st_size, path, error)) {
        close(fd);
        return false;
    }
    SF_INFO sf{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &sf, SF_TRUE);
    if (file == nullptr) {
        *error = Reason(path, sf_strerror(nullptr));
        return false;
    }
    const int major = sf.format & SF_FORMAT_TYPEMASK;
    const int subtype = sf.format & SF_FORMAT_SUBMASK;
    const SampleKind* kind = nullptr;
    for (const SampleKind& k : kSampleKinds) {
        if (k.subtype == subtype) {
            kind = &k;
        }
    }
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || kind == nullptr || sf.channels < 1 ||
        sf.samplerate < 1) {
        sf_close(file);
        *error = Reason(path, "is not a WAV file of 8, 16, 24 or 32-bit integer or 32-bit float samples");
        return false;
    }
    *layout = {};
    layout->channels = static_cast<unsigned>(sf.channels);
    layout->rate = static_cast<unsigned>(sf.samplerate);
    layout->bits = kind->bits;
    layout->isFloat = kind->isFloat;
    // The speaker positions of an extensible record, read from the file itself.
    if (const off_t at = ChannelMaskOffset(fd)) {
        uint8_t mask[4];
        if (pread(fd, mask, sizeof mask, at) == sizeof mask) {
            layout->channelMask = mask[0] | (mask[1] << 8) | (mask[2] << 16) | (unsigned(mask[3]) << 24);
        }
    }
    const size_t block = layout->BlockAlign();
    if (sf.frames < 0 || static_cast<unsigned long long>(sf.frames) > kMaxWavBytes / block) {
        sf_close(file);
        *error = Reason(path, "holds more than " + std::to_string(kMaxWavBytes >> 20) + " MiB of samples");
        return false;
    }
    bytes->assign(static_cast<size_t>(sf.frames) * block, 0);
    const sf_count_t read = bytes->empty() ? 0 : sf_read_raw(file, bytes->data(), static_cast<sf_count_t>(bytes->size()));
    sf_close(file);
    if (read != static_cast<sf_count_t>(bytes->size())) {
        *error = Reason(path, "holds " + std::to_string(read > 0 ? static_cast<size_t>(read) / block : 0) + " of the " +
                                  std::to_string(sf.frames) + " frames its header announces");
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
    if (kind == nullptr || layout.channels == 0 || layout.rate == 0) {
        *error = Reason(path, "no WAV form for " + LayoutText(layout));
        return false;
    }
    const bool extensible = layout.channels > 2 || layout.bits > 16;
    SF_INFO sf{};
    sf.samplerate = static_cast<int>(layout.rate);
    sf.channels = static_cast<int>(layout.channels);
    sf.format = (extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | kind->subtype;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &sf);
    if (file == nullptr) {
        *error = Reason(path, std::string("cannot be written: ") + sf_strerror(nullptr));
        return false;
    }
    const size_t whole = bytes.size() / layout.BlockAlign() * layout.BlockAlign();
    const sf_count_t written = whole != 0 ? sf_write_raw(file, bytes.data(), static_cast<sf_count_t>(whole)) : 0;
    bool ok = sf_close(file) == 0 && written == static_cast<sf_count_t>(whole);
    if (ok && extensible) {
        // The extensible record carries the endpoint's own speaker positions (0: none named).
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        const off_t at = fd >= 0 ? ChannelMaskOffset(fd) : 0;
        const uint8_t mask[4] = {uint8_t(layout.channelMask), uint8_t(layout.channelMask >> 8),
                                 uint8_t(layout.channelMask >> 16), uint8_t(layout.channelMask >> 24)};
        ok = at != 0 && pwrite(fd, mask, sizeof mask, at) == sizeof mask;
        if (fd >= 0) {
            ok = close(fd) == 0 && ok;
        }
    }
    if (!ok) {
        *error = Reason(path, "could not be written whole");
        return false;
    }
    return true;
}

}  // namespace tool
