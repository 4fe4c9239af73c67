// The static part of the topology filter's description: the bridge data range, the filter categories, the
// filter's automation table, and the lookups of the node-kind and endpoint-kind tables (topology_node_table.h,
// topology_pin_table.h).
#pragma once

#include "platform/portcls_topology.h"

// What a KS node of a node kind looks like: its type, its name (NULL when none, or the node's own name for a
// custom node), its automation table (NULL when none) and its effect set (NULL for a kind without one). A row
// serves nodes with at least MinSources sources.
struct TopologyNodeKind {
    ULONG NodeKind;
    ULONG MinSources;
    const GUID* Type;
    const GUID* Name;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* EffectId;
};

// The KS node of a node kind; a selector's case depends on its source count. NULL for a kind without one.
const TopologyNodeKind* FindTopologyNodeKind(ULONG nodeKind, ULONG sourceCount);

// The effect set GUID of a DEV_SPECIFIC node kind, or NULL.
const GUID* GetTopologyEffectId(ULONG nodeKind);

// The name of a bridge pin: a default (NULL for none) and the "Settings" value that replaces it when it can be
// read (NULL for none), whose name carries the pin id ("%s_%02d") when Indexed.
struct TopologyPinName {
    const GUID* Default;
    PCWSTR SettingsValue;
    BOOLEAN Indexed;
};

// What the bridge pin of an endpoint kind looks like: its KS category and the name of an input (data flowing
// into the filter) and of an output pin.
struct TopologyPinKind {
    ULONG EndpointKind;
    const GUID* Category;
    TopologyPinName Input;
    TopologyPinName Output;
};

// The bridge pin of an endpoint kind, before Windows Vista or from it on. NULL for a kind without one.
const TopologyPinKind* FindTopologyPinKind(ULONG endpointKind, BOOLEAN vista);

extern const PCAUTOMATION_TABLE g_TopologyFilterAutomation;
extern const PKSDATARANGE g_TopologyBridgeDataRanges[1];
inline constexpr ULONG TOPOLOGY_CATEGORY_COUNT = 3;
extern const GUID g_TopologyCategories[TOPOLOGY_CATEGORY_COUNT];
