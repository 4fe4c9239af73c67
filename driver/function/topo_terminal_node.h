// Generic terminal nodes: the ends of the signal graph that become topology pins, with the endpoint kinds the
// terminal can be, the one it is, its jacks and its capability record.
#pragma once

#include "core/iaudio_hal.h"
#include "function/endpoint_kind_list.h"
#include "function/topo_leaf.h"

inline constexpr ULONG TERMINAL_TAG = MakePoolTag('T', 'e', 'r', 'T');

class CTopoTerminalNode : public CTopoNode, public ITerminalNode {
public:
    DECLARE_STD_UNKNOWN();
    CTopoTerminalNode(PUNKNOWN outer, ULONG id, ULONG kind);
    ~CTopoTerminalNode() override;

    // ITerminalNode. The type index is ignored: a terminal node has one set of jacks.
    NTSTATUS GetKind(ULONG* endpointKind) override;
    NTSTATUS GetKindCount(ULONG* count) override;
    NTSTATUS GetKinds(ULONG* kinds) override;
    NTSTATUS SetKind(ULONG endpointKind) override;
    NTSTATUS GetJackCount(ULONG* count, ULONG typeIndex) override;
    // Copies the smaller of size and the jacks' bytes.
    NTSTATUS GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex) override;
    NTSTATUS GetCapabilities(HalCapabilities* record) override;

    using CTopoNode::GetKind;  // the node kind

protected:
    // The body of both Init operations: 1 to 5 kinds, jacks when jackCount is not 0, and the sources (none, or
    // the one sourceId).
    NTSTATUS InitTerminal(BOOLEAN hasSource, ULONG sourceId, ULONG kindCount, const ULONG* kinds, ULONG jackCount,
                          const JackRecord* jacks);
    // Replaces the jack array with one of count records from paged pool under tag (none for 0).
    NTSTATUS ResizeJacks(ULONG count, ULONG tag);
    void FreeJacks();

    CEndpointKindList m_Kinds;
    ULONG m_ulJackCount;
    HalCapabilities m_Capabilities;
    JackRecord* m_pJacks;  // paged pool, owned
};

class CTopoInputTerminalNode : public CTopoTerminalNode {
public:
    CTopoInputTerminalNode(PUNKNOWN outer, ULONG id) : CTopoTerminalNode(outer, id, NODE_KIND_INPUT_TERMINAL) {}
    // No sources.
    virtual NTSTATUS Init(ULONG kindCount, const ULONG* kinds, ULONG jackCount, const JackRecord* jacks);
};

class CTopoOutputTerminalNode : public CTopoTerminalNode {
public:
    CTopoOutputTerminalNode(PUNKNOWN outer, ULONG id) : CTopoTerminalNode(outer, id, NODE_KIND_OUTPUT_TERMINAL) {}
    virtual NTSTATUS Init(ULONG sourceId, ULONG kindCount, const ULONG* kinds, ULONG jackCount,
                          const JackRecord* jacks);
};
