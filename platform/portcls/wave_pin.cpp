// A WaveCyclic filter's streaming pin as PortCls drives it: intersection, creation from a KS data format, the
// state moved one step at a time, and the port's service that moves the client's data through CopyTo and
// CopyFrom by the miniport stream's position, following it through every run and pause.
#include "platform/host/wave_pin.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/host/ks_filter.h"
#include "platform/ks_audio.h"
#include "portcls_private.h"

namespace platform::ks {

namespace {

constexpr ULONG kSinkTag = MakePoolTag('P', 'c', 'P', 'n');
constexpr ULONGLONG kNowhere = ~0ull;

ULONGLONG AlignUp(ULONGLONG value, ULONG block) { return (value + block - 1) / block * block; }
ULONGLONG AlignDown(ULONGLONG value, ULONG block) { return value / block * block; }

// The pin's descriptor, of a port whose filter the caller has open.
const PCPIN_DESCRIPTOR* PinOf(PUNKNOWN port, ULONG pinId)
{
    const PCFILTER_DESCRIPTOR* d = portcls::detail::BoundDescription(port);
    if (d == nullptr || d->Pins == nullptr || pinId >= d->PinCount) {
        return nullptr;
    }
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) + pinId * d->PinSize);
}

IMiniportWaveCyclic* MiniportOf(PUNKNOWN port)
{
    portcls::detail::PortInternals* internals = portcls::detail::InternalsOf(port);
    IMiniportWaveCyclic* miniport = nullptr;
    if (internals == nullptr || internals->Miniport() == nullptr ||
        !NT_SUCCESS(internals->Miniport()->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&miniport)))) {
        return nullptr;
    }
    return miniport;
}

bool SameOrWild(const GUID& asked, const GUID& offered)
{
    return IsEqualGUID(asked, offered) || IsEqualGUID(offered, KSDATAFORMAT_SPECIFIER_WILDCARD);
}

// Calls fn(range) for every data range of the pin, skipping the attribute lists that follow some of them.
template <class Fn>
NTSTATUS ForEachRange(const PCPIN_DESCRIPTOR* pin, Fn fn)
{
    const KSPIN_DESCRIPTOR& k = pin->KsPinDescriptor;
    for (ULONG i = 0; i < k.DataRangesCount; ++i) {
        PKSDATARANGE range = k.DataRanges[i];
        if (range == nullptr) {
            continue;
        }
        NTSTATUS status = fn(range);
        if (status != STATUS_NO_MATCH) {
            return status;
        }
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) != 0) {
            ++i;
        }
    }
    return STATUS_NO_MATCH;
}

// The format must fall in one of the pin's ranges; an attribute list only where the range accepts one.
NTSTATUS InRanges(const PCPIN_DESCRIPTOR* pin, const KSDATAFORMAT* format)
{
    const bool attributes = (format->Flags & KSDATAFORMAT_ATTRIBUTES) != 0;
    return ForEachRange(pin, [&](PKSDATARANGE range) -> NTSTATUS {
        const bool match = SameOrWild(format->MajorFormat, range->MajorFormat) &&
                           SameOrWild(format->SubFormat, range->SubFormat) &&
                           SameOrWild(format->Specifier, range->Specifier) &&
                           (!attributes || (range->Flags & KSDATARANGE_ATTRIBUTES) != 0);
        return match ? STATUS_SUCCESS : STATUS_NO_MATCH;
    });
}

}  // namespace

// The pin's member of the stream's service group.
class WavePinSink : public IServiceSink, public CUnknown {
public:
    explicit WavePinSink(WavePin* pin) : CUnknown(nullptr), m_pin(pin) { KeInitializeSpinLock(&m_lock); }
    DECLARE_STD_UNKNOWN()
    void RequestService() override
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (m_pin != nullptr) {
            m_pin->Service();
        }
        KeReleaseSpinLock(&m_lock, irql);
    }
    // After this no service reaches the pin.
    void Detach()
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        m_pin = nullptr;
        KeReleaseSpinLock(&m_lock, irql);
    }

private:
    KSPIN_LOCK m_lock;
    WavePin* m_pin;
};

NTSTATUS WavePinSink::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IServiceSink)) {
        *ppv = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS IntersectFormat(PUNKNOWN port, ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>* format)
{
    // The filter stays open while its pin's ranges are read.
    std::shared_ptr<FilterInstance> filter;
    if (!NT_SUCCESS(FilterInstance::Open(port, &filter))) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR* pin = PinOf(port, pinId);
    IMiniportWaveCyclic* miniport = MiniportOf(port);
    if (pin == nullptr || miniport == nullptr || clientRange == nullptr || format == nullptr) {
        if (miniport != nullptr) {
            miniport->Release();
        }
        return STATUS_INVALID_PARAMETER;
    }
    auto* client = const_cast<KSDATARANGE*>(clientRange);
    NTSTATUS status = ForEachRange(pin, [&](PKSDATARANGE own) -> NTSTATUS {
        if (!SameOrWild(client->MajorFormat, own->MajorFormat) || !SameOrWild(client->SubFormat, own->SubFormat)) {
            return STATUS_NO_MATCH;
        }
        ULONG size = 0;
        NTSTATUS s = miniport->DataRangeIntersection(pinId, client, own, 0, nullptr, &size);
        if (s != STATUS_BUFFER_OVERFLOW) {
            return NT_SUCCESS(s) || s == STATUS_NOT_SUPPORTED ? STATUS_NO_MATCH : s;
        }
        format->assign(size, 0);
        s = miniport->DataRangeIntersection(pinId, client, own, size, format->data(), &size);
        if (NT_SUCCESS(s)) {
            format->resize(size);
        }
        return s;
    });
    miniport->Release();
    return status;
}

NTSTATUS WavePin::Open(PUNKNOWN port, ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<WavePin>* out)
{
    std::shared_ptr<FilterInstance> filter;
    NTSTATUS status = FilterInstance::Open(port, &filter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return Open(filter, pinId, format, out);
}

NTSTATUS WavePin::Open(const std::shared_ptr<FilterInstance>& filter, ULONG pinId, const KSDATAFORMAT* format,
                       std::unique_ptr<WavePin>* out)
{
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN port = filter->Port();
    const PCPIN_DESCRIPTOR* pin = PinOf(port, pinId);
    if (pin == nullptr || format == nullptr || out == nullptr ||
        pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InRanges(pin, format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IMiniportWaveCyclic* miniport = MiniportOf(port);
    if (miniport == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::unique_ptr<WavePin> p(new WavePin());
    p->m_capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    KeInitializeSpinLock(&p->m_lock);
    status = miniport->NewStream(&p->m_stream, nullptr, NonPagedPoolNx, pinId, p->m_capture,
                                 const_cast<KSDATAFORMAT*>(format), &p->m_dma, &p->m_group);
    miniport->Release();
    if (!NT_SUCCESS(status)) {
        p->m_stream = nullptr;
        p->m_dma = nullptr;
        p->m_group = nullptr;
        return status;
    }
    p->m_filter = filter;
    p->m_pinId = pinId;
    p->TakeFormat(format);
    p->m_stream->SetNotificationFreq(10, &p->m_framing);
    p->m_bufferSize = p->m_dma->BufferSize();
    p->m_sink = new (NonPagedPoolNx, kSinkTag) WavePinSink(p.get());
    if (p->m_sink == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    p->m_sink->AddRef();
    if (p->m_group != nullptr) {
        p->m_group->AddMember(p->m_sink);
    }
    *out = std::move(p);
    return STATUS_SUCCESS;
}

WavePin::~WavePin()
{
    if (m_stream != nullptr) {
        SetState(KSSTATE_STOP);
    }
    if (m_sink != nullptr) {
        m_sink->Detach();
        if (m_group != nullptr) {
            m_group->RemoveMember(m_sink);
        }
        m_sink->Release();
    }
    if (m_group != nullptr) {
        m_group->Release();
    }
    if (m_dma != nullptr) {
        m_dma->Release();
    }
    if (m_stream != nullptr) {
        m_stream->Release();
    }
    m_filter.reset();
}

NTSTATUS WavePin::SetState(KSSTATE state)
{
    while (m_state != state) {
        const KSSTATE next = static_cast<KSSTATE>(state > m_state ? m_state + 1 : m_state - 1);
        NTSTATUS status;
        if (next == KSSTATE_RUN) {
            status = Run();
        } else if (m_state == KSSTATE_RUN) {
            status = Pause();
        } else {
            status = m_stream->SetState(next);
            if (NT_SUCCESS(status) && (next == KSSTATE_ACQUIRE || next == KSSTATE_STOP)) {
                Restart();
            }
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_state = next;
    }
    return STATUS_SUCCESS;
}

// Under m_lock: the run's places start again at the start of the buffer, where the miniport's position does.
void WavePin::StartPlaces()
{
    m_position = 0;
    m_raw = 0;
    m_lastQueried = 0;
    m_write = 0;
    m_silent = 0;
    m_read = 0;
}

// The miniport's position starts again at 0, and so does the stream's.
void WavePin::Restart()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_running = false;
    StartPlaces();
    m_runStart = 0;
    m_played = 0;
    m_placed.clear();
    m_pieces.clear();
    KeReleaseSpinLock(&m_lock, irql);
}

// Each run starts the miniport's position again at the start of its buffer, and the stream's first transfers are
// read before the run returns: render primes the buffer from its start with the client's data, silence everywhere
// else.
NTSTATUS WavePin::Run()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    StartPlaces();
    auto* buffer = static_cast<PUCHAR>(m_dma->SystemAddress());
    if (!m_capture && buffer != nullptr && m_bufferSize != 0) {
        size_t n = std::min<size_t>(m_data.size(), m_bufferSize / 2);
        n -= n % m_block;
        Put(buffer, 0, n);
        m_write = n;
        Silence(buffer, n, m_bufferSize);
        m_silent = m_bufferSize;
    }
    KeReleaseSpinLock(&m_lock, irql);
    const NTSTATUS status = m_stream->SetState(KSSTATE_RUN);
    KeAcquireSpinLock(&m_lock, &irql);
    if (NT_SUCCESS(status)) {
        // Services start with the run: one queued before it would read the paused position.
        m_running = true;
        Follow();
    } else {
        GiveBack(0);
    }
    KeReleaseSpinLock(&m_lock, irql);
    return status;
}

// The stream stops and lets its transfers finish. Capture takes all it recorded. Render gives back to the client's
// queue what it put in the buffer from a notification before the position on (the stream's reads may trail the
// position by that much): the next run plays it from there, so nothing is lost and at most what was in flight is
// heard again.
NTSTATUS WavePin::Pause()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    Follow();
    const ULONGLONG stopped = m_position;
    KeReleaseSpinLock(&m_lock, irql);
    const NTSTATUS status = m_stream->SetState(KSSTATE_PAUSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeAcquireSpinLock(&m_lock, &irql);
    Follow();  // paused, the miniport answers its last finished transfer
    auto* buffer = static_cast<PUCHAR>(m_dma->SystemAddress());
    m_running = false;
    if (m_capture) {
        if (buffer != nullptr && m_bufferSize != 0) {
            Take(buffer);
        }
        m_runStart = m_played;
    } else {
        const ULONGLONG guard = AlignUp(m_framing, m_block);
        const ULONGLONG first = GiveBack(stopped > guard ? AlignDown(stopped - guard, m_block) : 0);
        // The position goes on from where the data given back stood; it reports no less than it has reached.
        m_runStart = first != kNowhere ? m_runStart + first : m_played;
    }
    KeReleaseSpinLock(&m_lock, irql);
    return STATUS_SUCCESS;
}

void WavePin::Write(const UCHAR* data, size_t bytes)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_data.insert(m_data.end(), data, data + bytes);
    KeReleaseSpinLock(&m_lock, irql);
}

size_t WavePin::Queued()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    size_t n = m_data.size();
    KeReleaseSpinLock(&m_lock, irql);
    return n;
}

size_t WavePin::Read(UCHAR* data, size_t bytes)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    size_t n = bytes < m_data.size() ? bytes : m_data.size();
    std::copy(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(n), data);
    m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(n));
    KeReleaseSpinLock(&m_lock, irql);
    return n;
}

size_t WavePin::Available() { return Queued(); }

// Under m_lock: brings the stream's place up to the miniport's position. A step of more than half the buffer can
// only be the position running back (a paused miniport answers its last finished transfer): the place then
// holds until the position has come past it again. The port's service calls this on every notification, so
// that no turn of the buffer goes unseen between two of the client's questions.
void WavePin::Advance(ULONG position)
{
    const ULONG size = m_bufferSize;
    if (size != 0) {
        position %= size;
        const ULONG step = (position + size - m_lastQueried % size) % size;
        if (step > size / 2) {
            m_raw -= size - step;
        } else {
            m_raw += step;
        }
        m_lastQueried = position;
        if (m_raw > static_cast<LONGLONG>(m_position)) {
            m_position = static_cast<ULONGLONG>(m_raw);
        }
    }
    m_played = std::max(m_played, m_runStart + m_position);
}

// Under m_lock: the miniport's position now.
void WavePin::Follow()
{
    ULONG position = 0;
    m_stream->GetPosition(&position);
    Advance(position);
}

KSAUDIO_POSITION WavePin::StreamPosition()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    if (m_running) {
        Follow();
    }
    KSAUDIO_POSITION answer{m_played, m_moved};
    KeReleaseSpinLock(&m_lock, irql);
    return answer;
}

NTSTATUS WavePin::SetFormat(const KSDATAFORMAT* format)
{
    if (format == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_state != KSSTATE_STOP) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const PCPIN_DESCRIPTOR* pin = PinOf(m_filter->Port(), m_pinId);
    NTSTATUS status = pin != nullptr ? InRanges(pin, format) : STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_stream->SetFormat(const_cast<KSDATAFORMAT*>(format));
    if (NT_SUCCESS(status)) {
        // The buffer may have changed with the format's layout.
        m_stream->SetNotificationFreq(10, &m_framing);
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        m_bufferSize = m_dma->BufferSize();
        TakeFormat(format);
        KeReleaseSpinLock(&m_lock, irql);
    }
    return status;
}

NTSTATUS WavePin::Request(ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize, ULONG* returned)
{
    *returned = 0;
    switch (code) {
    case IOCTL_KS_PROPERTY:
        if (in == nullptr || inSize < sizeof(KSPROPERTY) || (out == nullptr && outSize != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        return Property(static_cast<const KSPROPERTY*>(in), inSize, out, outSize, returned);
    case IOCTL_KS_WRITE_STREAM:
        if (m_capture || (in == nullptr && inSize != 0)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        Write(static_cast<const UCHAR*>(in), inSize);
        *returned = static_cast<ULONG>(Queued());
        return STATUS_SUCCESS;
    case IOCTL_KS_READ_STREAM:
        if (!m_capture || (out == nullptr && outSize != 0)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        *returned = static_cast<ULONG>(Read(static_cast<UCHAR*>(out), outSize));
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS WavePin::Property(const KSPROPERTY* property, ULONG inSize, PVOID value, ULONG valueSize, ULONG* returned)
{
    UNREFERENCED_PARAMETER(inSize);
    const bool get = (property->Flags & KSPROPERTY_TYPE_GET) != 0;
    const bool set = (property->Flags & KSPROPERTY_TYPE_SET) != 0;
    if (IsEqualGUID(property->Set, KSPROPSETID_Connection) && property->Id == KSPROPERTY_CONNECTION_STATE) {
        if (valueSize < sizeof(KSSTATE)) {
            *returned = sizeof(KSSTATE);
            return valueSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
        }
        if (get) {
            *static_cast<KSSTATE*>(value) = m_state;
            *returned = sizeof(KSSTATE);
            return STATUS_SUCCESS;
        }
        return set ? SetState(*static_cast<const KSSTATE*>(value)) : STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(property->Set, KSPROPSETID_Connection) && property->Id == KSPROPERTY_CONNECTION_DATAFORMAT && set) {
        const auto* format = static_cast<const KSDATAFORMAT*>(value);
        if (valueSize < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) ||
            format->FormatSize > valueSize) {
            return STATUS_INVALID_PARAMETER;
        }
        return SetFormat(format);
    }
    if (IsEqualGUID(property->Set, KSPROPSETID_Audio) && property->Id == KSPROPERTY_AUDIO_POSITION && get) {
        if (valueSize < sizeof(KSAUDIO_POSITION)) {
            *returned = sizeof(KSAUDIO_POSITION);
            return valueSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
        }
        *static_cast<KSAUDIO_POSITION*>(value) = StreamPosition();
        *returned = sizeof(KSAUDIO_POSITION);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

ULONG WavePin::Position()
{
    ULONG position = 0;
    m_stream->GetPosition(&position);
    return position;
}

// At DISPATCH_LEVEL, on the port's service path, while the pin runs: render keeps the buffer up to half of it
// ahead of the position filled with the client's data, then silence; capture takes everything behind it.
void WavePin::Service()
{
    KeAcquireSpinLockAtDpcLevel(&m_lock);
    ++m_services;
    auto* buffer = static_cast<PUCHAR>(m_dma->SystemAddress());
    if (m_running && m_bufferSize != 0 && buffer != nullptr) {
        Follow();
        if (!m_capture) {
            Fill(buffer);
        } else {
            Take(buffer);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_lock);
}

// Under m_lock. Every byte from the client's next one to half a buffer ahead of the position is its data or
// silence, never an earlier turn's or an earlier run's. The client's data goes on where it ended while that lies
// at least a notification ahead of the position; nearer, the stream may be reading there already (or has read
// past it, the client having run dry), and the data goes on a notification ahead of the position instead.
void WavePin::Fill(PUCHAR buffer)
{
    const ULONG size = m_bufferSize;
    const ULONGLONG guard = AlignUp(m_framing, m_block);
    const ULONGLONG target = m_position + size / 2;
    if (m_write < m_position + guard) {
        const ULONGLONG next = AlignUp(m_position + guard, m_block);
        Silence(buffer, std::max(m_silent, m_position), next);
        m_write = next;
        m_silent = std::max(m_silent, next);
    }
    if (target > m_write) {
        size_t n = static_cast<size_t>(std::min<ULONGLONG>(target - m_write, m_data.size()));
        n -= n % m_block;  // a frame goes whole, once the client has written all of it
        Put(buffer, m_write, n);
        m_write += n;
    }
    const ULONGLONG from = std::max(m_write, m_silent);
    if (target > from) {
        Silence(buffer, from, target);
    }
    m_silent = std::max(m_silent, target);
    // What lies a whole buffer behind the position has been read: no pause gives it back.
    while (!m_pieces.empty() && m_pieces.front().first + m_pieces.front().second + size <= m_position) {
        m_placed.erase(m_placed.begin(), m_placed.begin() + m_pieces.front().second);
        m_pieces.pop_front();
    }
}

// Under m_lock: everything the stream recorded up to the position goes to the client's queue. A service later
// than a whole turn of the buffer finds only the last turn there.
void WavePin::Take(PUCHAR buffer)
{
    const ULONG size = m_bufferSize;
    ULONGLONG from = std::max(m_read, m_position > size ? m_position - size : 0);
    UCHAR chunk[512];
    while (from < m_position) {
        const ULONG offset = static_cast<ULONG>(from % size);
        ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(m_position - from, sizeof chunk));
        n = std::min(n, size - offset);
        m_dma->CopyFrom(chunk, buffer + offset, n);
        m_data.insert(m_data.end(), chunk, chunk + n);
        m_moved += n;
        from += n;
    }
    m_read = std::max(m_read, m_position);
}

// Under m_lock: the first `bytes` of the client's queue into the buffer at a place of the run (at most a turn),
// kept beside it until the stream has surely played them.
void WavePin::Put(PUCHAR buffer, ULONGLONG at, size_t bytes)
{
    if (bytes == 0) {
        return;
    }
    const ULONG size = m_bufferSize;
    m_pieces.emplace_back(at, static_cast<ULONG>(bytes));
    UCHAR chunk[512];
    for (size_t done = 0; done < bytes;) {
        const ULONG offset = static_cast<ULONG>((at + done) % size);
        ULONG n = static_cast<ULONG>(std::min<size_t>(bytes - done, sizeof chunk));
        n = std::min(n, size - offset);
        std::copy(m_data.begin(), m_data.begin() + n, chunk);
        m_data.erase(m_data.begin(), m_data.begin() + n);
        m_dma->CopyTo(buffer + offset, chunk, n);
        m_placed.insert(m_placed.end(), chunk, chunk + n);
        done += n;
    }
    const ULONGLONG again = std::min<ULONGLONG>(m_again, bytes);
    m_again -= again;
    m_moved += bytes - again;
}

// Under m_lock: silence from one place of the run to another (at most a turn), through the miniport stream.
void WavePin::Silence(PUCHAR buffer, ULONGLONG from, ULONGLONG to)
{
    if (to <= from) {
        return;
    }
    const ULONG size = m_bufferSize;
    const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(to - from, size));
    const ULONG offset = static_cast<ULONG>(from % size);
    const ULONG first = std::min(n, size - offset);
    m_stream->Silence(buffer + offset, first);
    if (n > first) {
        m_stream->Silence(buffer, n - first);
    }
}

// Under m_lock: what the buffer holds of the client's data from a place of the run on goes back to the front of
// its queue, in order; the place of the first byte given back, or kNowhere.
ULONGLONG WavePin::GiveBack(ULONGLONG from)
{
    std::vector<UCHAR> back;
    ULONGLONG first = kNowhere;
    size_t offset = 0;
    for (const auto& [at, n] : m_pieces) {
        if (at + n > from) {
            const size_t skip = static_cast<size_t>(from > at ? from - at : 0);
            if (first == kNowhere) {
                first = at + skip;
            }
            back.insert(back.end(), m_placed.begin() + static_cast<std::ptrdiff_t>(offset + skip),
                        m_placed.begin() + static_cast<std::ptrdiff_t>(offset + n));
        }
        offset += n;
    }
    m_data.insert(m_data.begin(), back.begin(), back.end());
    m_again += back.size();
    m_placed.clear();
    m_pieces.clear();
    return first;
}

// The size of a frame of the pin's format, from the wave format after the data format's header.
void WavePin::TakeFormat(const KSDATAFORMAT* format)
{
    const size_t at = IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)
                          ? offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx)
                          : offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx);
    m_block = 1;
    if (format->FormatSize >= at + sizeof(WAVEFORMATEX)) {
        WAVEFORMATEX wave;
        std::memcpy(&wave, reinterpret_cast<const UCHAR*>(format) + at, sizeof wave);
        m_block = wave.nBlockAlign != 0 ? wave.nBlockAlign : 1;
    }
}

}  // namespace platform::ks
