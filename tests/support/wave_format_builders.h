// Wave formats for tests: plain WAVEFORMATEX (in a 40-byte record), WAVEFORMATEXTENSIBLE, and a pin's KS format.
#pragma once

#include <cstring>
#include <vector>

#include "platform/ks_audio.h"
#include "platform/mmreg.h"

inline WAVEFORMATEXTENSIBLE PlainFormat(WORD tag, WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEXTENSIBLE f;
    std::memset(&f, 0, sizeof f);
    f.Format.wFormatTag = tag;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    return f;
}

inline WAVEFORMATEXTENSIBLE ExtensibleFormat(const GUID& subFormat, WORD channels, DWORD rate, WORD bits, WORD validBits)
{
    WAVEFORMATEXTENSIBLE f = PlainFormat(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = validBits;
    f.dwChannelMask = channels == 2 ? 3u : 0u;
    f.SubFormat = subFormat;
    return f;
}

// A pin's 104-byte KS data format of plain PCM, as a client opens a wave pin with it.
inline std::vector<UCHAR> KsPinFormat(WORD channels, DWORD rate, WORD bits)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatExt = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, channels, rate, bits, bits);
    std::vector<UCHAR> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
}
