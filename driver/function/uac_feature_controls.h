// What the feature-unit entities of both class versions share: the on/off and level interfaces their nodes call,
// with each value read or written through the unit's own transfer of one channel's parameter block, and levels
// converted between their wire form and level values.
#pragma once

#include "function/uac_controls.h"
#include "function/uac_entity.h"

class CUacFeatureControls : public IUacBoolControl, public IUacIntControl, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    CUacFeatureControls(PUNKNOWN outer, ULONG id) : CUacEntity(outer, id) {}

    // IUacBoolControl: one byte, as it stands.
    NTSTATUS GetValue(ULONG cs, ULONG channel, BYTE* value) override;
    NTSTATUS SetValue(ULONG cs, ULONG channel, BYTE value) override;
    // IUacIntControl: levels of the selector's wire width.
    NTSTATUS GetValue(ULONG cs, ULONG channel, LONG* value) override;
    NTSTATUS SetValue(ULONG cs, ULONG channel, LONG value) override;
    // Both interfaces: the logical channels that have the control or, when none has it, 1 for a control of the
    // master alone; a control no channel has gives 0 and STATUS_UNSUCCESSFUL.
    NTSTATUS GetChannelCount(ULONG cs, ULONG* count) override;

    // Whether any channel of the unit, the master included, has the control.
    virtual BOOLEAN HasControl(ULONG cs);

protected:
    // Whether the descriptor copy is a feature unit's.
    virtual BOOLEAN IsFeatureUnit() const = 0;
    // Entries of the control's bitmaps, master first: the descriptor's or, for a vendor selector, the vendor
    // block's; FALSE when the selector's entries do not exist (a vendor selector without a block).
    virtual BOOLEAN EntryCount(ULONG cs, ULONG* entries) const = 0;
    // Whether the entry has the control; FALSE past the entries.
    virtual BOOLEAN EntryHas(ULONG cs, ULONG entry) const = 0;
    // The entries of entryBytes each from entriesOffset in a block read from the unit's memory space, as far as
    // both the block's own 16-bit length at lengthOffset and the bytes that were read reach.
    static ULONG BlockEntryCount(const UCHAR* block, ULONG bytes, USHORT lengthOffset, ULONG entriesOffset,
                                 ULONG entryBytes);
    // The first step of building the nodes: the unit's id (bUnitID), its kind (the subtype) and its single source
    // (bSourceID) from the descriptor copy, and the first node id. A unit without mute (selector 1) has no output
    // node and is not built: STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS StartBuild(IAudioHal* hal, ULONG* nextId);
    // A block of the unit's memory space read with request: its 16-bit length at lengthOffset, then the block of
    // that length from offset 0, into non-paged pool under tag. Any failure leaves *block NULL.
    void ReadMemoryBlock(UCHAR request, USHORT lengthOffset, ULONG tag, UCHAR** block, ULONG* bytes);

    // The unit's request for the control cs on one channel index: length bytes read into block or sent from it.
    virtual NTSTATUS TransferChannel(ULONG cs, ULONG channel, BOOLEAN read, UCHAR* block, ULONG length) = 0;
    // Bytes of a level selector's parameter: 1 (1/4 dB) or 2 (1/256 dB).
    virtual ULONG LevelLength(ULONG cs) const = 0;

private:
    // GetChannelCount's answer per selector once counted (0: not yet, else the count plus one): each transfer of
    // a channel asks it, and a vendor block can describe thousands of channels. The descriptor copy and the vendor
    // block do not change once read; whichever caller counts first stores the value every caller would.
    ULONG m_ChannelCounts[256] = {};
};
