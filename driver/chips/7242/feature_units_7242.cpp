// The chip's feature units: level scales, unit 13's table and LED, forced mute, and their node builders.
#include "chips/7242/feature_units_7242.h"

#include "chips/7242/hal_7242.h"
#include "chips/7242/stream_nodes_7242.h"
#include "core/settings_registry.h"
#include "function/entity_node_builder.h"
#include "function/uac_entity_request.h"
#include "function/uac_level_node.h"

namespace {

// Feature unit subtype, the shortest accepted descriptor, and resolutions in 16.16 form: 0x18000
// is 1.5 and 0x4000 is 0.25.
constexpr UCHAR SUBTYPE_FEATURE_UNIT = 6;
constexpr ULONG FEATURE_UNIT_MIN_LENGTH = 7;
constexpr LONG RESOLUTION_1_5_DB = 0x18000;
constexpr LONG RESOLUTION_0_25_DB = 0x4000;
// Register 1's bits that light the mute LED or set the chip switch.
constexpr ULONG LED_REGISTER = 1;
// Both bits light the LED; bit 4 alone turns it off. The mask limits writes to these two bits.
constexpr USHORT LED_MASK = 0x30;
constexpr USHORT LED_ON = 0x30;
constexpr USHORT LED_OFF = 0x10;

// Bass, mid and treble use one-byte values; every other selector uses two.
BOOLEAN IsToneSelector(ULONG cs) { return cs == UAC1_FU_BASS || cs == UAC1_FU_MID || cs == UAC1_FU_TREBLE; }

// A level scaled by num/den below 0 dB and by 3 above, with 32-bit wrap and division toward zero.
LONG ScaleUp(LONG value, LONG numerator, LONG denominator)
{
    if (value == LEVEL_SILENCE) {
        return value;
    }
    // Scale A (3/2): -256 becomes -384 and +256 becomes 768. The silence value passes through
    // untouched in both directions.
    const LONGLONG scaled = value < 0 ? LONGLONG(value) * numerator / denominator : LONGLONG(value) * 3;
    return static_cast<LONG>(static_cast<ULONG>(scaled));
}

// The inverse: the device's share of a level.
LONG ScaleDown(LONG value, LONG numerator, LONG denominator)
{
    if (value == LEVEL_SILENCE) {
        return value;
    }
    // Inverts ScaleUp: -384 * 2 / 3 = -256 and 768 / 3 = 256. Division truncates toward zero, so
    // odd values lose their remainder.
    return static_cast<LONG>(value < 0 ? LONGLONG(value) * denominator / numerator : LONGLONG(value) / 3);
}

// A 16-bit range value scaled like a level and shifted to 16.16.
LONG ScaleRange(SHORT value, LONG numerator, LONG denominator)
{
    // Scale B (3/8): -8000 * 3 / 8 = -3000, shifted to -768000. A SHORT times 3 fits in 32 bits.
    // The shift goes through ULONG so negative values shift bitwise.
    const LONG scaled = value < 0 ? LONG(value) * numerator / denominator : LONG(value) * 3;
    return static_cast<LONG>(static_cast<ULONG>(scaled) << 8);
}

// Unit 13: the level of a device value (the row before the first row from 1 whose device value lies below it),
// or the value itself past the table.
LONG TableLevel(SHORT device)
{
    // Row 0 is never tested on its own. A device value above row 1's value returns row 0's level.
    // A value below no row's device value falls through and is returned as the level itself.
    for (ULONG i = 1; i < LEVEL_TABLE_7242_ROWS; ++i) {
        if (g_LevelTable7242[i].DeviceValue < device) {
            return g_LevelTable7242[i - 1].Level;
        }
    }
    return device;
}

// Unit 13: the device value of a level (the last row whose level is at or above it).
SHORT TableDeviceValue(SHORT level)
{
    SHORT device = g_LevelTable7242[0].DeviceValue;
    // The scan runs over every row, so the last matching row wins. If no row's level reaches the
    // given level, row 0's device value is returned.
    for (ULONG i = 0; i < LEVEL_TABLE_7242_ROWS; ++i) {
        if (g_LevelTable7242[i].Level >= level) {
            device = g_LevelTable7242[i].DeviceValue;
        }
    }
    return device;
}

// Shifts through ULONG so negative levels move bitwise.
LONG Shift8(LONG value) { return static_cast<LONG>(static_cast<ULONG>(value) << 8); }

template <class TNode, class TInit>
NTSTATUS BuildNode(IAudioHal* hal, CUacEntity* unit, ULONG* nextId, BOOLEAN* allocated, TInit init)
{
    // The node gets the caller's next id. The id advances only when adoption succeeds, so a failed
    // node does not use up an id.
    auto* node = new (NonPagedPoolNx, CHIP_7242_TAG) TNode(nullptr, *nextId);
    *allocated = node != nullptr;
    if (node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = AdoptEntityNode(hal, unit, node, init);
    if (NT_SUCCESS(status)) {
        ++*nextId;
    }
    return status;
}

// The unit's mute node (a missing object fails the builder), then, when the unit has a volume, its volume node
// (a missing object is left out).
template <class TMute, class TVolume>
NTSTATUS BuildMuteAndVolume(IAudioHal* hal, CFeatureUnit7242Base* unit, ULONG nextId, BOOLEAN withVolume)
{
    BOOLEAN allocated = FALSE;
    NTSTATUS status = BuildControlNode<TMute>(hal, unit, UAC1_FU_MUTE, CHIP_7242_TAG, &nextId, &allocated);
    if (!NT_SUCCESS(status) || !withVolume) {
        return status;
    }
    status = BuildControlNode<TVolume>(hal, unit, UAC1_FU_VOLUME, CHIP_7242_TAG, &nextId, &allocated);
    // Failing to allocate the volume node still returns success. The unit then simply has no
    // volume node.
    return allocated ? status : STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared

NTSTATUS CFeatureUnit7242Base::InitShort(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_FEATURE_UNIT, FEATURE_UNIT_MIN_LENGTH);
}

NTSTATUS CFeatureUnit7242Base::ReadRange16(ULONG cs, LONG cn, SHORT* max, SHORT* min)
{
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (cn < 0) {
        // The first logical channel that has the control, else the master.
        ULONG entries = 0;
        EntryCount(cs, &entries);
        cn = 0;
        // Entry 0 is the master. The scan stops at the first logical channel with the control, and
        // cn stays 0 if there is none.
        for (ULONG e = 1; e < entries && cn == 0; ++e) {
            cn = EntryHas(cs, e) ? LONG(e) : 0;
        }
    }
    const UCHAR requests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
    SHORT answers[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR block[2] = {};
        // The request goes to the unit ID in descriptor byte 3. wValue holds the control selector
        // in its high byte and the channel number in its low byte.
        status = SendEntityRequest(m_pHal, m_pDescriptor[3], ENTITY_REQUEST_READ, requests[i],
                                   static_cast<USHORT>((cs & 0xFF) << 8 | ULONG(cn)), block, sizeof(block));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Answers are little-endian. The GET_RES answer is read but not returned.
        answers[i] = static_cast<SHORT>(block[0] | block[1] << 8);
    }
    *max = answers[0];
    *min = answers[1];
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Scales A and B

NTSTATUS CFeatureUnit7242Scaled::GetValue(ULONG cs, ULONG channel, LONG* value)
{
    NTSTATUS status = CUac1FeatureUnit::GetValue(cs, channel, value);
    if (NT_SUCCESS(status)) {
        *value = ScaleUp(*value, m_lNumerator, m_lDenominator);
    }
    return status;
}

NTSTATUS CFeatureUnit7242Scaled::SetValue(ULONG cs, ULONG channel, LONG value)
{
    return CUac1FeatureUnit::SetValue(cs, channel, ScaleDown(value, m_lNumerator, m_lDenominator));
}

NTSTATUS CFeatureUnit7242Scaled::GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution)
{
    if (!IsFeatureUnit() || max == nullptr || min == nullptr || resolution == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    SHORT deviceMax = 0;
    SHORT deviceMin = 0;
    NTSTATUS status = ReadRange16(cs, -1, &deviceMax, &deviceMin);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *max = ScaleRange(static_cast<SHORT>(deviceMax & m_usMaxMask), m_lNumerator, m_lDenominator);
    *min = ScaleRange(deviceMin, m_lNumerator, m_lDenominator);
    *resolution = RESOLUTION_1_5_DB;
    return STATUS_SUCCESS;
}

NTSTATUS CFeatureUnit7242B::GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution)
{
    if (IsToneSelector(cs)) {
        // Tone selectors use the base class's one-byte range rather than the scaled two-byte one.
        return CUac1FeatureUnit::GetRange(cs, max, min, resolution);
    }
    return CFeatureUnit7242Scaled::GetRange(cs, max, min, resolution);
}

NTSTATUS CFeatureUnit7242BSoftMute::BuildNodes(IAudioHal* hal)
{
    ULONG nextId = 0;
    NTSTATUS status = StartBuild(hal, &nextId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return BuildMuteAndVolume<CMuteNode7242Soft, CVolumeNode>(hal, this, nextId, HasControl(UAC1_FU_VOLUME));
}

NTSTATUS CFeatureUnit7242BSwitch::InitSwitch(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    // The descriptor must be a class-specific feature unit of at least seven bytes. This is
    // checked here because this path does not go through InitEntityFromDescriptor.
    if (descriptor == nullptr || device == nullptr || hal == nullptr || descriptor[0] < FEATURE_UNIT_MIN_LENGTH ||
        descriptor[1] != 0x24 || descriptor[2] != SUBTYPE_FEATURE_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InitDescriptor(descriptor, device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = BuildNodes(hal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The switch node's id follows every node the HAL already holds, including those just built.
    ULONG nextId = hal->GetNodeCount();
    BOOLEAN allocated = FALSE;
    status = BuildNode<CHalSwitchNode7242>(hal, this, &nextId, &allocated, [&](CHalSwitchNode7242* n) {
        n->SetHal(Hal7242From(hal));
        return n->InitSingleChannel(static_cast<ITopoNode*>(this), hal->GetDeviceObject());
    });
    // A switch node that could not be allocated is left out, and initialisation still succeeds.
    // Only an initialisation failure is returned.
    if (allocated && !NT_SUCCESS(status)) {
        return status;
    }
    ChainNodes();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Forced mute

CFeatureUnit7242HpSense::CFeatureUnit7242HpSense(PUNKNOWN outer, ULONG id) : CFeatureUnit7242A(outer, id)
{
    // Guards the pair of mute bytes so that each request is sent from a consistent snapshot.
    KeInitializeMutex(&m_MuteLock, 0);
}

NTSTATUS CFeatureUnit7242HpSense::GetValue(ULONG cs, ULONG channel, BYTE* value)
{
    if (channel != 0 || value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[1] = {};
    KeWaitForSingleObject(&m_MuteLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = SendEntityRequest(m_pHal, m_pDescriptor[3], ENTITY_REQUEST_READ, UAC1_GET_CUR,
                                        static_cast<USHORT>((cs & 0xFF) << 8), block, sizeof(block));
    if (NT_SUCCESS(status)) {
        *value = block[0];
        // The value read back from the device is stored as the user mute.
        m_bUserMute = block[0];
    }
    KeReleaseMutex(&m_MuteLock, FALSE);
    return status;
}

NTSTATUS CFeatureUnit7242HpSense::SetValue(ULONG cs, ULONG channel, BYTE value)
{
    if (channel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    KeWaitForSingleObject(&m_MuteLock, Executive, KernelMode, FALSE, nullptr);
    m_bUserMute = value;
    // The device stays muted while either the user or the sensing asks for it.
    UCHAR block[1] = {static_cast<UCHAR>(m_bUserMute | m_bForcedMute)};
    const NTSTATUS status = SendEntityRequest(m_pHal, m_pDescriptor[3], 0, UAC1_SET_CUR,
                                              static_cast<USHORT>((cs & 0xFF) << 8), block, sizeof(block));
    KeReleaseMutex(&m_MuteLock, FALSE);
    return status;
}

NTSTATUS CFeatureUnit7242HpSense::SetForcedMute(BYTE value)
{
    KeWaitForSingleObject(&m_MuteLock, Executive, KernelMode, FALSE, nullptr);
    m_bForcedMute = value;
    // This calls SetValue while the mutex is held. A kernel mutex can be reacquired by the thread
    // that owns it, so the inner wait does not block.
    const NTSTATUS status = static_cast<IUacBoolControl*>(this)->SetValue(UAC1_FU_MUTE, 0, m_bUserMute);
    KeReleaseMutex(&m_MuteLock, FALSE);
    return status;
}

// ---------------------------------------------------------------------------------------------------------------
// Unit 13

NTSTATUS CFeatureUnit7242Led::InitLed(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_FEATURE_UNIT, FEATURE_UNIT_MIN_LENGTH,
                                    [&] {
                                        // Both registry values are one byte wide and are read into
                                        // the LED fields while the entity is initialised.
                                        m_pHal7242 = Hal7242From(hal);
                                        PDEVICE_OBJECT deviceObject = hal->GetDeviceObject();
                                        RegistryAccessSettings(deviceObject, REGISTRY_READ, &m_bLedEnable, 1,
                                                               u"NeedMuteLED");
                                        RegistryAccessSettings(deviceObject, REGISTRY_READ, &m_bLedReverse, 1,
                                                               u"ReverseMuteLED");
                                    });
}

NTSTATUS CFeatureUnit7242Led::BuildNodes(IAudioHal* hal)
{
    ULONG nextId = 0;
    NTSTATUS status = StartBuild(hal, &nextId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return BuildMuteAndVolume<CMuteNode7242, CVolumeNode7242>(hal, this, nextId, HasControl(UAC1_FU_VOLUME));
}

NTSTATUS CFeatureUnit7242Led::SetValue(ULONG cs, ULONG channel, BYTE value)
{
    const NTSTATUS status = CUac1FeatureUnit::SetValue(cs, channel, value);
    if (NT_SUCCESS(status) && m_bLedEnable != 0 && m_pHal7242 != nullptr) {
        // The LED shows the mute, or its opposite when it is wired reversed.
        const BOOLEAN lit = (value != 0) != (m_bLedReverse == 1);
        // The LED only follows a mute the device has accepted.
        m_pHal7242->WriteChipRegister(LED_REGISTER, lit ? LED_ON : LED_OFF, LED_MASK);
    }
    return status;
}

NTSTATUS CFeatureUnit7242Led::LedChannelNumber(ULONG cs, ULONG channel, ULONG* cn)
{
    ULONG count = 0;
    if (!NT_SUCCESS(GetChannelCount(cs, &count)) || channel >= count) {
        return STATUS_INVALID_PARAMETER;
    }
    // With several channels, index 0 means entry 1 because entry 0 is the master. A single-channel
    // control uses the master entry.
    const ULONG entry = count > 1 ? channel + 1 : channel;
    if (!EntryHas(cs, entry)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Channels 5 and 6 go out as 7 and 8 and the other way round, on a unit whose control reaches 7 and 8.
    static const ULONG exchanged[9] = {0, 1, 2, 3, 4, 7, 8, 5, 6};
    *cn = entry < 9 && EntryHas(cs, 7) && EntryHas(cs, 8) ? exchanged[entry] : entry;
    return STATUS_SUCCESS;
}

NTSTATUS CFeatureUnit7242Led::GetValue(ULONG cs, ULONG channel, LONG* value)
{
    ULONG cn = 0;
    if (value == nullptr || !NT_SUCCESS(LedChannelNumber(cs, channel, &cn))) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG length = IsToneSelector(cs) ? 1 : 2;
    UCHAR block[2] = {};
    const NTSTATUS status = SendEntityRequest(m_pHal, m_pDescriptor[3], ENTITY_REQUEST_READ, UAC1_GET_CUR,
                                              static_cast<USHORT>((cs & 0xFF) << 8 | cn), block, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length == 1) {
        *value = LONG(static_cast<int8_t>(block[0])) * 16384;
        return status;
    }
    const SHORT device = static_cast<SHORT>(block[0] | block[1] << 8);
    *value = device == -32768 ? LEVEL_SILENCE : Shift8(TableLevel(device));
    return status;
}

NTSTATUS CFeatureUnit7242Led::SetValue(ULONG cs, ULONG channel, LONG value)
{
    ULONG cn = 0;
    if (!NT_SUCCESS(LedChannelNumber(cs, channel, &cn))) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[2] = {};
    ULONG length = 2;
    if (IsToneSelector(cs)) {
        // Inverts the read: a value shifted right by 14 gives the signed count of 0.25 dB steps.
        block[0] = static_cast<UCHAR>(value >> 14);
        length = 1;
    } else {
        // The level is taken back to 1/256 dB before the table lookup, and silence maps to -32768.
        const SHORT device = value == LEVEL_SILENCE ? SHORT(-32768) : TableDeviceValue(static_cast<SHORT>(value >> 8));
        block[0] = static_cast<UCHAR>(device);
        block[1] = static_cast<UCHAR>(USHORT(device) >> 8);
    }
    return SendEntityRequest(m_pHal, m_pDescriptor[3], 0, UAC1_SET_CUR,
                             static_cast<USHORT>((cs & 0xFF) << 8 | cn), block, length);
}

NTSTATUS CFeatureUnit7242Led::GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution)
{
    if (!IsFeatureUnit() || max == nullptr || min == nullptr || resolution == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    SHORT deviceMax = 0;
    SHORT deviceMin = 0;
    // The range is always asked of channel 1, not of the first channel found.
    NTSTATUS status = ReadRange16(cs, 1, &deviceMax, &deviceMin);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *max = Shift8(TableLevel(deviceMax));
    *min = Shift8(TableLevel(deviceMin));
    *resolution = RESOLUTION_0_25_DB;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Unit 16

NTSTATUS CFeatureUnit7242StreamMute::BuildNodes(IAudioHal* hal)
{
    ULONG nextId = 0;
    NTSTATUS status = StartBuild(hal, &nextId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN allocated = FALSE;
    // Unlike the mute and volume builders, a node that could not be allocated is returned as a
    // failure here.
    return BuildControlNode<CStreamMuteNode7242>(hal, this, UAC1_FU_MUTE, CHIP_7242_TAG, &nextId, &allocated);
}

// ---------------------------------------------------------------------------------------------------------------
// Chip switch

NTSTATUS CHalSwitchNode7242::GetValue(ULONG channel, BYTE* value)
{
    // Only channel 0 exists, and it must be within the node's channel count.
    if (channel != 0 || channel >= m_ulChannels || value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return CHalSwitchNode::GetValue(channel, value);
}

NTSTATUS CHalSwitchNode7242::SetValue(ULONG channel, BYTE value)
{
    if (m_pHal7242 == nullptr || channel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Holding the value lock keeps the register write and the cached value together.
    CKMutexLockHold hold(m_ValueLock);
    // This mapping is the reverse of the LED unit's: a nonzero value writes LED_OFF (bit 4 only)
    // and zero writes both bits.
    const NTSTATUS status = m_pHal7242->WriteChipRegister(LED_REGISTER, value != 0 ? LED_OFF : LED_ON, LED_MASK);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The base stores the value only after the chip register has been written successfully.
    return CHalSwitchNode::SetValue(channel, value);
}
