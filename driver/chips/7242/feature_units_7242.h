// The chip's feature units. Its volume registers count in steps other than the class's 1/256 dB (scale A on the
// analog-mix units, scale B on the record units), unit 13 follows a level table of its own and can drive a mute
// LED, unit 11 can be muted by headphone sensing, and on some products a unit mutes in software, offers a chip
// switch, or mutes the capture data of the S/PDIF input.
#pragma once

#include "function/uac1/uac1_feature_unit.h"
#include "function/uac_switch_node.h"
#include "platform/sync.h"

inline constexpr ULONG CHIP_7242_TAG = MakePoolTag('7', '2', '4', '2');

class CHal7242;

// What the chip's units share: the range read with two-byte requests and the initialisations that read no vendor
// control map.
class CFeatureUnit7242Base : public CUac1FeatureUnit {
public:
    CFeatureUnit7242Base(PUNKNOWN outer, ULONG id) : CUac1FeatureUnit(outer, id) {}
    using CUac1FeatureUnit::GetValue;
    using CUac1FeatureUnit::SetValue;

    // The descriptor kept and the nodes built and chained, without the vendor control map.
    NTSTATUS InitShort(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

protected:
    // GET_MAX and GET_MIN of two bytes, asked of channel number cn, or of the base's channel when cn is -1.
    NTSTATUS ReadRange16(ULONG cs, LONG cn, SHORT* max, SHORT* min);
};

// A unit whose device steps are other than the class's 1/256 dB: below 0 dB a level is the device value times
// numerator / denominator, above it three times the device value; the range's maximum is first cut by maxMask.
class CFeatureUnit7242Scaled : public CFeatureUnit7242Base {
public:
    CFeatureUnit7242Scaled(PUNKNOWN outer, ULONG id, LONG numerator, LONG denominator, USHORT maxMask)
        : CFeatureUnit7242Base(outer, id), m_lNumerator(numerator), m_lDenominator(denominator), m_usMaxMask(maxMask)
    {
    }
    using CFeatureUnit7242Base::GetValue;
    using CFeatureUnit7242Base::SetValue;
    NTSTATUS GetValue(ULONG cs, ULONG channel, LONG* value) override;
    NTSTATUS SetValue(ULONG cs, ULONG channel, LONG value) override;
    // Two-byte requests for every selector; the resolution is always 1.5 dB.
    NTSTATUS GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution) override;

private:
    const LONG m_lNumerator;
    const LONG m_lDenominator;
    const USHORT m_usMaxMask;
};

// Scale A: 1.5/256 dB per device step below 0 dB, 3/256 dB above.
class CFeatureUnit7242A : public CFeatureUnit7242Scaled {
public:
    CFeatureUnit7242A(PUNKNOWN outer, ULONG id) : CFeatureUnit7242Scaled(outer, id, 3, 2, 0xFFF0) {}
};

// Scale B: 3/8 x 1/256 dB per device step below 0 dB, 3/256 dB above; the tone ranges are the class's.
class CFeatureUnit7242B : public CFeatureUnit7242Scaled {
public:
    CFeatureUnit7242B(PUNKNOWN outer, ULONG id) : CFeatureUnit7242Scaled(outer, id, 3, 8, 0xFF00) {}
    NTSTATUS GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution) override;
};

// Mute (and volume) in software only.
class CFeatureUnit7242BSoftMute : public CFeatureUnit7242B {
public:
    CFeatureUnit7242BSoftMute(PUNKNOWN outer, ULONG id) : CFeatureUnit7242B(outer, id) {}
    NTSTATUS BuildNodes(IAudioHal* hal) override;
};

// The class's nodes plus a chip switch on register 1.
class CFeatureUnit7242BSwitch : public CFeatureUnit7242B {
public:
    CFeatureUnit7242BSwitch(PUNKNOWN outer, ULONG id) : CFeatureUnit7242B(outer, id) {}
    NTSTATUS InitSwitch(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
};

// Unit 11 on the product with headphone sensing: the device is muted while the user or the sensing says so.
class CFeatureUnit7242HpSense : public CFeatureUnit7242A {
public:
    CFeatureUnit7242HpSense(PUNKNOWN outer, ULONG id);
    using CFeatureUnit7242A::GetValue;
    using CFeatureUnit7242A::SetValue;
    NTSTATUS GetValue(ULONG cs, ULONG channel, BYTE* value) override;
    NTSTATUS SetValue(ULONG cs, ULONG channel, BYTE value) override;
    // Called by the jack-poll thread: the device gets the user's mute or the forced one.
    NTSTATUS SetForcedMute(BYTE value);

    BYTE ForcedMute() const { return m_bForcedMute; }
    BYTE UserMute() const { return m_bUserMute; }

private:
    // Each request carries user OR forced as they stand when it is sent, so neither the poll nor a property
    // request can send a mute the other has already replaced.
    KMUTEX m_MuteLock;
    BYTE m_bForcedMute = 0;
    BYTE m_bUserMute = 0;
};

// Unit 13: the render unit with its level table, the mute LED and the stream nodes that act while S/PDIF plays.
class CFeatureUnit7242Led : public CFeatureUnit7242Base {
public:
    CFeatureUnit7242Led(PUNKNOWN outer, ULONG id) : CFeatureUnit7242Base(outer, id) {}
    using CFeatureUnit7242Base::GetValue;
    NTSTATUS SetValue(ULONG cs, ULONG channel, BYTE value) override;
    NTSTATUS GetValue(ULONG cs, ULONG channel, LONG* value) override;
    NTSTATUS SetValue(ULONG cs, ULONG channel, LONG value) override;
    NTSTATUS GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution) override;
    NTSTATUS BuildNodes(IAudioHal* hal) override;
    NTSTATUS InitLed(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

private:
    // The channel number of a channel index under the unit's own rule (no fallback to another entry).
    NTSTATUS LedChannelNumber(ULONG cs, ULONG channel, ULONG* cn);

    BYTE m_bLedEnable = 0;
    BYTE m_bLedReverse = 0;
    CHal7242* m_pHal7242 = nullptr;
};

// Unit 16: one stream mute node on the S/PDIF input of the capture selector.
class CFeatureUnit7242StreamMute : public CFeatureUnit7242Base {
public:
    CFeatureUnit7242StreamMute(PUNKNOWN outer, ULONG id) : CFeatureUnit7242Base(outer, id) {}
    NTSTATUS BuildNodes(IAudioHal* hal) override;
};

// A chip switch on register 1 (bits 4 and 5), cached and persisted like any HAL switch.
class CHalSwitchNode7242 : public CHalSwitchNode {
public:
    CHalSwitchNode7242(PUNKNOWN outer, ULONG id) : CHalSwitchNode(outer, id) {}
    NTSTATUS GetValue(ULONG channel, BYTE* value) override;
    NTSTATUS SetValue(ULONG channel, BYTE value) override;
    void SetHal(CHal7242* hal) { m_pHal7242 = hal; }

private:
    CHal7242* m_pHal7242 = nullptr;
};

// Unit 13's level table: the level in 1/256 dB that each device value stands for.
struct LevelRow7242 {
    SHORT Level;
    SHORT DeviceValue;
};
inline constexpr ULONG LEVEL_TABLE_7242_ROWS = 39;
extern const LevelRow7242 g_LevelTable7242[LEVEL_TABLE_7242_ROWS];
