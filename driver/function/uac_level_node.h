// Device-bound level nodes: volume, bass, mid, treble and the input gain pad.
#pragma once

#include "function/uac_bound_node.h"

// A level rounded to the device's step, toward zero; a step of 0 leaves it as it is.
LONG RoundLevelToStep(LONG level, LONG step);

template <class TLeaf>
class CUacLevelNode : public CUacBoundNode<TLeaf, LONG, IUacIntControl> {
    using Base = CUacBoundNode<TLeaf, LONG, IUacIntControl>;

public:
    CUacLevelNode(PUNKNOWN outer, ULONG id) : Base(outer, id) {}
    using Base::Init;

    NTSTATUS GetValue(ULONG channel, LONG* value) override;
    // Clamps to the range and sends the value rounded to the step; only a value the device took is cached and
    // persisted (clamped, unrounded). Silence is cached as silence and sent as the minimum.
    NTSTATUS SetValue(ULONG channel, LONG value) override;

protected:
    NTSTATUS InitFamily(IUacIntControl* control, ULONG channels) override;
    LONG Clamp(LONG value) const;
    // What goes to the device for a silence request.
    virtual LONG SilenceSent() const { return RoundLevelToStep(this->m_lMinimum, this->m_lStep); }
};

// Sends silence as silence, and reports from Refresh whether the device changed anything.
class CVolumeNode : public CUacLevelNode<CTopoVolumeNode> {
public:
    CVolumeNode(PUNKNOWN outer, ULONG id) : CUacLevelNode(outer, id) {}
    NTSTATUS Refresh() override;

protected:
    LONG SilenceSent() const override;
};

class CBassNode : public CUacLevelNode<CTopoBassNode> {
public:
    CBassNode(PUNKNOWN outer, ULONG id) : CUacLevelNode(outer, id) {}
};

class CMidNode : public CUacLevelNode<CTopoMidNode> {
public:
    CMidNode(PUNKNOWN outer, ULONG id) : CUacLevelNode(outer, id) {}
};

class CTrebleNode : public CUacLevelNode<CTopoTrebleNode> {
public:
    CTrebleNode(PUNKNOWN outer, ULONG id) : CUacLevelNode(outer, id) {}
};

// The channel GAIN_PAD_ALL_CHANNELS sets every channel and reads channel 0; silence means the minimum.
inline constexpr ULONG GAIN_PAD_ALL_CHANNELS = 0xFFFFFFFF;

class CGainPadNode : public CUacLevelNode<CTopoGainPadNode> {
public:
    CGainPadNode(PUNKNOWN outer, ULONG id) : CUacLevelNode(outer, id) {}
    NTSTATUS GetValue(ULONG channel, LONG* value) override;
    NTSTATUS SetValue(ULONG channel, LONG value) override;
};
