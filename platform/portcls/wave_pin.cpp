// A WaveCyclic filter's streaming pin as PortCls drives it: intersection, creation from a KS data format, the
// state moved one step at a time, and the port's service that moves the client's data through CopyTo and
// CopyFrom by the miniport stream's position.
#include "platform/host/wave_pin.h"

#include "platform/host/ks_filter.h"
#include "portcls_private.h"

namespace platform::ks {

namespace {

constexpr ULONG kSinkTag = MakePoolTag('P', 'c', 'P', 'n');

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
        if (next == KSSTATE_RUN && !m_capture) {
            // The buffer is primed before the stream starts reading it.
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            Service();
            KeLowerIrql(irql);
        }
        NTSTATUS status = m_stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_state = next;
        if (next == KSSTATE_ACQUIRE || next == KSSTATE_STOP) {
            // The miniport's position starts again at 0.
            KIRQL irql;
            KeAcquireSpinLock(&m_lock, &irql);
            m_offset = 0;
            m_lastPosition = 0;
            m_ahead = 0;
            m_played = 0;
            m_lastQueried = 0;
            m_starved = false;
            KeReleaseSpinLock(&m_lock, irql);
        }
    }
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

// Under m_lock: brings the stream position up to the miniport's position. A step of more than half the buffer can
// only be the position running back. The port's service calls this on every notification, so that no turn of
// the buffer goes unseen between two of the client's questions.
void WavePin::Advance(ULONG position)
{
    const ULONG size = m_bufferSize;
    if (size != 0) {
        const ULONG step = (position + size - m_lastQueried % size) % size;
        if (step > size / 2) {
            const ULONG back = size - step;
            m_played -= back < m_played ? back : m_played;
        } else {
            m_played += step;
        }
    }
    m_lastQueried = position;
}

KSAUDIO_POSITION WavePin::StreamPosition()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    ULONG position = 0;
    m_stream->GetPosition(&position);
    Advance(position);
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

// At DISPATCH_LEVEL, on the port's service path. Render keeps the client's data up to half a buffer ahead of
// the position, so that what the device reads next is never overwritten; capture takes everything behind it.
void WavePin::Service()
{
    KeAcquireSpinLockAtDpcLevel(&m_lock);
    ++m_services;
    const ULONG size = m_bufferSize;
    auto* buffer = static_cast<PUCHAR>(m_dma->SystemAddress());
    if (size != 0 && buffer != nullptr) {
        ULONG position = 0;
        m_stream->GetPosition(&position);
        Advance(position);
        if (!m_capture) {
            const ULONG played = (position + size - m_lastPosition) % size;
            m_ahead -= played < m_ahead ? played : m_ahead;
            m_lastPosition = position;
            const ULONG limit = size / 2;
            ULONG room = limit > m_ahead ? limit - m_ahead : 0;
            room = room < m_data.size() ? room : static_cast<ULONG>(m_data.size());
            if (room == 0 && m_ahead == 0 && m_moved != 0 && position < size) {
                // The client ran dry and, by the position, the device has played all it wrote: on every service
                // while this lasts, half a buffer from the position on is silenced, so that the device plays
                // silence rather than the buffer's old contents. What lies behind the position stays: a stream's
                // reads may trail its position (one that moves it on between transfers), and the last of the
                // client's data may not have been read yet.
                const ULONG first = limit < size - position ? limit : size - position;
                m_stream->Silence(buffer + position, first);
                if (first < limit) {
                    m_stream->Silence(buffer, limit - first);
                }
                m_starved = true;
            }
            if (room != 0 && m_starved) {
                // The client is back: its data goes where the position is now, ahead of what the stream reads.
                m_offset = position;
                m_starved = false;
            }
            UCHAR chunk[512];
            while (room > 0) {
                ULONG n = room < sizeof chunk ? room : static_cast<ULONG>(sizeof chunk);
                n = n < size - m_offset ? n : size - m_offset;
                std::copy(m_data.begin(), m_data.begin() + n, chunk);
                m_data.erase(m_data.begin(), m_data.begin() + n);
                m_dma->CopyTo(buffer + m_offset, chunk, n);
                m_offset = (m_offset + n) % size;
                m_ahead += n;
                m_moved += n;
                room -= n;
            }
        } else {
            ULONG behind = (position + size - m_offset) % size;
            UCHAR chunk[512];
            while (behind > 0) {
                ULONG n = behind < sizeof chunk ? behind : static_cast<ULONG>(sizeof chunk);
                n = n < size - m_offset ? n : size - m_offset;
                m_dma->CopyFrom(chunk, buffer + m_offset, n);
                m_data.insert(m_data.end(), chunk, chunk + n);
                m_offset = (m_offset + n) % size;
                m_moved += n;
                behind -= n;
            }
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_lock);
}

}  // namespace platform::ks
