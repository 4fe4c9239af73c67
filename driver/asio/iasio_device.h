// IAsioDevice: the ASIO service of the USB device object, and the records the ASIO driver exchanges with it: the
// answers of the queries, the client record, the shared buffer's header and the create-buffers request.
#pragma once

#include "platform/com.h"
#include "asio/asio_parameters.h"
#include "platform/io.h"

DEFINE_GUID(IID_IAsioDevice, 0xDB4D55AC, 0xCB0E, 0x4611, 0x8C, 0xEB, 0x16, 0xE3, 0x23, 0x36, 0x87, 0x6D);

inline constexpr ULONG ASIO_TAG = MakePoolTag('U', 'S', 'B', 'd');
// The temporary answer buffer of a 32-bit caller's create-buffers request.
inline constexpr ULONG ASIO_THUNK_TAG = MakePoolTag('a', 'd', 'a', 'p');
// What the ring of a shared buffer holds: 40 ms of the stream's frames.
inline constexpr ULONG ASIO_RING_MS = 40;
// Silence in a DSD ring, and the pattern a fresh DSD ring starts with.
inline constexpr UCHAR ASIO_DSD_SILENCE = 0x96;
inline constexpr UCHAR ASIO_DSD_FILL = 0x69;

struct AsioChannelCounts {
    ULONG Streams;
    ULONG OutputChannels;
    ULONG InputChannels;
    ULONG Reserved;
};
static_assert(sizeof(AsioChannelCounts) == 16, "the channel counts are 16 bytes");

inline constexpr ULONG ASIO_CHANNEL_NAME_BYTES = 32;
struct AsioChannelInfo {
    LONG Channel;
    LONG IsInput;
    LONG IsActive;
    LONG ChannelGroup;
    ULONG SampleType;
    char Name[ASIO_CHANNEL_NAME_BYTES];
};
static_assert(sizeof(AsioChannelInfo) == 52, "the channel record is 52 bytes");

struct AsioSampleTypeList {
    ULONG Current;
    ULONG Count;
    ULONG Types[1];
};
inline constexpr ULONG ASIO_SAMPLE_TYPE_LIST_HEADER = 8;

struct AsioLatencyTable {
    ULONG Current;
    ULONG Count;
    ULONG Latencies[8];
};
static_assert(sizeof(AsioLatencyTable) == 40, "the latency table is 40 bytes");

// The header of every shared buffer; the ring follows it. The process can write every field at any time: the
// driver only ever writes it, from its own copies.
struct AsioBufferHeader {
    ULONG Selected;
    ULONG Direction;  // 1 input, 0 output
    ULONG Channels;
    ULONG FirstChannel;
    ULONG DataBytes;
    ULONG Position;
    ULONG StartOffset;
    ULONG Threshold;
    ULONG Notify;
    ULONG PacketCount;
};
static_assert(sizeof(AsioBufferHeader) == 40, "the shared buffer header is 40 bytes");

struct AsioBufferRequestEntry {
    ULONG IsInput;
    ULONG Channel;
};
struct AsioCreateBuffersRequest {
    ULONG Reserved;
    ULONG EntryCount;
    ULONG BufferSize;  // samples
    AsioBufferRequestEntry Entries[1];
};
inline constexpr ULONG ASIO_CREATE_REQUEST_HEADER = 12;
static_assert(offsetof(AsioCreateBuffersRequest, Entries) == ASIO_CREATE_REQUEST_HEADER,
              "the request's entries start at byte 12");

// The input bytes a create request of that many entries needs; 0 when the count cannot fit any buffer.
inline ULONG AsioCreateRequestBytes(ULONG entryCount)
{
    const ULONGLONG bytes = ASIO_CREATE_REQUEST_HEADER + static_cast<ULONGLONG>(entryCount) * sizeof(AsioBufferRequestEntry);
    return bytes > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(bytes);
}

// One open file on the ASIO interface.
struct AsioClient {
    LIST_ENTRY Links;
    PFILE_OBJECT Key;
    PKEVENT NotifyEvent;
    PKEVENT RunEvent;
    ULONG SampleType;
    ULONG LatencyIndex;
    ULONG SampleRate;
    ULONG IoFormat;
    ULONG BuffersOpen;
};
static_assert(sizeof(AsioClient) == 64, "a client record is 64 bytes");

struct IAsioDevice : public IUnknown {
    virtual NTSTATUS Open(PFILE_OBJECT Key) = 0;
    virtual NTSTATUS NotSupported(PFILE_OBJECT Key) = 0;
    virtual NTSTATUS Close(PFILE_OBJECT Key) = 0;
    virtual NTSTATUS GetDriverName(PFILE_OBJECT Key, char* Buffer, ULONG* Length) = 0;
    virtual NTSTATUS GetChannels(PFILE_OBJECT Key, AsioChannelCounts* Counts, ULONG Length) = 0;
    virtual NTSTATUS GetChannelInfo(PFILE_OBJECT Key, AsioChannelInfo* Info, ULONG Length) = 0;
    virtual NTSTATUS SetNotifyEvent(PFILE_OBJECT Key, HANDLE* Event) = 0;
    virtual NTSTATUS ReleaseNotifyEvent(PFILE_OBJECT Key) = 0;
    virtual NTSTATUS GetBuffersCreated(PFILE_OBJECT Key, ULONG* Created) = 0;
    virtual NTSTATUS GetSampleTypes(PFILE_OBJECT Key, AsioSampleTypeList* List, ULONG* Length) = 0;
    virtual NTSTATUS GetLatencyTable(PFILE_OBJECT Key, AsioLatencyTable* Table, ULONG* Length) = 0;
    virtual NTSTATUS SetSampleType(PFILE_OBJECT Key, ULONG SampleType) = 0;
    virtual NTSTATUS SetLatencyIndex(PFILE_OBJECT Key, ULONG LatencyIndex) = 0;
    virtual NTSTATUS GetLatencies(PFILE_OBJECT Key, AsioLatencies* Latencies) = 0;
    virtual NTSTATUS GetSampleRate(PFILE_OBJECT Key, ULONG* Rate) = 0;
    virtual NTSTATUS CanSampleRate(PFILE_OBJECT Key, ULONG* Rate) = 0;
    virtual NTSTATUS SetSampleRate(PFILE_OBJECT Key, ULONG* Rate) = 0;
    virtual NTSTATUS GetBufferSize(PFILE_OBJECT Key, AsioBufferSizes* Sizes) = 0;
    virtual NTSTATUS CreateBuffers(PFILE_OBJECT Key, AsioCreateBuffersRequest* Request, PVOID Answer,
                                   ULONG* Length) = 0;
    virtual NTSTATUS DisposeBuffers(PFILE_OBJECT Key) = 0;
    virtual NTSTATUS Start(PFILE_OBJECT Key, HANDLE* RunEvent) = 0;
    virtual NTSTATUS Stop(PFILE_OBJECT Key, PIRP Irp) = 0;
    virtual NTSTATUS CanIoFormat(PFILE_OBJECT Key, ULONG* IoFormat) = 0;
    virtual NTSTATUS SetIoFormat(PFILE_OBJECT Key, ULONG* IoFormat) = 0;
    virtual NTSTATUS GetIoFormat(PFILE_OBJECT Key, ULONG* IoFormat) = 0;

protected:
    ~IAsioDevice() = default;
};
