// The 2.0 function's offers: the formats of an alternate setting over its clock's rates, and each endpoint's
// capability record.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "hal/uac20_formats.h"
#include "support/kernel_fixture.h"

namespace {

constexpr GUID kRawData = {0x00001A7E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

struct Offered {
    ULONG rate;
    GUID subFormat;
    UCHAR alternate;
};

class RecordingSink : public IUac20FormatSink {
public:
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format, UCHAR alternate) override
    {
        // Updated even when this add is refused, so a test can see the last format that was tried.
        last = format;
        // Refuses once exactly failAt formats have been accepted; SIZE_MAX never matches.
        if (failAt == offered.size()) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        offered.push_back({format.Format.nSamplesPerSec, format.SubFormat, alternate});
        return STATUS_SUCCESS;
    }
    NTSTATUS SetClockRate(ULONG hertz) override
    {
        // The last clock rate is stored so AlternateServesRate, which ignores its argument, can
        // answer for that rate.
        clockRate = hertz;
        return clockRefuses.count(hertz) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    bool AlternateServesRate(UCHAR) override { return !alternateRefuses.count(clockRate); }

    std::vector<Offered> offered;
    std::set<ULONG> clockRefuses;
    std::set<ULONG> alternateRefuses;
    size_t failAt = SIZE_MAX;
    ULONG clockRate = 0;
    WAVEFORMATEXTENSIBLE last{};
};

class Uac20Formats : public KernelTest {};

TEST_F(Uac20Formats, TemplateFollowsTheAlternateSetting)
{
    WAVEFORMATEXTENSIBLE t{};
    // 6 channels, mask 0x3F, 3-byte subslot, 24 bits.
    Uac20FormatTemplate(6, 0x3F, 3, 24, &t);
    RecordingSink sink;
    const ULONG rates[] = {96000};
    // One rate and alternate setting 2, so the sink's last format is the one checked below.
    ASSERT_EQ(STATUS_SUCCESS, AddUac20Formats(t, kUac20FormatTypeI, 1, 2, rates, 1, &sink));
    const WAVEFORMATEXTENSIBLE& f = sink.last;
    EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, f.Format.wFormatTag);
    EXPECT_EQ(6, f.Format.nChannels);
    EXPECT_EQ(24, f.Format.wBitsPerSample);
    // 6 channels times 3 bytes gives 18; at 96000 Hz that is 1728000 bytes per second.
    EXPECT_EQ(18, f.Format.nBlockAlign);
    EXPECT_EQ(22, f.Format.cbSize);
    EXPECT_EQ(24, f.Samples.wValidBitsPerSample);
    EXPECT_EQ(0x3Fu, f.dwChannelMask);
    EXPECT_EQ(96000u, f.Format.nSamplesPerSec);
    EXPECT_EQ(96000u * 18, f.Format.nAvgBytesPerSec);
    ASSERT_EQ(1u, sink.offered.size());
    EXPECT_EQ(2, sink.offered[0].alternate);

    // A configuration of 0 stays 0: no mask is made up from the channel count.
    Uac20FormatTemplate(2, 0, 2, 16, &t);
    EXPECT_EQ(0u, t.dwChannelMask);
}

TEST_F(Uac20Formats, OffersByFormatTypeAndBits)
{
    const ULONG rates[] = {44100, 48000, 96000};
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID ac3 = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    const GUID wma = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
    struct Case {
        const char* name;
        UCHAR type;
        ULONG bmFormats;
        ULONG rateCount;
        std::vector<std::pair<ULONG, GUID>> expected;
    };
    // Every case runs with the clock refusing 48000 and the alternate setting refusing 96000; the
    // PCM cases still offer 48000, so those refusals only filter the raw-data offers.
    const Case cases[] = {
        {"PCM at each rate", 1, 0x1, 2, {{44100, pcm}, {48000, pcm}}},
        {"PCM wins over raw data", 1, 0x80000001, 2, {{44100, pcm}, {48000, pcm}}},
        // The clock refuses 48 kHz and the alternate setting does not serve 96 kHz.
        {"raw data where clock and setting agree", 1, 0x80000000, 3, {{44100, kRawData}}},
        {"raw data by the other bit", 1, 0x8000, 3, {{44100, kRawData}}},
        {"type I without a known bit", 1, 0x2, 3, {}},
        {"type III AC-3 then WMA Pro", 3, 0x1001, 1, {{44100, ac3}, {44100, wma}}},
        {"no rate, no format", 1, 0x1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WAVEFORMATEXTENSIBLE t{};
        Uac20FormatTemplate(2, 3, 2, 16, &t);
        RecordingSink sink;
        sink.clockRefuses = {48000};
        sink.alternateRefuses = {96000};
        EXPECT_EQ(STATUS_SUCCESS, AddUac20Formats(t, c.type, c.bmFormats, 1, rates, c.rateCount, &sink));
        ASSERT_EQ(c.expected.size(), sink.offered.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(c.expected[i].first, sink.offered[i].rate);
            EXPECT_TRUE(IsEqualGUID(c.expected[i].second, sink.offered[i].subFormat));
        }
    }
}

TEST_F(Uac20Formats, FirstFailingAddEndsTheList)
{
    const ULONG rates[] = {44100, 48000, 96000};
    WAVEFORMATEXTENSIBLE t{};
    Uac20FormatTemplate(2, 3, 2, 16, &t);
    RecordingSink sink;
    // The second add (48000) is refused and its status comes straight back; nothing is offered
    // after it.
    sink.failAt = 1;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, AddUac20Formats(t, 1, 1, 1, rates, 3, &sink));
    EXPECT_EQ(1u, sink.offered.size());
    EXPECT_EQ(48000u, sink.last.Format.nSamplesPerSec);  // the third rate was never tried
}

TEST_F(Uac20Formats, EndpointCapabilities)
{
    // Shared input for every case; each expected output below is built from it and from the case's
    // ids, direction, kind and engine count.
    const HalCapabilities hal{0x3FFFFF, {}, 0x55, 0x2};
    struct Case {
        const char* name;
        USHORT pid;
        USHORT vid;
        bool capture;
        ULONG kind;
        ULONG engines;
        ULONG mask;
        ULONGLONG flags;
    };
    // Each row lists pid before vid, the reverse of the call's argument order.
    const Case cases[] = {
        {"known device headphones", 0x17B1, 0x0B05, false, 2, 2, 0x603F, 3},
        {"known device mic, capture", 0x17B1, 0x0B05, true, 7, 2, 0x29000, 0},
        {"known device other kind", 0x17B1, 0x0B05, true, 1, 2, 0, 0},
        {"capture mic", 0x1234, 0x1111, true, 7, 2, 0x28000, 0x12},
        {"capture front mic", 0x1234, 0x1111, true, 11, 2, 0x28000, 0x12},
        {"capture record, no low latency here", 0x180F, 0x0B05, true, 18, 2, 0x28000, 0x10},
        {"capture S/PDIF", 0x1234, 0x1111, true, 3, 2, 0, 0},
        {"capture line", 0x1234, 0x1111, true, 1, 2, 0, 0x12},
        {"render S/PDIF, the only engine", 0x1234, 0x1111, false, 3, 1, 0, 0x2},
        {"render S/PDIF beside capture", 0x1234, 0x1111, false, 3, 2, 0, 0},
        {"render speakers", 0x1234, 0x1111, false, 1, 2, 0x3FE0FF, 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HalCapabilities out;
        // Filling with 0xCC makes any field the function leaves unwritten show up as wrong,
        // including Value and every Reserved byte.
        memset(&out, 0xCC, sizeof(out));
        ASSERT_EQ(STATUS_SUCCESS, Uac20EndpointCapabilities(hal, c.vid, c.pid, c.capture, c.kind, c.engines, &out));
        EXPECT_EQ(c.mask, out.FeatureMask);
        EXPECT_EQ(c.flags, out.Flags);
        EXPECT_EQ(0u, out.Value);
        for (UCHAR b : out.Reserved) {
            EXPECT_EQ(0, b);
        }
    }
    // A null output pointer is refused rather than written through.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Uac20EndpointCapabilities(hal, 1, 1, false, 1, 1, nullptr));
}

}  // namespace
