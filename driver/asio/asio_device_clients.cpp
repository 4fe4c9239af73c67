// The ASIO service of the USB device object: its clients (one per open file on the ASIO interface) and everything
// a client negotiates before it streams: sample types, io format, rate, latency index, buffer sizes, latencies,
// the driver name, channel counts and channel descriptions.
#include "asio/asio_device_lock.h"
#include "filters/miniport_wave_cyclic.h"
#include "core/settings_registry.h"
#include "platform/process.h"
#include "stream/istream_engine.h"

namespace {

// The name a device without a product string goes by.
constexpr char kDefaultDriverName[] = "Korvan USB ASIO Device";

// The PCM sample types a client is offered, in the order the list gives them, with the bit each sets in a mask.
const ULONG kOfferedSampleTypes[] = {16, 17, 24, 27, 18};

// Gives the bit at the type's position in kOfferedSampleTypes. For example, 24 sits at index 2, so
// it gives 1 << 2 = 4. A type not in the list gives 0, so OR-ing it into a mask adds nothing.
ULONG SampleTypeBit(ULONG sampleType)
{
    for (ULONG i = 0; i < ARRAYSIZE(kOfferedSampleTypes); ++i) {
        if (kOfferedSampleTypes[i] == sampleType) {
            return 1u << i;
        }
    }
    return 0;
}

bool IsDsdFormat(const WAVEFORMATEXTENSIBLE& format)
{
    return IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_DSD) != 0;
}

bool IsPcmFormat(const WAVEFORMATEXTENSIBLE& format) { return IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) != 0; }

// The largest channel count among the engine's formats of one kind.
ULONG MaxChannels(IStreamEngine* engine, bool (*kind)(const WAVEFORMATEXTENSIBLE&))
{
    // Starts at 0, so an engine with no format of this kind gives 0, and so does one whose
    // GetFormat fails at every index. StreamSupportsIoFormat reads that 0 as "not supported".
    // Indexes whose GetFormat fails are skipped rather than ending the scan.
    ULONG channels = 0;
    const ULONG count = engine->GetFormatCount();
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(engine->GetFormat(i, &format)) && kind(format) && format.Format.nChannels > channels) {
            channels = format.Format.nChannels;
        }
    }
    return channels;
}

}  // namespace

// Takes a reference on a user-mode event handle, asking for modify-state access and requiring the
// event type. On failure *event is set to null, so a client's NotifyEvent stays null. Each
// reference taken here is dropped with ObDereferenceObject in Close or ReleaseNotifyEvent.
NTSTATUS ReferenceAsioUserEvent(HANDLE handle, PKEVENT* event)
{
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
    *event = NT_SUCCESS(status) ? static_cast<PKEVENT>(object) : nullptr;
    return status;
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers.

AsioClient* CUsbAudioDevice::FindClient(PFILE_OBJECT Key)
{
    // Walks the whole client list comparing file objects, and every caller here holds m_AsioLock
    // while it does. Open adds at the head without checking for an existing key, so if two entries
    // ever shared a key, the most recently opened one would be found.
    for (PLIST_ENTRY e = m_AsioClients.Flink; e != &m_AsioClients; e = e->Flink) {
        auto* client = CONTAINING_RECORD(e, AsioClient, Links);
        if (client->Key == Key) {
            return client;
        }
    }
    return nullptr;
}

// Sets every registered notify event, including the calling client's own, and skips clients that
// have none. Each setter here calls it with the lock held.
void CUsbAudioDevice::SignalClients()
{
    for (PLIST_ENTRY e = m_AsioClients.Flink; e != &m_AsioClients; e = e->Flink) {
        auto* client = CONTAINING_RECORD(e, AsioClient, Links);
        if (client->NotifyEvent != nullptr) {
            KeSetEvent(client->NotifyEvent, IO_SOUND_INCREMENT, FALSE);
        }
    }
}

// A slot counts as ASIO only if the capabilities query succeeds and reports the ASIO flag; a
// failed query makes the slot non-ASIO.
BOOLEAN CUsbAudioDevice::IsAsioStream(ULONG Index)
{
    HalCapabilities caps;
    RtlZeroMemory(&caps, sizeof(caps));
    return NT_SUCCESS(GetStreamEngineCapabilities(Index, &caps)) && (caps.Flags & HAL_CAPABILITY_ASIO) != 0;
}

BOOLEAN CUsbAudioDevice::StreamSupportsIoFormat(IStreamEngine* Engine, ULONG IoFormat)
{
    // Any io format other than DSD is checked against the stream's PCM formats.
    return MaxChannels(Engine, IoFormat == ASIO_IO_FORMAT_DSD ? IsDsdFormat : IsPcmFormat) != 0;
}

BOOLEAN CUsbAudioDevice::StreamSupportsRate(IStreamEngine* Engine, ULONG IoFormat, ULONG Rate)
{
    // Succeeds at the first format that AsioFormatSupportsRate accepts; indexes whose GetFormat
    // fails are skipped.
    const ULONG count = Engine->GetFormatCount();
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(Engine->GetFormat(i, &format)) && AsioFormatSupportsRate(format, IoFormat, Rate)) {
            return TRUE;
        }
    }
    return FALSE;
}

ULONG CUsbAudioDevice::GetMaxPcmChannels(IStreamEngine* Engine) { return MaxChannels(Engine, IsPcmFormat); }

ULONG CUsbAudioDevice::GetMaxDsdChannels(IStreamEngine* Engine) { return MaxChannels(Engine, IsDsdFormat); }

ULONG CUsbAudioDevice::GetStreamChannels(IStreamEngine* Engine, ULONG IoFormat)
{
    // Any value other than DSD counts as PCM, the same rule StreamSupportsIoFormat uses.
    return IoFormat == ASIO_IO_FORMAT_DSD ? GetMaxDsdChannels(Engine) : GetMaxPcmChannels(Engine);
}

// The mask of offered sample types some format of the stream gives.
ULONG CUsbAudioDevice::GetStreamSampleTypes(IStreamEngine* Engine)
{
    // Unions the bits of all formats. For example, formats of types 16 and 24 give 1 | 4 = 5; a
    // type outside the offered list adds 0.
    ULONG mask = 0;
    const ULONG count = Engine->GetFormatCount();
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(Engine->GetFormat(i, &format))) {
            mask |= SampleTypeBit(AsioFormatSampleType(format));
        }
    }
    return mask;
}

// Every ASIO slot must accept. The first engine lookup failure is returned as-is, and the first
// stream that does not fit gives STATUS_UNSUCCESSFUL. With no ASIO slot at all the result is
// STATUS_INVALID_PARAMETER, so such a device accepts nothing. When RateToo is FALSE, Rate is not
// looked at.
NTSTATUS CUsbAudioDevice::CheckEveryAsioStream(ULONG IoFormat, ULONG Rate, BOOLEAN RateToo)
{
    BOOLEAN any = FALSE;
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        if (!IsAsioStream(i)) {
            continue;
        }
        IStreamEngine* engine = nullptr;
        NTSTATUS status = GetStreamEngine(i, &engine);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        any = TRUE;
        const BOOLEAN fits =
            RateToo ? StreamSupportsRate(engine, IoFormat, Rate) : StreamSupportsIoFormat(engine, IoFormat);
        if (!fits) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return any ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------------------------------------------
// Clients.

NTSTATUS CUsbAudioDevice::Open(PFILE_OBJECT Key)
{
    AsioLockHold hold(m_AsioLock);
    auto* client = static_cast<AsioClient*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioClient), ASIO_TAG));
    if (client == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Zeroing leaves NotifyEvent null and BuffersOpen 0, which SetNotifyEvent and Close rely on
    // for a client that never set them.
    RtlZeroMemory(client, sizeof(*client));
    client->Key = Key;
    // A new client starts from the device-wide type, latency index and rate. Its io format is
    // always PCM, whatever other clients chose.
    client->SampleType = m_AsioSampleType;
    client->LatencyIndex = m_AsioLatencyIndex;
    client->SampleRate = m_AsioSampleRate;
    client->IoFormat = ASIO_IO_FORMAT_PCM;
    InsertHeadList(&m_AsioClients, &client->Links);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::NotSupported(PFILE_OBJECT Key)
{
    // Fails for any key, opened or not.
    UNREFERENCED_PARAMETER(Key);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUsbAudioDevice::Close(PFILE_OBJECT Key)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Streams are stopped before their buffers are disposed.
    if (client->BuffersOpen != 0) {
        StopOwnerStreams(client);
        DisposeOwnerBuffers(client);
    }
    ReleaseRunEvent(client);
    // Closing the owner clears both ownership and the buffers-created flag, so the check below
    // then applies.
    if (client == m_pAsioOwner) {
        m_pAsioOwner = nullptr;
        m_bAsioBuffersCreated = 0;
    }
    // Only while no buffers exist does the latest requested type become the device's type, and it
    // is stored under ASIOMLDataBitDepth. While the owner's buffers remain, a request made by any
    // client waits for a later close.
    if (m_bAsioBuffersCreated == 0) {
        ULONG type = m_AsioRequestedSampleType;
        RegistryAccessSettings(m_pDeviceObject, REGISTRY_WRITE, &type, sizeof(type), u"ASIOMLDataBitDepth");
        m_AsioSampleType = type;
    }
    if (client->NotifyEvent != nullptr) {
        ObDereferenceObject(client->NotifyEvent);
        client->NotifyEvent = nullptr;
    }
    // The entry is unlinked under the lock before it is freed, so no list walk can reach freed
    // memory.
    RemoveEntryList(&client->Links);
    ExFreePoolWithTag(client, ASIO_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::SetNotifyEvent(PFILE_OBJECT Key, HANDLE* Event)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    // A client holds at most one event; a second set fails until ReleaseNotifyEvent clears the
    // first.
    if (client == nullptr || Event == nullptr || client->NotifyEvent != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ReferenceAsioUserEvent(*Event, &client->NotifyEvent);
}

NTSTATUS CUsbAudioDevice::ReleaseNotifyEvent(PFILE_OBJECT Key)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || client->NotifyEvent == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ObDereferenceObject(client->NotifyEvent);
    client->NotifyEvent = nullptr;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Settings.

NTSTATUS CUsbAudioDevice::SetSampleType(PFILE_OBJECT Key, ULONG SampleType)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    // A type the service cannot size buffers for would become the device's type, and be stored, at a close.
    if (client == nullptr || !IsUsableAsioSampleType(SampleType)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the request changes here; m_AsioSampleType follows at a close made while no buffers
    // exist, and nothing is stored in the registry here.
    client->SampleType = SampleType;
    m_AsioRequestedSampleType = SampleType;
    SignalClients();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::SetLatencyIndex(PFILE_OBJECT Key, ULONG LatencyIndex)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || !IsUsableAsioLatencyIndex(LatencyIndex)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unlike the sample type, the index takes effect device-wide at once and is stored
    // immediately. Other clients pick it up when GetBufferSize, GetLatencies, GetLatencyTable or
    // Open copies m_AsioLatencyIndex.
    client->LatencyIndex = LatencyIndex;
    m_AsioLatencyIndex = LatencyIndex;
    RegistryAccessSettings(m_pDeviceObject, REGISTRY_WRITE, &LatencyIndex, sizeof(LatencyIndex), u"ASIOMLDataLatency");
    SignalClients();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::CanIoFormat(PFILE_OBJECT Key, ULONG* IoFormat)
{
    AsioLockHold hold(m_AsioLock);
    if (FindClient(Key) == nullptr || IoFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only checks and changes nothing; the 0 rate is unused because RateToo is FALSE.
    return CheckEveryAsioStream(*IoFormat, 0, FALSE);
}

NTSTATUS CUsbAudioDevice::SetIoFormat(PFILE_OBJECT Key, ULONG* IoFormat)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || IoFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG format = *IoFormat;
    NTSTATUS status = CheckEveryAsioStream(format, 0, FALSE);
    if (NT_SUCCESS(status)) {
        // The io format is kept per client only: it is neither stored in the registry nor
        // signalled.
        client->IoFormat = format;
    }
    return status;
}

NTSTATUS CUsbAudioDevice::GetIoFormat(PFILE_OBJECT Key, ULONG* IoFormat)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || IoFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *IoFormat = client->IoFormat;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::CanSampleRate(PFILE_OBJECT Key, ULONG* Rate)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || Rate == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The check uses the client's own io format, so a rate may pass for a PCM client and fail for
    // a DSD one.
    return CheckEveryAsioStream(client->IoFormat, *Rate, TRUE);
}

NTSTATUS CUsbAudioDevice::SetSampleRate(PFILE_OBJECT Key, ULONG* Rate)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || Rate == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG rate = *Rate;
    // A rate that does not suit the io format is rejected with STATUS_INVALID_PARAMETER before any
    // stream is consulted.
    if (!AsioRateFitsIoFormat(client->IoFormat, rate)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CheckEveryAsioStream(client->IoFormat, rate, TRUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A client with open buffers keeps the rate its buffers were made with, while the device rate
    // and the registry still change. The signal then tells clients of the change.
    if (client->BuffersOpen == 0) {
        client->SampleRate = rate;
    }
    m_AsioSampleRate = rate;
    RegistryAccessSettings(m_pDeviceObject, REGISTRY_WRITE, &rate, sizeof(rate), u"ASIOMLSampleRate");
    if (client->BuffersOpen != 0) {
        SignalClients();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetSampleRate(PFILE_OBJECT Key, ULONG* Rate)
{
    AsioLockHold hold(m_AsioLock);
    if (FindClient(Key) == nullptr || Rate == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Rate = m_AsioSampleRate;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetBuffersCreated(PFILE_OBJECT Key, ULONG* Created)
{
    AsioLockHold hold(m_AsioLock);
    if (FindClient(Key) == nullptr || Created == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Created = m_bAsioBuffersCreated;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetBufferSize(PFILE_OBJECT Key, AsioBufferSizes* Sizes)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || Sizes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The latency index is refreshed from the device, so sizes follow the latest SetLatencyIndex
    // of any client. The rate used is the client's own.
    client->LatencyIndex = m_AsioLatencyIndex;
    return AsioBufferSizesFor(client->IoFormat, client->SampleRate, client->LatencyIndex, Sizes);
}

NTSTATUS CUsbAudioDevice::GetLatencies(PFILE_OBJECT Key, AsioLatencies* Latencies)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || Latencies == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    client->LatencyIndex = m_AsioLatencyIndex;
    return AsioLatenciesFor(client->IoFormat, client->SampleRate, client->LatencyIndex, Latencies);
}

NTSTATUS CUsbAudioDevice::GetLatencyTable(PFILE_OBJECT Key, AsioLatencyTable* Table, ULONG* Length)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || Length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    client->LatencyIndex = m_AsioLatencyIndex;
    // Size probe: a null table with *Length 0 gets the needed size back with
    // STATUS_BUFFER_OVERFLOW. A null table with a nonzero length is rejected.
    if (Table == nullptr) {
        if (*Length != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        *Length = sizeof(AsioLatencyTable);
        return STATUS_BUFFER_OVERFLOW;
    }
    // A short buffer leaves *Length unchanged, unlike the probe above.
    if (*Length < sizeof(AsioLatencyTable)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    Table->Current = m_AsioLatencyIndex;
    Table->Count = ASIO_LATENCY_COUNT;
    RtlCopyMemory(Table->Latencies, BufferLatencyTable, sizeof(Table->Latencies));
    *Length = sizeof(AsioLatencyTable);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetSampleTypes(PFILE_OBJECT Key, AsioSampleTypeList* List, ULONG* Length)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || Length == nullptr || (List == nullptr && *Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Starts with all five bits set, (1 << 5) - 1 = 0x1F, and ANDs in each ASIO stream's mask, so
    // only types every stream gives remain. For example, masks 0x07 and 0x05 leave 0x05, which is
    // types 16 and 24, count 2. Slots whose engine lookup fails are skipped here, where
    // CheckEveryAsioStream would fail.
    ULONG offered = (1u << ARRAYSIZE(kOfferedSampleTypes)) - 1;
    BOOLEAN any = FALSE;
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        IStreamEngine* engine = nullptr;
        if (!IsAsioStream(i) || !NT_SUCCESS(GetStreamEngine(i, &engine))) {
            continue;
        }
        any = TRUE;
        offered &= GetStreamSampleTypes(engine);
    }
    if (!any) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    for (ULONG i = 0; i < ARRAYSIZE(kOfferedSampleTypes); ++i) {
        count += (offered >> i) & 1;
    }
    // Header plus one ULONG per type; for example, a count of 2 gives the header plus 8 bytes.
    const ULONG needed = ASIO_SAMPLE_TYPE_LIST_HEADER + count * sizeof(ULONG);
    // Both a probe and a short buffer get the needed size with STATUS_BUFFER_OVERFLOW.
    if (List == nullptr || *Length < needed) {
        *Length = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    List->Current = m_AsioRequestedSampleType;
    // The client's type is synced to the latest request of any client, the same value reported as
    // Current.
    client->SampleType = m_AsioRequestedSampleType;
    List->Count = count;
    ULONG at = 0;
    // Types are written in the order of kOfferedSampleTypes, skipping those cleared in the mask.
    for (ULONG i = 0; i < ARRAYSIZE(kOfferedSampleTypes); ++i) {
        if ((offered >> i) & 1) {
            List->Types[at++] = kOfferedSampleTypes[i];
        }
    }
    *Length = needed;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Names and channels.

NTSTATUS CUsbAudioDevice::GetDriverName(PFILE_OBJECT Key, char* Buffer, ULONG* Length)
{
    AsioLockHold hold(m_AsioLock);
    if (FindClient(Key) == nullptr || Length == nullptr || (Buffer == nullptr && *Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // With no product string index the fixed default name is used.
    if (m_iProduct == 0) {
        const ULONG needed = sizeof(kDefaultDriverName);
        if (*Length == 0) {
            *Length = needed;
            return STATUS_BUFFER_OVERFLOW;
        }
        // The copy is min(*Length - 1, name length) characters and always ends with a terminator,
        // so a short buffer gets a cut name with success. For example, *Length 5 copies 4
        // characters and reports 5.
        const ULONG copied = *Length - 1 < needed - 1 ? *Length - 1 : needed - 1;
        RtlCopyMemory(Buffer, kDefaultDriverName, copied);
        Buffer[copied] = 0;
        *Length = copied + 1;
        return STATUS_SUCCESS;
    }
    PWSTR text = nullptr;
    NTSTATUS status = ReadDeviceString(m_iProduct, ASIO_TAG, &text);
    // An allocation failure in the read is reported as STATUS_INVALID_PARAMETER; other failures
    // pass through unchanged.
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // 8-bit text: what is outside that range becomes '?'.
    ULONG chars = static_cast<ULONG>(RtlWideLength(text));
    const ULONG needed = chars + 1;
    // Unlike the default name, a product name is never cut: a zero length gives
    // STATUS_BUFFER_OVERFLOW and a short buffer gives STATUS_BUFFER_TOO_SMALL. Both report the
    // needed size, terminator included.
    if (*Length == 0) {
        status = STATUS_BUFFER_OVERFLOW;
    } else if (*Length < needed) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        for (ULONG i = 0; i < chars; ++i) {
            Buffer[i] = text[i] < 0x100 ? static_cast<char>(text[i]) : '?';
        }
        Buffer[chars] = 0;
    }
    *Length = needed;
    // The string read above is freed on every path once the read has succeeded.
    ExFreePoolWithTag(text, ASIO_TAG);
    return status;
}

NTSTATUS CUsbAudioDevice::GetChannels(PFILE_OBJECT Key, AsioChannelCounts* Counts, ULONG Length)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    // The length must match the structure's size exactly.
    if (client == nullptr || Counts == nullptr || Length != sizeof(AsioChannelCounts)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(Counts, sizeof(*Counts));
    ULONG streams = 0;
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        if (!IsAsioStream(i)) {
            continue;
        }
        IStreamEngine* engine = nullptr;
        NTSTATUS status = GetStreamEngine(i, &engine);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Counts follow the client's io format. For example, playback streams of 2 and 8 channels
        // plus one capture stream of 2 give 10 outputs, 2 inputs and 3 streams.
        const ULONG channels = GetStreamChannels(engine, client->IoFormat);
        if (engine->IsCapture()) {
            Counts->InputChannels += channels;
        } else {
            Counts->OutputChannels += channels;
        }
        ++streams;
    }
    Counts->Streams = streams;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetChannelInfo(PFILE_OBJECT Key, AsioChannelInfo* Info, ULONG Length)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || Info == nullptr || Length != sizeof(AsioChannelInfo)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The engine's name as GetName writes it: up to its full length.
    const SIZE_T nameBytes = STREAM_ENGINE_NAME_CHARS * sizeof(WCHAR);
    // The buffer holds the engine's name at full length and is freed on every path after this
    // point.
    auto* name = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, nameBytes, ASIO_TAG));
    if (name == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Channel is signed; its unsigned copy is only used after the Channel >= 0 test below, so a
    // negative channel matches no stream.
    const ULONG wanted = static_cast<ULONG>(Info->Channel);
    const BOOLEAN input = Info->IsInput != 0;
    Info->ChannelGroup = 0;
    // STATUS_INVALID_PARAMETER doubles as "not found yet": the loop ends at the first match, and a
    // channel no stream holds returns it.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG first = 0;
    // Channels are numbered across the streams of the requested direction in slot order. For
    // example, with input streams of 2 and 4 channels, channel 3 misses the first (0..1), sets
    // first to 2, and matches the second as its channel 1, named "<engine name>_01 ch".
    for (ULONG i = 0; i < m_AsioSlotCount && status == STATUS_INVALID_PARAMETER; ++i) {
        IStreamEngine* engine = nullptr;
        if (!IsAsioStream(i) || !NT_SUCCESS(GetStreamEngine(i, &engine)) ||
            (engine->IsCapture() != 0) != (input != 0)) {
            continue;
        }
        const ULONG channels = GetStreamChannels(engine, client->IoFormat);
        if (Info->Channel >= 0 && wanted >= first && wanted - first < channels) {
            // Zeroed before GetName, so the name is terminated even if GetName writes fewer
            // characters.
            RtlZeroMemory(name, nameBytes);
            engine->GetName(name);
            // The text is formatted into a buffer larger than Info->Name, and the second print
            // then cuts it to the size of Info->Name.
            char text[ASIO_CHANNEL_NAME_BYTES + 64];
            RtlStringCchPrintfA(text, sizeof(text), "%ws_%02d ch", name, static_cast<int>(wanted - first));
            RtlZeroMemory(Info->Name, sizeof(Info->Name));
            RtlStringCchPrintfA(Info->Name, sizeof(Info->Name), "%s", text);
            status = STATUS_SUCCESS;
        }
        first += channels;
    }
    if (NT_SUCCESS(status)) {
        // A channel is active only while an owner exists and its buffers are open.
        const BOOLEAN active = m_pAsioOwner != nullptr && m_pAsioOwner->BuffersOpen != 0;
        Info->IsActive = active ? 1 : 0;
        // The type the rings carry: the owner's rings keep the type they were made for while they exist; without
        // them, a create of this client's would make its rings of its own type. The type in effect may be neither.
        const AsioClient* rings = active ? m_pAsioOwner : client;
        const ULONG type = active ? m_AsioBufferSampleType : client->SampleType;
        // A DSD io format on the client whose buffers apply overrides the type with the DSD sample
        // type.
        Info->SampleType = rings->IoFormat == ASIO_IO_FORMAT_DSD ? ASIO_SAMPLE_TYPE_DSD : type;
    }
    ExFreePoolWithTag(name, ASIO_TAG);
    return status;
}
