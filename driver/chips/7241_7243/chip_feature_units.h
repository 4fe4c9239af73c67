// The feature units of the 7241 and 7243 chips: class requests only, on/off controls on the master channel only,
// no vendor controls, and each unit's own conversion between 16.16 dB levels and the chip's volume registers,
// with the fixed range the chip's volume stage has.
#pragma once

#include "function/uac1/uac1_feature_unit.h"

// Node pools of the two chips.
inline constexpr ULONG CHIP_7241_NODE_TAG = MakePoolTag('1', '4', '2', '7');
inline constexpr ULONG CHIP_7243_NODE_TAG = MakePoolTag('7', '2', '4', '3');

// How one unit type turns a signed 16-bit register value into a level and back, and the range it reports.
struct ChipLevelScale {
    LONG (*read)(LONG device);  // register value (never the silence word) to 16.16 dB
    LONG (*write)(LONG level);  // 16.16 dB (never silence) to register value, before saturation to 16 bits
    LONG max;
    LONG min;
    LONG step;
    // The tone controls (bass, mid, treble) travel as one byte in 1/4 dB, unconverted, with the device's range.
    BOOLEAN toneBytes;
    ULONG nodeTag;
};

class CChipFeatureUnit : public CUac1FeatureUnit {
public:
    using CUacFeatureControls::GetValue;
    using CUacFeatureControls::SetValue;

    // On/off controls have one channel, the master; levels count as the class's unit does.
    NTSTATUS GetChannelCount(ULONG cs, ULONG* count) override;
    // IUacIntControl: levels through the unit's scale.
    NTSTATUS GetValue(ULONG cs, ULONG channel, LONG* value) override;
    NTSTATUS SetValue(ULONG cs, ULONG channel, LONG value) override;
    NTSTATUS GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution) override;

    // The walker's single call; no vendor control map is read.
    NTSTATUS InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    // The class nodes of selectors 1 to 5, 7 and 10, under the chip's node tag.
    NTSTATUS BuildNodes(IAudioHal* hal) override;

protected:
    CChipFeatureUnit(PUNKNOWN outer, ULONG id, const ChipLevelScale& scale) : CUac1FeatureUnit(outer, id), m_Scale(scale)
    {
    }
    NTSTATUS TransferChannel(ULONG cs, ULONG channel, BOOLEAN read, UCHAR* block, ULONG length) override;
    ULONG LevelLength(ULONG cs) const override;

private:
    BOOLEAN IsToneByte(ULONG cs) const;

    const ChipLevelScale& m_Scale;
};

extern const ChipLevelScale g_Scale7241A;
extern const ChipLevelScale g_Scale7241B;
extern const ChipLevelScale g_Scale7241C;
extern const ChipLevelScale g_Scale7243A;
extern const ChipLevelScale g_Scale7243B;
extern const ChipLevelScale g_Scale7243C;

#define CHIP_FEATURE_UNIT(name, scale)                                                                                 \
    class name : public CChipFeatureUnit {                                                                             \
    public:                                                                                                            \
        name(PUNKNOWN outer, ULONG id) : CChipFeatureUnit(outer, id, scale) {}                                        \
    }

CHIP_FEATURE_UNIT(CFeatureUnit7241A, g_Scale7241A);  // unit 9 of a 7241
CHIP_FEATURE_UNIT(CFeatureUnit7241B, g_Scale7241B);  // units 13 and 14 of a 7241
CHIP_FEATURE_UNIT(CFeatureUnit7241C, g_Scale7241C);  // units 10, 11 and 12 of a 7241
CHIP_FEATURE_UNIT(CFeatureUnit7243A, g_Scale7243A);  // unit 9 of a 7243
CHIP_FEATURE_UNIT(CFeatureUnit7243B, g_Scale7243B);  // unit 13 of a 7243
CHIP_FEATURE_UNIT(CFeatureUnit7243C, g_Scale7243C);  // unit 10 of a 7243

#undef CHIP_FEATURE_UNIT
