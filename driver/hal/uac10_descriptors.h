// The USB Audio Class 1.0 and 2.0 descriptor walks, kept apart from the HAL objects that act on them: the
// AudioControl walk hands every terminal and unit descriptor to a sink, the AudioStreaming walk hands each
// interface's general descriptor and every format it offers to a sink. The HAL builds entities and stream
// engines from what it receives; the same walks let a host tool show a device's endpoints without starting it.
#pragma once

#include "platform/mmreg.h"
#include "platform/ntstatus.h"
#include "platform/types.h"

namespace uac20 {
constexpr UCHAR kProtocol = 0x20;
constexpr UCHAR kAcExtensionUnit = 9;
constexpr UCHAR kAcClockSource = 10;
}  // namespace uac20

namespace uac10 {

// Class-specific descriptor types and the AudioControl and AudioStreaming subtypes.
constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kCsEndpoint = 0x25;
constexpr UCHAR kAcHeader = 1;
constexpr UCHAR kAcInputTerminal = 2;
constexpr UCHAR kAcOutputTerminal = 3;
constexpr UCHAR kAcMixerUnit = 4;
constexpr UCHAR kAcSelectorUnit = 5;
constexpr UCHAR kAcFeatureUnit = 6;
constexpr UCHAR kAsGeneral = 1;
constexpr UCHAR kAsFormatType = 2;

// Type I format tags of the class.
constexpr USHORT kTagPcm = 0x0001;
constexpr USHORT kTagPcm8 = 0x0002;
constexpr USHORT kTagIeeeFloat = 0x0003;
constexpr USHORT kTagALaw = 0x0004;
constexpr USHORT kTagMuLaw = 0x0005;

// The rates a continuous range may offer, rising.
constexpr ULONG kStandardRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};

// At most one source list of a unit: bNrInPins is a byte.
constexpr ULONG kMaxSources = 255;

// The speaker mask a format of this channel count carries on a render or capture endpoint.
ULONG ChannelMask(ULONG channels, bool capture);

// STATUS_SUCCESS when an AudioControl terminal or unit descriptor is long enough for every field that its kind
// declares (terminal ids and types, source lists, the feature unit's control bitmaps); STATUS_INVALID_PARAMETER
// otherwise.
NTSTATUS CheckEntityDescriptor(const UCHAR* descriptor, ULONG length);
// The bSourceID fields of a checked terminal or unit descriptor (none for an input terminal).
ULONG EntitySources(const UCHAR* descriptor, ULONG length, UCHAR* ids, ULONG capacity);

// Fills a WAVEFORMATEXTENSIBLE from a format-type descriptor: channels, sample size and valid bits, block
// alignment and the channel mask of the direction; rate and SubFormat are left for the format list.
NTSTATUS FormatTemplate(const UCHAR* formatType, ULONG length, bool capture, WAVEFORMATEXTENSIBLE* format);

class IFormatSink {
public:
    virtual NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format, UCHAR alternateSetting) = 0;

protected:
    ~IFormatSink() = default;
};

// The formats of one format-type descriptor for every rate it declares, handed to the sink in rate order.
// A continuous range offers the standard rates that lie inside it; a range with none inside offers its own
// bounds. A rate of 0 Hz is not offered; a descriptor whose only rates are 0 Hz offers nothing (STATUS_SUCCESS:
// the setting is left out, with a debug message). Type I PCM tags give PCM, the float tag IEEE float; A-law and
// mu-law are not offered (STATUS_SUCCESS, nothing added). Type III gives the two compressed
// pass-through formats per rate. A descriptor that yields nothing it could offer: STATUS_UNSUCCESSFUL.
NTSTATUS AddTypeIFormats(IFormatSink* sink, const UCHAR* formatType, ULONG length, USHORT formatTag,
                         UCHAR alternateSetting, const WAVEFORMATEXTENSIBLE& formatTemplate);

class IControlSink {
public:
    // One input terminal, output terminal, mixer, selector or feature unit, its length checked.
    virtual NTSTATUS OnEntity(UCHAR subtype, const UCHAR* descriptor, ULONG length) = 0;

protected:
    ~IControlSink() = default;
};

// Walks the class-specific descriptors behind an AudioControl interface descriptor (9 bytes or more, class 1,
// subclass 1, protocol 0) and hands each terminal and unit to the sink.
NTSTATUS WalkControlInterface(const UCHAR* interfaceDescriptor, ULONG length, IControlSink* sink);
// The same walk for a USB Audio Class 2.0 function (protocol 0x20): terminals, mixer, selector, feature and
// extension units and clock sources go to the sink, which checks their lengths; effect and processing units, clock
// selectors and multipliers and rate converters fail the walk with STATUS_UNSUCCESSFUL.
NTSTATUS WalkUac20ControlInterface(const UCHAR* interfaceDescriptor, ULONG length, IControlSink* sink);

class IStreamingSink : public IFormatSink {
public:
    // The first AS general descriptor of an interface: the sink creates the interface's engine for the terminal
    // it links to and says its direction.
    virtual NTSTATUS OnStreamInterface(UCHAR interfaceNumber, UCHAR terminalLink, bool* capture) = 0;
    // The end of an interface that created an engine.
    virtual NTSTATUS OnStreamInterfaceEnd(UCHAR interfaceNumber) = 0;

protected:
    ~IStreamingSink() = default;
};

// Walks every AudioStreaming interface from the first one, which lies at firstOffset within the configuration.
NTSTATUS WalkStreamingInterfaces(const UCHAR* configuration, ULONG configurationLength, ULONG firstOffset,
                                 IStreamingSink* sink);

// The offset of the first interface descriptor of the given class and subclass at or after offset, or -1.
LONG FindInterface(const UCHAR* configuration, ULONG configurationLength, ULONG offset, UCHAR cls, UCHAR subClass);

}  // namespace uac10

namespace uac20 {

class IStreamingSink {
public:
    // The first AS general descriptor of an interface: the sink creates the interface's engine for the terminal
    // it links to.
    virtual NTSTATUS OnStreamInterface(UCHAR interfaceNumber, UCHAR terminalLink) = 0;
    // The formats of one alternate setting: the extensible PCM template of its channel cluster and subslot (rate
    // fields 0), the format type and bmFormats of the AS general that came last.
    virtual NTSTATUS AddFormats(const WAVEFORMATEXTENSIBLE& formatTemplate, UCHAR formatType, ULONG bmFormats,
                                UCHAR alternateSetting) = 0;
    // The end of an interface that created an engine.
    virtual NTSTATUS OnStreamInterfaceEnd(UCHAR interfaceNumber) = 0;

protected:
    ~IStreamingSink() = default;
};

// Walks every AudioStreaming interface of a USB Audio Class 2.0 function from the first one (protocol 0x20),
// which lies at firstOffset within the configuration. A format type descriptor before any AS general of its
// interface, under an AS general of a type other than I or III, or one without channels or sample bytes fails the
// walk with STATUS_INVALID_PARAMETER.
NTSTATUS WalkStreamingInterfaces(const UCHAR* configuration, ULONG configurationLength, ULONG firstOffset,
                                 IStreamingSink* sink);

}  // namespace uac20
