// The ASIO service's parameter arithmetic: the buffer latency table, the sample types and their sample sizes, the
// buffer sizes and latencies a client is offered for its rate, io format and latency index, and the checks that a
// stored setting is one the service can use.
#pragma once

#include "platform/kernel.h"
#include "platform/mmreg.h"

// Io formats a client can choose.
inline constexpr ULONG ASIO_IO_FORMAT_PCM = 0;
inline constexpr ULONG ASIO_IO_FORMAT_DSD = 1;
// The lowest DSD rate; every PCM rate is below it.
inline constexpr ULONG ASIO_DSD_RATE_MIN = 2822400;
// The lowest rate the service accepts from a stored setting.
inline constexpr ULONG ASIO_SAMPLE_RATE_MIN = 1000;
// The sample type reported for every channel in DSD io format.
inline constexpr ULONG ASIO_SAMPLE_TYPE_DSD = 33;

// The selectable buffer latencies in milliseconds, indexed by the latency index.
inline constexpr ULONG ASIO_LATENCY_COUNT = 8;
extern const ULONG BufferLatencyTable[ASIO_LATENCY_COUNT];

// One PCM sample type and the stream format it asks for.
struct AsioSampleTypeFormat {
    ULONG SampleType;
    ULONG BytesPerSample;
    USHORT BitsPerSample;
    USHORT ValidBitsPerSample;
};
// The PCM sample types, or NULL for a code that is none of them.
const AsioSampleTypeFormat* FindAsioSampleType(ULONG sampleType);

// Records answered to the client.
struct AsioBufferSizes {
    ULONG Minimum;
    ULONG Maximum;
    ULONG Preferred;
    ULONG Granularity;
};
static_assert(sizeof(AsioBufferSizes) == 16, "the buffer size record is 16 bytes");

struct AsioLatencies {
    ULONG Input;
    ULONG Output;
};
static_assert(sizeof(AsioLatencies) == 8, "the latency record is 8 bytes");

// Buffer sizes in samples for a rate, io format and latency index (below ASIO_LATENCY_COUNT). A DSD rate that is
// below the DSD range or no multiple of 44100 or 48000 gives STATUS_INVALID_PARAMETER.
NTSTATUS AsioBufferSizesFor(ULONG ioFormat, ULONG rate, ULONG latencyIndex, AsioBufferSizes* sizes);
// Input and output latencies in samples for a rate, io format and latency index (below ASIO_LATENCY_COUNT).
NTSTATUS AsioLatenciesFor(ULONG ioFormat, ULONG rate, ULONG latencyIndex, AsioLatencies* latencies);

// Whether a rate belongs to an io format: PCM below the DSD range, DSD within it.
bool AsioRateFitsIoFormat(ULONG ioFormat, ULONG rate);

// Checks of the settings stored in the registry, which anyone with access to the key may have written.
bool IsUsableAsioSampleType(ULONG sampleType);
bool IsUsableAsioLatencyIndex(ULONG latencyIndex);
bool IsUsableAsioSampleRate(ULONG rate);

// Whether one engine format serves a rate in an io format. A PCM format matches on its rate. A DSD format carries
// wBitsPerSample DSD bits of each channel per sample, so its nSamplesPerSec is the DSD rate divided by them, for any
// channel count; the stream format built for a DSD client asks for exactly that.
bool AsioFormatSupportsRate(const WAVEFORMATEXTENSIBLE& format, ULONG ioFormat, ULONG rate);
// The sample type a PCM engine format gives (by its container and valid bits), or 0 for none.
ULONG AsioFormatSampleType(const WAVEFORMATEXTENSIBLE& format);

// How an ASIO stream's transfers are cut from the client's buffer size: frames per millisecond of the stream, the
// milliseconds per transfer and the count of transfers the buffer holds (before the one kept back for the stream).
struct AsioTransferGeometry {
    ULONG FramesPerMs;
    ULONG MsPerTransfer;
    ULONG Transfers;
};
// STATUS_INVALID_PARAMETER for a rate too low to carry a frame per millisecond.
NTSTATUS AsioGetTransferGeometry(ULONG ioFormat, ULONG rate, ULONG bufferSize, AsioTransferGeometry* geometry);
// The transfers a stream keeps in flight: one fewer than the buffer holds when that leaves two or more.
ULONG AsioTransfersInFlight(const AsioTransferGeometry& geometry);

// Where a render ring starts and how many of its bytes the stream keeps in flight, for frames of frameBytes and a
// ring of dataBytes. A buffer of two transfers or fewer starts one transfer before the ring's end.
struct AsioRenderRingStart {
    ULONG Position;
    ULONG Threshold;
};
AsioRenderRingStart AsioGetRenderRingStart(const AsioTransferGeometry& geometry, ULONG frameBytes, ULONG dataBytes);
