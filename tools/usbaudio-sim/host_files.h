// The files the tool reads and writes on the host: input files read with a size bound and only when they are
// regular files (a FIFO, a device or a folder is refused, never waited on), output paths checked before any work
// is done and written whole or not at all, and WAV files moved as raw sample bytes in any PCM layout: 8, 16, 24
// and 32-bit integer and 32-bit float, 1 to 8 channels, never converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host_files.h"

namespace tool {

// Reads a regular file of at most limit bytes; false with the reason for anything else.
bool ReadBoundedFile(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* error);
// Whether a file can be written at path, as far as can be known before it is: a name that is not empty and that the
// system resolves to a place (no folder on the way missing or no folder, "nosuch/../x" included), an existing
// regular file that may be written and replaced, or a new file, in a folder that may be written, lets files be
// renamed and removed and takes the temporary the file is first written to beside itself (one is made and removed
// again). A symbolic link is written through to its target; one that leads round in a loop is refused. false with
// the reason.
bool CheckWritablePath(const std::string& path, std::string* error);

// A text a device, a file or a user gave (a string descriptor, a name the registry holds, a WAV chunk's tag) as
// part of one line of a message or report: control characters, line and paragraph separators and bytes that are
// not UTF-8 are written as escapes (\x0A, \u0085, \u2028, \xFF), so that no such text can end the line it is on,
// pass for another line or reach the terminal as a control sequence.
std::string Shown(const std::string& text);

// A number as a user writes one: the whole text a finite decimal number ("-6.5", "48000", "1e3"); nullopt for
// anything else ("nan", "inf", "0x10", " 5", "3x", "").
std::optional<double> ParseNumber(const std::string& text);

// Whether two paths name the same file: the same inode when both exist (a hard link or a symbolic link to it is the
// file); when neither does, the same name in the same folder (by the folder's identity, so that a link or a second
// mount of it is the folder) once the system has resolved each (a name it resolves to no place is no file's).
bool SameFile(const std::string& a, const std::string& b);

// The outputs a run writes are each written whole at its end, through a temporary file beside the output that then
// takes its place, or not at all; the output is written exactly where the system resolves its name. Expected: the
// outputs the run names (the user's own names); none is written yet. The temporaries that runs killed outright left
// in their folders (no live process holds them) are removed, except the files of the run itself (spared).
void ExpectOutputs(const std::vector<std::string>& paths, const platform::RunFiles& spared);
// Runs write, which puts the output named path in its place, so that a signal that stops the run meanwhile waits
// for it; on success the output is no longer waiting. write's result.
bool CommitOutput(const std::string& path, const std::function<bool()>& write);
// For a signal that ends the run: removes the temporary file being written, if any, and returns the expected
// outputs not written. From then on no output is put in place, so that what is returned stays true.
std::vector<std::string> AbandonOutputs();

// The sample layout of a WAV file: interleaved frames of channels samples of bits bits each, integer or float.
struct PcmLayout {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
    bool isFloat = false;
    unsigned channelMask = 0;  // the speaker positions the file names; 0: none named
    unsigned validBits = 0;    // of each sample, as an extensible record names them; 0: not named (all)
    unsigned BlockAlign() const { return channels * (bits / 8); }
    unsigned ValidBits() const { return validBits != 0 ? validBits : bits; }
};
// "2 ch 24 bit PCM 48000 Hz"
std::string LayoutText(const PcmLayout& layout);

// Writes one sample of value v (full scale 1.0) in the layout's sample form at out (bits / 8 bytes); an integer
// sample of fewer valid bits than its container (validBits, 0: all) keeps its low bits zero.
void EncodeSample(const PcmLayout& layout, double v, uint8_t* out, unsigned validBits = 0);

// The largest WAV the tool reads, in sample bytes.
constexpr size_t kMaxWavBytes = size_t(1) << 30;

// Reads a WAV file's sample bytes as they are stored (little-endian; 8-bit samples unsigned), with the channel mask
// and valid bits of an extensible format record (a plain one names no mask and all bits valid); false with the
// reason for a file that is not one, holds another kind of sample (compressed, 64-bit float, ...), or whose header
// does not agree with itself or the file (a block align other than channels times sample bytes, more valid bits
// than the samples hold, a data chunk before the format, twice, longer than the file or of a part frame).
bool ReadWav(const std::string& path, PcmLayout* layout, std::vector<uint8_t>* bytes, std::string* error);
// Writes sample bytes of a layout as a WAV file, whole or not at all (the extensible form, with its channel mask
// and valid bits, beyond two channels or 16 bits or with fewer valid bits than the samples hold). Whole frames
// only. false with the reason when the file could not be written whole; nothing is left of it then.
bool WriteWav(const std::string& path, const PcmLayout& layout, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace tool
