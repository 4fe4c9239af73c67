// CUac1FeatureUnit: the entity of one USB Audio Class 1.0 Feature Unit descriptor. It builds a device-bound node
// for every control the unit has and turns the nodes' channel indexes and values into the unit's class requests
// (and, for the controls of its vendor control map, vendor requests).
#pragma once

#include "function/uac_feature_controls.h"

// Control selectors of a feature unit; bit 7 marks a vendor control.
enum UAC1_FEATURE_CONTROL : ULONG {
    UAC1_FU_MUTE = 1,
    UAC1_FU_VOLUME = 2,
    UAC1_FU_BASS = 3,
    UAC1_FU_MID = 4,
    UAC1_FU_TREBLE = 5,
    UAC1_FU_AGC = 7,
    UAC1_FU_LOUDNESS = 10,
    UAC1_FU_VENDOR_8B = 0x8B,
    UAC1_FU_VENDOR_8C = 0x8C,
    UAC1_FU_VENDOR = 0x80,
};

// The unit's vendor control map as the device keeps it in its memory space.
inline constexpr USHORT VENDOR_MAP_LENGTH_OFFSET = 0x10;
inline constexpr ULONG VENDOR_MAP_ENTRY_SIZE_OFFSET = 18;
inline constexpr ULONG VENDOR_MAP_ENTRIES_OFFSET = 19;

class CUac1FeatureUnit : public CUacFeatureControls {
public:
    CUac1FeatureUnit(PUNKNOWN outer, ULONG id);
    ~CUac1FeatureUnit() override;

    // The number of channels that have the control (both interfaces).
    NTSTATUS GetChannelCount(ULONG cs, ULONG* count) override;
    // Builds the unit's nodes; a chip unit replaces it.
    virtual NTSTATUS BuildNodes(IAudioHal* hal);

    // IUacIntControl
    NTSTATUS GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution) override;

    // The unit asks nothing of the HAL on an interrupt: the HAL refreshes all its nodes.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;

    // The walker's single call: the descriptor, the device pointer the requests go through, the HAL that takes
    // the nodes.
    NTSTATUS InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);
    BOOLEAN HasControl(ULONG cs) override;

protected:
    // The nodes of every control the unit has (a vendor selector only with a vendor map), allocated under tag.
    NTSTATUS BuildNodesWithTag(IAudioHal* hal, ULONG tag);
    // Whether the descriptor copy is a feature unit's.
    BOOLEAN IsFeatureUnit() const;
    // Entries of the descriptor (master first) or, for a vendor selector, of the vendor map; FALSE when the
    // selector's entries do not exist (a vendor selector without a map).
    BOOLEAN EntryCount(ULONG cs, ULONG* entries) const;
    BOOLEAN EntryHas(ULONG cs, ULONG entry) const;
    // The channel number a channel index of the control goes out with.
    NTSTATUS ChannelNumber(ULONG cs, ULONG channel, ULONG* cn);
    // GET_CUR or SET_CUR of one channel with the selector's block (read: length bytes into block).
    NTSTATUS TransferChannel(ULONG cs, ULONG channel, BOOLEAN read, UCHAR* block, ULONG length) override;
    ULONG LevelLength(ULONG cs) const override;

    UCHAR* m_pVendorMap = nullptr;  // non-paged, "UA10"; NULL without a map
    ULONG m_ulVendorMapBytes = 0;   // bytes allocated for the map
};
