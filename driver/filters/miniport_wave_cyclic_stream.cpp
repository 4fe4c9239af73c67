/*
 * Streams one WaveCyclic pin over a shared USB stream engine. The port sees a pool-allocated
 * cyclic buffer through this object's IDmaChannel face, while the engine, reached through
 * IUsbStreamControl, calls back with render, capture, format and completion messages. Render
 * packets are filled from the buffer at the copy offset and capture packets are written into it;
 * completions move the position and notify the port's service group. GetPosition interpolates
 * between completions from the performance counter. Position, offset and buffer state is shared by
 * those callbacks, SetState and the port's requests, and is changed under one spin lock. Init must
 * succeed first, and entering RUN registers, opens and runs the engine client that leaving RUN
 * undoes.
 */
#include "filters/miniport_wave_cyclic_stream.h"

#include "filters/miniport_wave_cyclic.h"

namespace {

constexpr LONGLONG TICKS_PER_SECOND = 100000;  // the stream's clock runs in 10-microsecond units
// Elapsed ticks are capped at the largest ULONG so that their product with a ULONG byte rate in
// GetPosition stays below 2^64.
constexpr ULONG MAX_ELAPSED_TICKS = 0xFFFFFFFFu;

// Reduces a byte count to an offset in a cycle, so Wrap(9700, 9600) is 100; a cycle of 0 (no
// buffer) yields 0.
ULONG Wrap(ULONGLONG value, ULONG cycle) { return cycle != 0 ? static_cast<ULONG>(value % cycle) : 0; }

// Whatever answers IUsbStreamControl for the engine, released when it goes.
class UsbStreamControl {
public:
    // The query result is kept as the status so that SetState can return it; on failure the
    // pointer stays null and the destructor releases nothing.
    explicit UsbStreamControl(IStreamEngine* engine)
    {
        m_status = engine != nullptr ? engine->QueryInterface(IID_IUsbStreamControl, reinterpret_cast<PVOID*>(&m_p))
                                     : STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(m_status)) {
            m_p = nullptr;
        }
    }
    ~UsbStreamControl()
    {
        if (m_p != nullptr) {
            m_p->Release();
        }
    }
    UsbStreamControl(const UsbStreamControl&) = delete;
    UsbStreamControl& operator=(const UsbStreamControl&) = delete;
    NTSTATUS Status() const { return m_status; }
    IUsbStreamControl* operator->() const { return m_p; }
    IUsbStreamControl* Get() const { return m_p; }

private:
    IUsbStreamControl* m_p = nullptr;
    NTSTATUS m_status;
};

}  // namespace

// Every counter starts at zero and the state at STOP; the formats and the size ring are zeroed in
// the body, and the spin lock is ready before any engine callback or port request can take it.
CMiniportWaveCyclicStream::CMiniportWaveCyclicStream(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter),
      m_pMiniport(nullptr),
      m_pEngine(nullptr),
      m_State(KSSTATE_STOP),
      m_ulNotificationInterval(WAVE_STREAM_NOTIFICATION_MS),
      m_ClientHandle(nullptr),
      m_pClient(nullptr),
      m_pServiceGroup(nullptr),
      m_pDmaBuffer(nullptr),
      m_ulAllocatedSize(0),
      m_ulBufferSize(0),
      m_ulPosition(0),
      m_ulLastReportedPosition(0),
      m_ulCopyOffset(0),
      m_ulInFlightSize(0),
      m_llCompletionTime(0),
      m_bCapture(FALSE),
      m_bOpened(FALSE),
      m_ulRingRead(0),
      m_ulRingWrite(0),
      m_ulStreamBytesPerMs(0),
      m_ulStreamBytesRemainder(0),
      m_ulStreamCarry(0),
      m_ulDeviceBytesPerMs(0),
      m_ulDeviceBytesRemainder(0),
      m_ulDeviceCarry(0),
      m_lDeviceRemainder(0),
      m_pConverter(nullptr)
{
    RtlZeroMemory(&m_StreamFormat, sizeof m_StreamFormat);
    RtlZeroMemory(&m_DeviceFormat, sizeof m_DeviceFormat);
    RtlZeroMemory(m_SizeRing, sizeof m_SizeRing);
    KeInitializeSpinLock(&m_SpinLock);
}

CMiniportWaveCyclicStream::~CMiniportWaveCyclicStream()
{
    // Down one state at a time; a step that fails is taken as done.
    while (m_State != KSSTATE_STOP) {
        // KSSTATE counts STOP 0, ACQUIRE 1, PAUSE 2, RUN 3, so from RUN this calls SetState with
        // PAUSE, ACQUIRE and STOP in turn; forcing the state after a failure keeps the loop finite
        // even when the engine can't be queried.
        const KSSTATE next = static_cast<KSSTATE>(m_State - 1);
        if (!NT_SUCCESS(SetState(next))) {
            m_State = next;
        }
    }
    FreeBuffer();
    if (m_pServiceGroup != nullptr) {
        m_pServiceGroup->Release();
        m_pServiceGroup = nullptr;
    }
    if (m_pEngine != nullptr) {
        m_pEngine->Release();
        m_pEngine = nullptr;
    }
    if (m_pConverter != nullptr) {
        m_pConverter->Destroy();
        delete m_pConverter;
        m_pConverter = nullptr;
    }
    if (m_pMiniport != nullptr) {
        // The mark goes first: once the count reaches zero the miniport may be gone.
        m_pMiniport->SetStreamPresent(0);
        if (m_bOpened) {
            m_bOpened = FALSE;
            m_pMiniport->StreamClosed();
        }
        m_pMiniport = nullptr;
    }
}

// Hands out the stream, DMA channel and DRM faces of this object, each with one added reference;
// an unknown interface yields a null pointer and STATUS_INVALID_PARAMETER.
NTSTATUS CMiniportWaveCyclicStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (ppv == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppv = GetNonDelegatingUnknown();
    } else if (IsEqualGUID(riid, IID_IMiniportWaveCyclicStream)) {
        *ppv = static_cast<IMiniportWaveCyclicStream*>(this);
    } else if (IsEqualGUID(riid, IID_IDmaChannel)) {
        *ppv = static_cast<IDmaChannel*>(this);
    } else if (IsEqualGUID(riid, IID_IDrmAudioStream)) {
        *ppv = static_cast<IDrmAudioStream*>(this);
    } else {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*ppv)->AddRef();
    return STATUS_SUCCESS;
}

// ---- Set-up ----

NTSTATUS CMiniportWaveCyclicStream::Init(CMiniportWaveCyclic* Miniport, ULONG Pin, BOOLEAN Capture,
                                         KSDATAFORMAT* DataFormat, IStreamEngine* Engine,
                                         IServiceGroup** OutServiceGroup)
{
    UNREFERENCED_PARAMETER(Pin);
    // A missing miniport, engine or out pointer fails before anything is taken, so the destructor
    // finds an empty stream.
    if (Miniport == nullptr || Engine == nullptr || OutServiceGroup == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pMiniport = Miniport;
    m_pEngine = Engine;
    // The stream holds its own engine reference, dropped below on failure or else in the
    // destructor.
    m_pEngine->AddRef();

    NTSTATUS status = PcNewServiceGroup(&m_pServiceGroup, nullptr);
    if (NT_SUCCESS(status)) {
        // The converter is built only once a service group exists; if it fails to create, it stays
        // in m_pConverter and the destructor destroys and deletes it.
        m_pConverter = new (NonPagedPoolNx, STREAM_CONVERTER_TAG) CDspInterleaveSrc();
        if (m_pConverter == nullptr || !m_pConverter->Create()) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    } else {
        m_pServiceGroup = nullptr;
    }
    if (NT_SUCCESS(status)) {
        m_State = KSSTATE_STOP;
        m_ulNotificationInterval = WAVE_STREAM_NOTIFICATION_MS;
        ResetPositions();
        m_ulCopyOffset = 0;
        m_bCapture = Capture;
        // ValidateFormat both checks the format against the endpoint and fills m_StreamFormat,
        // which every later byte-rate computation reads.
        status = m_pMiniport->ValidateFormat(DataFormat, &m_StreamFormat);
    }
    if (NT_SUCCESS(status)) {
        // The cyclic buffer holds 50 ms of the stream: at 48000 Hz, two channels and 16 bits,
        // 192000 bytes per second / 20 is 9600 bytes.
        status = AllocateBuffer(m_StreamFormat.Format.nAvgBytesPerSec / 20, nullptr);
    }
    if (!NT_SUCCESS(status)) {
        // Everything taken here is given back once; the destructor frees only what is left.
        if (m_pServiceGroup != nullptr) {
            m_pServiceGroup->Release();
            m_pServiceGroup = nullptr;
        }
        m_pEngine->Release();
        m_pEngine = nullptr;
        m_pMiniport = nullptr;
        return status;
    }
    m_ulCopyOffset = 0;
    // The caller gets its own reference to the service group; the stream keeps the one
    // PcNewServiceGroup gave.
    m_pServiceGroup->AddRef();
    *OutServiceGroup = m_pServiceGroup;
    // m_bOpened records that StreamOpened ran, so the destructor calls StreamClosed once, and only
    // then.
    m_pMiniport->StreamOpened();
    m_bOpened = TRUE;
    m_pMiniport->SetStreamPresent(1);
    // The device format starts equal to the stream's, so the first engine format message counts as
    // a change only if the owner's format differs or the message carries STREAM_FORMAT_CHANGED.
    m_DeviceFormat = m_StreamFormat;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::SetFormat(KSDATAFORMAT* DataFormat)
{
    // A running stream refuses any format change, keeping the format its engine client was
    // registered with.
    if (m_State == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    WAVEFORMATEXTENSIBLE format;
    NTSTATUS status = m_pMiniport != nullptr ? m_pMiniport->ValidateFormat(DataFormat, &format)
                                             : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const WAVEFORMATEX& now = m_StreamFormat.Format;
    // Only rate, channels and sample size decide the buffer layout; a new buffer holds 50 ms of
    // the new format and restarts the positions at 0, and if it can't be had the old buffer and
    // format stay.
    if (format.Format.nSamplesPerSec != now.nSamplesPerSec || format.Format.nChannels != now.nChannels ||
        format.Format.wBitsPerSample != now.wBitsPerSample) {
        status = AllocateBuffer(format.Format.nAvgBytesPerSec / 20, nullptr);
    }
    // The same layout keeps the buffer, and the new format (its sub-format or channel mask may differ) is
    // taken over so that the next registration uses it.
    if (NT_SUCCESS(status)) {
        m_StreamFormat = format;
    }
    m_ulCopyOffset = 0;
    return status;
}

// Reports one notification interval's worth of bytes as the framing size: at 48000 Hz and 16-bit
// stereo, 48 frames of 4 bytes per millisecond of the interval. The interval returned is always
// WAVE_STREAM_NOTIFICATION_MS, whatever was asked.
ULONG CMiniportWaveCyclicStream::SetNotificationFreq(ULONG Interval, PULONG FramingSize)
{
    UNREFERENCED_PARAMETER(Interval);
    const WAVEFORMATEX& f = m_StreamFormat.Format;
    if (FramingSize != nullptr) {
        *FramingSize = (f.nSamplesPerSec * WAVE_STREAM_NOTIFICATION_MS / 1000) * (f.wBitsPerSample / 8) * f.nChannels;
    }
    m_ulNotificationInterval = WAVE_STREAM_NOTIFICATION_MS;
    return m_ulNotificationInterval;
}

// ---- State ----

void CMiniportWaveCyclicStream::ResetPositions()
{
    // Clears the position, the reported position and the in-flight ring; the copy offset is left
    // to callers, which set it to suit their case.
    m_ulPosition = 0;
    m_ulLastReportedPosition = 0;
    m_ulInFlightSize = 0;
    RtlZeroMemory(m_SizeRing, sizeof m_SizeRing);
    m_ulRingRead = 0;
    m_ulRingWrite = 0;
}

// Only RUN enters the USB stream and only PAUSE reached from RUN leaves it, both before the spin
// lock is taken; the positions then change together with the state under the lock. A failed USB
// step returns its status and keeps the old state.
NTSTATUS CMiniportWaveCyclicStream::SetState(KSSTATE State)
{
    // The engine's stream-control face is asked for on every call and released on return; without
    // it no state can change.
    UsbStreamControl control(m_pEngine);
    if (!NT_SUCCESS(control.Status())) {
        return control.Status();
    }
    if (State == m_State) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // The USB stream is entered and left outside the spin lock, at PASSIVE_LEVEL.
    switch (State) {
    case KSSTATE_STOP:
    case KSSTATE_ACQUIRE:
        break;
    case KSSTATE_PAUSE:
        if (m_State == KSSTATE_RUN) {
            status = LeaveUsbStream(control.Get());
        }
        break;
    case KSSTATE_RUN:
        status = EnterUsbStream(control.Get());
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // GetPosition answers by the state, from the port's service DPC or a client's request at any time: the
    // positions a state answers with and the state itself change in one step under the spin lock, so that no
    // answer by the old state's rule is kept as the new state's.
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    // STOP and ACQUIRE start every count at 0 for the next run.
    if (State == KSSTATE_STOP || State == KSSTATE_ACQUIRE) {
        ResetPositions();
        m_ulCopyOffset = 0;
    } else if (State == KSSTATE_PAUSE) {
        // PAUSE freezes the reported position at the last completed one, which GetPosition returns
        // until RUN.
        m_ulLastReportedPosition = m_ulPosition;
    } else if (State == KSSTATE_RUN && NT_SUCCESS(status)) {
        // RUN restarts the interpolation clock, so GetPosition first adds no elapsed bytes.
        m_llCompletionTime = Now();
    }
    if (NT_SUCCESS(status)) {
        m_State = State;
    }
    KeReleaseSpinLock(&m_SpinLock, irql);
    return status;
}

// Registers this stream as an engine client with its format and callback, opens it and runs it
// WAVE_STREAM_START_FRAMES after the frame the open returns; each failure undoes the steps already
// done in reverse order and clears m_pClient so callbacks stop acting.
NTSTATUS CMiniportWaveCyclicStream::EnterUsbStream(IUsbStreamControl* Control)
{
    // Without a buffer there is nothing to play from or record into.
    if (m_pDmaBuffer == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ulStreamCarry = 0;
    // The stream's byte rate split into whole bytes per ms and thousandths for
    // DeviceToStreamBytes: 176400 bytes per second gives 176 per ms and 400 left.
    m_ulStreamBytesPerMs = m_StreamFormat.Format.nAvgBytesPerSec / 1000;
    m_ulStreamBytesRemainder = m_StreamFormat.Format.nAvgBytesPerSec % 1000;

    StreamClient* client = nullptr;
    NTSTATUS status = Control->RegisterClient(STREAM_CLIENT_PRIORITY_WAVE, &m_StreamFormat, WAVE_STREAM_MS_PER_TRANSFER,
                                              WAVE_STREAM_TRANSFERS, &CMiniportWaveCyclicStream::EngineCallback, this,
                                              &client);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WritePointerRelease(&m_pClient, client);  // the engine's callback may already read it
    // The registration handle names this client in every later control call and tells
    // OnEngineMessage whether this stream owns the USB stream.
    m_ClientHandle = client->Registration;
    ULONG msPerTransfer = 0;
    ULONG frame = 0;
    status = Control->OpenClient(m_ClientHandle, &msPerTransfer, &frame);
    if (!NT_SUCCESS(status)) {
        Control->UnregisterClient(m_ClientHandle);
        WritePointerRelease(&m_pClient, static_cast<StreamClient*>(nullptr));
        return status;
    }
    status = Control->RunClient(m_ClientHandle, frame + WAVE_STREAM_START_FRAMES, &msPerTransfer, nullptr);
    if (!NT_SUCCESS(status)) {
        Control->CloseClient(m_ClientHandle);
        Control->UnregisterClient(m_ClientHandle);
        WritePointerRelease(&m_pClient, static_cast<StreamClient*>(nullptr));
        return status;
    }
    return STATUS_SUCCESS;
}

// Stops, closes and unregisters the client in that order; only the unregistration's status is
// returned, and m_pClient is cleared last so later messages are ignored.
NTSTATUS CMiniportWaveCyclicStream::LeaveUsbStream(IUsbStreamControl* Control)
{
    Control->StopClient(m_ClientHandle, nullptr);
    Control->CloseClient(m_ClientHandle);
    NTSTATUS status = Control->UnregisterClient(m_ClientHandle);
    WritePointerRelease(&m_pClient, static_cast<StreamClient*>(nullptr));
    return status;
}

// ---- Engine messages ----

void CMiniportWaveCyclicStream::EngineCallback(PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Argument2);
    // The engine passes the stream as Context and the message as Argument1; a call with either
    // null is dropped.
    if (Context != nullptr && Argument1 != nullptr) {
        static_cast<CMiniportWaveCyclicStream*>(Context)->OnEngineMessage(
            static_cast<const StreamEngineMessage*>(Argument1));
    }
}

// Nothing is done before the client is published or after it is cleared, and packet messages act
// only while the client is flagged running.
void CMiniportWaveCyclicStream::OnEngineMessage(const StreamEngineMessage* Message)
{
    StreamClient* client = ReadPointerAcquire(&m_pClient);
    if (client == nullptr) {
        return;
    }
    // Byte rates are judged by the format of the client that owns the USB stream, or by the
    // stream's own format when no owner is named.
    const WAVEFORMATEXTENSIBLE* ownerFormat = Message->Owner != nullptr ? &Message->Owner->Format : &m_StreamFormat;
    switch (Message->Type) {
    case STREAM_ENGINE_MSG_PACKET_DONE:
        if (ReadBooleanAcquire(&client->Running)) {
            OnPacketDone(Message->PacketDone.Bytes, ownerFormat);
        }
        break;
    case STREAM_ENGINE_MSG_FORMAT:
        if (Message->Owner != nullptr) {
            OnFormat(Message);
        }
        break;
    case STREAM_ENGINE_MSG_RENDER:
        if (ReadBooleanAcquire(&client->Running)) {
            // Only the owning client's render packets are filled from this buffer; for others the
            // copy offset still moves so the buffer keeps pace with the device.
            const BOOLEAN isOwner = Message->Owner != nullptr && Message->Owner->Registration == m_ClientHandle;
            OnRenderPacket(Message->Buffer.Data, Message->Buffer.Length, isOwner, ownerFormat);
        }
        break;
    case STREAM_ENGINE_MSG_CAPTURE:
        if (ReadBooleanAcquire(&client->Running)) {
            OnCapturePacket(Message->Buffer.Data, Message->Buffer.Length, ownerFormat);
        }
        break;
    default:
        break;
    }
}

void CMiniportWaveCyclicStream::OnFormat(const StreamEngineMessage* Message)
{
    const WAVEFORMATEXTENSIBLE& owner = Message->Owner->Format;
    // The change flag rides in the ms-per-transfer field and is masked off to get the
    // milliseconds.
    const ULONG ms = Message->Format.MsPerTransfer & ~STREAM_FORMAT_CHANGED;
    const ULONG transfers = Message->Format.Transfers;
    bool changed = (Message->Format.MsPerTransfer & STREAM_FORMAT_CHANGED) != 0;
    if (RtlCompareMemory(&owner, &m_DeviceFormat, sizeof owner) != sizeof owner) {
        m_DeviceFormat = owner;
        changed = true;
    }
    if (changed) {
        KIRQL irql;
        KeAcquireSpinLock(&m_SpinLock, &irql);
        m_pConverter->Reset();
        m_pConverter->SetFormat(&m_DeviceFormat, &m_StreamFormat);
        // The USB stream changed owner while this stream runs (another client took it or handed it back): the
        // port keeps its own offset into the cyclic buffer, so the position goes on from the last one reported
        // instead of starting again at 0, which the audio engine would see as a jump backwards. The transfers
        // that were in flight ended with the old owner.
        const ULONG keep = m_State == KSSTATE_RUN ? (m_bCapture ? m_ulPosition : m_ulLastReportedPosition) : 0;
        ResetPositions();
        m_ulPosition = keep;
        m_ulLastReportedPosition = keep;
        m_llCompletionTime = Now();
        if (m_bCapture || m_ulAllocatedSize == 0) {
            m_ulCopyOffset = keep;
        } else {
            // The first packets are read from before the position, so that the copy offset meets the position
            // once the first transfers have finished. A lead of a whole buffer or more keeps that relation
            // cyclically.
            const ULONGLONG lead = static_cast<ULONGLONG>(m_StreamFormat.Format.nSamplesPerSec / 1000) *
                                   m_StreamFormat.Format.nBlockAlign * ms * transfers;
            // Example: 48000 Hz with 4-byte blocks is 192 bytes per ms; at 1 ms per transfer and 8
            // transfers the lead is 1536, so with keep 1000 in a 9600-byte buffer the copy offset
            // is (1000 + 9600 - 1536) mod 9600 = 9064.
            m_ulCopyOffset = Wrap(static_cast<ULONGLONG>(keep) + m_ulAllocatedSize - lead % m_ulAllocatedSize,
                                  m_ulAllocatedSize);
        }
        KeReleaseSpinLock(&m_SpinLock, irql);
    }
    // The rates are set on every format message, whether or not it changed anything.
    SetDeviceRate(ms, transfers, &owner);
}

// Recomputes the stream's bytes per ms and remainder, and the device's only when its byte rate
// differs from the stream's; the carries restart so the conversion starts clean.
void CMiniportWaveCyclicStream::SetDeviceRate(ULONG MsPerTransfer, ULONG Transfers,
                                              const WAVEFORMATEXTENSIBLE* DeviceFormat)
{
    UNREFERENCED_PARAMETER(MsPerTransfer);
    UNREFERENCED_PARAMETER(Transfers);
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    m_ulStreamBytesPerMs = m_StreamFormat.Format.nAvgBytesPerSec / 1000;
    m_ulStreamBytesRemainder = m_StreamFormat.Format.nAvgBytesPerSec % 1000;
    m_ulStreamCarry = 0;
    const ULONG device = DeviceFormat->Format.nAvgBytesPerSec;
    if (device != m_StreamFormat.Format.nAvgBytesPerSec) {
        m_ulDeviceBytesPerMs = device / 1000;
        m_ulDeviceBytesRemainder = device % 1000;
        m_ulDeviceCarry = 0;
        m_lDeviceRemainder = 0;
    }
    KeReleaseSpinLock(&m_SpinLock, irql);
}

// Converts device bytes to stream bytes of the same duration. Milliseconds are counted from the
// whole device bytes per ms, then the device's thousandths over those ms are taken from the
// leftover, which may go negative and joins the next call. Example: device 176400 B/s (176 per ms,
// 400 left), stream 192000 B/s: 1764 bytes give 10 ms, g 4000, leftover 1764 - 1760 - 4 = 0,
// result 192 * 10 = 1920.
ULONG CMiniportWaveCyclicStream::DeviceToStreamBytes(ULONG DeviceBytes)
{
    // A device rate below 1000 bytes per second, or one never set, converts to nothing.
    if (m_ulDeviceBytesPerMs == 0) {
        return 0;
    }
    const LONGLONG pending = static_cast<LONGLONG>(m_lDeviceRemainder) + DeviceBytes;
    const ULONGLONG ms = pending > 0 ? static_cast<ULONGLONG>(pending) / m_ulDeviceBytesPerMs : 0;
    const ULONGLONG g = static_cast<ULONGLONG>(m_ulDeviceBytesRemainder) * ms + m_ulDeviceCarry;
    m_lDeviceRemainder = static_cast<LONG>(pending - static_cast<LONGLONG>(ms * m_ulDeviceBytesPerMs) -
                                           static_cast<LONGLONG>(g / 1000));
    m_ulDeviceCarry = static_cast<ULONG>(g % 1000);
    const ULONGLONG h = static_cast<ULONGLONG>(m_ulStreamBytesRemainder) * ms + m_ulStreamCarry;
    m_ulStreamCarry = static_cast<ULONG>(h % 1000);
    return static_cast<ULONG>(m_ulStreamBytesPerMs * ms + h / 1000);
}

// Queues the stream bytes of one render transfer sent to the device; if the ring was empty, it is
// the transfer in flight now.
void CMiniportWaveCyclicStream::PushInFlight(ULONG Bytes)
{
    if (m_ulRingRead == m_ulRingWrite) {
        m_ulInFlightSize = Bytes;
    }
    m_SizeRing[m_ulRingWrite] = Bytes;
    m_ulRingWrite = (m_ulRingWrite + 1) % WAVE_STREAM_SIZE_RING;
}

// A finished transfer moves the position by its size in stream bytes, stamps the completion time
// for GetPosition and asks the port to service the stream.
void CMiniportWaveCyclicStream::OnPacketDone(ULONG Bytes, const WAVEFORMATEXTENSIBLE* DeviceFormat)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    const bool same = SameByteRate(DeviceFormat);
    const ULONG s = same ? Bytes : DeviceToStreamBytes(Bytes);
    m_ulPosition = Wrap(static_cast<ULONGLONG>(m_ulPosition) + s, m_ulAllocatedSize);
    m_llCompletionTime = Now();
    if (m_bCapture) {
        // For capture the next transfer is taken to be of the same size, and GetPosition measures
        // back from it.
        m_ulInFlightSize = s;
        if (!same && m_pDmaBuffer != nullptr && s < m_ulAllocatedSize) {
            // Data at another rate is not the stream's: the client reads silence where the position moved.
            const UCHAR fill = m_StreamFormat.Format.wBitsPerSample == 8 ? 0x80 : 0;
            // The fill is split at the buffer end as in CopyCyclic; s below the buffer size keeps
            // the second part in range.
            ULONG first = m_ulAllocatedSize - m_ulCopyOffset < s ? m_ulAllocatedSize - m_ulCopyOffset : s;
            RtlFillMemory(m_pDmaBuffer + m_ulCopyOffset, first, fill);
            RtlFillMemory(m_pDmaBuffer, s - first, fill);
            m_ulCopyOffset = Wrap(static_cast<ULONGLONG>(m_ulCopyOffset) + s, m_ulAllocatedSize);
        }
    } else if (m_ulRingRead == m_ulRingWrite) {
        m_ulInFlightSize = 0;
    } else {
        // The finished transfer leaves the ring and the next queued one becomes the one in flight.
        m_ulRingRead = (m_ulRingRead + 1) % WAVE_STREAM_SIZE_RING;
        // With the last transfer finished nothing is in flight; the slot ahead holds an old size.
        m_ulInFlightSize = m_ulRingRead == m_ulRingWrite ? 0 : m_SizeRing[m_ulRingRead];
    }
    if (m_pMiniport != nullptr && m_pMiniport->GetPort() != nullptr) {
        m_pMiniport->GetPort()->Notify(m_pServiceGroup);
    }
    KeReleaseSpinLock(&m_SpinLock, irql);
}

// Copies Length bytes between Data and the buffer at the copy offset, wrapping at the end: with
// 9600 bytes, offset 9000 and 1920 bytes, 600 go at the end and 1320 at the start. Callers hold
// the lock, keep Length below the buffer size and move the offset themselves.
void CMiniportWaveCyclicStream::CopyCyclic(PUCHAR Data, ULONG Length, bool IntoBuffer)
{
    const ULONG first = m_ulAllocatedSize - m_ulCopyOffset < Length ? m_ulAllocatedSize - m_ulCopyOffset : Length;
    if (IntoBuffer) {
        RtlCopyMemory(m_pDmaBuffer + m_ulCopyOffset, Data, first);
        RtlCopyMemory(m_pDmaBuffer, Data + first, Length - first);
    } else {
        RtlCopyMemory(Data, m_pDmaBuffer + m_ulCopyOffset, first);
        RtlCopyMemory(Data + first, m_pDmaBuffer, Length - first);
    }
}

void CMiniportWaveCyclicStream::OnRenderPacket(PUCHAR Data, ULONG Length, BOOLEAN IsOwner,
                                               const WAVEFORMATEXTENSIBLE* DeviceFormat)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    // At another byte rate nothing is copied; only the transfer's length in stream bytes is
    // queued, so GetPosition interpolates in stream bytes.
    if (!SameByteRate(DeviceFormat)) {
        PushInFlight(DeviceToStreamBytes(Length));
    } else if (m_pDmaBuffer != nullptr && Length < m_ulAllocatedSize) {
        if (IsOwner && Data != nullptr) {
            CopyCyclic(Data, Length, false);
        }
        m_ulCopyOffset = Wrap(static_cast<ULONGLONG>(m_ulCopyOffset) + Length, m_ulAllocatedSize);
        PushInFlight(Length);
    }
    KeReleaseSpinLock(&m_SpinLock, irql);
}

void CMiniportWaveCyclicStream::OnCapturePacket(PUCHAR Data, ULONG Length, const WAVEFORMATEXTENSIBLE* DeviceFormat)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    // Data at another byte rate is dropped; the completion fills the stream's share with silence.
    if (SameByteRate(DeviceFormat) && m_pDmaBuffer != nullptr && Data != nullptr && Length < m_ulAllocatedSize) {
        CopyCyclic(Data, Length, true);
        m_ulCopyOffset = Wrap(static_cast<ULONGLONG>(m_ulCopyOffset) + Length, m_ulAllocatedSize);
    }
    KeReleaseSpinLock(&m_SpinLock, irql);
}

// ---- Position ----

LONGLONG CMiniportWaveCyclicStream::Now()
{
    // Reads the performance counter as 10-microsecond ticks: at 10,000,000 counts per second,
    // 25,000,000 gives 2 * 100000 + 5,000,000 * 100000 / 10,000,000 = 250000 ticks.
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // A zero frequency would divide by zero, so it is taken as 1.
    const LONGLONG f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    // Whole seconds and the rest apart, so that a counter of any age converts without overflow.
    return counter.QuadPart / f * TICKS_PER_SECOND + counter.QuadPart % f * TICKS_PER_SECOND / f;
}

// Running, the position is the last completed one plus the bytes the elapsed time stands for,
// capped at the transfer in flight. Example: 192000 B/s and 500 ticks give 960 bytes; with 1920 in
// flight, render reports the position plus 960, while capture reports it minus the 960 not yet
// elapsed, rounded down to whole blocks. Other states report the frozen position.
NTSTATUS CMiniportWaveCyclicStream::GetPosition(PULONG Position)
{
    if (Position == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    if (m_State != KSSTATE_RUN) {
        *Position = m_ulLastReportedPosition;
        KeReleaseSpinLock(&m_SpinLock, irql);
        return STATUS_SUCCESS;
    }
    LONGLONG elapsed = Now() - m_llCompletionTime;
    elapsed = elapsed < 0 ? 0 : elapsed > MAX_ELAPSED_TICKS ? MAX_ELAPSED_TICKS : elapsed;
    ULONGLONG d = static_cast<ULONGLONG>(elapsed) * m_StreamFormat.Format.nAvgBytesPerSec / TICKS_PER_SECOND;
    d = d < m_ulInFlightSize ? d : m_ulInFlightSize;
    ULONG position;
    if (!m_bCapture) {
        position = Wrap(static_cast<ULONGLONG>(m_ulPosition) + m_ulAllocatedSize + d, m_ulAllocatedSize);
    } else {
        const ULONG block = m_StreamFormat.Format.nBlockAlign != 0 ? m_StreamFormat.Format.nBlockAlign : 1;
        const ULONGLONG behind = block * ((m_ulInFlightSize - d) / block);
        const ULONGLONG cycle = m_ulAllocatedSize;
        position = cycle != 0 ? Wrap(cycle + m_ulPosition - behind % cycle, m_ulAllocatedSize) : 0;
    }
    // The answer is kept so that PAUSE and an owner change can go on from it.
    m_ulLastReportedPosition = position;
    *Position = position;
    KeReleaseSpinLock(&m_SpinLock, irql);
    return STATUS_SUCCESS;
}

// Turns a byte position into 100-ns units as 10,000,000 / frame bytes * bytes / rate: 192000 bytes
// of 4-byte frames at 48000 Hz give 2,500,000 * 192000 / 48000 = 10,000,000, one second.
NTSTATUS CMiniportWaveCyclicStream::NormalizePhysicalPosition(LONGLONG* PhysicalPosition)
{
    if (PhysicalPosition == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const WAVEFORMATEX& f = m_StreamFormat.Format;
    const ULONG frameBytes = f.wBitsPerSample / 8 * f.nChannels;
    if (frameBytes == 0 || f.nSamplesPerSec == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *PhysicalPosition = static_cast<LONGLONG>(10000000u / frameBytes) * *PhysicalPosition / f.nSamplesPerSec;
    return STATUS_SUCCESS;
}

// Fills with silence (0x80 for unsigned 8-bit samples, 0 otherwise) only a range lying wholly
// inside the allocated buffer; any other range is left as it is.
void CMiniportWaveCyclicStream::Silence(PVOID Buffer, ULONG ByteCount)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    auto* at = static_cast<PUCHAR>(Buffer);
    if (m_pDmaBuffer != nullptr && at >= m_pDmaBuffer && at < m_pDmaBuffer + m_ulAllocatedSize &&
        ByteCount <= static_cast<ULONG>(m_pDmaBuffer + m_ulAllocatedSize - at)) {
        RtlFillMemory(at, ByteCount, m_StreamFormat.Format.wBitsPerSample == 8 ? 0x80 : 0);
    }
    KeReleaseSpinLock(&m_SpinLock, irql);
}

// ---- DMA channel ----

NTSTATUS CMiniportWaveCyclicStream::AllocateBuffer(ULONG BufferSize, PHYSICAL_ADDRESS* PhysicalAddressConstraint)
{
    UNREFERENCED_PARAMETER(PhysicalAddressConstraint);
    if (BufferSize == 0) {
        return STATUS_INVALID_PARAMETER;  // a cycle of no bytes has no positions
    }
    // The new buffer is taken before the old one is freed, so a failed allocation leaves the
    // buffer and positions as they were.
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, BufferSize, WAVE_BUFFER_TAG));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FreeBuffer();
    RtlZeroMemory(buffer, BufferSize);
    m_pDmaBuffer = buffer;
    m_ulPosition = 0;
    m_ulLastReportedPosition = 0;
    m_ulInFlightSize = 0;
    m_ulAllocatedSize = BufferSize;
    m_ulBufferSize = BufferSize;
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclicStream::FreeBuffer()
{
    if (m_pDmaBuffer != nullptr) {
        ExFreePoolWithTag(m_pDmaBuffer, WAVE_BUFFER_TAG);
        m_pDmaBuffer = nullptr;
    }
    // With no buffer the size is 0, so Wrap yields 0 and the packet handlers copy nothing.
    m_ulAllocatedSize = 0;
    m_ulPosition = 0;
}

// The transfer count is the whole buffer, the same as AllocatedBufferSize.
ULONG CMiniportWaveCyclicStream::TransferCount() { return m_ulAllocatedSize; }
ULONG CMiniportWaveCyclicStream::MaximumBufferSize() { return WAVE_STREAM_MAX_BUFFER; }
ULONG CMiniportWaveCyclicStream::AllocatedBufferSize() { return m_ulAllocatedSize; }
// The size set by the port, or the whole buffer when none is set.
ULONG CMiniportWaveCyclicStream::BufferSize() { return m_ulBufferSize != 0 ? m_ulBufferSize : m_ulAllocatedSize; }

void CMiniportWaveCyclicStream::SetBufferSize(ULONG BufferSize)
{
    // A size above the allocation is ignored and the old one kept.
    if (BufferSize <= m_ulAllocatedSize) {
        m_ulBufferSize = BufferSize;
    }
}

PVOID CMiniportWaveCyclicStream::SystemAddress() { return m_pDmaBuffer; }

// The buffer is pool memory with no adapter object, so the physical address is 0 and
// GetAdapterObject returns null.
PHYSICAL_ADDRESS CMiniportWaveCyclicStream::PhysicalAddress()
{
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
}

PADAPTER_OBJECT CMiniportWaveCyclicStream::GetAdapterObject() { return nullptr; }

// True when At and ByteCount stay within the port's buffer size; At may be the very end only with
// ByteCount 0.
bool CMiniportWaveCyclicStream::InsideBuffer(const UCHAR* At, ULONG ByteCount)
{
    const ULONG size = BufferSize();
    return At != nullptr && m_pDmaBuffer != nullptr && At >= m_pDmaBuffer && At <= m_pDmaBuffer + size &&
           ByteCount <= static_cast<ULONG>(m_pDmaBuffer + size - At);
}

void CMiniportWaveCyclicStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    // The DPC-level lock calls need the caller already at DISPATCH_LEVEL; a destination outside
    // the buffer or a null source copies nothing.
    KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
    if (Source != nullptr && InsideBuffer(static_cast<PUCHAR>(Destination), ByteCount)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

void CMiniportWaveCyclicStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
    // Here it is the source that must lie inside the buffer.
    if (Destination != nullptr && InsideBuffer(static_cast<PUCHAR>(Source), ByteCount)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

// ---- Content protection ----

NTSTATUS CMiniportWaveCyclicStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights)
{
    UNREFERENCED_PARAMETER(DrmRights);
    // The content id goes to the engine's IContentForward, whose status is returned; the rights
    // are not passed on.
    IContentForward* forward = nullptr;
    NTSTATUS status = m_pEngine != nullptr
                          ? m_pEngine->QueryInterface(IID_IContentForward, reinterpret_cast<PVOID*>(&forward))
                          : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = forward->ForwardContent(ContentId);
    forward->Release();
    return status;
}
