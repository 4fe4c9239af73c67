#include <gtest/gtest.h>
#include "asio/asio_parameters.h"
#include "filters/miniport_wave_cyclic.h"

namespace {

TEST(AsioParameters, BufferSizesAndLatenciesFollowRateFormatAndIndex)
{
    struct Case {
        ULONG ioFormat;
        ULONG rate;
        ULONG index;
        AsioBufferSizes sizes;
        AsioLatencies latencies;
    } cases[] = {
        // 20 ms at 48 kHz.
        {ASIO_IO_FORMAT_PCM, 48000, 4, {192, 2400, 960, 1}, {960, 1920}},
        // Whole samples per millisecond: 44 at 44.1 kHz, so the shortest buffer is 176, not 176.4.
        {ASIO_IO_FORMAT_PCM, 44100, 0, {176, 2200, 176, 1}, {176, 352}},
        {ASIO_IO_FORMAT_PCM, 192000, 7, {768, 9600, 9600, 1}, {9600, 19200}},
        // DSD never offers the 4 ms entry: index 0 prefers the 6 ms one; granularity is the rate's multiple.
        {ASIO_IO_FORMAT_DSD, 2822400, 0, {16896, 140800, 16896, 64}, {11264, 22528}},
        {ASIO_IO_FORMAT_DSD, 5644800, 4, {33792, 281600, 112640, 128}, {112640, 225280}},
        // The 48 kHz family of DSD rates.
        {ASIO_IO_FORMAT_DSD, 3072000, 2, {18432, 153600, 24576, 64}, {24576, 49152}},
    };
    for (const Case& c : cases) {
        AsioBufferSizes sizes = {};
        AsioLatencies latencies = {};
        ASSERT_EQ(AsioBufferSizesFor(c.ioFormat, c.rate, c.index, &sizes), STATUS_SUCCESS) << c.rate;
        EXPECT_EQ(sizes.Minimum, c.sizes.Minimum) << c.rate;
        EXPECT_EQ(sizes.Maximum, c.sizes.Maximum) << c.rate;
        EXPECT_EQ(sizes.Preferred, c.sizes.Preferred) << c.rate;
        EXPECT_EQ(sizes.Granularity, c.sizes.Granularity) << c.rate;
        ASSERT_EQ(AsioLatenciesFor(c.ioFormat, c.rate, c.index, &latencies), STATUS_SUCCESS) << c.rate;
        EXPECT_EQ(latencies.Input, c.latencies.Input) << c.rate;
        EXPECT_EQ(latencies.Output, c.latencies.Output) << c.rate;
    }
}

TEST(AsioParameters, RefusesWhatHasNoBufferSize)
{
    AsioBufferSizes sizes = {};
    AsioLatencies latencies = {};
    // A DSD rate below the DSD range or of neither family, and an index past the table.
    EXPECT_EQ(AsioBufferSizesFor(ASIO_IO_FORMAT_DSD, 48000, 4, &sizes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AsioBufferSizesFor(ASIO_IO_FORMAT_DSD, 2822401, 4, &sizes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AsioBufferSizesFor(ASIO_IO_FORMAT_PCM, 48000, ASIO_LATENCY_COUNT, &sizes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AsioLatenciesFor(ASIO_IO_FORMAT_PCM, 48000, ASIO_LATENCY_COUNT, &latencies), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AsioBufferSizesFor(ASIO_IO_FORMAT_PCM, 48000, 0, nullptr), STATUS_INVALID_PARAMETER);
    // A DSD client on a PCM rate still learns a latency (the DSD64 figures).
    ASSERT_EQ(AsioLatenciesFor(ASIO_IO_FORMAT_DSD, 96000, 0, &latencies), STATUS_SUCCESS);
    EXPECT_EQ(latencies.Input, 4u * 2816);
    EXPECT_EQ(latencies.Output, 4u * 5632);
}

TEST(AsioParameters, RatesBelongToOneIoFormat)
{
    EXPECT_TRUE(AsioRateFitsIoFormat(ASIO_IO_FORMAT_PCM, 2822399));
    EXPECT_FALSE(AsioRateFitsIoFormat(ASIO_IO_FORMAT_PCM, 2822400));
    EXPECT_TRUE(AsioRateFitsIoFormat(ASIO_IO_FORMAT_DSD, 2822400));
    EXPECT_FALSE(AsioRateFitsIoFormat(ASIO_IO_FORMAT_DSD, 96000));
    EXPECT_FALSE(AsioRateFitsIoFormat(2, 48000));
}

TEST(AsioParameters, SampleTypesGiveTheirStreamFormat)
{
    struct Case {
        ULONG type;
        ULONG bytes;
        USHORT bits;
        USHORT valid;
    } cases[] = {
        {16, 2, 16, 16}, {17, 3, 24, 24}, {18, 4, 32, 32}, {24, 4, 32, 16},
        {25, 4, 32, 18}, {26, 4, 32, 20}, {27, 4, 32, 24},
    };
    for (const Case& c : cases) {
        const AsioSampleTypeFormat* row = FindAsioSampleType(c.type);
        ASSERT_NE(row, nullptr) << c.type;
        EXPECT_EQ(row->BytesPerSample, c.bytes);
        EXPECT_EQ(row->BitsPerSample, c.bits);
        EXPECT_EQ(row->ValidBitsPerSample, c.valid);
    }
    // DSD's code has no PCM format, and neither has anything between the known codes.
    for (ULONG type : {0u, 15u, 19u, 23u, 28u, ASIO_SAMPLE_TYPE_DSD}) {
        EXPECT_EQ(FindAsioSampleType(type), nullptr) << type;
    }
}

WAVEFORMATEXTENSIBLE Format(const GUID& subFormat, WORD channels, DWORD rate, WORD bits, WORD validBits)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Samples.wValidBitsPerSample = validBits;
    f.SubFormat = subFormat;
    return f;
}

TEST(AsioParameters, EngineFormatsServeRatesOfTheirIoFormat)
{
    const GUID& pcm = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID& dsd = KSDATAFORMAT_SUBTYPE_VENDOR_DSD;
    struct Case {
        WAVEFORMATEXTENSIBLE format;
        ULONG ioFormat;
        ULONG rate;
        bool match;
    } cases[] = {
        {Format(pcm, 2, 48000, 16, 16), ASIO_IO_FORMAT_PCM, 48000, true},
        {Format(pcm, 2, 48000, 16, 16), ASIO_IO_FORMAT_PCM, 44100, false},
        {Format(pcm, 2, 48000, 16, 16), ASIO_IO_FORMAT_DSD, 48000 * 64, false},
        {Format(dsd, 2, 44100, 64, 64), ASIO_IO_FORMAT_PCM, 44100, false},
        // The format a DSD client's stream asks for: the DSD rate over 64, whatever the channel count.
        {Format(dsd, 2, 44100, 64, 64), ASIO_IO_FORMAT_DSD, 2822400, true},
        {Format(dsd, 8, 44100, 64, 64), ASIO_IO_FORMAT_DSD, 2822400, true},
        {Format(dsd, 1, 44100, 64, 64), ASIO_IO_FORMAT_DSD, 2822400, true},
        {Format(dsd, 2, 88200, 64, 64), ASIO_IO_FORMAT_DSD, 2822400, false},
        {Format(dsd, 2, 176400, 16, 16), ASIO_IO_FORMAT_DSD, 2822400, true},
        // A rate that the format's sample holds no whole number of times.
        {Format(dsd, 2, 44100, 64, 64), ASIO_IO_FORMAT_DSD, 2822401, false},
        {Format(dsd, 2, 0, 0, 0), ASIO_IO_FORMAT_DSD, 2822400, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(AsioFormatSupportsRate(c.format, c.ioFormat, c.rate), c.match) << "case " << i;
    }
}

TEST(AsioParameters, EngineFormatsGiveSampleTypesBySize)
{
    struct Case {
        WORD bits;
        WORD valid;
        ULONG type;
    } cases[] = {{16, 16, 16}, {24, 24, 17}, {32, 16, 24}, {32, 24, 27}, {32, 32, 18}, {32, 20, 18}, {8, 8, 0},
                 {64, 64, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(AsioFormatSampleType(Format(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, c.bits, c.valid)), c.type)
            << c.bits << "/" << c.valid;
    }
}

}  // namespace

namespace {

TEST(AsioParameters, BufferSizeCutsTheTransfersAndPlacesTheRenderRing)
{
    struct Case {
        ULONG ioFormat;
        ULONG rate;
        ULONG bufferSize;
        ULONG frameBytes;
        ULONG ms, transfers, inFlight;
        ULONG position;  // from the ring's end when nonzero
        ULONG threshold;
    } cases[] = {
        // 10 ms of buffer: five 2 ms transfers, four in flight; the ring starts at its start.
        {ASIO_IO_FORMAT_PCM, 48000, 480, 8, 2, 5, 4, 0, 3072},
        // 2 ms: two 1 ms transfers, the ring starts one transfer before its end.
        {ASIO_IO_FORMAT_PCM, 48000, 96, 4, 1, 2, 2, 192, 384},
        // Less than 2 ms still makes two transfers.
        {ASIO_IO_FORMAT_PCM, 48000, 10, 4, 1, 2, 2, 192, 384},
        {ASIO_IO_FORMAT_PCM, 48000, 864, 4, 4, 4, 3, 0, 4 * 48 * 4 * 3},
        {ASIO_IO_FORMAT_PCM, 48000, 960, 4, 5, 4, 3, 0, 5 * 48 * 4 * 3},
        {ASIO_IO_FORMAT_PCM, 48000, 4800, 4, 5, 5, 4, 0, 5 * 48 * 4 * 4},
        {ASIO_IO_FORMAT_DSD, 2822400, 16896, 16, 5, 5, 4, 0, 5 * 44 * 16 * 4},
    };
    for (const Case& c : cases) {
        AsioTransferGeometry g = {};
        ASSERT_EQ(AsioGetTransferGeometry(c.ioFormat, c.rate, c.bufferSize, &g), STATUS_SUCCESS) << c.bufferSize;
        EXPECT_EQ(g.MsPerTransfer, c.ms) << c.bufferSize;
        EXPECT_EQ(g.Transfers, c.transfers) << c.bufferSize;
        EXPECT_EQ(AsioTransfersInFlight(g), c.inFlight) << c.bufferSize;
        const ULONG dataBytes = 4 * 4800 * c.frameBytes;
        AsioRenderRingStart start = AsioGetRenderRingStart(g, c.frameBytes, dataBytes);
        EXPECT_EQ(start.Position, c.position == 0 ? 0 : dataBytes - c.position) << c.bufferSize;
        EXPECT_EQ(start.Threshold, c.threshold) << c.bufferSize;
    }
    AsioTransferGeometry g = {};
    EXPECT_EQ(AsioGetTransferGeometry(ASIO_IO_FORMAT_PCM, 999, 480, &g), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AsioGetTransferGeometry(ASIO_IO_FORMAT_DSD, 48000, 480, &g), STATUS_INVALID_PARAMETER);
    // A ring smaller than one transfer never places the position before the ring.
    ASSERT_EQ(AsioGetTransferGeometry(ASIO_IO_FORMAT_PCM, 48000, 96, &g), STATUS_SUCCESS);
    EXPECT_EQ(AsioGetRenderRingStart(g, 4, 100).Position, 0u);
}

}  // namespace
