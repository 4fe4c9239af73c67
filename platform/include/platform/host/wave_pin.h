// The host's side of a WaveCyclic filter's streaming pin, as PortCls drives it for a client: the format
// intersection over the pin's ranges, pin creation from a KS data format (with or without an attribute list),
// the state moved one step at a time, and the port's service that keeps the cyclic buffer filled ahead of the
// position on render and emptied behind it on capture. Driver code never includes this.
//
// The miniport stream's position starts again at the start of its buffer with every run, and is exact only to a
// notification (its framing): the stream's reads may lie that far on either side of it. Render therefore
// primes the buffer from its start before each run, with silence everywhere else, never writes the client's
// data nearer to the position than a notification, keeps silence from the end of the client's data to half a
// buffer ahead, and at a pause takes back what it put in the buffer from a notification before the position
// on, so that the next run plays it again from there. Capture takes everything behind the position, and all
// the stream has recorded when it pauses.
#pragma once

#include <deque>
#include <memory>
#include <utility>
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
    // Bytes of the stream the device played or recorded since the stream last stopped, which never run back
    // while the pin runs or pauses, and bytes of the client's the port moved through its buffer (render: each
    // byte counted once, also when a pause gave it back to be played again).
    KSAUDIO_POSITION StreamPosition();
    KSSTATE State() const { return m_state; }
    bool IsCapture() const { return m_capture; }

    // Render: the client's data waiting for the port's service (a pause, and a stop through it, keeps it and gives
    // back what the stream may not have played). Capture: data the service took out.
    void Write(const UCHAR* data, size_t bytes);
    size_t Queued();
    size_t Read(UCHAR* data, size_t bytes);
    size_t Available();
    // The miniport stream's position in the cyclic buffer, and the buffer's size.
    ULONG Position();
    ULONG BufferSize() const { return m_bufferSize; }
    ULONG FramingSize() const { return m_framing; }
    // Times the service ran; the client's bytes it moved through CopyTo (each once) or CopyFrom.
    ULONG Services() const { return m_services; }
    ULONGLONG BytesMoved() const { return m_moved; }
    IMiniportWaveCyclicStream* Stream() const { return m_stream; }

private:
    friend class WavePinSink;
    WavePin() = default;
    void Service();
    NTSTATUS Run();
    NTSTATUS Pause();
    void Restart();
    void StartPlaces();
    void Advance(ULONG position);
    void Follow();
    void Fill(PUCHAR buffer);
    void Take(PUCHAR buffer);
    void Put(PUCHAR buffer, ULONGLONG at, size_t bytes);
    void Silence(PUCHAR buffer, ULONGLONG from, ULONGLONG to);
    ULONGLONG GiveBack(ULONGLONG from);
    void TakeFormat(const KSDATAFORMAT* format);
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
    ULONG m_block = 1;         // bytes of one frame of the pin's format
    KSPIN_LOCK m_lock = 0;
    std::deque<UCHAR> m_data;
    ULONG m_services = 0;
    ULONGLONG m_moved = 0;
    ULONGLONG m_again = 0;     // render: bytes at the front of m_data that were moved once already
    ULONG m_pinId = 0;
    // The stream's place in bytes since this run started, from the miniport's steps: m_position never runs back,
    // m_raw follows the miniport's also when it does; their place in the cyclic buffer is modulo its size.
    bool m_running = false;    // from a run to the end of its pause: the service works
    ULONGLONG m_position = 0;
    LONGLONG m_raw = 0;
    ULONG m_lastQueried = 0;   // the miniport's position when m_raw was last brought up to date
    ULONGLONG m_runStart = 0;  // the bytes of the stream played before this run
    ULONGLONG m_played = 0;    // the position reported to the client
    // Render: where the client's next byte goes and how far the buffer is silent, in the run's bytes, and the
    // client's bytes in the buffer (each piece with its place), kept until the stream has surely played them.
    ULONGLONG m_write = 0;
    ULONGLONG m_silent = 0;
    std::deque<UCHAR> m_placed;
    std::deque<std::pair<ULONGLONG, ULONG>> m_pieces;
    // Capture: what the service takes next, in the run's bytes.
    ULONGLONG m_read = 0;
};

}  // namespace platform::ks
