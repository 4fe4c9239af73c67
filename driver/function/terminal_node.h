// Device-bound terminal nodes: the endpoint kinds and jacks of a terminal entity, copied at Init and read again
// by Refresh after the entity reports a change.
#pragma once

#include "function/topo_terminal_node.h"

inline constexpr ULONG BOUND_TERMINAL_TAG = MakePoolTag('T', 'e', 'r', 'm');

// What both bound terminals share: the entity, and the jacks of one of its output types read again.
template <class TBase>
class CBoundTerminalNode : public TBase {
public:
    using TBase::TBase;

protected:
    // The jack count of the type, the array resized when it changed, and the jacks read into it.
    NTSTATUS ReadJacks(ITerminalNode* terminal, ULONG typeIndex);

    ITopoNode* m_pEntity = nullptr;  // not a reference: the entity holds the node
};

class CInputTerminalNode : public CBoundTerminalNode<CTopoInputTerminalNode> {
public:
    CInputTerminalNode(PUNKNOWN outer, ULONG id) : CBoundTerminalNode(outer, id) {}

    using CBoundTerminalNode::Init;
    // The entity's kinds, jacks and current kind, and the capability record; no sources.
    NTSTATUS Init(ITopoNode* entity, const HalCapabilities* capabilities);
    // The entity's current kind and jacks again.
    NTSTATUS Refresh() override;
};

// Stands for one output type of its entity: that type's kind (the only one) and jacks.
class COutputTerminalNode : public CBoundTerminalNode<CTopoOutputTerminalNode> {
public:
    COutputTerminalNode(PUNKNOWN outer, ULONG id, ULONG typeIndex) : CBoundTerminalNode(outer, id), m_ulTypeIndex(typeIndex) {}

    using CBoundTerminalNode::Init;
    NTSTATUS Init(ITopoNode* entity, const HalCapabilities* capabilities);
    // The jacks of this node's type again.
    NTSTATUS Refresh() override;

protected:
    ULONG m_ulTypeIndex;
};
