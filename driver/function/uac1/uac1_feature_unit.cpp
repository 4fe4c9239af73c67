// The USB Audio Class 1.0 feature unit: its controls per channel, the wire units of their values, its vendor
// control map and its nodes.
#include "function/uac1/uac1_feature_unit.h"

#include "function/custom_node.h"
#include "function/entity_node_builder.h"
#include "function/uac_entity_request.h"
#include "function/uac_level_node.h"
#include "function/uac_switch_node.h"

namespace {

constexpr UCHAR CS_INTERFACE = 0x24;
constexpr UCHAR SUBTYPE_FEATURE_UNIT = 6;
// bLength, type, subtype, bUnitID, bSourceID, bControlSize and the closing iFeature: the least a unit has.
constexpr ULONG FEATURE_UNIT_MIN_LENGTH = 7;

BOOLEAN IsVendor(ULONG cs) { return (cs & UAC1_FU_VENDOR) != 0; }


// Channels 5 and 6 of the logical order go out as 7 and 8, and 7 and 8 as 5 and 6.
ULONG ExchangeRearChannels(ULONG entry)
{
    switch (entry) {
    case 5:
        return 7;
    case 6:
        return 8;
    case 7:
        return 5;
    case 8:
        return 6;
    default:
        return entry;
    }
}

}  // namespace

CUac1FeatureUnit::CUac1FeatureUnit(PUNKNOWN outer, ULONG id) : CUacFeatureControls(outer, id) {}

// A signed byte in 1/4 dB for the tone controls, a signed word in 1/256 dB for every other level.
ULONG CUac1FeatureUnit::LevelLength(ULONG cs) const
{
    return cs == UAC1_FU_BASS || cs == UAC1_FU_MID || cs == UAC1_FU_TREBLE ? 1 : 2;
}

CUac1FeatureUnit::~CUac1FeatureUnit()
{
    if (m_pVendorMap != nullptr) {
        ExFreePool(m_pVendorMap);
        m_pVendorMap = nullptr;
    }
}

BOOLEAN CUac1FeatureUnit::IsFeatureUnit() const
{
    return m_pDescriptor != nullptr && m_pDescriptor[0] >= FEATURE_UNIT_MIN_LENGTH &&
           m_pDescriptor[1] == CS_INTERFACE && m_pDescriptor[2] == SUBTYPE_FEATURE_UNIT;
}

BOOLEAN CUac1FeatureUnit::EntryCount(ULONG cs, ULONG* entries) const
{
    *entries = 0;
    if (IsVendor(cs)) {
        if (m_pVendorMap == nullptr) {
            return FALSE;
        }
        // Only entries of two bytes are understood.
        if (m_ulVendorMapBytes >= VENDOR_MAP_ENTRIES_OFFSET && m_pVendorMap[VENDOR_MAP_ENTRY_SIZE_OFFSET] == 2) {
            *entries = BlockEntryCount(m_pVendorMap, m_ulVendorMapBytes, VENDOR_MAP_LENGTH_OFFSET,
                                       VENDOR_MAP_ENTRIES_OFFSET, 2);
        }
        return TRUE;
    }
    if (!IsFeatureUnit()) {
        return FALSE;
    }
    // The bitmaps lie between bControlSize and the closing iFeature byte, which is no channel's.
    const ULONG size = m_pDescriptor[5];
    *entries = size != 0 ? (m_pDescriptor[0] - FEATURE_UNIT_MIN_LENGTH) / size : 0;
    return TRUE;
}

BOOLEAN CUac1FeatureUnit::EntryHas(ULONG cs, ULONG entry) const
{
    ULONG entries = 0;
    if (!EntryCount(cs, &entries) || entry >= entries) {
        return FALSE;
    }
    ULONG bits;
    ULONG width;
    if (IsVendor(cs)) {
        const UCHAR* at = m_pVendorMap + VENDOR_MAP_ENTRIES_OFFSET + entry * 2;
        bits = at[0] | at[1] << 8;
        width = 16;
        cs &= ~static_cast<ULONG>(UAC1_FU_VENDOR);
    } else {
        // Wider entries than two bytes: every control of this driver lies in their low 16 bits.
        const ULONG size = m_pDescriptor[5];
        const UCHAR* at = m_pDescriptor + 6 + entry * size;
        bits = at[0] | (size > 1 ? at[1] << 8 : 0);
        width = size > 1 ? 16 : 8;
    }
    return cs >= 1 && cs <= width && ((bits >> (cs - 1)) & 1) != 0;
}

NTSTATUS CUac1FeatureUnit::ChannelNumber(ULONG cs, ULONG channel, ULONG* cn)
{
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (channel >= count) {
        return STATUS_INVALID_PARAMETER;
    }
    // A control of one channel that the master has is the master's.
    if (count == 1 && EntryHas(cs, 0)) {
        *cn = 0;
        return STATUS_SUCCESS;
    }
    // Otherwise channel k is the k-th logical channel, in descriptor order, that has the control.
    ULONG entries = 0;
    EntryCount(cs, &entries);
    // The rear pairs are exchanged only on a unit whose control reaches channels 7 and 8: on fewer channels the
    // exchange would address channels that do not exist.
    const BOOLEAN exchange = EntryHas(cs, 7) && EntryHas(cs, 8);
    for (ULONG e = 1; e < entries; ++e) {
        if (EntryHas(cs, e) && channel-- == 0) {
            *cn = exchange ? ExchangeRearChannels(e) : e;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUac1FeatureUnit::TransferChannel(ULONG cs, ULONG channel, BOOLEAN read, UCHAR* block, ULONG length)
{
    ULONG cn = 0;
    NTSTATUS status = ChannelNumber(cs, channel, &cn);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG flags = (read ? ULONG(ENTITY_REQUEST_READ) : 0u) | (IsVendor(cs) ? ULONG(ENTITY_REQUEST_VENDOR) : 0u);
    return SendEntityRequest(m_pHal, m_pDescriptor[3], flags, read ? UAC1_GET_CUR : UAC1_SET_CUR,
                             static_cast<USHORT>((cs & 0xFF) << 8 | cn), block, length);
}

NTSTATUS CUac1FeatureUnit::GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution)
{
    if (!IsFeatureUnit() || max == nullptr || min == nullptr || resolution == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The range is asked of the first logical channel that has the control, else of the master.
    ULONG entries = 0;
    ULONG cn = 0;
    EntryCount(cs, &entries);
    for (ULONG e = 1; e < entries && cn == 0; ++e) {
        cn = EntryHas(cs, e) ? e : 0;
    }
    const ULONG length = LevelLength(cs);
    const ULONG flags = ENTITY_REQUEST_READ | (IsVendor(cs) ? ULONG(ENTITY_REQUEST_VENDOR) : 0u);
    const UCHAR requests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
    UCHAR blocks[3][2];
    for (ULONG i = 0; i < 3; ++i) {
        status = SendEntityRequest(m_pHal, m_pDescriptor[3], flags, requests[i],
                                   static_cast<USHORT>((cs & 0xFF) << 8 | cn), blocks[i], length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *max = LevelFromWire(blocks[0], length);
    *min = LevelFromWire(blocks[1], length);
    *resolution = LevelFromWire(blocks[2], length);
    return STATUS_SUCCESS;
}

NTSTATUS CUac1FeatureUnit::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    UNREFERENCED_PARAMETER(cs);
    UNREFERENCED_PARAMETER(channel);
    UNREFERENCED_PARAMETER(nodeId);
    return STATUS_SUCCESS;
}

NTSTATUS CUac1FeatureUnit::InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_FEATURE_UNIT, FEATURE_UNIT_MIN_LENGTH,
                                    [this] {
        ReadMemoryBlock(UAC1_GET_MEM, VENDOR_MAP_LENGTH_OFFSET, UAC1_ENTITY_TAG, &m_pVendorMap,
                        &m_ulVendorMapBytes);
    });
}

NTSTATUS CUac1FeatureUnit::BuildNodes(IAudioHal* hal) { return BuildNodesWithTag(hal, UAC1_ENTITY_TAG); }

NTSTATUS CUac1FeatureUnit::BuildNodesWithTag(IAudioHal* hal, ULONG tag, ControlNodeBuilder vendor8B,
                                             ControlNodeBuilder vendor8C)
{
    ULONG nextId = 0;
    NTSTATUS status = StartBuild(hal, &nextId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    struct Control {
        ULONG cs;
        ControlNodeBuilder build;
    };
    const Control controls[] = {
        {UAC1_FU_MUTE, BuildControlNode<CMuteNode>},       {UAC1_FU_VOLUME, BuildControlNode<CVolumeNode>},
        {UAC1_FU_BASS, BuildControlNode<CBassNode>},       {UAC1_FU_MID, BuildControlNode<CMidNode>},
        {UAC1_FU_TREBLE, BuildControlNode<CTrebleNode>},   {UAC1_FU_AGC, BuildControlNode<CAgcNode>},
        {UAC1_FU_LOUDNESS, BuildControlNode<CLoudnessNode>}, {UAC1_FU_VENDOR_8B, vendor8B != nullptr ? vendor8B : BuildControlNode<CCustomNode>},
        {UAC1_FU_VENDOR_8C, vendor8C != nullptr ? vendor8C : BuildControlNode<CCustomNode>},
    };
    for (const Control& control : controls) {
        if (!HasControl(control.cs)) {
            continue;
        }
        BOOLEAN allocated = FALSE;
        status = control.build(hal, this, control.cs, tag, &nextId, &allocated);
        // A node that could not be allocated is left out, except the unit's output, the mute.
        if (!allocated && control.cs != UAC1_FU_MUTE) {
            continue;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
