// Device-bound switch nodes: mute, AGC, loudness, the stream mute, the vendor switch and the HAL switch.
#pragma once

#include "function/node_link_part.h"
#include "function/uac_bound_node.h"

template <class TLeaf>
class CUacSwitchNode : public CUacBoundNode<TLeaf, BYTE, IUacBoolControl> {
    using Base = CUacBoundNode<TLeaf, BYTE, IUacBoolControl>;

public:
    CUacSwitchNode(PUNKNOWN outer, ULONG id) : Base(outer, id) {}
    using Base::Init;

    // One channel whose value comes only from the registry; no control selector, nothing read from the device.
    NTSTATUS InitSingleChannel(ITopoNode* entity, PDEVICE_OBJECT deviceObject);

    // Sends the value (a failed write is not looked at), caches and persists it.
    NTSTATUS SetValue(ULONG channel, BYTE value) override;

protected:
    NTSTATUS InitFamily(IUacBoolControl* control, ULONG channels) override;
};

class CMuteNode : public CUacSwitchNode<CTopoMuteNode> {
public:
    CMuteNode(PUNKNOWN outer, ULONG id) : CUacSwitchNode(outer, id) {}
};

class CAgcNode : public CUacSwitchNode<CTopoAgcNode> {
public:
    CAgcNode(PUNKNOWN outer, ULONG id) : CUacSwitchNode(outer, id) {}
};

class CLoudnessNode : public CUacSwitchNode<CTopoLoudnessNode> {
public:
    CLoudnessNode(PUNKNOWN outer, ULONG id) : CUacSwitchNode(outer, id) {}
};

// A mute on one input of a selector: it learns which input it feeds and which one is selected.
class CStreamMuteNode : public CMuteNode, public CNodeLinkPart {
public:
    DECLARE_STD_UNKNOWN();
    CStreamMuteNode(PUNKNOWN outer, ULONG id) : CMuteNode(outer, id) {}
};

// Caches and persists a value only once the device took it.
class CVendorSwitchNode : public CUacSwitchNode<CTopoVendorSwitchNode> {
public:
    CVendorSwitchNode(PUNKNOWN outer, ULONG id) : CUacSwitchNode(outer, id) {}
    NTSTATUS SetValue(ULONG channel, BYTE value) override;
};

// A switch of the HAL's own: cached and persisted here, applied by the chip's subclass; nothing to refresh.
class CHalSwitchNode : public CUacSwitchNode<CTopoHalSwitchNode> {
public:
    CHalSwitchNode(PUNKNOWN outer, ULONG id) : CUacSwitchNode(outer, id) {}
    NTSTATUS SetValue(ULONG channel, BYTE value) override;
    NTSTATUS Refresh() override { return STATUS_SUCCESS; }
};
