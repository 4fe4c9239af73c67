// The ASIO service's shared buffers and streaming: one ring per ASIO stream, mapped into the owner's process and
// led by a header; the owner as a client of priority 5 on each selected USB stream, opened and run on start,
// stopped and closed on stop, unregistered on dispose; and the service's part of the device's power changes.
#include "asio/asio_device_lock.h"
#include "filters/miniport_wave_cyclic.h"
#include "platform/process.h"
#include "stream/istream_engine.h"
#include "stream/iusb_stream_control.h"

namespace {

// A new ASIO stream starts this many frames after the current one.
constexpr ULONG kAsioStartFrames = 5;

// The devices that are told by a vendor request when ASIO streaming starts (wValue 1) and stops (wValue 0).
struct AsioVendorDevice {
    // Each entry is matched on both IDs at once against the device's m_VendorId and m_ProductId.
    USHORT VendorId;
    USHORT ProductId;
};
// SendAsioVendorRequest sends nothing to a device that is not in this table.
const AsioVendorDevice kStreamingNotice[] = {
    {0x0B05, 0x17A8}, {0x0B05, 0x17CD}, {0x1043, 0x8593}, {0x1043, 0x8592}, {0x0B05, 0x17F3},
};
// The bRequest of the notice; wIndex is 0 and there is no data stage.
constexpr UCHAR kStreamingNoticeRequest = 7;

}  // namespace

// Returns the stream's control with the reference QueryInterface added, so every caller releases
// it. Returns null when the index has no engine or the engine does not expose IUsbStreamControl.
IUsbStreamControl* CUsbAudioDevice::GetAsioStreamControl(ULONG Index)
{
    IStreamEngine* engine = nullptr;
    if (!NT_SUCCESS(GetStreamEngine(Index, &engine)) || engine == nullptr) {
        return nullptr;
    }
    IUsbStreamControl* control = nullptr;
    if (!NT_SUCCESS(engine->QueryInterface(IID_IUsbStreamControl, reinterpret_cast<PVOID*>(&control)))) {
        return nullptr;
    }
    return control;
}

// Takes, from the engine's own list, the first format whose channel count, rate, bit depth, valid
// bits and subtype all match the owner's. Nothing is converted. Fails with
// STATUS_INVALID_PARAMETER when there is no owner and with STATUS_NO_MATCH when no entry matches.
NTSTATUS CUsbAudioDevice::BuildStreamFormat(ULONG Index, WAVEFORMATEXTENSIBLE* Format)
{
    IStreamEngine* engine = nullptr;
    NTSTATUS status = GetStreamEngine(Index, &engine);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    AsioClient* owner = m_pAsioOwner;
    if (owner == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WAVEFORMATEXTENSIBLE wanted;
    RtlZeroMemory(&wanted, sizeof(wanted));
    wanted.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wanted.Format.cbSize = 22;
    // The channel count is the driver's own record of the ring, never the shared header's.
    wanted.Format.nChannels = static_cast<USHORT>(m_pAsioRings[Index].Channels);
    // In DSD the owner's rate is the bit rate, carried in 64-bit containers, so the stream's frame
    // rate is that rate divided by 64. For example, 2822400 becomes 44100.
    if (owner->IoFormat == ASIO_IO_FORMAT_DSD) {
        wanted.Format.wBitsPerSample = 64;
        wanted.Samples.wValidBitsPerSample = 64;
        wanted.Format.nSamplesPerSec = owner->SampleRate / 64;
        wanted.SubFormat = KSDATAFORMAT_SUBTYPE_VENDOR_DSD;
    } else {
        // PCM uses the sample type recorded when the buffers were created, not the owner's current
        // one, so the format agrees with the size of the rings.
        const AsioSampleTypeFormat* type = FindAsioSampleType(m_AsioBufferSampleType);
        if (type == nullptr) {
            return STATUS_NO_MATCH;
        }
        wanted.Format.wBitsPerSample = type->BitsPerSample;
        wanted.Samples.wValidBitsPerSample = type->ValidBitsPerSample;
        wanted.Format.nSamplesPerSec = owner->SampleRate;
        wanted.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    const ULONG count = engine->GetFormatCount();
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(engine->GetFormat(i, &format)) && format.Format.nChannels == wanted.Format.nChannels &&
            format.Format.nSamplesPerSec == wanted.Format.nSamplesPerSec &&
            format.Format.wBitsPerSample == wanted.Format.wBitsPerSample &&
            format.Samples.wValidBitsPerSample == wanted.Samples.wValidBitsPerSample &&
            IsEqualGUID(format.SubFormat, wanted.SubFormat)) {
            RtlCopyMemory(Format, &format, sizeof(format));
            // Taken from the container size: a 24-bit sample in a 32-bit container gives 4.
            m_AsioBytesPerSample = format.Format.wBitsPerSample / 8;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// Registers the owner as a client on the stream of every ring that has a buffer and is selected.
// The transfer geometry comes from the ASIO buffer size. Any failure unregisters what was
// registered so far.
NTSTATUS CUsbAudioDevice::OpenStreams()
{
    AsioClient* owner = m_pAsioOwner;
    AsioTransferGeometry geometry;
    NTSTATUS status = AsioGetTransferGeometry(owner->IoFormat, owner->SampleRate, m_AsioBufferSize, &geometry);
    // When the geometry fails, the loop below never runs and that status is returned, so a zero
    // count is never registered.
    const ULONG transfers = NT_SUCCESS(status) ? AsioTransfersInFlight(geometry) : 0;
    for (ULONG i = 0; NT_SUCCESS(status) && i < m_AsioSlotCount; ++i) {
        // A ring that no requested channel selected gets no client, and so it is neither opened
        // nor run.
        if (m_AsioSlots[i].Buffer == nullptr || m_pAsioRings[i].Selected == 0) {
            continue;
        }
        WAVEFORMATEXTENSIBLE format;
        status = BuildStreamFormat(i, &format);
        if (!NT_SUCCESS(status)) {
            break;
        }
        IUsbStreamControl* control = GetAsioStreamControl(i);
        if (control == nullptr) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        StreamClient* client = nullptr;
        status = control->RegisterClient(STREAM_CLIENT_PRIORITY_ASIO, &format, geometry.MsPerTransfer, transfers,
                                         &CUsbAudioDevice::AsioEngineCallback, this, &client);
        control->Release();
        if (NT_SUCCESS(status)) {
            // Stored with release semantics, so a reader that sees the pointer also sees the
            // writes made before it.
            WritePointerRelease(&m_AsioSlots[i].Client, client);
        }
    }
    if (!NT_SUCCESS(status)) {
        // CloseStreams only touches slots whose Client was set, so it undoes exactly the
        // registrations that succeeded.
        CloseStreams();
    }
    return status;
}

// Unregisters each slot's client in order and stops at the first failure. The failed slot and all
// later slots keep their Client, and FreeAsioBuffers will keep their rings.
void CUsbAudioDevice::CloseStreams()
{
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        StreamClient* client = m_AsioSlots[i].Client;
        if (client == nullptr) {
            continue;
        }
        IUsbStreamControl* control = GetAsioStreamControl(i);
        NTSTATUS status = control != nullptr ? control->UnregisterClient(client->Registration) : STATUS_UNSUCCESSFUL;
        if (control != nullptr) {
            control->Release();
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        // Cleared only after the registration is gone, so FreeAsioBuffers frees this ring from now
        // on.
        WritePointerRelease(&m_AsioSlots[i].Client, static_cast<StreamClient*>(nullptr));
    }
}

void CUsbAudioDevice::SendAsioVendorRequest(USHORT Value)
{
    bool listed = false;
    for (const AsioVendorDevice& d : kStreamingNotice) {
        // Once any entry matches, listed stays true.
        listed = listed || (d.VendorId == m_VendorId && d.ProductId == m_ProductId);
    }
    if (!listed) {
        return;
    }
    // The URB is freed as soon as SubmitUrb returns, and its status is not read.
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), ASIO_TAG));
    if (urb == nullptr) {
        return;
    }
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          kStreamingNoticeRequest, Value, 0, nullptr, nullptr, 0, nullptr);
    SubmitUrb(urb);
    ExFreePoolWithTag(urb, ASIO_TAG);
}

// Stops and closes every slot that has a client, whether or not that client got as far as opening
// or running. The registrations stay, so CloseStreams or a later StartStreams can still use them.
void CUsbAudioDevice::UndoStartStreams()
{
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        StreamClient* opened = m_AsioSlots[i].Client;
        IUsbStreamControl* undo = opened != nullptr ? GetAsioStreamControl(i) : nullptr;
        if (undo != nullptr) {
            undo->StopClient(opened->Registration, nullptr);
            undo->CloseClient(opened->Registration);
            undo->Release();
        }
    }
}

// Works in two phases. It first opens every registered client, then runs them all at one common
// start frame, captures before renders. A failure in either phase stops and closes everything.
NTSTATUS CUsbAudioDevice::StartStreams()
{
    // Passed by address to every OpenClient; whatever value it holds after the last open is the
    // base of the shared start frame.
    ULONG frame = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        StreamClient* client = m_AsioSlots[i].Client;
        if (client == nullptr) {
            continue;
        }
        WAVEFORMATEXTENSIBLE format;
        // The format is built only as a check: a stream that no longer offers the matching format
        // fails the start before it is opened.
        status = BuildStreamFormat(i, &format);
        IUsbStreamControl* control = GetAsioStreamControl(i);
        if (NT_SUCCESS(status)) {
            ULONG ms = 0;
            status = control != nullptr ? control->OpenClient(client->Registration, &ms, &frame) : STATUS_UNSUCCESSFUL;
        }
        if (control != nullptr) {
            control->Release();
        }
        if (!NT_SUCCESS(status)) {
            UndoStartStreams();
            return status;
        }
    }
    // For example, a frame of 1000 gives 1005 for every stream, so all of them begin on the same
    // bus frame.
    const ULONG startFrame = frame + kAsioStartFrames;
    // Capture first, so that the first render packets find the input already moving.
    for (ULONG pass = 0; pass < 2 && NT_SUCCESS(status); ++pass) {
        // Pass 0 takes rings of Direction 1 (capture) and pass 1 takes rings of Direction 0
        // (render).
        const ULONG direction = pass == 0 ? 1 : 0;
        for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
            StreamClient* client = m_AsioSlots[i].Client;
            if (client == nullptr || m_pAsioRings[i].Direction != direction) {
                continue;
            }
            IUsbStreamControl* control = GetAsioStreamControl(i);
            ULONG ms = 2;
            status = control != nullptr ? control->RunClient(client->Registration, startFrame, &ms, nullptr)
                                        : STATUS_UNSUCCESSFUL;
            if (control != nullptr) {
                control->Release();
            }
            if (!NT_SUCCESS(status)) {
                break;
            }
        }
    }
    // A stream that did not run would leave its owner waiting for run events that never come: the start fails
    // as a whole, and the streams that did run stop again.
    if (!NT_SUCCESS(status)) {
        UndoStartStreams();
        return status;
    }
    // The running flag and the start notice (wValue 1) follow only a start in which every stream
    // ran.
    m_bAsioRunning = TRUE;
    SendAsioVendorRequest(1);
    return STATUS_SUCCESS;
}

// Stops and closes each client. It ends early when a control cannot be obtained or when both calls
// fail. The running flag clears and the stop notice is sent in every case.
void CUsbAudioDevice::StopStreams()
{
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        StreamClient* client = m_AsioSlots[i].Client;
        if (client == nullptr) {
            continue;
        }
        IUsbStreamControl* control = GetAsioStreamControl(i);
        if (control == nullptr) {
            break;
        }
        NTSTATUS stopped = control->StopClient(client->Registration, nullptr);
        NTSTATUS closed = control->CloseClient(client->Registration);
        control->Release();
        if (!NT_SUCCESS(stopped) && !NT_SUCCESS(closed)) {
            break;
        }
    }
    m_bAsioRunning = FALSE;
    SendAsioVendorRequest(0);
}

// Overwrites the data part of each selected ring; Buffer + 1 steps past one AsioBufferHeader. This
// is done under m_RingLock, so it does not interleave with other holders of that lock.
void CUsbAudioDevice::FillAsioRings(UCHAR Value)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        if (m_AsioSlots[i].Buffer != nullptr && m_pAsioRings[i].Selected != 0) {
            RtlFillMemory(m_AsioSlots[i].Buffer + 1, m_pAsioRings[i].DataBytes, Value);
        }
    }
    KeReleaseSpinLock(&m_RingLock, irql);
}

// The event is detached under the ring lock, so no holder of that lock can pick it up afterwards.
// Clearing and dereferencing it happen outside the lock. With no event, only the null store
// happens.
void CUsbAudioDevice::ReleaseRunEvent(AsioClient* Client)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    PKEVENT event = Client->RunEvent;
    Client->RunEvent = nullptr;
    KeReleaseSpinLock(&m_RingLock, irql);
    if (event != nullptr) {
        KeClearEvent(event);
        ObDereferenceObject(event);
    }
}

// Teardown runs in reverse order of creation: the user view is unmapped before its MDL is freed,
// and the MDL is freed before the pool it describes. The driver's copy of the header is then
// zeroed, so Selected, Channels and Notify do not outlive the ring.
void CUsbAudioDevice::FreeAsioBuffers()
{
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        AsioStreamSlot& slot = m_AsioSlots[i];
        // A ring whose stream client is still registered can still receive messages: it stays until it is not.
        if (slot.Buffer == nullptr || slot.Client != nullptr) {
            continue;
        }
        if (slot.UserAddress != nullptr) {
            MmUnmapLockedPages(slot.UserAddress, slot.Mdl);
            slot.UserAddress = nullptr;
        }
        if (slot.Mdl != nullptr) {
            IoFreeMdl(slot.Mdl);
            slot.Mdl = nullptr;
        }
        ExFreePoolWithTag(slot.Buffer, ASIO_TAG);
        slot.Buffer = nullptr;
        RtlZeroMemory(&m_pAsioRings[i], sizeof(AsioBufferHeader));
    }
}

void CUsbAudioDevice::FreeAsioSlots()
{
    if (m_AsioSlots != nullptr) {
        // Nothing streams any more when the slots go: the streams went with the HAL.
        for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
            m_AsioSlots[i].Client = nullptr;
        }
        FreeAsioBuffers();
        ExFreePoolWithTag(m_AsioSlots, USB_DESCRIPTOR_TAG);
        m_AsioSlots = nullptr;
    }
    if (m_pAsioRings != nullptr) {
        ExFreePoolWithTag(m_pAsioRings, USB_DESCRIPTOR_TAG);
        m_pAsioRings = nullptr;
    }
    m_AsioSlotCount = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The requests.

NTSTATUS CUsbAudioDevice::CreateBuffers(PFILE_OBJECT Key, AsioCreateBuffersRequest* Request, PVOID Answer,
                                        ULONG* Length)
{
    if (CheckPortStatus()) {
        return STATUS_INVALID_PARAMETER;
    }
    // The ASIO lock is held for the whole request: ring creation, channel selection, stream
    // registration and cleanup on failure.
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (Request == nullptr || Answer == nullptr || Length == nullptr || client == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Buffers that exist stay as they are: a second create would leave the first ones mapped and registered.
    for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
        if (m_AsioSlots[i].Buffer != nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The first client to create buffers becomes the owner. Any other client is refused until
    // DisposeOwnerBuffers clears the owner.
    if (m_pAsioOwner == nullptr) {
        m_pAsioOwner = client;
    }
    if (client != m_pAsioOwner) {
        return STATUS_INVALID_PARAMETER;
    }
    // Also for an owner whose earlier create failed: it stays the owner, and its flag went back to 0.
    m_bAsioBuffersCreated = 1;
    // The rings are sized from the sample type their streams carry: the owner's own, which may not yet be the type
    // in effect (that changes only at a close while no buffers exist). It stays theirs while they exist.
    const AsioSampleTypeFormat* type = FindAsioSampleType(client->SampleType);
    m_AsioBufferSampleType = client->SampleType;
    // The rate must suit the IO format. PCM also needs a known sample type; DSD needs none.
    NTSTATUS status = AsioRateFitsIoFormat(client->IoFormat, client->SampleRate) &&
                              (type != nullptr || client->IoFormat == ASIO_IO_FORMAT_DSD)
                          ? STATUS_SUCCESS
                          : STATUS_INVALID_PARAMETER;
    ULONG streams = 0;
    ULONG channelTotal[2] = {0, 0};
    for (ULONG i = 0; NT_SUCCESS(status) && i < m_AsioSlotCount; ++i) {
        if (!IsAsioStream(i)) {
            continue;
        }
        IStreamEngine* engine = nullptr;
        status = GetStreamEngine(i, &engine);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ++streams;
        // Direction 1 is capture and 0 is render. It also indexes channelTotal.
        const ULONG direction = engine->IsCapture() ? 1 : 0;
        const ULONG channels = GetStreamChannels(engine, client->IoFormat);
        ULONGLONG frameBytes;
        ULONGLONG size;
        // In DSD each channel takes 8 bytes per frame at a frame rate of SampleRate / 64. For
        // example, 2822400 with 2 channels gives 16-byte frames at 44100 frames per second.
        if (client->IoFormat == ASIO_IO_FORMAT_DSD) {
            frameBytes = 8ull * channels;
            size = client->SampleRate / 64 * frameBytes * ASIO_RING_MS / 1000;
        } else {
            frameBytes = static_cast<ULONGLONG>(channels) * type->BytesPerSample;
            // For example, 2 channels of 4 bytes at 48000 give 8-byte frames and 384 bytes for
            // each millisecond of ASIO_RING_MS.
            size = frameBytes * client->SampleRate * ASIO_RING_MS / 1000;
        }
        // Rounds down to whole frames: a product of 441 with 10-byte frames becomes 440. A stream
        // with no channels gets an empty ring.
        size = frameBytes != 0 ? size / frameBytes * frameBytes : 0;
        // Above 0x10000000 bytes (256 MiB) the request fails, which also keeps the page-rounded
        // total within a ULONG.
        if (size > 0x10000000ull) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        // The process sees whole pages: the buffer has its pages to itself, so that the view shows nothing else
        // of the pool, and all of it starts zeroed.
        const ULONG total = static_cast<ULONG>(ROUND_TO_PAGES(size + sizeof(AsioBufferHeader)));
        auto* buffer = static_cast<AsioBufferHeader*>(ExAllocatePoolWithTag(NonPagedPoolNx, total, ASIO_TAG));
        if (buffer == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        RtlZeroMemory(buffer, total);
        if (client->IoFormat == ASIO_IO_FORMAT_DSD) {
            // A DSD ring starts filled with ASIO_DSD_FILL instead of zero; only the data after the
            // header is filled.
            RtlFillMemory(buffer + 1, static_cast<SIZE_T>(size), ASIO_DSD_FILL);
        }
        // Buffer is set before the MDL and the mapping exist, so on any failure below
        // FreeAsioBuffers finds and frees whatever was made.
        AsioStreamSlot& slot = m_AsioSlots[i];
        slot.Buffer = buffer;
        // The MDL covers the whole page-rounded allocation, so the process's view holds both the
        // header and the data.
        slot.Mdl = IoAllocateMdl(buffer, total, FALSE, TRUE, nullptr);
        if (slot.Mdl == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        MmBuildMdlForNonPagedPool(slot.Mdl);
        // Mapped non-executable into the process making the request. A failed mapping returns null
        // instead of bugchecking.
        slot.UserAddress = MmMapLockedPagesSpecifyCache(slot.Mdl, UserMode, MmCached, nullptr, FALSE,
                                                        HighPagePriority | MdlMappingNoExecute);
        if (slot.UserAddress == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        AsioBufferHeader& ring = m_pAsioRings[i];
        RtlZeroMemory(&ring, sizeof(ring));
        ring.Direction = direction;
        ring.Channels = channels;
        // Channels are numbered per direction across streams. For example, two capture streams of
        // 2 and 6 channels get FirstChannel 0 and 2.
        ring.FirstChannel = channelTotal[direction];
        ring.DataBytes = static_cast<ULONG>(size);
        channelTotal[direction] += channels;
        // This first copy holds the direction and the channels; selection and notify are copied in
        // again further down.
        RtlCopyMemory(buffer, &ring, sizeof(ring));
    }
    if (NT_SUCCESS(status)) {
        m_AsioBufferSize = Request->BufferSize;
        const ULONG entries = Request->EntryCount;
        for (ULONG e = 0; e < entries; ++e) {
            const ULONG direction = Request->Entries[e].IsInput != 0 ? 1 : 0;
            const ULONG channel = Request->Entries[e].Channel;
            for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
                AsioBufferHeader& ring = m_pAsioRings[i];
                // A channel selects the ring whose range holds it. Capture channel 3 against
                // FirstChannel 2 and 6 channels gives 3 - 2 = 1, which is less than 6, so the ring
                // is selected. The >= test comes first, so the unsigned subtraction cannot wrap.
                if (m_AsioSlots[i].Buffer != nullptr && ring.Direction == direction && channel >= ring.FirstChannel &&
                    channel - ring.FirstChannel < ring.Channels) {
                    ring.Selected = 1;
                }
            }
        }
        // The answer must hold exactly one 64-bit user address per stream created, selected or
        // not.
        if (*Length != streams * sizeof(ULONGLONG)) {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (NT_SUCCESS(status)) {
        auto* addresses = static_cast<ULONGLONG*>(Answer);
        ULONG at = 0;
        for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
            if (m_AsioSlots[i].Buffer != nullptr) {
                // Addresses are written in slot order, one for each slot that has a buffer.
                addresses[at++] = reinterpret_cast<ULONG_PTR>(m_AsioSlots[i].UserAddress);
            }
        }
        // The notify stream: the last selected input stream, else the last selected stream.
        LONG notify = -1;
        for (LONG i = static_cast<LONG>(m_AsioSlotCount) - 1; i >= 0 && notify < 0; --i) {
            if (m_AsioSlots[i].Buffer != nullptr && m_pAsioRings[i].Selected != 0 && m_pAsioRings[i].Direction == 1) {
                notify = i;
            }
        }
        for (LONG i = static_cast<LONG>(m_AsioSlotCount) - 1; i >= 0 && notify < 0; --i) {
            if (m_AsioSlots[i].Buffer != nullptr && m_pAsioRings[i].Selected != 0) {
                notify = i;
            }
        }
        if (notify >= 0) {
            m_pAsioRings[notify].Notify = 1;
        }
        // The final copy lets the process see Selected and Notify in each shared header.
        for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
            if (m_AsioSlots[i].Buffer != nullptr) {
                RtlCopyMemory(m_AsioSlots[i].Buffer, &m_pAsioRings[i], sizeof(AsioBufferHeader));
            }
        }
        // The rings exist and are filled in before the streams can deliver messages for them.
        status = OpenStreams();
    }
    if (NT_SUCCESS(status)) {
        client->BuffersOpen = 1;
        return STATUS_SUCCESS;
    }
    // On failure the owner stays the owner with its flag back at 0. The rings are freed, apart
    // from any whose client could not be unregistered.
    if (client == m_pAsioOwner) {
        m_bAsioBuffersCreated = 0;
    }
    FreeAsioBuffers();
    return status;
}

// CloseStreams must come first: FreeAsioBuffers keeps every ring whose client is still set.
// Clearing the owner afterwards lets any client create buffers next.
NTSTATUS CUsbAudioDevice::DisposeOwnerBuffers(AsioClient* Client)
{
    CloseStreams();
    FreeAsioBuffers();
    Client->BuffersOpen = 0;
    m_bAsioBuffersCreated = 0;
    m_pAsioOwner = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::DisposeBuffers(PFILE_OBJECT Key)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || client != m_pAsioOwner) {
        return STATUS_INVALID_PARAMETER;
    }
    // Streams still running would go on copying into rings about to be freed.
    StopOwnerStreams(client);
    return DisposeOwnerBuffers(client);
}

// Only the owner can start, once its buffers are open and while it has no run event. The user
// handle is referenced into a KEVENT before anything else changes.
NTSTATUS CUsbAudioDevice::Start(PFILE_OBJECT Key, HANDLE* RunEvent)
{
    AsioLockHold hold(m_AsioLock);
    AsioClient* client = FindClient(Key);
    if (client == nullptr || client != m_pAsioOwner || client->RunEvent != nullptr || RunEvent == nullptr ||
        client->BuffersOpen == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PKEVENT event = nullptr;
    NTSTATUS status = ReferenceAsioUserEvent(*RunEvent, &event);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The rings are reset before the streams start: the first transfers are filled as soon as the streams run,
    // and a reset after them would have the ring's first transfers read a second time.
    ResetAsioRings(event);
    return StartStreams();
}

// A non-owner changes nothing. If power already stopped the streams, only that flag is cleared, so
// the streams are not stopped a second time.
void CUsbAudioDevice::StopOwnerStreams(AsioClient* Client)
{
    if (Client != m_pAsioOwner) {
        return;
    }
    ReleaseRunEvent(Client);
    if (m_bAsioStoppedByPower) {
        m_bAsioStoppedByPower = FALSE;
    } else if (m_bAsioRunning) {
        StopStreams();
    }
}

NTSTATUS CUsbAudioDevice::Stop(PFILE_OBJECT Key, PIRP Irp)
{
    AsioLockHold hold(m_AsioLock);
    // Outside D0 at most one stop IRP is parked, marked pending. CompleteParkedAsioStop answers it
    // once the device is back.
    if (m_PowerState != PowerDeviceD0) {
        if (m_pParkedStopIrp != nullptr || Irp == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        IoMarkIrpPending(Irp);
        m_pParkedStopIrp = Irp;
        return STATUS_PENDING;
    }
    AsioClient* client = FindClient(Key);
    if (client == nullptr || client != m_pAsioOwner || client->RunEvent == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    StopOwnerStreams(client);
    // After the stop the rings hold silence in the format's own terms: 0 for PCM, ASIO_DSD_SILENCE
    // for DSD.
    FillAsioRings(client->IoFormat == ASIO_IO_FORMAT_DSD ? ASIO_DSD_SILENCE : 0);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Power: the streams stop on the way down and start again on the way up; a stop that came in between is
// answered once the device is back.

void CUsbAudioDevice::StopAsioForPowerDown()
{
    // Only streams that were running are stopped. The owner's run event is cleared, and the flag
    // tells the next stop or the power-up path what happened.
    if (!m_bAsioRunning) {
        return;
    }
    StopStreams();
    if (m_pAsioOwner != nullptr && m_pAsioOwner->RunEvent != nullptr) {
        KeClearEvent(m_pAsioOwner->RunEvent);
    }
    m_bAsioStoppedByPower = TRUE;
}

// Resets the rings with the owner's run event and starts again. The flag clears whether or not the
// start succeeds.
void CUsbAudioDevice::RestartAsioAfterPowerUp()
{
    if (!m_bAsioStoppedByPower) {
        return;
    }
    if (m_pAsioOwner != nullptr) {
        ResetAsioRings(m_pAsioOwner->RunEvent);
    }
    StartStreams();
    m_bAsioStoppedByPower = FALSE;
}

void CUsbAudioDevice::CompleteParkedAsioStop()
{
    // The IRP is taken under the lock, which is released again because Stop takes m_AsioLock
    // itself. The IRP's file object then identifies the client, just as in a direct request.
    m_AsioLock.Lock();
    PIRP irp = m_pParkedStopIrp;
    m_pParkedStopIrp = nullptr;
    m_AsioLock.Unlock();
    if (irp == nullptr) {
        return;
    }
    NTSTATUS status = Stop(IoGetCurrentIrpStackLocation(irp)->FileObject, irp);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // Completed with the status Stop returned and no output bytes.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}
