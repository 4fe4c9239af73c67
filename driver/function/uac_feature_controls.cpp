// The on/off and level interfaces of the feature-unit entities.
#include "function/uac_feature_controls.h"

#include "function/uac_entity_request.h"

NTSTATUS CUacFeatureControls::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The entity base answers first. The control interfaces are tried only when it fails, and a
    // null ppvObject gets the base's status unchanged.
    NTSTATUS status = CUacEntity::NonDelegatingQueryInterface(riid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUIDAligned(riid, IID_IUacBoolControl)) {
        *ppvObject = static_cast<IUacBoolControl*>(this);
    } else if (IsEqualGUIDAligned(riid, IID_IUacIntControl)) {
        *ppvObject = static_cast<IUacIntControl*>(this);
    } else {
        return status;
    }
    // The reference belongs to the caller, taken on the object behind the interface handed out.
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUacFeatureControls::GetValue(ULONG cs, ULONG channel, BYTE* value)
{
    if (value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[1];
    // On failure *value is left as it was.
    NTSTATUS status = TransferChannel(cs, channel, TRUE, block, sizeof(block));
    if (NT_SUCCESS(status)) {
        *value = block[0];
    }
    return status;
}

NTSTATUS CUacFeatureControls::SetValue(ULONG cs, ULONG channel, BYTE value)
{
    UCHAR block[1] = {value};
    return TransferChannel(cs, channel, FALSE, block, sizeof(block));
}

NTSTATUS CUacFeatureControls::GetValue(ULONG cs, ULONG channel, LONG* value)
{
    if (value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[2];
    // The block holds two bytes, the widest parameter LevelLength gives. For example, a 2-byte
    // answer of 00 FF is -256 in 1/256 dB, which becomes -65536, that is -1 dB in 16.16.
    const ULONG length = LevelLength(cs);
    NTSTATUS status = TransferChannel(cs, channel, TRUE, block, length);
    if (NT_SUCCESS(status)) {
        *value = LevelFromWire(block, length);
    }
    return status;
}

NTSTATUS CUacFeatureControls::SetValue(ULONG cs, ULONG channel, LONG value)
{
    UCHAR block[2];
    const ULONG length = LevelLength(cs);
    // A 1-byte level of -1 dB (-65536) shifts right by 14 to -4, which is sent as 0xFC, four
    // quarter-dB steps down.
    LevelToWire(value, block, length);
    return TransferChannel(cs, channel, FALSE, block, length);
}

BOOLEAN CUacFeatureControls::HasControl(ULONG cs)
{
    ULONG entries = 0;
    if (!EntryCount(cs, &entries)) {
        return FALSE;
    }
    // Entry 0, the master, counts like any other entry here.
    for (ULONG e = 0; e < entries; ++e) {
        if (EntryHas(cs, e)) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CUacFeatureControls::GetChannelCount(ULONG cs, ULONG* count)
{
    ULONG entries = 0;
    if (count == nullptr || !IsFeatureUnit() || !EntryCount(cs, &entries)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Selectors past the cache are counted again on every call.
    ULONG known = cs < ARRAYSIZE(m_ChannelCounts) ? ReadULongAcquire(&m_ChannelCounts[cs]) : 0;
    if (known == 0) {
        ULONG logical = 0;
        // Logical channels start at entry 1; the master counts only when no logical channel has
        // the control. For example, if only channel 2 has it, known is 2 and the count is 1. If no
        // entry has it, known is 1 and the count is 0, which stays cached as non-zero.
        for (ULONG e = 1; e < entries; ++e) {
            logical += EntryHas(cs, e) ? 1 : 0;
        }
        known = 1 + (logical != 0 ? logical : EntryHas(cs, 0) ? 1 : 0);
        if (cs < ARRAYSIZE(m_ChannelCounts)) {
            WriteULongRelease(&m_ChannelCounts[cs], known);
        }
    }
    *count = known - 1;
    return *count != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

ULONG CUacFeatureControls::BlockEntryCount(const UCHAR* block, ULONG bytes, USHORT lengthOffset, ULONG entriesOffset,
                                           ULONG entryBytes)
{
    // Both the entries' start and the 2-byte length field must lie within the bytes that were
    // read.
    if (bytes < entriesOffset || bytes < lengthOffset + 2U) {
        return 0;
    }
    ULONG length = block[lengthOffset] | block[lengthOffset + 1] << 8;
    // For example, a length field of 20 with 16 bytes read, entries from offset 4 and 4 bytes
    // each, gives (16-4)/4 = 3 entries.
    length = length < bytes ? length : bytes;
    return length > entriesOffset ? (length - entriesOffset) / entryBytes : 0;
}

NTSTATUS CUacFeatureControls::StartBuild(IAudioHal* hal, ULONG* nextId)
{
    // Needs the descriptor copy made by InitDescriptor.
    m_Id = m_pDescriptor[3];
    m_Kind = m_pDescriptor[2];
    const ULONG source = m_pDescriptor[4];
    NTSTATUS status = SetSources(1, &source);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *nextId = hal->GetNodeCount();
    return HasControl(1) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void CUacFeatureControls::ReadMemoryBlock(UCHAR request, USHORT lengthOffset, ULONG tag, UCHAR** block,
                                          ULONG* bytes)
{
    *block = nullptr;
    *bytes = 0;
    // The block read next can change how many entries a vendor selector has.
    RtlZeroMemory(m_ChannelCounts, sizeof(m_ChannelCounts));  // counted before the block existed
    const UCHAR unit = m_pDescriptor[3];
    USHORT length = 0;
    // lengthOffset goes out as wValue; the two bytes that come back fill a USHORT.
    NTSTATUS status =
        SendEntityRequest(m_pHal, unit, ENTITY_REQUEST_READ, request, lengthOffset, &length, sizeof(length));
    // A zero length allocates nothing.
    if (!NT_SUCCESS(status) || length == 0) {
        return;
    }
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, tag));
    if (buffer == nullptr) {
        return;
    }
    status = SendEntityRequest(m_pHal, unit, ENTITY_REQUEST_READ, request, 0, buffer, length);
    if (!NT_SUCCESS(status)) {
        ExFreePool(buffer);
        return;
    }
    *block = buffer;
    *bytes = length;
}
