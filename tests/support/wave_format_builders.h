// Wave formats for the converter tests: plain WAVEFORMATEX (in a 40-byte record) and WAVEFORMATEXTENSIBLE.
#pragma once

#include <cstring>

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
