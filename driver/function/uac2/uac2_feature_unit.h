// CUac2FeatureUnit: the entity of one USB Audio Class 2.0 Feature Unit descriptor. Each control owns a pair of bits
// per channel (readable, writable) in the descriptor or, for the vendor controls, in the vendor control block the
// unit keeps in its memory space. The unit builds a device-bound node per control and turns the nodes' channel
// indexes and values into CUR and RANGE requests.
#pragma once

#include "function/uac_feature_controls.h"

// Control selectors of a 2.0 feature unit that the driver uses; bit 7 marks a vendor control.
enum UAC2_FEATURE_CONTROL : ULONG {
    UAC2_FU_MUTE = 1,
    UAC2_FU_VOLUME = 2,
    UAC2_FU_BASS = 3,
    UAC2_FU_MID = 4,
    UAC2_FU_TREBLE = 5,
    UAC2_FU_AGC = 7,
    UAC2_FU_LOUDNESS = 10,
    UAC2_FU_INPUT_GAIN_PAD = 12,
    UAC2_FU_VENDOR_LEVEL = 0x82,
    UAC2_FU_VENDOR_SWITCH = 0x90,
    UAC2_FU_VENDOR = 0x80,
};

// The controls the unit builds nodes for.
inline constexpr ULONG UAC2_FEATURE_NODE_SLOTS = 10;

// The vendor control block in the unit's memory space: its length at 16, one 32-bit entry per channel from 18.
inline constexpr USHORT UAC2_VENDOR_BLOCK_LENGTH_OFFSET = 0x10;
inline constexpr ULONG UAC2_VENDOR_BLOCK_ENTRIES_OFFSET = 18;

class CUac2FeatureUnit : public CUacFeatureControls {
public:
    CUac2FeatureUnit(PUNKNOWN outer, ULONG id);
    ~CUac2FeatureUnit() override;

    virtual NTSTATUS BuildNodes(IAudioHal* hal);

    // IUacIntControl
    NTSTATUS GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution) override;

    // The node built for the control that changed, refreshed.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;

    NTSTATUS Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

protected:
    BOOLEAN IsFeatureUnit() const override;
    BOOLEAN EntryCount(ULONG cs, ULONG* entries) const override;
    // An entry has the control when either bit of its pair is set.
    BOOLEAN EntryHas(ULONG cs, ULONG entry) const override;
    // The selector's bit pair in an entry (bit 0 readable, bit 1 writable); 0 past the entries.
    ULONG EntryPair(ULONG cs, ULONG entry) const;
    // CUR of one channel: the channel number it goes out with, then the transfer of length bytes.
    NTSTATUS TransferChannel(ULONG cs, ULONG channel, BOOLEAN read, UCHAR* block, ULONG length) override;
    ULONG LevelLength(ULONG cs) const override;

    UCHAR* m_pVendorBlock = nullptr;  // non-paged, "UA20"; NULL without a block
    ULONG m_ulVendorBlockBytes = 0;   // bytes allocated for the block
    ULONG m_NodeIds[UAC2_FEATURE_NODE_SLOTS] = {};  // per control in build order, the id of its node
};
