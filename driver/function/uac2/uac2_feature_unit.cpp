// The USB Audio Class 2.0 feature unit: its controls per channel, their CUR and RANGE requests, its vendor control
// block and its nodes.
#include "function/uac2/uac2_feature_unit.h"

#include "function/entity_node_builder.h"
#include "function/soft_volume_node.h"
#include "function/uac2/uac2_range.h"
#include "function/uac_entity_request.h"
#include "function/uac_level_node.h"
#include "function/uac_switch_node.h"

namespace {

constexpr UCHAR SUBTYPE_FEATURE_UNIT = 6;
// bLength, type, subtype, bUnitID and bSourceID: what the unit reads before its bitmaps.
constexpr ULONG FEATURE_UNIT_MIN_LENGTH = 5;
// The bitmaps start after bSourceID; the closing iFeature byte is no channel's.
constexpr ULONG CONTROLS_OFFSET = 5;
constexpr ULONG ENTRY_BYTES = 4;
constexpr ULONG PAIR_READABLE = 1;
constexpr ULONG PAIR_WRITABLE = 2;
constexpr ULONG NO_NODE = MAXULONG;
constexpr ULONG NO_INTERRUPT = MAXULONG;

BOOLEAN IsVendor(ULONG cs) { return (cs & UAC2_FU_VENDOR) != 0; }

ULONG ReadUlong(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

using Builder = NTSTATUS (*)(IAudioHal*, CUacEntity*, ULONG, ULONG, ULONG*, BOOLEAN*);

// The controls the unit builds nodes for, in build order: the selector, the bytes of its parameter, the node kind
// an interrupt on it concerns (none for the gain pad and the vendor switch), and the node's builder.
struct FeatureControl {
    ULONG cs;
    ULONG length;
    ULONG interruptKind;
    Builder build;
};
constexpr FeatureControl g_Controls[] = {
    {UAC2_FU_MUTE, 1, NODE_KIND_MUTE, BuildControlNode<CMuteNode>},
    {UAC2_FU_VOLUME, 2, NODE_KIND_VOLUME, BuildControlNode<CVolumeNode>},
    {UAC2_FU_BASS, 1, NODE_KIND_BASS, BuildControlNode<CBassNode>},
    {UAC2_FU_MID, 1, NODE_KIND_MID, BuildControlNode<CMidNode>},
    {UAC2_FU_TREBLE, 1, NODE_KIND_TREBLE, BuildControlNode<CTrebleNode>},
    {UAC2_FU_AGC, 1, NODE_KIND_AGC, BuildControlNode<CAgcNode>},
    {UAC2_FU_LOUDNESS, 1, NODE_KIND_LOUDNESS, BuildControlNode<CLoudnessNode>},
    {UAC2_FU_INPUT_GAIN_PAD, 2, NO_INTERRUPT, BuildControlNode<CGainPadNode>},
    {UAC2_FU_VENDOR_SWITCH, 1, NO_INTERRUPT, BuildControlNode<CVendorSwitchNode>},
    {UAC2_FU_VENDOR_LEVEL, 2, NODE_KIND_VOLUME, BuildControlNode<CSoftVolumeNode>},
};
constexpr ULONG CONTROL_COUNT = sizeof(g_Controls) / sizeof(g_Controls[0]);
static_assert(CONTROL_COUNT == UAC2_FEATURE_NODE_SLOTS, "one node id per control the unit builds");

const FeatureControl* FindControl(ULONG cs, ULONG* row)
{
    for (ULONG i = 0; i < CONTROL_COUNT; ++i) {
        if (g_Controls[i].cs == cs) {
            *row = i;
            return &g_Controls[i];
        }
    }
    return nullptr;
}

// Bytes of a selector's parameter; a selector the unit does not build a node for is read as one byte.
ULONG ControlLength(ULONG cs)
{
    ULONG row = 0;
    const FeatureControl* control = FindControl(cs, &row);
    return control != nullptr ? control->length : 1;
}

}  // namespace

CUac2FeatureUnit::CUac2FeatureUnit(PUNKNOWN outer, ULONG id) : CUacFeatureControls(outer, id)
{
    for (ULONG& nodeId : m_NodeIds) {
        nodeId = NO_NODE;
    }
}

CUac2FeatureUnit::~CUac2FeatureUnit()
{
    if (m_pVendorBlock != nullptr) {
        ExFreePool(m_pVendorBlock);
        m_pVendorBlock = nullptr;
    }
}

BOOLEAN CUac2FeatureUnit::IsFeatureUnit() const
{
    return m_pDescriptor != nullptr && m_pDescriptor[1] == 0x24 && m_pDescriptor[2] == SUBTYPE_FEATURE_UNIT;
}

BOOLEAN CUac2FeatureUnit::EntryCount(ULONG cs, ULONG* entries) const
{
    *entries = 0;
    if (IsVendor(cs)) {
        if (m_pVendorBlock == nullptr) {
            return FALSE;
        }
        *entries = BlockEntryCount(m_pVendorBlock, m_ulVendorBlockBytes, UAC2_VENDOR_BLOCK_LENGTH_OFFSET,
                                   UAC2_VENDOR_BLOCK_ENTRIES_OFFSET, ENTRY_BYTES);
        return TRUE;
    }
    if (!IsFeatureUnit()) {
        return FALSE;
    }
    const ULONG length = m_pDescriptor[0];
    *entries = length > CONTROLS_OFFSET ? (length - CONTROLS_OFFSET - 1) / ENTRY_BYTES : 0;
    return TRUE;
}

ULONG CUac2FeatureUnit::EntryPair(ULONG cs, ULONG entry) const
{
    ULONG entries = 0;
    const ULONG k = cs & ~static_cast<ULONG>(UAC2_FU_VENDOR);
    if (!EntryCount(cs, &entries) || entry >= entries || k < 1 || k > 16) {
        return 0;
    }
    const UCHAR* at = IsVendor(cs) ? m_pVendorBlock + UAC2_VENDOR_BLOCK_ENTRIES_OFFSET + entry * ENTRY_BYTES
                                   : m_pDescriptor + CONTROLS_OFFSET + entry * ENTRY_BYTES;
    return (ReadUlong(at) >> (2 * (k - 1))) & 3;
}

BOOLEAN CUac2FeatureUnit::EntryHas(ULONG cs, ULONG entry) const { return EntryPair(cs, entry) != 0; }

NTSTATUS CUac2FeatureUnit::TransferChannel(ULONG cs, ULONG channel, BOOLEAN read, UCHAR* block, ULONG length)
{
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (channel >= count) {
        return STATUS_INVALID_PARAMETER;
    }
    // Channel k of several is logical channel k + 1, as the device numbers it; a control of one channel is the
    // master's, or else the first logical channel's.
    const ULONG bit = read ? PAIR_READABLE : PAIR_WRITABLE;
    const ULONG i = count > 1 ? channel + 1 : channel;
    ULONG cn;
    if ((EntryPair(cs, i) & bit) != 0) {
        cn = i;
    } else if (!IsVendor(cs) && count == 1 && (EntryPair(cs, i + 1) & bit) != 0) {
        cn = i + 1;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return SendEntityRequest(m_pHal, m_pDescriptor[3], read ? static_cast<ULONG>(ENTITY_REQUEST_READ) : 0, UAC2_CUR,
                             static_cast<USHORT>((cs & 0xFF) << 8 | cn), block, length);
}

ULONG CUac2FeatureUnit::LevelLength(ULONG cs) const { return ControlLength(cs); }

NTSTATUS CUac2FeatureUnit::GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution)
{
    if (max == nullptr || min == nullptr || resolution == nullptr || !IsFeatureUnit()) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The range is asked of the first logical channel that has the control, else of the master.
    ULONG cn = 0;
    for (ULONG e = 1; e <= count && cn == 0; ++e) {
        cn = EntryPair(cs, e) != 0 ? e : 0;
    }
    const USHORT value = static_cast<USHORT>((cs & 0xFF) << 8 | cn);
    const ULONG width = LevelLength(cs);
    UCHAR one[RangeBlockBytes(2, 1)];
    status = SendEntityRequest(m_pHal, m_pDescriptor[3], ENTITY_REQUEST_READ, UAC2_RANGE, value, one,
                               RangeBlockBytes(width, 1));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG subranges = RangeCount(one);
    if (subranges == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // Several subranges (steps that differ over the range) are read whole: the level spans all of them at the
    // finest step.
    UCHAR* block = one;
    if (subranges > 1) {
        status = ReadRangeBlock(m_pHal, m_pDescriptor[3], value, width, subranges, &block);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    LONG low = SignedRangeField(block, width, 0, 0);
    LONG high = SignedRangeField(block, width, 0, 1);
    LONG step = SignedRangeField(block, width, 0, 2);
    for (ULONG i = 1; i < subranges; ++i) {
        const LONG subMin = SignedRangeField(block, width, i, 0);
        const LONG subMax = SignedRangeField(block, width, i, 1);
        const LONG subRes = SignedRangeField(block, width, i, 2);
        low = subMin < low ? subMin : low;
        high = subMax > high ? subMax : high;
        step = subRes < step ? subRes : step;
    }
    if (block != one) {
        ExFreePool(block);
    }
    const LONG scale = width == 1 ? 16384 : 256;
    *max = high * scale;
    *min = low * scale;
    *resolution = step * scale;
    return STATUS_SUCCESS;
}

NTSTATUS CUac2FeatureUnit::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    UNREFERENCED_PARAMETER(channel);
    ULONG row = 0;
    const FeatureControl* control = FindControl(cs, &row);
    if (nodeId == nullptr || !HasControl(cs) || control == nullptr || control->interruptKind == NO_INTERRUPT ||
        m_NodeIds[row] == NO_NODE) {
        return STATUS_UNSUCCESSFUL;
    }
    // The node of this very selector: the volume and the software volume are nodes of one kind.
    ULONG count = 0;
    GetNodeCount(&count);
    for (ULONG i = 0; i < count; ++i) {
        ITopoNode* node = nullptr;
        if (NT_SUCCESS(GetNode(i, &node)) && node->GetId() == m_NodeIds[row]) {
            *nodeId = node->GetId();
            node->Refresh();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac2FeatureUnit::Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_FEATURE_UNIT, FEATURE_UNIT_MIN_LENGTH,
                                    [this] {
        ReadMemoryBlock(UAC2_MEM, UAC2_VENDOR_BLOCK_LENGTH_OFFSET, UAC2_ENTITY_TAG, &m_pVendorBlock,
                        &m_ulVendorBlockBytes);
    });
}

NTSTATUS CUac2FeatureUnit::BuildNodes(IAudioHal* hal)
{
    ULONG nextId = 0;
    NTSTATUS status = StartBuild(hal, &nextId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG row = 0; row < CONTROL_COUNT; ++row) {
        const FeatureControl& control = g_Controls[row];
        if (!HasControl(control.cs)) {
            continue;
        }
        BOOLEAN allocated = FALSE;
        const ULONG id = nextId;
        const NTSTATUS built = control.build(hal, this, control.cs, UAC2_ENTITY_TAG, &nextId, &allocated);
        // A node that could not be allocated is left out, except the unit's output, the mute.
        if (!allocated && control.cs != UAC2_FU_MUTE) {
            continue;
        }
        if (NT_SUCCESS(built)) {
            m_NodeIds[row] = id;
        }
        // The vendor switch's result does not stop the software volume, whose own result replaces it.
        if (control.cs == UAC2_FU_VENDOR_SWITCH || control.cs == UAC2_FU_VENDOR_LEVEL) {
            status = built;
        } else if (!NT_SUCCESS(built)) {
            return built;
        }
    }
    return status;
}
