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

protected:
    // Whether any channel of the unit has the control.
    virtual BOOLEAN HasControl(ULONG cs) = 0;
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
};
