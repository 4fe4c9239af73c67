// The static part of the topology filter's description: the bridge data range, the filter categories, the
// filter's automation table and the node automation tables by node kind.
#pragma once

#include "platform/portcls_topology.h"

// What a KS node of a node kind looks like: its type, its name (NULL when none, or the node's own name for a
// custom node) and its automation table (NULL when none).
struct TopologyNodeKind {
    const GUID* Type;
    const GUID* Name;
    const PCAUTOMATION_TABLE* AutomationTable;
};

// The KS node of a node kind; a selector's case depends on its source count. FALSE for a kind without one.
BOOLEAN GetTopologyNodeKind(ULONG nodeKind, ULONG sourceCount, TopologyNodeKind* out);

// The effect set GUID of a DEV_SPECIFIC node kind, or NULL.
const GUID* GetTopologyEffectId(ULONG nodeKind);

extern const PCAUTOMATION_TABLE g_TopologyFilterAutomation;
extern const PKSDATARANGE g_TopologyBridgeDataRanges[1];
inline constexpr ULONG TOPOLOGY_CATEGORY_COUNT = 3;
extern const GUID g_TopologyCategories[TOPOLOGY_CATEGORY_COUNT];
