/*
 * Pure arithmetic for the ASIO service's settings, with no state besides two constant tables. The
 * latency table turns a latency index into milliseconds, which buffer sizes and latencies multiply
 * by samples per millisecond. PCM uses the rate divided by 1000, and DSD uses a rate family's
 * multiple and unit. Engine formats are matched to a client's rate and io format and mapped back
 * to sample-type codes. The transfer geometry cuts a client buffer into millisecond transfers, and
 * the render ring start is derived from it when the device resets its rings.
 */
#include "asio/asio_parameters.h"
#include "filters/miniport_wave_cyclic.h"

// Milliseconds, indexed 0 to 7 by the latency index; the first and last entries set every minimum
// and maximum buffer size.
const ULONG BufferLatencyTable[ASIO_LATENCY_COUNT] = {4, 6, 8, 10, 20, 30, 40, 50};

namespace {

// Each row holds a sample-type code, bytes per sample, container bits and valid bits; lookup
// matches the first field only.
const AsioSampleTypeFormat kSampleTypes[] = {
    {16, 2, 16, 16},  // Int16LSB
    {17, 3, 24, 24},  // Int24LSB
    {18, 4, 32, 32},  // Int32LSB
    {24, 4, 32, 16},  // Int32LSB16
    {25, 4, 32, 18},  // Int32LSB18
    {26, 4, 32, 20},  // Int32LSB20
    {27, 4, 32, 24},  // Int32LSB24
};

// The DSD family of a rate: its multiple d of the family's base rate and the samples per millisecond of the base.
struct DsdFamily {
    ULONG Multiple;
    ULONG Unit;
};

// 44100 is tried first, so a rate divisible by both bases counts as the 44.1 kHz family. For
// example, 2822400 = 44100 * 64 gives {64, 44}.
bool FindDsdFamily(ULONG rate, DsdFamily* family)
{
    if (rate < ASIO_DSD_RATE_MIN) {
        return false;
    }
    if (rate % 44100 == 0) {
        *family = {rate / 44100, 44};
        return true;
    }
    if (rate % 48000 == 0) {
        *family = {rate / 48000, 48};
        return true;
    }
    return false;
}

}  // namespace

const AsioSampleTypeFormat* FindAsioSampleType(ULONG sampleType)
{
    for (const AsioSampleTypeFormat& row : kSampleTypes) {
        if (row.SampleType == sampleType) {
            return &row;
        }
    }
    return nullptr;
}

bool AsioRateFitsIoFormat(ULONG ioFormat, ULONG rate)
{
    if (ioFormat == ASIO_IO_FORMAT_DSD) {
        return rate >= ASIO_DSD_RATE_MIN;
    }
    return ioFormat == ASIO_IO_FORMAT_PCM && rate < ASIO_DSD_RATE_MIN;
}

// PCM example: 48000 Hz at index 2 gives perMs 48, min 192, max 2400, preferred 384 and
// granularity 1. DSD example: 2822400 at index 0 is raised to index 1, giving min and preferred
// 64*6*44 = 16896, max 140800 and granularity 64.
NTSTATUS AsioBufferSizesFor(ULONG ioFormat, ULONG rate, ULONG latencyIndex, AsioBufferSizes* sizes)
{
    if (sizes == nullptr || latencyIndex >= ASIO_LATENCY_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ioFormat != ASIO_IO_FORMAT_DSD) {
        ULONG perMs = rate / 1000;
        *sizes = {perMs * BufferLatencyTable[0], perMs * BufferLatencyTable[ASIO_LATENCY_COUNT - 1],
                  perMs * BufferLatencyTable[latencyIndex], 1};
        return STATUS_SUCCESS;
    }
    DsdFamily family;
    if (!FindDsdFamily(rate, &family)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The shortest DSD buffer is the table's second entry.
    ULONG preferredIndex = latencyIndex < 1 ? 1 : latencyIndex;
    *sizes = {family.Multiple * BufferLatencyTable[1] * family.Unit,
              family.Multiple * BufferLatencyTable[ASIO_LATENCY_COUNT - 1] * family.Unit,
              family.Multiple * BufferLatencyTable[preferredIndex] * family.Unit, family.Multiple};
    return STATUS_SUCCESS;
}

// For PCM, output is twice input. For example, 44100 Hz at index 0 gives input 44*4 = 176 and
// output 352.
NTSTATUS AsioLatenciesFor(ULONG ioFormat, ULONG rate, ULONG latencyIndex, AsioLatencies* latencies)
{
    if (latencies == nullptr || latencyIndex >= ASIO_LATENCY_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG t = BufferLatencyTable[latencyIndex];
    if (ioFormat != ASIO_IO_FORMAT_DSD) {
        ULONG input = rate / 1000 * t;
        *latencies = {input, 2 * input};
    } else if (rate < ASIO_DSD_RATE_MIN) {
        *latencies = {t * 2816, t * 5632};
    } else if (rate % 44100 != 0) {
        *latencies = {t * (rate / 48000) * 48, rate / 48000 * t * 96};
    } else {
        *latencies = {rate / 44100 * t * 44, rate / 44100 * t * 88};
    }
    return STATUS_SUCCESS;
}

bool IsUsableAsioSampleType(ULONG sampleType) { return FindAsioSampleType(sampleType) != nullptr; }

bool IsUsableAsioLatencyIndex(ULONG latencyIndex) { return latencyIndex < ASIO_LATENCY_COUNT; }

bool IsUsableAsioSampleRate(ULONG rate) { return rate >= ASIO_SAMPLE_RATE_MIN; }

// DSD example: rate 2822400 with wBitsPerSample 32 matches only an nSamplesPerSec of 88200; zero
// bits or channels never match.
bool AsioFormatSupportsRate(const WAVEFORMATEXTENSIBLE& format, ULONG ioFormat, ULONG rate)
{
    if (ioFormat == ASIO_IO_FORMAT_PCM) {
        return IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) && format.Format.nSamplesPerSec == rate;
    }
    if (ioFormat != ASIO_IO_FORMAT_DSD || !IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_DSD)) {
        return false;
    }
    const ULONG bits = format.Format.wBitsPerSample;
    return bits != 0 && format.Format.nChannels != 0 && rate % bits == 0 && rate / bits == format.Format.nSamplesPerSec;
}

// A 32-bit container picks its code by valid bits, and any valid count other than 16 or 24 gives
// the Int32LSB code.
ULONG AsioFormatSampleType(const WAVEFORMATEXTENSIBLE& format)
{
    switch (format.Format.wBitsPerSample) {
    case 16:
        return 16;
    case 24:
        return 17;
    case 32:
        return format.Samples.wValidBitsPerSample == 16 ? 24 : format.Samples.wValidBitsPerSample == 24 ? 27 : 18;
    default:
        return 0;
    }
}

// The buffer size is cut into whole milliseconds, n, which is raised to at least 2. For example,
// PCM 48000 with 480 frames gives n=10, so {48, 2, 5}. With 2400 frames, n=50 and the transfer
// count is capped at 5 transfers of 5 ms.
NTSTATUS AsioGetTransferGeometry(ULONG ioFormat, ULONG rate, ULONG bufferSize, AsioTransferGeometry* geometry)
{
    const ULONG framesPerMs = ioFormat == ASIO_IO_FORMAT_DSD ? rate / 64000 : rate / 1000;
    if (geometry == nullptr || framesPerMs == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG n = bufferSize / framesPerMs;
    if (n < 2) {
        n = 2;
    }
    if (n >= 20) {
        *geometry = {framesPerMs, 5, n / 5 < 5 ? n / 5 : 5};
    } else if (n >= 16) {
        *geometry = {framesPerMs, 4, n / 4};
    } else if (n >= 8) {
        *geometry = {framesPerMs, 2, n / 2};
    } else {
        *geometry = {framesPerMs, 1, n};
    }
    return STATUS_SUCCESS;
}

// For example, 5 transfers keep 4 in flight, while 2 keep 2.
ULONG AsioTransfersInFlight(const AsioTransferGeometry& geometry)
{
    return geometry.Transfers > 2 ? geometry.Transfers - 1 : geometry.Transfers;
}

// For example, geometry {48, 1, 2} with 8-byte frames and a 768-byte ring gives transferBytes 384,
// Position 384 and Threshold 768. Larger buffers start at 0 with Transfers - 1 transfers as
// threshold.
AsioRenderRingStart AsioGetRenderRingStart(const AsioTransferGeometry& geometry, ULONG frameBytes, ULONG dataBytes)
{
    const ULONG transferBytes = frameBytes * geometry.MsPerTransfer * geometry.FramesPerMs;
    AsioRenderRingStart start = {0, 0};
    ULONG inFlight = geometry.Transfers - 1;
    if (geometry.Transfers <= 2) {
        start.Position = transferBytes < dataBytes ? dataBytes - transferBytes : 0;
        inFlight = 2;
    }
    start.Threshold = transferBytes * inFlight;
    return start;
}
