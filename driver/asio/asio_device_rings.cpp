// The ASIO service's ring copies: on the engine messages of the streams its owner runs on, audio moves between
// the transfers and the shared rings, the ring position advances, finished transfers are counted and the notify
// stream's ones set the owner's run event. What the driver reads of a ring (its size, position and flags) is
// its own record; the shared header only receives copies of it.
#include "asio/asio_device_lock.h"
#include "asio/asio_ring.h"
#include "stream/iusb_stream_control.h"

// A static trampoline for the stream engine: Context carries the device and Argument1 the message,
// and either being null drops the message.
void CUsbAudioDevice::AsioEngineCallback(PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Argument2);
    if (Context != nullptr && Argument1 != nullptr) {
        static_cast<CUsbAudioDevice*>(Context)->OnAsioEngineMessage(static_cast<const StreamEngineMessage*>(Argument1));
    }
}

// The handler runs without m_RingLock, so slot clients and the owner's Running flag are read with
// acquire ordering. Only the first slot whose client is the owner is served. A stopped owner ends
// the search without touching any ring.
void CUsbAudioDevice::OnAsioEngineMessage(const StreamEngineMessage* Message)
{
    StreamClient* owner = Message->Owner;
    if (owner == nullptr) {
        return;
    }
    const ULONG slots = m_AsioSlotCount;
    for (ULONG i = 0; i < slots; ++i) {
        if (ReadPointerAcquire(&m_AsioSlots[i].Client) != owner) {
            continue;
        }
        if (!ReadBooleanAcquire(&owner->Running)) {
            return;
        }
        switch (Message->Type) {
        case STREAM_ENGINE_MSG_PACKET_DONE:
            AsioPacketDone(i);
            break;
        case STREAM_ENGINE_MSG_RENDER:
            AsioRenderCopy(i, Message->Buffer.Data, Message->Buffer.Length);
            break;
        case STREAM_ENGINE_MSG_CAPTURE:
            AsioCaptureCopy(i, Message->Buffer.Data, Message->Buffer.Length);
            break;
        default:
            break;
        }
        return;
    }
}

namespace {

// Ring data sits right after the shared header (slot.Buffer + 1). Size and position come from the
// driver's own record, and only a copy that AsioRingCopy reports as done republishes the new
// position. A slot without a shared buffer is skipped.
void CopyRing(AsioStreamSlot& slot, AsioBufferHeader& ring, PUCHAR data, ULONG length, AsioRingDirection direction)
{
    if (slot.Buffer == nullptr) {
        return;
    }
    if (AsioRingCopy(reinterpret_cast<PUCHAR>(slot.Buffer + 1), ring.DataBytes, &ring.Position, data, length,
                     direction)) {
        slot.Buffer->Position = ring.Position;
    }
}

}  // namespace

// The render copy moves ring data into the outgoing transfer under m_RingLock, so position updates
// never interleave with GetAsioRing, AsioPacketDone or ResetAsioRings.
void CUsbAudioDevice::AsioRenderCopy(ULONG Index, PUCHAR Data, ULONG Length)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    CopyRing(m_AsioSlots[Index], m_pAsioRings[Index], Data, Length, AsioRingDirection::ToPacket);
    KeReleaseSpinLock(&m_RingLock, irql);
}

void CUsbAudioDevice::AsioCaptureCopy(ULONG Index, PUCHAR Data, ULONG Length)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    CopyRing(m_AsioSlots[Index], m_pAsioRings[Index], Data, Length, AsioRingDirection::FromPacket);
    KeReleaseSpinLock(&m_RingLock, irql);
}

// Returns a copy taken under the lock; an index past m_AsioSlotCount or a missing ring array gives
// a zeroed header instead of failing.
AsioBufferHeader CUsbAudioDevice::GetAsioRing(ULONG Index)
{
    AsioBufferHeader ring;
    RtlZeroMemory(&ring, sizeof(ring));
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (Index < m_AsioSlotCount && m_pAsioRings != nullptr) {
        ring = m_pAsioRings[Index];
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return ring;
}

// The count lives in the driver's record and is mirrored to the shared header. KeSetEvent runs
// with Wait FALSE because the spin lock is still held at raised IRQL.
void CUsbAudioDevice::AsioPacketDone(ULONG Index)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    AsioBufferHeader& ring = m_pAsioRings[Index];
    if (m_AsioSlots[Index].Buffer != nullptr) {
        ++ring.PacketCount;
        m_AsioSlots[Index].Buffer->PacketCount = ring.PacketCount;
        AsioClient* owner = m_pAsioOwner;
        if (ring.Notify != 0 && owner != nullptr && owner->RunEvent != nullptr) {
            KeSetEvent(owner->RunEvent, IO_SOUND_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLock(&m_RingLock, irql);
}

// Everything runs under the lock so no engine message sees a half-reset ring, and without an owner
// nothing changes and RunEvent is dropped. Bytes per sample become 8 for DSD, the sample type's
// size for a known PCM type, or stay as they were. A failed geometry leaves every ring at position
// 0 with threshold 0.
void CUsbAudioDevice::ResetAsioRings(PKEVENT RunEvent)
{
    AsioClient* owner = m_pAsioOwner;
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (owner != nullptr) {
        const AsioSampleTypeFormat* type = FindAsioSampleType(m_AsioBufferSampleType);
        const bool dsd = owner->IoFormat == ASIO_IO_FORMAT_DSD;
        m_AsioBytesPerSample = dsd ? 8 : type != nullptr ? type->BytesPerSample : m_AsioBytesPerSample;
        AsioTransferGeometry geometry;
        const bool haveGeometry =
            NT_SUCCESS(AsioGetTransferGeometry(owner->IoFormat, owner->SampleRate, m_AsioBufferSize, &geometry));
        for (ULONG i = 0; i < m_AsioSlotCount; ++i) {
            AsioStreamSlot& slot = m_AsioSlots[i];
            AsioBufferHeader& ring = m_pAsioRings[i];
            if (slot.Buffer == nullptr) {
                continue;
            }
            ring.PacketCount = 0;
            ring.StartOffset = 0;
            ring.Position = 0;
            ring.Threshold = 0;
            // Only rings with Direction 0 take the render start from the geometry; the others stay
            // rewound to 0.
            if (ring.Direction == 0 && haveGeometry) {
                const AsioRenderRingStart start =
                    AsioGetRenderRingStart(geometry, m_AsioBytesPerSample * ring.Channels, ring.DataBytes);
                ring.Position = start.Position;
                ring.StartOffset = start.Position;
                ring.Threshold = start.Threshold;
            }
            // The shared header gets the whole record, so the client sees the same start offset,
            // position and threshold.
            RtlCopyMemory(slot.Buffer, &ring, sizeof(ring));
        }
        owner->RunEvent = RunEvent;
    }
    KeReleaseSpinLock(&m_RingLock, irql);
}
