/*
 * Parses USB Audio Class configuration descriptors for the HALs. WalkAudioControl checks the
 * AudioControl interface descriptor (class 1, subclass 1, the version's protocol), then hands each
 * class-specific entity to an IControlSink until a descriptor of another kind appears.
 * WalkAudioStreaming visits each AudioStreaming interface (class 1, subclass 2) and its alternate
 * settings, passing AS general and format type descriptors to a version object that turns them
 * into WAVEFORMATEXTENSIBLE formats for an IStreamingSink. A version object keeps the values of
 * the latest AS general for the format type descriptors after it, so descriptor order matters. In
 * 1.0, CRateList expands one template over every sample rate.
 */
#include "hal/uac10_descriptors.h"

#include "hal/descriptor_walk.h"
#include "hal/uac20_formats.h"

namespace uac10 {

namespace {

// The standard interface and endpoint descriptor types found at byte 1 of a descriptor.
constexpr UCHAR kInterfaceType = 4;
constexpr UCHAR kEndpointType = 5;
constexpr ULONG kInterfaceLength = 9;
constexpr UCHAR kFormatTypeI = 1;
constexpr UCHAR kFormatTypeIII = 3;
constexpr ULONG kFormatTypeFixed = 8;     // through bSamFreqType
constexpr ULONG kContinuousLength = 14;   // tLowerSamFreq and tUpperSamFreq

// Byte 1 holds the descriptor type, byte 5 the class and byte 6 the subclass; shorter descriptors
// are never treated as interfaces.
bool IsInterface(const UCHAR* d, ULONG length, UCHAR cls, UCHAR subClass)
{
    return length >= kInterfaceLength && d[1] == kInterfaceType && d[5] == cls && d[6] == subClass;
}

// The rates of a format-type descriptor, one at a time: a discrete list in descriptor order, or the standard
// rates inside a continuous range; a range that holds none offers its own bounds.
class CRateList {
public:
    NTSTATUS Init(const UCHAR* d, ULONG length)
    {
        m_d = d;
        // A nonzero byte 7 gives the number of discrete rates; 0 means a continuous range follows.
        m_discrete = d[7];
        if (m_discrete > 0) {
            // Each discrete rate takes 3 bytes after the 8 fixed ones: two rates need at least 14
            // bytes.
            if (length < kFormatTypeFixed + 3 * m_discrete) {
                return STATUS_INVALID_PARAMETER;
            }
            m_count = m_discrete;
            return STATUS_SUCCESS;
        }
        if (length < kContinuousLength) {
            return STATUS_INVALID_PARAMETER;
        }
        // The bounds are 3-byte values at offsets 8 and 11.
        ULONG lower = DescriptorTriple(d, 8);
        ULONG upper = DescriptorTriple(d, 11);
        const ULONG top = kStandardRates[ARRAYSIZE(kStandardRates) - 1];
        // A bound above the largest table rate rejects the whole descriptor.
        if (lower > top || upper > top) {
            return STATUS_INVALID_PARAMETER;
        }
        // Reversed bounds are accepted and swapped.
        if (lower > upper) {
            const ULONG swap = lower;
            lower = upper;
            upper = swap;
        }
        // Only the table rates that lie inside the range: a rate above the upper bound was never declared.
        m_first = 0;
        // m_first becomes the first table rate at or above lower, and end the first one above
        // upper. A range whose bounds are both table rates therefore yields those two and every
        // table rate between them.
        while (m_first < ARRAYSIZE(kStandardRates) && kStandardRates[m_first] < lower) {
            ++m_first;
        }
        ULONG end = m_first;
        while (end < ARRAYSIZE(kStandardRates) && kStandardRates[end] <= upper) {
            ++end;
        }
        m_count = end - m_first;
        if (m_count == 0) {
            // A range between two standard rates: the device runs at its bounds.
            m_bounds[0] = lower;
            m_bounds[1] = upper;
            m_ownBounds = true;
            // A zero-width range between table rates gives one rate; otherwise both bounds are
            // offered.
            m_count = lower == upper ? 1 : 2;
        }
        return STATUS_SUCCESS;
    }
    ULONG Count() const { return m_count; }
    // Precondition: i < Count().
    ULONG Rate(ULONG i) const
    {
        if (m_discrete > 0) {
            // Discrete rate i is read at offset 8 + 3i, so rate 2 comes from bytes 14 to 16.
            return DescriptorTriple(m_d, kFormatTypeFixed + 3 * i);
        }
        return m_ownBounds ? m_bounds[i] : kStandardRates[m_first + i];
    }

private:
    const UCHAR* m_d = nullptr;
    ULONG m_discrete = 0;
    ULONG m_first = 0;
    ULONG m_count = 0;
    ULONG m_bounds[2] = {};  // the bounds of a range without a standard rate
    bool m_ownBounds = false;
};

}  // namespace

// Mono and stereo get the same mask in both directions; the 4-, 6- and 8-channel masks are given
// only to render, and capture at those counts, like any other count, gets 0.
ULONG ChannelMask(ULONG channels, bool capture)
{
    switch (channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return capture ? 0 : 0x33;
    case 6:
        return capture ? 0 : 0x3F;
    case 8:
        return capture ? 0 : 0x63F;
    default:
        return 0;
    }
}

// Byte 0 must equal the length passed in, and the subtype at byte 2 picks the minimum length; any
// unlisted subtype is refused. Mixer and selector lengths grow with the pin count at byte 4: a
// selector with 3 pins needs 6 + 3 = 9 bytes.
NTSTATUS CheckEntityDescriptor(const UCHAR* d, ULONG length)
{
    if (!d || length < 4 || d[0] != length) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG needed;
    switch (d[2]) {
    case kAcInputTerminal:
        needed = 12;
        break;
    case kAcOutputTerminal:
        needed = 9;
        break;
    case kAcMixerUnit:
        // bNrInPins, the sources, bNrChannels, wChannelConfig, iChannelNames, bmControls..., iMixer
        needed = length >= 5 ? 10 + d[4] : 10;
        break;
    case kAcSelectorUnit:
        needed = length >= 5 ? 6 + d[4] : 6;
        break;
    case kAcFeatureUnit:
        // bSourceID, bControlSize (nonzero), the master's controls at least, iFeature
        if (length < 6 || d[5] == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        // The minimum grows with the control size at byte 5: a size of 2 needs 9 bytes.
        needed = 7 + d[5];
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return length >= needed ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Returns at most capacity ids; sources past that are counted but dropped. Input terminals, and
// descriptors that fail the check, give 0.
ULONG EntitySources(const UCHAR* d, ULONG length, UCHAR* ids, ULONG capacity)
{
    if (!NT_SUCCESS(CheckEntityDescriptor(d, length))) {
        return 0;
    }
    ULONG count = 0;
    auto add = [&](UCHAR id) {
        if (count < capacity) {
            ids[count] = id;
        }
        ++count;
    };
    switch (d[2]) {
    case kAcOutputTerminal:
        // An output terminal's one source is at byte 7, a feature unit's at byte 4, and mixer and
        // selector sources are listed from byte 5.
        add(d[7]);
        break;
    case kAcMixerUnit:
    case kAcSelectorUnit:
        for (ULONG i = 0; i < d[4]; ++i) {
            add(d[5 + i]);
        }
        break;
    case kAcFeatureUnit:
        add(d[4]);
        break;
    default:
        break;
    }
    return count < capacity ? count : capacity;
}

// Byte 4 gives the channels, byte 5 the bytes per subframe and byte 6 the valid bits, which must
// be nonzero and at most 8 per subframe byte. Two channels of 3-byte subframes with 24 bits give a
// block of 6 bytes, a 24-bit container and 24 valid bits. The rate is left 0 for AddTypeIFormats
// to fill in.
NTSTATUS FormatTemplate(const UCHAR* d, ULONG length, bool capture, WAVEFORMATEXTENSIBLE* format)
{
    if (!d || !format || length < kFormatTypeFixed) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG channels = d[4];
    const ULONG subframe = d[5];
    if (channels == 0 || subframe == 0 || d[6] == 0 || d[6] > 8 * subframe) {
        return STATUS_INVALID_PARAMETER;
    }
    *format = {};
    format->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format->Format.nChannels = static_cast<WORD>(channels);
    format->Format.nBlockAlign = static_cast<WORD>(channels * subframe);
    format->Format.wBitsPerSample = static_cast<WORD>(8 * subframe);
    format->Format.cbSize = 22;
    format->Samples.wValidBitsPerSample = d[6];
    format->dwChannelMask = ChannelMask(channels, capture);
    return STATUS_SUCCESS;
}

NTSTATUS AddTypeIFormats(IFormatSink* sink, const UCHAR* d, ULONG length, USHORT formatTag,
                         UCHAR alternateSetting, const WAVEFORMATEXTENSIBLE& formatTemplate)
{
    if (!sink || !d || length < kFormatTypeFixed) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR type = d[3];
    GUID subFormats[2];
    ULONG perRate = 0;
    if (type == kFormatTypeI) {
        switch (formatTag) {
        case kTagIeeeFloat:
            subFormats[perRate++] = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
            break;
        case kTagALaw:
        case kTagMuLaw:
            // Companded samples are not linear PCM: such a setting is left out, not offered as noise.
            return STATUS_SUCCESS;
        default:
            subFormats[perRate++] = KSDATAFORMAT_SUBTYPE_PCM;
            break;
        }
    } else if (type == kFormatTypeIII) {
        if ((formatTag & 0x2001) != 0) {
            subFormats[perRate++] = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
            subFormats[perRate++] = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
        }
    } else {
        return STATUS_INVALID_PARAMETER;
    }

    CRateList rates;
    NTSTATUS status = rates.Init(d, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG added = 0;
    ULONG zero = 0;
    WAVEFORMATEXTENSIBLE format = formatTemplate;
    // With three discrete rates and one subformat, AddFormat is called three times; the first
    // failure ends the call.
    for (ULONG i = 0; i < rates.Count(); ++i) {
        const ULONG rate = rates.Rate(i);
        if (rate == 0) {
            ++zero;
            continue;
        }
        format.Format.nSamplesPerSec = rate;
        // At 48000 Hz with a 6-byte block, 288000 bytes per second.
        format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
        for (ULONG s = 0; s < perRate; ++s) {
            format.SubFormat = subFormats[s];
            status = sink->AddFormat(format, alternateSetting);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            ++added;
        }
    }
    // Only a setting whose every rate is 0 is reported and accepted; a mix of zero and nonzero
    // rates that added nothing fails below.
    if (added == 0 && zero != 0 && zero == rates.Count()) {
        // Nothing to play at: the device starts with its other settings.
        ReportSettingOf0Hz(alternateSetting);
        return STATUS_SUCCESS;
    }
    return added > 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

namespace {

// The walk both class versions share: the interface descriptor of the protocol, then each class-specific
// descriptor up to the next standard one. Terminals and units the version knows go to the sink (the 1.0 ones after
// their length check; the 2.0 entities check their own), the header is skipped and any other subtype ends the walk
// with STATUS_UNSUCCESSFUL.
NTSTATUS WalkAudioControl(const UCHAR* d, ULONG length, UCHAR protocol, const UCHAR* entities, ULONG entityCount,
                          bool checkEntities, IControlSink* sink)
{
    // The interface descriptor's own length (byte 0) must fit the buffer, and its protocol at byte
    // 7 must match the version's.
    if (!d || !sink || length < kInterfaceLength || d[0] < kInterfaceLength || d[0] > length ||
        !IsInterface(d, d[0], 1, 1) || d[7] != protocol) {
        return STATUS_INVALID_PARAMETER;
    }
    // The walk starts right after the interface descriptor.
    CDescriptorWalk walk(d + d[0], length - d[0]);
    for (;;) {
        const UCHAR* cs;
        ULONG csLength;
        NTSTATUS status = walk.Next(&cs, &csLength);
        // Running off the end of the buffer is success; a malformed descriptor is not.
        if (status == STATUS_NO_MORE_ENTRIES) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return STATUS_UNSUCCESSFUL;
        }
        // The first descriptor that is not class-specific (an endpoint or the next interface) ends
        // the walk successfully.
        if (cs[1] != kCsInterface) {
            return STATUS_SUCCESS;
        }
        if (csLength < 3) {
            return STATUS_INVALID_PARAMETER;
        }
        // Only the 3-byte minimum is checked for a header before it is skipped.
        if (cs[2] == kAcHeader) {
            continue;
        }
        bool known = false;
        for (ULONG i = 0; i < entityCount; ++i) {
            known = known || entities[i] == cs[2];
        }
        if (!known) {
            return STATUS_UNSUCCESSFUL;
        }
        // For 2.0 the sink receives the entities unchecked here.
        status = checkEntities ? CheckEntityDescriptor(cs, csLength) : STATUS_SUCCESS;
        if (NT_SUCCESS(status)) {
            status = sink->OnEntity(cs[2], cs, csLength);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}

constexpr UCHAR kUac10Entities[] = {kAcInputTerminal, kAcOutputTerminal, kAcMixerUnit, kAcSelectorUnit,
                                    kAcFeatureUnit};
constexpr UCHAR kUac20Entities[] = {kAcInputTerminal,  kAcOutputTerminal,     kAcMixerUnit,       kAcSelectorUnit,
                                    kAcFeatureUnit,    uac20::kAcExtensionUnit, uac20::kAcClockSource};

}  // namespace

// Class 1.0: protocol 0, with each entity's length checked before the sink sees it.
NTSTATUS WalkControlInterface(const UCHAR* d, ULONG length, IControlSink* sink)
{
    return WalkAudioControl(d, length, 0, kUac10Entities, ARRAYSIZE(kUac10Entities), true, sink);
}

NTSTATUS WalkUac20ControlInterface(const UCHAR* d, ULONG length, IControlSink* sink)
{
    return WalkAudioControl(d, length, uac20::kProtocol, kUac20Entities, ARRAYSIZE(kUac20Entities), false, sink);
}

// Returns the offset within the whole configuration of the first matching interface descriptor at
// or after offset. It returns -1 when offset lies outside the buffer or the walk ends or fails
// first.
LONG FindInterface(const UCHAR* configuration, ULONG configurationLength, ULONG offset, UCHAR cls, UCHAR subClass)
{
    if (!configuration || offset >= configurationLength) {
        return -1;
    }
    CDescriptorWalk walk(configuration + offset, configurationLength - offset);
    for (;;) {
        // Taken before Next, so it is the offset of the descriptor about to be read.
        const ULONG at = offset + walk.Offset();
        const UCHAR* d;
        ULONG length;
        if (!NT_SUCCESS(walk.Next(&d, &length))) {
            return -1;
        }
        if (IsInterface(d, length, cls, subClass)) {
            return static_cast<LONG>(at);
        }
    }
}

namespace {

// What one class version makes of the class-specific descriptors of its AudioStreaming interfaces.
class IStreamingVersion {
public:
    // An AS general descriptor; first: none came before it in this interface.
    virtual NTSTATUS OnGeneral(UCHAR interfaceNumber, const UCHAR* d, ULONG length, bool first) = 0;
    // A format type descriptor; general: an AS general came before it in this interface.
    virtual NTSTATUS OnFormatType(const UCHAR* d, ULONG length, UCHAR alternate, bool general) = 0;
    virtual NTSTATUS OnEnd(UCHAR interfaceNumber) = 0;

protected:
    // Protected and non-virtual: the version objects live on the stack and are never destroyed
    // through this interface.
    ~IStreamingVersion() = default;
};

// The walk both class versions share: from the first AudioStreaming interface (which must carry the protocol)
// over each interface's alternate settings and their class-specific descriptors, then on to the next
// AudioStreaming interface.
NTSTATUS WalkAudioStreaming(const UCHAR* configuration, ULONG configurationLength, ULONG firstOffset, UCHAR protocol,
                            IStreamingVersion* version)
{
    // Only the first interface is checked for the protocol; the later ones are matched by
    // FindInterface on class and subclass alone.
    if (!configuration || firstOffset >= configurationLength) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        const UCHAR* first = configuration + firstOffset;
        const ULONG remaining = configurationLength - firstOffset;
        if (remaining < kInterfaceLength || first[0] < kInterfaceLength || first[0] > remaining ||
            !IsInterface(first, first[0], 1, 2) || first[7] != protocol) {
            return STATUS_INVALID_PARAMETER;
        }
    }

    ULONG offset = firstOffset;
    for (;;) {
        const UCHAR* interfaceDescriptor = configuration + offset;
        const UCHAR number = interfaceDescriptor[2];
        // Starts from the interface descriptor's own alternate setting and follows each later
        // descriptor of the same interface number.
        UCHAR alternate = interfaceDescriptor[3];
        // Reset for each interface, so the first AS general of every interface reaches
        // OnStreamInterface with first set.
        bool general = false;

        CDescriptorWalk walk(interfaceDescriptor, configurationLength - offset);
        const UCHAR* d;
        ULONG length;
        walk.Next(&d, &length);  // the interface descriptor, checked above or by FindInterface
        for (;;) {
            // Peek, then Next at the loop's end: a descriptor that ends this interface is not
            // consumed, so walk.Offset() points at it for FindInterface.
            NTSTATUS status = walk.Peek(&d, &length);
            if (status == STATUS_NO_MORE_ENTRIES) {
                break;
            }
            if (!NT_SUCCESS(status)) {
                return STATUS_UNSUCCESSFUL;
            }
            const UCHAR type = d[1];
            // Any descriptor type other than these four ends this interface.
            if (type != kInterfaceType && type != kEndpointType && type != kCsInterface && type != kCsEndpoint) {
                break;
            }
            if (type == kInterfaceType) {
                if (length < kInterfaceLength) {
                    return STATUS_INVALID_PARAMETER;
                }
                // An interface descriptor with another number starts the next interface.
                if (d[2] != number) {
                    break;
                }
                alternate = d[3];
            } else if (type == kCsInterface) {
                if (length < 3) {
                    return STATUS_INVALID_PARAMETER;
                }
                // Class-specific subtypes other than AS general and format type are passed over.
                if (d[2] == kAsGeneral) {
                    status = version->OnGeneral(number, d, length, !general);
                    general = true;
                } else if (d[2] == kAsFormatType) {
                    status = version->OnFormatType(d, length, alternate, general);
                }
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            walk.Next(&d, &length);
        }
        // OnEnd runs only for interfaces that had an AS general.
        if (general) {
            NTSTATUS status = version->OnEnd(number);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        // The search resumes at the descriptor that stopped the inner loop and skips anything that
        // is not an AudioStreaming interface.
        const LONG next = FindInterface(configuration, configurationLength, offset + walk.Offset(), 1, 2);
        if (next < 0) {
            return STATUS_SUCCESS;
        }
        offset = static_cast<ULONG>(next);
    }
}

// USB Audio Class 1.0: the format tag of the AS general and the format type descriptors' rate lists.
class CUac10Streaming : public IStreamingVersion {
public:
    explicit CUac10Streaming(IStreamingSink* sink) : m_sink(sink) {}

    NTSTATUS OnGeneral(UCHAR number, const UCHAR* d, ULONG length, bool first) override
    {
        if (length < 7) {
            return STATUS_INVALID_PARAMETER;
        }
        // Only the interface's first AS general reaches the sink, which sets m_capture from byte 3
        // and the interface number.
        if (first) {
            NTSTATUS status = m_sink->OnStreamInterface(number, d[3], &m_capture);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        // The tag at byte 5 is kept for the format type descriptors that follow; every later AS
        // general replaces it.
        m_formatTag = DescriptorWord(d, 5);
        return STATUS_SUCCESS;
    }
    NTSTATUS OnFormatType(const UCHAR* d, ULONG length, UCHAR alternate, bool general) override
    {
        if (!general || length < kFormatTypeFixed || (d[3] != kFormatTypeI && d[3] != kFormatTypeIII)) {
            return STATUS_INVALID_PARAMETER;
        }
        WAVEFORMATEXTENSIBLE formatTemplate;
        NTSTATUS status = FormatTemplate(d, length, m_capture, &formatTemplate);
        if (NT_SUCCESS(status)) {
            status = AddTypeIFormats(m_sink, d, length, m_formatTag, alternate, formatTemplate);
        }
        // A capture setting of up to three channels is offered once more without a channel mask.
        if (NT_SUCCESS(status) && m_capture && formatTemplate.Format.nChannels < 4) {
            // E.g. stereo PCM capture at two rates gives two formats with the mask and two more
            // with mask 0.
            formatTemplate.dwChannelMask = 0;
            status = AddTypeIFormats(m_sink, d, length, m_formatTag, alternate, formatTemplate);
        }
        return status;
    }
    NTSTATUS OnEnd(UCHAR number) override { return m_sink->OnStreamInterfaceEnd(number); }

private:
    IStreamingSink* m_sink;
    bool m_capture = false;
    USHORT m_formatTag = 0;
};

}  // namespace

NTSTATUS WalkStreamingInterfaces(const UCHAR* configuration, ULONG configurationLength, ULONG firstOffset,
                                 IStreamingSink* sink)
{
    if (!sink) {
        return STATUS_INVALID_PARAMETER;
    }
    // The 1.0 walk uses protocol 0.
    CUac10Streaming version(sink);
    return WalkAudioStreaming(configuration, configurationLength, firstOffset, 0, &version);
}

}  // namespace uac10

namespace uac20 {

namespace {

constexpr ULONG kAsGeneralLength = 15;  // through bmChannelConfig
constexpr ULONG kFormatTypeLength = 6;  // through bBitResolution

// USB Audio Class 2.0: the AS general carries the format type, the formats bitmap and the channel cluster; the
// format type descriptor the subslot size and resolution.
class CUac20Streaming : public uac10::IStreamingVersion {
public:
    explicit CUac20Streaming(IStreamingSink* sink) : m_sink(sink) {}

    NTSTATUS OnGeneral(UCHAR number, const UCHAR* d, ULONG length, bool first) override
    {
        if (length < kAsGeneralLength) {
            return STATUS_INVALID_PARAMETER;
        }
        if (first) {
            NTSTATUS status = m_sink->OnStreamInterface(number, d[3]);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        // Byte 5 gives the format type, 10 the channel count; the 32-bit formats bitmap and
        // channel configuration are each built from two words, at bytes 6 and 8 and at bytes 11
        // and 13.
        m_formatType = d[5];
        m_bmFormats = DescriptorWord(d, 6) | (ULONG(DescriptorWord(d, 8)) << 16);
        m_channels = d[10];
        m_channelConfig = DescriptorWord(d, 11) | (ULONG(DescriptorWord(d, 13)) << 16);
        return STATUS_SUCCESS;
    }
    NTSTATUS OnFormatType(const UCHAR* d, ULONG length, UCHAR alternate, bool general) override
    {
        // The type comes from the preceding AS general, not from the format type descriptor
        // itself.
        if (!general || (m_formatType != kUac20FormatTypeI && m_formatType != kUac20FormatTypeIII) ||
            length < kFormatTypeLength) {
            return STATUS_INVALID_PARAMETER;
        }
        // Byte 4 gives the subslot bytes and byte 5 the resolution; unlike in 1.0, a resolution of
        // 0 is not refused here.
        const UCHAR subslot = d[4];
        const UCHAR resolution = d[5];
        // A setting without channels or sample bytes cannot carry a stream; its block size would be 0.
        if (m_channels == 0 || subslot == 0 || resolution > 8 * subslot) {
            return STATUS_INVALID_PARAMETER;
        }
        WAVEFORMATEXTENSIBLE formatTemplate;
        // The template carries no rate; the sink adds the rates together with the format type, the
        // bitmap and the alternate setting.
        Uac20FormatTemplate(m_channels, m_channelConfig, subslot, resolution, &formatTemplate);
        return m_sink->AddFormats(formatTemplate, m_formatType, m_bmFormats, alternate);
    }
    NTSTATUS OnEnd(UCHAR number) override { return m_sink->OnStreamInterfaceEnd(number); }

private:
    IStreamingSink* m_sink;
    UCHAR m_formatType = 0;
    ULONG m_bmFormats = 0;
    UCHAR m_channels = 0;
    ULONG m_channelConfig = 0;
};

}  // namespace

// Same streaming walk as 1.0, with the 2.0 protocol and the 2.0 version object.
NTSTATUS WalkStreamingInterfaces(const UCHAR* configuration, ULONG configurationLength, ULONG firstOffset,
                                 IStreamingSink* sink)
{
    if (!sink) {
        return STATUS_INVALID_PARAMETER;
    }
    CUac20Streaming version(sink);
    return uac10::WalkAudioStreaming(configuration, configurationLength, firstOffset, kProtocol, &version);
}

}  // namespace uac20
