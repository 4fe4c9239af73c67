// The USB Audio Class 1.0 descriptor walks: bounded descriptor steps, the format lists of format-type descriptors,
// and the AudioControl and AudioStreaming walks.
#include <gtest/gtest.h>

#include <vector>

#include "hal/descriptor_walk.h"
#include "hal/uac10_descriptors.h"
#include "hal/uac20_formats.h"
#include "devices/device_profiles.h"
#include "usb/descriptor_builder.h"

namespace {

// One format a walk handed to the sink, with the interface that was current when it arrived, so a
// test can tell render offers from capture offers.
struct Offered {
    alignas(8) WAVEFORMATEXTENSIBLE format;  // packed: aligned here so its fields can be compared
    UCHAR alternate;
    UCHAR interfaceNumber;
};

// Records what the walks hand over; capture is decided by the terminal link (links of 6 and up capture).
class RecordingSink : public uac10::IStreamingSink, public uac10::IControlSink {
public:
    // Stamps each format with `current`, the interface set by the last OnStreamInterface call, so
    // a format arriving before any interface carries 0xFF.
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format, UCHAR alternate) override
    {
        formats.push_back({format, alternate, current});
        return STATUS_SUCCESS;
    }
    // Sets `current` before the walk hands over that interface's formats, and decides capture by
    // comparing the terminal link with captureLinks: with the default 6, links 1 to 5 render and 6
    // upwards capture.
    NTSTATUS OnStreamInterface(UCHAR number, UCHAR link, bool* capture) override
    {
        current = number;
        engines.push_back(number);
        *capture = link >= captureLinks;
        return STATUS_SUCCESS;
    }
    NTSTATUS OnStreamInterfaceEnd(UCHAR number) override
    {
        ended.push_back(number);
        return STATUS_SUCCESS;
    }
    // Keeps only byte 3 of each entity descriptor, its ID, so the tests compare walk order by ID;
    // it reads d[3] without checking length.
    NTSTATUS OnEntity(UCHAR subtype, const UCHAR* d, ULONG length) override
    {
        entities.push_back(d[3]);
        return STATUS_SUCCESS;
    }

    // Threshold for OnStreamInterface; a test may lower or raise it to turn the same descriptors
    // into capture or render.
    UCHAR captureLinks = 6;
    // 0xFF marks that no streaming interface has been announced yet.
    UCHAR current = 0xFF;
    std::vector<Offered> formats;
    std::vector<UCHAR> engines, ended, entities;
};

// Keeps offer order, so comparing against an expected list also checks that rates arrive ascending
// and without duplicates.
std::vector<ULONG> Rates(const std::vector<Offered>& formats)
{
    std::vector<ULONG> rates;
    for (const auto& f : formats) {
        rates.push_back(ULONG(f.format.Format.nSamplesPerSec));
    }
    return rates;
}

// One format-type descriptor's list, as a render endpoint with the given tag.
NTSTATUS List(const std::vector<UCHAR>& d, USHORT tag, RecordingSink* sink, bool capture = false)
{
    WAVEFORMATEXTENSIBLE formatTemplate;
    // The template fixes channels, sample size and mask; if it fails, nothing reaches the sink and
    // the test sees that status with an empty list.
    NTSTATUS status = uac10::FormatTemplate(d.data(), static_cast<ULONG>(d.size()), capture, &formatTemplate);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The 1 is the alternate setting each offered format is recorded with.
    return uac10::AddTypeIFormats(sink, d.data(), static_cast<ULONG>(d.size()), tag, 1, formatTemplate);
}

// Builds a 14-byte format-type descriptor whose rate count (byte 7) is 0, followed by the lower
// and upper bounds as 3-byte little-endian values at bytes 8 to 10 and 11 to 13.
std::vector<UCHAR> Continuous(ULONG lower, ULONG upper)
{
    // Only the low 24 bits of each bound are kept; 48000 becomes 0x80, 0xBB, 0x00.
    return {14, 0x24, 2, 1, 2, 2, 16, 0, UCHAR(lower), UCHAR(lower >> 8), UCHAR(lower >> 16), UCHAR(upper),
            UCHAR(upper >> 8), UCHAR(upper >> 16)};
}

TEST(DescriptorWalk, RefusesZeroShortAndOverlongLengths)
{
    const UCHAR zero[] = {9, 4, 0, 0, 0, 1, 1, 0, 0, 0, 0x24, 1};
    CDescriptorWalk walk(zero, sizeof(zero));
    const UCHAR* d;
    ULONG length;
    // The first descriptor is the 9-byte one at offset 0, and it walks normally.
    ASSERT_EQ(walk.Next(&d, &length), STATUS_SUCCESS);
    // The walk stops at the bad descriptor instead of stepping past it, so Offset still points at
    // it (9).
    EXPECT_EQ(walk.Next(&d, &length), STATUS_UNSUCCESSFUL);  // bLength 0: no endless walk
    EXPECT_EQ(walk.Offset(), 9u);

    // The second descriptor claims 12 bytes, but only 3 remain after offset 9, so the step must be
    // refused rather than read past the buffer.
    const UCHAR overlong[] = {9, 4, 0, 0, 0, 1, 1, 0, 0, 12, 0x24, 1};
    CDescriptorWalk walk2(overlong, sizeof(overlong));
    walk2.Next(&d, &length);
    EXPECT_EQ(walk2.Next(&d, &length), STATUS_UNSUCCESSFUL);

    // A single byte cannot hold both a length and a type, so even the first step fails.
    const UCHAR oneByte[] = {1};
    CDescriptorWalk walk3(oneByte, sizeof(oneByte));
    EXPECT_EQ(walk3.Next(&d, &length), STATUS_UNSUCCESSFUL);
    // A null buffer counts as having no descriptors at all, whatever length comes with it, so the
    // result is the normal end status and not an error.
    CDescriptorWalk empty(nullptr, 5);
    EXPECT_EQ(empty.Next(&d, &length), STATUS_NO_MORE_ENTRIES);
}

TEST(Uac10Formats, RatesOfDiscreteAndContinuousDescriptors)
{
    // Each case pairs a render PCM format-type descriptor with the status and the exact ordered
    // rate list the sink must end up with; a failing case must leave the list empty.
    struct Case {
        std::vector<UCHAR> descriptor;
        NTSTATUS status;
        std::vector<ULONG> rates;
    } cases[] = {
        {Continuous(8000, 48000), STATUS_SUCCESS, {8000, 11025, 16000, 22050, 32000, 44100, 48000}},
        // Only table rates inside the range: 88200 lies above what the device declared.
        {Continuous(44100, 50000), STATUS_SUCCESS, {44100, 48000}},
        {Continuous(48000, 8000), STATUS_SUCCESS, {8000, 11025, 16000, 22050, 32000, 44100, 48000}},
        {Continuous(8000, 192000), STATUS_INVALID_PARAMETER, {}},
        // No standard rate inside: the range's own bounds.
        {Continuous(45000, 47000), STATUS_SUCCESS, {45000, 47000}},
        {Continuous(47000, 45000), STATUS_SUCCESS, {45000, 47000}},
        {Continuous(45000, 45000), STATUS_SUCCESS, {45000}},
        {{14, 0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0, 0x80, 0xBB, 0}, STATUS_SUCCESS, {44100, 48000}},
        // Three rates announced, two present: the count may not run past bLength.
        {{14, 0x24, 2, 1, 2, 2, 16, 3, 0x44, 0xAC, 0, 0x80, 0xBB, 0}, STATUS_INVALID_PARAMETER, {}},
        {{13, 0x24, 2, 1, 2, 2, 16, 0, 0x40, 0x1F, 0, 0x80, 0xBB}, STATUS_INVALID_PARAMETER, {}},
        // No channels, or no sample bytes: nothing sensible to offer.
        {{11, 0x24, 2, 1, 0, 2, 16, 1, 0x80, 0xBB, 0}, STATUS_INVALID_PARAMETER, {}},
        {{11, 0x24, 2, 1, 2, 0, 16, 1, 0x80, 0xBB, 0}, STATUS_INVALID_PARAMETER, {}},
    };
    // A fresh sink per case, so formats offered by an earlier case cannot leak into the next
    // comparison.
    for (const auto& c : cases) {
        RecordingSink sink;
        // Two entries, at 44100 and 48000 (0x80, 0xBB, 0x00 is 0xBB80), are enough for the
        // discrete case, and the 13-byte case fails because the upper bound's third byte would
        // fall past bLength.
        EXPECT_EQ(List(c.descriptor, uac10::kTagPcm, &sink), c.status);
        EXPECT_EQ(Rates(sink.formats), c.rates);
    }
}

TEST(Uac10Formats, FieldsSubformatsAndMasks)
{
    RecordingSink sink;
    // Two channels of 3-byte, 24-bit samples at one rate, 48000.
    const std::vector<UCHAR> stereo24 = {11, 0x24, 2, 1, 2, 3, 24, 1, 0x80, 0xBB, 0};
    ASSERT_EQ(List(stereo24, uac10::kTagPcm, &sink), STATUS_SUCCESS);
    ASSERT_EQ(sink.formats.size(), 1u);
    const auto& f = sink.formats[0].format;
    EXPECT_EQ(+f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(+f.Format.nChannels, 2);
    // Two channels times 3 bytes per sample gives 6 bytes per frame.
    EXPECT_EQ(+f.Format.nBlockAlign, 6);
    EXPECT_EQ(+f.Format.wBitsPerSample, 24);
    EXPECT_EQ(+f.Samples.wValidBitsPerSample, 24);
    // 48000 frames per second times 6 bytes is 288000 bytes per second.
    EXPECT_EQ(+f.Format.nAvgBytesPerSec, 48000u * 6);
    // 22 is the size of the extensible part that follows WAVEFORMATEX.
    EXPECT_EQ(+f.Format.cbSize, 22);
    EXPECT_EQ(+f.dwChannelMask, 0x3u);
    EXPECT_TRUE(IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));

    // The float tag is offered as float, companded samples not at all.
    RecordingSink floats;
    const std::vector<UCHAR> float32 = {11, 0x24, 2, 1, 2, 4, 32, 1, 0x80, 0xBB, 0};
    ASSERT_EQ(List(float32, uac10::kTagIeeeFloat, &floats), STATUS_SUCCESS);
    ASSERT_EQ(floats.formats.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(floats.formats[0].format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    RecordingSink mulaw;
    // A mu-law descriptor still returns success; the walk goes on but nothing is offered.
    EXPECT_EQ(List({11, 0x24, 2, 1, 1, 1, 8, 1, 0x40, 0x1F, 0}, uac10::kTagMuLaw, &mulaw), STATUS_SUCCESS);
    EXPECT_TRUE(mulaw.formats.empty());

    // Type III: two pass-through formats per rate, in this order.
    RecordingSink compressed;
    // Type III with two discrete rates, 44100 and 48000.
    const std::vector<UCHAR> typeIII = {14, 0x24, 2, 3, 2, 2, 16, 2, 0x44, 0xAC, 0, 0x80, 0xBB, 0};
    ASSERT_EQ(List(typeIII, 0x2001, &compressed), STATUS_SUCCESS);
    // Two rates times two pass-through subformats gives four offers, alternating AC-3 and WMA Pro
    // within each rate.
    ASSERT_EQ(compressed.formats.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(IsEqualGUID(compressed.formats[i].format.SubFormat,
                                i % 2 ? KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO
                                      : KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL));
    }
    RecordingSink none;
    // A type III descriptor under a tag the walk does not handle is an error, unlike the mu-law
    // case, which is skipped quietly.
    EXPECT_EQ(List(typeIII, 0x1000, &none), STATUS_UNSUCCESSFUL);

    // Channel count to expected mask; three channels have no mask in either mode.
    const std::pair<ULONG, ULONG> masks[] = {{1, 0x4}, {2, 0x3}, {4, 0x33}, {6, 0x3F}, {8, 0x63F}, {3, 0}};
    for (auto [channels, mask] : masks) {
        EXPECT_EQ(uac10::ChannelMask(channels, false), mask) << channels;
        // With the second argument true, only mono and stereo keep their mask and every wider
        // layout gets 0.
        EXPECT_EQ(uac10::ChannelMask(channels, true), channels <= 2 ? mask : 0u) << channels;
    }
}

// A configuration around the given AudioControl and AudioStreaming descriptors.
std::vector<UCHAR> Config(const std::function<void(sim::DescriptorBuilder&)>& body)
{
    // Each configuration starts from the same device descriptor, and `body` adds every interface
    // and class descriptor.
    sim::DescriptorBuilder b;
    b.Device(0x1209, 1);
    body(b);
    return b.ConfigurationDescriptor();
}

NTSTATUS WalkStreaming(const std::vector<UCHAR>& config, RecordingSink* sink)
{
    // Finds the first interface with class 1 and subclass 2 (AudioStreaming); a negative result
    // means there is none, which the helper reports as STATUS_NOT_FOUND.
    LONG first = uac10::FindInterface(config.data(), ULONG(config.size()), 9, 1, 2);
    if (first < 0) {
        return STATUS_NOT_FOUND;
    }
    // The streaming walk takes the whole configuration plus the offset of the first streaming
    // interface, so it can move on to later interfaces.
    return uac10::WalkStreamingInterfaces(config.data(), ULONG(config.size()), ULONG(first), sink);
}

NTSTATUS WalkControl(const std::vector<UCHAR>& config, RecordingSink* sink)
{
    LONG at = uac10::FindInterface(config.data(), ULONG(config.size()), 9, 1, 1);
    if (at < 0) {
        return STATUS_NOT_FOUND;
    }
    // The control walk, by contrast, takes a pointer to the AudioControl interface and only the
    // bytes from there to the end.
    return uac10::WalkControlInterface(config.data() + at, ULONG(config.size() - at), sink);
}

TEST(Uac10Walks, DefaultHeadset)
{
    // The same sink goes through both walks, so entities come from the control walk and engines,
    // endings and formats from the streaming walk.
    auto config = sim::DefaultHeadsetDescriptors().ConfigurationDescriptor();
    RecordingSink sink;
    ASSERT_EQ(WalkControl(config, &sink), STATUS_SUCCESS);
    EXPECT_EQ(sink.entities, (std::vector<UCHAR>{1, 2, 3, 4, 5, 6}));
    // Both streaming interfaces are opened and closed in order 1 then 2, and each open is matched
    // by one end call.
    ASSERT_EQ(WalkStreaming(config, &sink), STATUS_SUCCESS);
    EXPECT_EQ(sink.engines, (std::vector<UCHAR>{1, 2}));
    EXPECT_EQ(sink.ended, (std::vector<UCHAR>{1, 2}));
    // Render: 44100 and 48000 once each; mono capture twice, with and without its mask.
    ASSERT_EQ(sink.formats.size(), 4u);
    // Entries 0 and 1 are the stereo render formats of interface 1; entries 2 and 3 are the two
    // offers of the mono capture interface 2.
    EXPECT_EQ(+sink.formats[0].format.dwChannelMask, 0x3u);
    EXPECT_EQ(sink.formats[2].interfaceNumber, 2);
    EXPECT_EQ(+sink.formats[2].format.dwChannelMask, 0x4u);
    EXPECT_EQ(+sink.formats[3].format.dwChannelMask, 0u);
}

TEST(Uac10Walks, StreamingInterfaces)
{
    // Alternate settings 1 and 2 both carry a general descriptor: one engine, each format with its own setting.
    auto twoSettings = Config([](sim::DescriptorBuilder& b) {
        // Alternate setting 0 has no endpoint and no class descriptors, so it adds nothing;
        // settings 1 and 2 differ only in sample size (16 and 24 bits) and packet size.
        b.Interface(1, 0, 0, 1, 2, 0)
            .Interface(1, 1, 1, 1, 2, 0)
            .Descriptor({0x24, 1, 1, 1, 1, 0})
            .Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0})
            .Endpoint(0x01, 0x09, 192, 1)
            .Interface(1, 2, 1, 1, 2, 0)
            .Descriptor({0x24, 1, 1, 1, 1, 0})
            .Descriptor({0x24, 2, 1, 2, 3, 24, 1, 0x80, 0xBB, 0})
            .Endpoint(0x01, 0x09, 288, 1)
            .Interface(3, 0, 0, 3, 0, 0);  // HID ends the audio interfaces
    });
    RecordingSink sink;
    ASSERT_EQ(WalkStreaming(twoSettings, &sink), STATUS_SUCCESS);
    // Both settings belong to interface 1, so the sink sees a single OnStreamInterface call.
    EXPECT_EQ(sink.engines, (std::vector<UCHAR>{1}));
    ASSERT_EQ(sink.formats.size(), 2u);
    EXPECT_EQ(sink.formats[0].alternate, 1);
    EXPECT_EQ(sink.formats[1].alternate, 2);
    EXPECT_EQ(+sink.formats[1].format.Format.wBitsPerSample, 24);

    // Stereo capture: offered with mask 0x3 and with mask 0.
    auto capture = Config([](sim::DescriptorBuilder& b) {
        // Terminal link 6 reaches RecordingSink's default captureLinks of 6, which makes this
        // interface capture.
        b.Interface(2, 1, 1, 1, 2, 0)
            .Descriptor({0x24, 1, 6, 1, 1, 0})
            .Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0});
    });
    RecordingSink captureSink;
    ASSERT_EQ(WalkStreaming(capture, &captureSink), STATUS_SUCCESS);
    ASSERT_EQ(captureSink.formats.size(), 2u);
    EXPECT_EQ(+captureSink.formats[0].format.dwChannelMask, 0x3u);
    EXPECT_EQ(+captureSink.formats[1].format.dwChannelMask, 0u);

    // Malformed streaming interfaces with the status each must produce; refused class descriptors
    // give STATUS_INVALID_PARAMETER, and bad descriptor lengths fail in the walk itself with
    // STATUS_UNSUCCESSFUL.
    struct Bad {
        const char* what;
        std::vector<UCHAR> config;
        NTSTATUS status;
    } bad[] = {
        {"format before general",
         Config([](auto& b) { b.Interface(1, 1, 0, 1, 2, 0).Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0}); }),
         STATUS_INVALID_PARAMETER},
        {"unknown format type",
         Config([](auto& b) {
             b.Interface(1, 1, 0, 1, 2, 0).Descriptor({0x24, 1, 1, 1, 1, 0}).Descriptor(
                 {0x24, 2, 2, 2, 2, 16, 1, 0x80, 0xBB, 0});
         }),
         STATUS_INVALID_PARAMETER},
        {"short general", Config([](auto& b) { b.Interface(1, 1, 0, 1, 2, 0).Descriptor({0x24, 1, 1}); }),
         STATUS_INVALID_PARAMETER},
        {"zero length",
         Config([](auto& b) { b.Interface(1, 1, 0, 1, 2, 0).Bytes({0, 0x24, 1, 1, 1, 1, 0}); }),
         STATUS_UNSUCCESSFUL},
        {"length past the end", Config([](auto& b) { b.Interface(1, 1, 0, 1, 2, 0).Bytes({40, 0x24, 1, 1}); }),
         STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : bad) {
        RecordingSink s;
        EXPECT_EQ(WalkStreaming(c.config, &s), c.status) << c.what;
    }
}

TEST(Uac10Walks, ControlInterface)
{
    struct Case {
        const char* what;
        std::vector<UCHAR> config;
        NTSTATUS status;
    } cases[] = {
        {"processing unit",
         Config([](auto& b) {
             // A processing unit (subtype 7) after the header is refused outright with
             // STATUS_UNSUCCESSFUL, unlike the structurally malformed descriptors below.
             b.Interface(0, 0, 0, 1, 1, 0).Descriptor({0x24, 1, 0, 1, 8, 0}).Descriptor({0x24, 7, 9, 1, 0, 1, 1, 0});
         }),
         STATUS_UNSUCCESSFUL},
        {"output terminal of 7 bytes",
         Config([](auto& b) { b.Interface(0, 0, 0, 1, 1, 0).Descriptor({0x24, 3, 3, 1, 3, 0}); }),
         STATUS_INVALID_PARAMETER},
        {"selector whose sources run past bLength",
         Config([](auto& b) { b.Interface(0, 0, 0, 1, 1, 0).Descriptor({0x24, 5, 5, 4, 1, 0}); }),
         STATUS_INVALID_PARAMETER},
        {"feature unit with control size 0",
         Config([](auto& b) { b.Interface(0, 0, 0, 1, 1, 0).Descriptor({0x24, 6, 2, 1, 0, 0}); }),
         STATUS_INVALID_PARAMETER},
        {"zero length", Config([](auto& b) { b.Interface(0, 0, 0, 1, 1, 0).Bytes({0, 0x24, 2}); }),
         STATUS_UNSUCCESSFUL},
        {"protocol 0x20", Config([](auto& b) { b.Interface(0, 0, 0, 1, 1, 0x20); }), STATUS_INVALID_PARAMETER},
        {"ten-source feature-fed mixer",
         Config([](auto& b) {
             b.Interface(0, 0, 0, 1, 1, 0).Descriptor(
                 {0x24, 4, 7, 10, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 2, 3, 0, 0, 0, 0});
         }),
         STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        RecordingSink s;
        EXPECT_EQ(WalkControl(c.config, &s), c.status) << c.what;
    }

    // Sized by kMaxSources, the capacity the walk itself uses.
    UCHAR ids[uac10::kMaxSources];
    const UCHAR selector[] = {8, 0x24, 5, 5, 2, 4, 9, 0};
    // The selector announces 2 sources at byte 4, and they are read from bytes 5 and 6: IDs 4 and
    // 9.
    ASSERT_EQ(uac10::EntitySources(selector, sizeof(selector), ids, ARRAYSIZE(ids)), 2u);
    EXPECT_EQ(ids[0], 4);
    EXPECT_EQ(ids[1], 9);
}

}  // namespace

namespace {

TEST(Uac20Walks, ControlInterface)
{
    // Header, clock source 9, input terminal 1, feature unit 2, output terminal 3, then the case's trailing unit.
    auto config = [](UCHAR protocol, std::vector<UCHAR> trailing) {
        // Builds a 2.0 AudioControl interface with the given protocol; the first Descriptor is its
        // header, and the next is the clock source with ID 9.
        return Config([&](sim::DescriptorBuilder& b) {
            b.Interface(0, 0, 0, 1, 1, protocol)
                .Descriptor({0x24, 1, 0x00, 0x02, 8, 64, 0, 0})
                .Descriptor({0x24, 10, 9, 3, 7, 0, 0})
                .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 9, 2, 3, 0, 0, 0, 0, 0, 0, 0})
                .Descriptor({0x24, 6, 2, 1, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 2, 9, 0, 0, 0});
            if (!trailing.empty()) {
                // Bytes writes raw, so the length byte is put in by hand; it is size + 1 because
                // it counts itself.
                trailing.insert(trailing.begin(), UCHAR(trailing.size() + 1));
                b.Bytes(trailing);
            }
            // A second interface closes the AudioControl interface, so the walk stops there.
            b.Interface(1, 0, 0, 1, 2, protocol);
        });
    };
    struct Case {
        const char* what;
        UCHAR protocol;
        std::vector<UCHAR> trailing;
        NTSTATUS status;
        std::vector<UCHAR> entities;
    } cases[] = {
        {"terminals, feature unit, clock", 0x20, {}, STATUS_SUCCESS, {9, 1, 2, 3}},
        {"extension unit", 0x20, {0x24, 9, 4, 0, 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0}, STATUS_SUCCESS, {9, 1, 2, 3, 4}},
        {"clock selector", 0x20, {0x24, 11, 5, 1, 9, 0, 0}, STATUS_UNSUCCESSFUL, {9, 1, 2, 3}},
        {"effect unit", 0x20, {0x24, 7, 5, 0, 0, 2, 0}, STATUS_UNSUCCESSFUL, {9, 1, 2, 3}},
        {"a 1.0 interface", 0, {}, STATUS_INVALID_PARAMETER, {}},
    };
    // Even on refusal, the entities seen before the refused one stay recorded, so each case also
    // checks how far the walk got: {9, 1, 2, 3} for the clock selector and the effect unit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = config(c.protocol, c.trailing);
        LONG at = uac10::FindInterface(bytes.data(), ULONG(bytes.size()), 9, 1, 1);
        ASSERT_GE(at, 0);
        RecordingSink sink;
        EXPECT_EQ(uac10::WalkUac20ControlInterface(bytes.data() + at, ULONG(bytes.size() - at), &sink), c.status);
        EXPECT_EQ(sink.entities, c.entities);
    }
    // And the 1.0 walk refuses the 2.0 interface.
    auto bytes = config(0x20, {});
    // The same 2.0 layout, now fed to the 1.0 walk, which refuses it by its protocol.
    LONG at = uac10::FindInterface(bytes.data(), ULONG(bytes.size()), 9, 1, 1);
    RecordingSink sink;
    EXPECT_EQ(uac10::WalkControlInterface(bytes.data() + at, ULONG(bytes.size() - at), &sink),
              STATUS_INVALID_PARAMETER);
}

}  // namespace

namespace {

// The 2.0 DAC's descriptors walk whole: every entity of its AudioControl interface, and the template and formats
// of its render setting over its clock's rates.
TEST(Uac20Walks, DacProfileDescriptors)
{
    // The profile's configuration is built in full, not through Config, so these checks track any
    // change to the profile.
    auto config = sim::Uac2DacDescriptors().ConfigurationDescriptor();
    LONG at = uac10::FindInterface(config.data(), ULONG(config.size()), 9, 1, 1);
    ASSERT_GE(at, 0);
    RecordingSink sink;
    ASSERT_EQ(uac10::WalkUac20ControlInterface(config.data() + at, ULONG(config.size() - at), &sink),
              STATUS_SUCCESS);
    // Six entities in descriptor order, with clock 9 first because it comes right after the
    // header.
    EXPECT_EQ(sink.entities, (std::vector<UCHAR>{9, 1, 2, 3, 4, 5}));

    LONG as = uac10::FindInterface(config.data(), ULONG(config.size()), 9, 1, 2);
    ASSERT_GE(as, 0);
    const UCHAR* general = config.data() + as + 9 + 9;  // behind alternate settings 0 and 1
    // Byte 2 is the descriptor subtype; 1 confirms that the class-specific general descriptor was
    // reached.
    ASSERT_EQ(general[2], 1);
    // The format-type descriptor follows the general descriptor directly, which is bLength
    // (general[0]) bytes long.
    const UCHAR* formatType = general + general[0];
    WAVEFORMATEXTENSIBLE t{};
    // Channel count from byte 10, and the 32-bit channel configuration put together from bytes 11
    // to 13 plus byte 14 as the high byte; from the format-type descriptor, subslot size from byte
    // 4 and bit resolution from byte 5.
    Uac20FormatTemplate(general[10], DescriptorTriple(general, 11) | ULONG(general[14]) << 24, formatType[4],
                        formatType[5], &t);
    // 2 channels times a 3-byte subslot gives a block of 6.
    EXPECT_EQ(t.Format.nBlockAlign, 6);
    EXPECT_EQ(t.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(t.dwChannelMask, 3u);
    // Counts the offers; every clock rate is accepted and every alternate setting serves every
    // rate, so no rate is filtered out.
    struct Count : IUac20FormatSink {
        NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE&, UCHAR) override { return ++n, STATUS_SUCCESS; }
        NTSTATUS SetClockRate(ULONG) override { return STATUS_SUCCESS; }
        bool AlternateServesRate(UCHAR) override { return true; }
        int n = 0;
    } count;
    std::vector<ULONG> rates(std::begin(sim::kUac2DacRates), std::end(sim::kUac2DacRates));
    // Format type from byte 5 and the low 24 bits of bmFormats from bytes 6 to 8, offered for
    // alternate setting 1 over the profile's rate list.
    ASSERT_EQ(AddUac20Formats(t, general[5], DescriptorTriple(general, 6), 1, rates.data(), ULONG(rates.size()),
                              &count),
              STATUS_SUCCESS);
    EXPECT_EQ(count.n, 6);
}

}  // namespace
