// The host's side of a WaveCyclic filter's streaming pin, as PortCls drives it for a client: the format
// intersection over the pin's ranges, pin creation from a KS data format (with or without an attribute list),
// the state moved one step at a time, and the port's service that keeps the cyclic buffer filled ahead of the
// position on render and emptied behind it on capture. Driver code never includes this.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "platform/host/ks_filter.h"
#include "platform/portcls_wave.h"

namespace platform::ks {

// The port's intersection for a client's range on one pin: each of the pin's data ranges in turn (a range with
// KSDATARANGE_ATTRIBUTES is followed by its attribute list) goes to the miniport's DataRangeIntersection, first
// for the size, then for the format. The first match is returned in `format`.
NTSTATUS IntersectFormat(PUNKNOWN port, ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>* format);

class WavePinSink;

class WavePin {
public:
    // Opens a streaming pin of a registered WaveCyclic port with a KS data format; an attribute list, when the
    // format's flags announce one, follows it at FormatSize rounded up to 8 bytes. The pin opens an instance of
    // the port's filter, or holds the one it is given.
    static NTSTATUS Open(PUNKNOWN port, ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<WavePin>* pin);
    static NTSTATUS Open(const std::shared_ptr<FilterInstance>& filter, ULONG pinId, const KSDATAFORMAT* format,
                         std::unique_ptr<WavePin>* pin);
    // Steps down to KSSTATE_STOP, closes the stream, then lets its filter instance go.
    ~WavePin();
    WavePin(const WavePin&) = delete;
    WavePin& operator=(const WavePin&) = delete;

    // A request on the pin's file (IOCTL_KS_PROPERTY, IOCTL_KS_WRITE_STREAM, IOCTL_KS_READ_STREAM), with the
    // client's buffers: KSPROPSETID_Connection's state (GET and SET) and data format (SET, only while stopped),
    // KSPROPSETID_Audio's position (GET); render data written (the answer is the bytes still waiting for the
    // port's buffer), capture data read (the answer is the bytes read).
    NTSTATUS Request(ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize, ULONG* returned);

    // Moves the stream to `state` through every state between, as KS does; stops at the first refusal.
    NTSTATUS SetState(KSSTATE state);
    // A new format for a stopped stream, which must fall in one of the pin's ranges.
    NTSTATUS SetFormat(const KSDATAFORMAT* format);
    // Bytes of the stream the device played or recorded since the stream last stopped (steps back when the
    // miniport's position does), and bytes the port moved through its buffer for the client.
    KSAUDIO_POSITION StreamPosition();
    KSSTATE State() const { return m_state; }
    bool IsCapture() const { return m_capture; }

    // Render: the client's data waiting for the port's service. Capture: data the service took out.
    void Write(const UCHAR* data, size_t bytes);
    size_t Queued();
    size_t Read(UCHAR* data, size_t bytes);
    size_t Available();
    // The miniport stream's position in the cyclic buffer, and the buffer's size.
    ULONG Position();
    ULONG BufferSize() const { return m_bufferSize; }
    ULONG FramingSize() const { return m_framing; }
    // Times the service ran; bytes it moved through CopyTo or CopyFrom.
    ULONG Services() const { return m_services; }
    ULONGLONG BytesMoved() const { return m_moved; }
    IMiniportWaveCyclicStream* Stream() const { return m_stream; }

private:
    friend class WavePinSink;
    WavePin() = default;
    void Service();
    void Advance(ULONG position);
    NTSTATUS Property(const KSPROPERTY* property, ULONG inSize, PVOID value, ULONG valueSize, ULONG* returned);

    std::shared_ptr<FilterInstance> m_filter;
    IMiniportWaveCyclicStream* m_stream = nullptr;
    IDmaChannel* m_dma = nullptr;
    IServiceGroup* m_group = nullptr;
    WavePinSink* m_sink = nullptr;
    KSSTATE m_state = KSSTATE_STOP;
    bool m_capture = false;
    ULONG m_bufferSize = 0;
    ULONG m_framing = 0;
    KSPIN_LOCK m_lock = 0;
    std::deque<UCHAR> m_data;
    ULONG m_offset = 0;        // where the service writes or reads next
    ULONG m_lastPosition = 0;  // the position at the last service
    ULONG m_ahead = 0;         // render: bytes written ahead of the position
    ULONG m_services = 0;
    ULONGLONG m_moved = 0;
    ULONG m_pinId = 0;
    ULONGLONG m_played = 0;    // the stream position in bytes, from the miniport's steps
    ULONG m_lastQueried = 0;   // the miniport's position when m_played was last brought up to date
    bool m_starved = false;    // render: the client ran dry and the service silences ahead of the position
};

}  // namespace platform::ks
