// CTopoNode: the base of every node and entity: id, kind and the ids of the nodes that feed it.
#pragma once

#include "function/node_interfaces.h"

inline constexpr ULONG TOPO_NODE_TAG = MakePoolTag('T', 'o', 'p', 'o');

class CTopoNode : public ITopoNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()

    // Nodes and entities are created zeroed: every member a constructor or Init does not set starts at zero.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    // The pair of that form (a constructor that does not complete), and the ordinary delete of the pool.
    static void operator delete(void* p, POOL_TYPE, ULONG) noexcept { PoolObject::operator delete(p); }
    using PoolObject::operator delete;

    CTopoNode(PUNKNOWN pUnknownOuter, ULONG id, ULONG kind);
    ~CTopoNode() override;

    ULONG GetId() override;
    ULONG GetKind() override;
    ULONG GetSourceCount() override;
    NTSTATUS GetSources(ULONG* count, ULONG* ids) override;
    NTSTATUS ApplyAll() override;
    NTSTATUS Refresh() override;
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS SetSources(ULONG count, const ULONG* ids) override;

    // Write over the source list in place, never reallocating and never through SetSources (which selectors and
    // mixers extend): ReplaceSources takes exactly the node's own count, ReplaceFirstSource needs one source.
    NTSTATUS ReplaceSources(ULONG count, const ULONG* ids);
    NTSTATUS ReplaceFirstSource(ULONG id);

protected:
    ULONG m_Id;
    ULONG m_Kind;
    ULONG m_SourceCount;
    ULONG* m_pSourceIds;  // paged pool, "Topo"; NULL when the count is 0
};
