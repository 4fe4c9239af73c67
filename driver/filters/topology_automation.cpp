// The filter's automation table and the lookups of the node-kind and endpoint-kind tables.
#include "filters/topology_automation.h"

#include "filters/miniport_topology.h"
#include "filters/topology_node_table.h"
#include "filters/topology_pin_table.h"

namespace {

using M = CMiniportTopology;

constexpr ULONG GET = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG BASIC = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

// Analog audio with no specifier; Flags, SampleSize and Reserved are zero.
KSDATARANGE g_BridgeDataRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                                 KSDATAFORMAT_SPECIFIER_NONE};

// All filter items are GET only; all but the version also answer basic support. Both jack ids
// reach the same handler.
const PCPROPERTY_ITEM g_FilterProperties[] = {
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_VERSION, GET, M::PropertyHandlerVersion},
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_JACK_DESCRIPTION, GET | BASIC, M::PropertyHandlerJackPrivate},
    {&KSPROPSETID_EndpointCapabilities, ENDPOINT_CAPABILITIES, GET | BASIC, M::PropertyHandlerPrivate2},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET | BASIC, M::PropertyHandlerJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, GET | BASIC, M::PropertyHandlerJack},
};

template <typename Row, size_t N>
const Row* FindEndpointRow(const Row (&rows)[N], ULONG endpointKind)
{
    for (const Row& row : rows) {
        if (row.EndpointKind == endpointKind) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

const PCAUTOMATION_TABLE g_TopologyFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(g_FilterProperties), g_FilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

const PKSDATARANGE g_TopologyBridgeDataRanges[1] = {&g_BridgeDataRange};

const GUID g_TopologyCategories[TOPOLOGY_CATEGORY_COUNT] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY,
                                                           KSCATEGORY_TOPOLOGY_ENUM};

// Takes the first row whose kind matches and whose MinSources is at most sourceCount. Rows of one
// kind go from most sources down, so a selector with 3 sources takes the MUX row (2) and one with
// 1 source the DEV_SPECIFIC row (0).
const TopologyNodeKind* FindTopologyNodeKind(ULONG nodeKind, ULONG sourceCount)
{
    for (const TopologyNodeKind& row : topology_node_table::ROWS) {
        if (row.NodeKind == nodeKind && sourceCount >= row.MinSources) {
            return &row;
        }
    }
    return nullptr;
}

const GUID* GetTopologyEffectId(ULONG nodeKind)
{
    // MAXULONG passes every MinSources test, so the first row of the kind is used; for a selector
    // that is the MUX row, which has no effect set.
    const TopologyNodeKind* row = FindTopologyNodeKind(nodeKind, MAXULONG);
    return row != nullptr ? row->EffectId : nullptr;
}

const TopologyPinKind* FindTopologyPinKind(ULONG endpointKind, BOOLEAN vista)
{
    // Before Vista a legacy row wins when present; every other case falls through to ROWS.
    const TopologyPinKind* row = vista ? nullptr : FindEndpointRow(topology_pin_table::LEGACY_ROWS, endpointKind);
    return row != nullptr ? row : FindEndpointRow(topology_pin_table::ROWS, endpointKind);
}
