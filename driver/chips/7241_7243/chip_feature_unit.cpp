// The feature unit shared by the 7241 and 7243 chips.
#include "chips/7241_7243/chip_feature_units.h"

#include "function/entity_node_builder.h"
#include "function/node_kinds.h"
#include "function/uac_entity_request.h"

namespace {

constexpr UCHAR SUBTYPE_FEATURE_UNIT = 6;
constexpr ULONG FEATURE_UNIT_MIN_LENGTH = 7;
constexpr LONG REGISTER_SILENCE = -32768;

BOOLEAN IsOnOff(ULONG cs) { return cs == UAC1_FU_MUTE || cs == UAC1_FU_AGC || cs == UAC1_FU_LOUDNESS; }
BOOLEAN IsTone(ULONG cs) { return cs == UAC1_FU_BASS || cs == UAC1_FU_MID || cs == UAC1_FU_TREBLE; }

LONG Saturate16(LONG v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

}  // namespace

BOOLEAN CChipFeatureUnit::IsToneByte(ULONG cs) const { return m_Scale.toneBytes && IsTone(cs); }

ULONG CChipFeatureUnit::LevelLength(ULONG cs) const { return IsToneByte(cs) ? 1 : 2; }

NTSTATUS CChipFeatureUnit::GetChannelCount(ULONG cs, ULONG* count)
{
    if (!IsOnOff(cs)) {
        return CUac1FeatureUnit::GetChannelCount(cs, count);
    }
    if (count == nullptr || !IsFeatureUnit()) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CChipFeatureUnit::TransferChannel(ULONG cs, ULONG channel, BOOLEAN read, UCHAR* block, ULONG length)
{
    ULONG entry = 0;
    if (IsOnOff(cs)) {
        // On/off controls are the master's, whatever the per-channel bits say.
        if (channel != 0) {
            return STATUS_INVALID_PARAMETER;
        }
    } else {
        ULONG count = 0;
        NTSTATUS status = GetChannelCount(cs, &count);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (channel >= count) {
            return STATUS_INVALID_PARAMETER;
        }
        // Channel k is logical channel k + 1, or the master when the control has one channel; that entry itself
        // has to have the control, and goes out as its own number.
        entry = count > 1 ? channel + 1 : channel;
        if (!EntryHas(cs, entry)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return SendEntityRequest(m_pHal, m_pDescriptor[3], read ? ULONG{ENTITY_REQUEST_READ} : 0,
                             read ? UAC1_GET_CUR : UAC1_SET_CUR, static_cast<USHORT>((cs & 0xFF) << 8 | entry), block,
                             length);
}

NTSTATUS CChipFeatureUnit::GetValue(ULONG cs, ULONG channel, LONG* value)
{
    if (value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[2] = {};
    const ULONG length = LevelLength(cs);
    NTSTATUS status = TransferChannel(cs, channel, TRUE, block, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length == 1) {
        *value = LevelFromWire(block, length);
        return STATUS_SUCCESS;
    }
    const LONG d = static_cast<SHORT>(block[0] | block[1] << 8);
    *value = d == REGISTER_SILENCE ? LEVEL_SILENCE : m_Scale.read(d);
    return STATUS_SUCCESS;
}

NTSTATUS CChipFeatureUnit::SetValue(ULONG cs, ULONG channel, LONG value)
{
    UCHAR block[2];
    const ULONG length = LevelLength(cs);
    if (length == 1) {
        LevelToWire(value, block, length);
    } else {
        const LONG d = IsLevelSilence(value) ? REGISTER_SILENCE : Saturate16(m_Scale.write(value));
        block[0] = static_cast<UCHAR>(d);
        block[1] = static_cast<UCHAR>(d >> 8);
    }
    return TransferChannel(cs, channel, FALSE, block, length);
}

NTSTATUS CChipFeatureUnit::GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution)
{
    // The device is still asked, and has to answer, before its fixed range is reported.
    NTSTATUS status = CUac1FeatureUnit::GetRange(cs, max, min, resolution);
    if (!NT_SUCCESS(status) || IsToneByte(cs)) {
        return status;
    }
    *max = m_Scale.max;
    *min = m_Scale.min;
    *resolution = m_Scale.step;
    return STATUS_SUCCESS;
}

NTSTATUS CChipFeatureUnit::InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_FEATURE_UNIT, FEATURE_UNIT_MIN_LENGTH);
}

NTSTATUS CChipFeatureUnit::BuildNodes(IAudioHal* hal)
{
    // Without a vendor control map the vendor selectors have no entries, so only the class controls are built.
    return BuildNodesWithTag(hal, m_Scale.nodeTag);
}
