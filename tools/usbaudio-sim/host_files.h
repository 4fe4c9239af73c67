// The files the tool reads and writes on the host: input files read with a size bound and only when they are
// regular files (a FIFO, a device or a folder is refused, never waited on), output paths checked before any work
// is done, and WAV files moved as raw sample bytes in any PCM layout: 8, 16, 24 and 32-bit integer and 32-bit
// float, 1 to 8 channels, never converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// Reads a regular file of at most limit bytes; false with the reason for anything else.
bool ReadBoundedFile(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* error);
// Whether a file can be written at path: an existing regular file that may be written, or a new file in a folder
// that may be written. false with the reason.
bool CheckWritablePath(const std::string& path, std::string* error);

// A number as a user writes one: the whole text a finite decimal number; nullopt for anything else ("nan",
// "inf", "3x", "").
std::optional<double> ParseNumber(const std::string& text);

// Whether two paths name the same file (the same inode when both exist, else the same place).
bool SameFile(const std::string& a, const std::string& b);

// The sample layout of a WAV file: interleaved frames of channels samples of bits bits each, integer or float.
struct PcmLayout {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
    bool isFloat = false;
    unsigned channelMask = 0;  // the speaker positions the file names; 0: none named
    unsigned BlockAlign() const { return channels * (bits / 8); }
};
// "2 ch 24 bit PCM 48000 Hz"
std::string LayoutText(const PcmLayout& layout);

// Writes one sample of value v (full scale 1.0) in the layout's sample form at out (bits / 8 bytes); an integer
// sample of fewer valid bits than its container (validBits, 0: all) keeps its low bits zero.
void EncodeSample(const PcmLayout& layout, double v, uint8_t* out, unsigned validBits = 0);

// The largest WAV the tool reads, in sample bytes.
constexpr size_t kMaxWavBytes = size_t(1) << 30;

// Reads a WAV file's sample bytes as they are stored (little-endian; 8-bit samples unsigned); false with the
// reason for a file that is not one, holds another kind of sample (compressed, 64-bit float, ...), or whose header
// does not agree with it (a block align other than channels times sample bytes, a data chunk longer than the
// file or of a part frame).
bool ReadWav(const std::string& path, PcmLayout* layout, std::vector<uint8_t>* bytes, std::string* error);
// Writes sample bytes of a layout as a WAV file (the extensible form, with its channel mask, beyond two channels
// or 16 bits). Whole frames only.
bool WriteWav(const std::string& path, const PcmLayout& layout, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace tool
