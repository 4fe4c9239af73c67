// Kernel streaming records for audio streams: wave data formats and ranges, attributes and the signal-processing
// mode, the streaming interface and the stream states, with the GUIDs a wave filter uses. Sizes are those of a
// 64-bit system.
#pragma once

#include <cstddef>

#include "platform/ks.h"
#include "platform/mmreg.h"

// KSDATAFORMAT::Flags and KSDATARANGE::Flags: an attribute list follows the format (at FormatSize rounded up to
// 8), or the range accepts / requires one.
#define KSDATAFORMAT_ATTRIBUTES 0x00000002
#define KSDATARANGE_ATTRIBUTES 0x00000002
#define KSDATARANGE_REQUIRED_ATTRIBUTES 0x00000004

// The formats with a wave format after the 64-byte header are packed to 1 byte, as Windows packs them: their
// size is the header's and the wave format's added, without padding to the header's 8-byte alignment.
#pragma pack(push, 1)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
#endif
// A format whose WAVEFORMATEX follows the 64-byte header; the meaningful size is 64 + 18 (+ cbSize).
struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};

// The same with a 40-byte WAVEFORMATEXTENSIBLE.
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};

// The DirectSound form: buffer flags and control before the WAVEFORMATEX.
struct KSDSOUND_BUFFERDESC {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_DSOUND {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#pragma pack(pop)
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64, "the WAVEFORMATEX follows the header");
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82, "a wave format is 82 bytes");
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "an extensible wave format is 104 bytes");
static_assert(sizeof(KSDSOUND_BUFFERDESC) == 26, "the DirectSound buffer description is 26 bytes");
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) == 72, "its WAVEFORMATEX sits at 72");
static_assert(sizeof(KSDATAFORMAT_DSOUND) == 90, "a DirectSound format is 90 bytes");
inline constexpr ULONG KSDATAFORMAT_WAVEFORMATEX_SIZE = sizeof(KSDATAFORMAT_WAVEFORMATEX);  // 82
inline constexpr ULONG KSDATAFORMAT_DSOUND_SIZE = sizeof(KSDATAFORMAT_DSOUND);              // 90

struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
using PKSDATARANGE_AUDIO = KSDATARANGE_AUDIO*;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes, padded to its 8-byte alignment");

// Attributes: a list of them follows a format as a KSMULTIPLE_ITEM and the attributes, each starting at an
// 8-byte boundary; a pin's static list is a KSATTRIBUTE_LIST.
struct KSATTRIBUTE {
    ULONG Size;
    ULONG Flags;
    GUID Attribute;
};
using PKSATTRIBUTE = KSATTRIBUTE*;
static_assert(sizeof(KSATTRIBUTE) == 24, "KSATTRIBUTE is 24 bytes");

#define KSATTRIBUTE_REQUIRED 0x00000001

struct KSATTRIBUTE_LIST {
    ULONG Count;
    const KSATTRIBUTE* const* Attributes;
};
using PKSATTRIBUTE_LIST = KSATTRIBUTE_LIST*;
static_assert(sizeof(KSATTRIBUTE_LIST) == 16, "KSATTRIBUTE_LIST is 16 bytes");

struct KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE {
    KSATTRIBUTE AttributeHeader;
    GUID SignalProcessingMode;
};
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40, "the mode attribute is 40 bytes");

// The streaming interface of a pin.
using KSPIN_INTERFACE = KSIDENTIFIER;
#define KSINTERFACE_STANDARD_STREAMING 0

enum KSSTATE : ULONG {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
};

DEFINE_GUID(KSINTERFACESETID_Standard, 0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
#define KSMEDIUM_TYPE_ANYINSTANCE 0

// Creating a pin: a create request on the filter's file whose name is "\" KSSTRING_Pin followed by a KSPIN_CONNECT
// and the pin's data format (with its attribute list, when the format's flags announce one).
#define KSSTRING_Pin u"{146F1A80-4791-11D0-A5D6-28DB04C10000}"
using KSPIN_MEDIUM = KSIDENTIFIER;
struct KSPRIORITY {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
};
#define KSPRIORITY_NORMAL 0x40000000
struct KSPIN_CONNECT {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
};
static_assert(sizeof(KSPIN_CONNECT) == 72, "KSPIN_CONNECT is 72 bytes");

// A pin's connection properties: its state and its data format.
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
enum {
    KSPROPERTY_CONNECTION_STATE = 0,
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,
};
// The position of a pin's stream in bytes: what the device has played or recorded, and what went through the
// port's buffer for the client.
#define KSPROPERTY_AUDIO_POSITION 5
struct KSAUDIO_POSITION {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
static_assert(sizeof(KSAUDIO_POSITION) == 16, "KSAUDIO_POSITION is 16 bytes");

DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59,
            0x5A);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3);
// Any specifier: the all-zero GUID.
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00);
DEFINE_GUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xE1F89EB5, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9,
            0x84, 0x01);
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF);
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 0xC18E2F7E, 0x933D, 0x4965, 0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A,
            0xF3);
DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_DAC, 0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_ADC, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
