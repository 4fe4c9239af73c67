// The KS nodes of the topology filter by node kind: the property items of every node automation table, and one
// row per node kind with its KS node type, its name, its automation table and its effect set. Included by
// topology_automation.cpp, which looks the rows up.
#pragma once

#include "filters/miniport_topology.h"
#include "filters/topology_automation.h"
#include "function/node_kinds.h"

namespace topology_node_table {

using M = CMiniportTopology;

// Shorthands for the property item flags used by the tables below.
constexpr ULONG GET = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG SET = PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG BASIC = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

// The only event item any node table offers: control change, with enable and basic support, routed
// to the miniport's EventHandler.
inline const PCEVENT_ITEM ControlChangeEvent[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, M::EventHandler},
};

// Builds a node automation table from the property items, with no methods and either the single
// control-change event or none; the event item size is filled in even when there are no events.
#define TOPOLOGY_NODE_TABLE(props, events)                                                                      \
    {sizeof(PCPROPERTY_ITEM), ARRAYSIZE(props), props, 0, 0, nullptr, sizeof(PCEVENT_ITEM), (events) ? 1u : 0u, \
     (events) ? ControlChangeEvent : nullptr, 0}

// Mute, AGC and loudness all go through the switch handler, whose items accept any node kind.
inline const PCPROPERTY_ITEM MuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET | SET | BASIC, M::PropertyHandlerSwitch},
};
// The standard volume item answers all three verbs; the private level item is SET only and,
// through the level rules, raises a control change after a successful SET.
inline const PCPROPERTY_ITEM VolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET | SET | BASIC, M::PropertyHandlerLevel},
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL, SET, M::PropertyHandlerLevel},
};
// No basic support here: the mux rules require a GET or SET verb and a ULONG value before the
// handler runs.
inline const PCPROPERTY_ITEM MuxProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, GET | SET, M::PropertyHandlerMux},
};
// For a selector with fewer than two sources, served by node kind through DEV_SPECIFIC.
inline const PCPROPERTY_ITEM SelectorDevSpecificProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET | SET | BASIC, M::PropertyHandlerPrivate},
};
inline const PCPROPERTY_ITEM AgcProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, GET | SET | BASIC, M::PropertyHandlerSwitch},
};
inline const PCPROPERTY_ITEM LoudnessProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, GET | SET | BASIC, M::PropertyHandlerSwitch},
};
// Shared by the gain-pad, vendor-switch and HAL-switch rows; EFFECT_ID reports the row's effect
// set.
inline const PCPROPERTY_ITEM DevSpecificProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET | SET | BASIC, M::PropertyHandlerPrivate},
    {&KSPROPSETID_EffectId, EFFECT_ID, GET, M::PropertyHandlerEffectId},
};
// Shared by the bass, mid and treble rows; the level rules tie each standard item to its node
// kind, so a bass node refuses MID and TREBLE with STATUS_INVALID_PARAMETER.
inline const PCPROPERTY_ITEM ToneProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, GET | SET | BASIC, M::PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, GET | SET | BASIC, M::PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, GET | SET | BASIC, M::PropertyHandlerLevel},
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL, SET, M::PropertyHandlerLevel},
};
// DEV_SPECIFIC is SET and basic support only here; the current kind and the list of kinds are read
// through the output-type set instead.
inline const PCPROPERTY_ITEM OutputTypeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET | BASIC, M::PropertyHandlerPrivate},
    {&KSPROPSETID_EffectId, EFFECT_ID, GET, M::PropertyHandlerEffectId},
    {&KSPROPSETID_OutputType, OUTPUT_TYPE_KINDS, GET, M::PropertyHandlerPrivate},
    {&KSPROPSETID_OutputType, OUTPUT_TYPE_CURRENT, GET, M::PropertyHandlerPrivate},
};
// Every item on a custom node goes to the private handler, which dispatches by node kind;
// parameter values are set and read through CUSTOM_NODE_PARAMETERS.
inline const PCPROPERTY_ITEM CustomProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET | SET | BASIC, M::PropertyHandlerPrivate},
    {&KSPROPSETID_EffectId, EFFECT_ID, GET, M::PropertyHandlerEffectId},
    {&KSPROPSETID_CustomNode, CUSTOM_NODE_NAME, GET, M::PropertyHandlerPrivate},
    {&KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETER_COUNT, GET, M::PropertyHandlerPrivate},
    {&KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETER_DESCRIPTION, GET, M::PropertyHandlerPrivate},
    {&KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETERS, GET | SET, M::PropertyHandlerPrivate},
};

// Every table carries the control-change event except the two selector tables.
inline const PCAUTOMATION_TABLE MuteAutomation = TOPOLOGY_NODE_TABLE(MuteProperties, true);
inline const PCAUTOMATION_TABLE VolumeAutomation = TOPOLOGY_NODE_TABLE(VolumeProperties, true);
// A selector raises no control-change events in either form.
inline const PCAUTOMATION_TABLE MuxAutomation = TOPOLOGY_NODE_TABLE(MuxProperties, false);
inline const PCAUTOMATION_TABLE SelectorDevSpecificAutomation = TOPOLOGY_NODE_TABLE(SelectorDevSpecificProperties,
                                                                                    false);
inline const PCAUTOMATION_TABLE AgcAutomation = TOPOLOGY_NODE_TABLE(AgcProperties, true);
inline const PCAUTOMATION_TABLE LoudnessAutomation = TOPOLOGY_NODE_TABLE(LoudnessProperties, true);
// One table for three node kinds; the private handler picks the behaviour by the unit's kind.
inline const PCAUTOMATION_TABLE DevSpecificAutomation = TOPOLOGY_NODE_TABLE(DevSpecificProperties, true);
inline const PCAUTOMATION_TABLE ToneAutomation = TOPOLOGY_NODE_TABLE(ToneProperties, true);
inline const PCAUTOMATION_TABLE OutputTypeAutomation = TOPOLOGY_NODE_TABLE(OutputTypeProperties, true);
inline const PCAUTOMATION_TABLE CustomAutomation = TOPOLOGY_NODE_TABLE(CustomProperties, true);

#undef TOPOLOGY_NODE_TABLE

// Node kind, the fewest sources the row is for (a selector is a MUX only with two), KS node type, name (a custom
// node names itself), automation table, effect set. Rows of one kind go from the most sources down.
inline const TopologyNodeKind ROWS[] = {
    {NODE_KIND_MUTE, 0, &KSNODETYPE_MUTE, nullptr, &MuteAutomation, nullptr},
    {NODE_KIND_VOLUME, 0, &KSNODETYPE_VOLUME, nullptr, &VolumeAutomation, nullptr},
    {NODE_KIND_SELECTOR, 2, &KSNODETYPE_MUX, nullptr, &MuxAutomation, nullptr},
    {NODE_KIND_SELECTOR, 0, &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC, &SelectorDevSpecificAutomation,
     nullptr},
    {NODE_KIND_MIXER, 0, &KSNODETYPE_SUM, nullptr, nullptr, nullptr},
    {NODE_KIND_AGC, 0, &KSNODETYPE_AGC, nullptr, &AgcAutomation, nullptr},
    {NODE_KIND_LOUDNESS, 0, &KSNODETYPE_LOUDNESS, nullptr, &LoudnessAutomation, nullptr},
    {NODE_KIND_GAIN_PAD, 0, &KSNODETYPE_DEV_SPECIFIC, &EFFECT_GAIN_PAD, &DevSpecificAutomation, &EFFECT_GAIN_PAD},
    {NODE_KIND_BASS, 0, &KSNODETYPE_TONE, &KSAUDFNAME_BASS, &ToneAutomation, nullptr},
    {NODE_KIND_MID, 0, &KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE, &ToneAutomation, nullptr},
    {NODE_KIND_TREBLE, 0, &KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, &ToneAutomation, nullptr},
    {NODE_KIND_OUTPUT_TYPE_SELECTOR, 0, &KSNODETYPE_DEV_SPECIFIC, &EFFECT_OUTPUT_TYPE_SELECTOR,
     &OutputTypeAutomation, &EFFECT_OUTPUT_TYPE_SELECTOR},
    {NODE_KIND_VENDOR_SWITCH, 0, &KSNODETYPE_DEV_SPECIFIC, &EFFECT_VENDOR_SWITCH, &DevSpecificAutomation,
     &EFFECT_VENDOR_SWITCH},
    {NODE_KIND_HAL_SWITCH, 0, &KSNODETYPE_DEV_SPECIFIC, &EFFECT_HAL_SWITCH, &DevSpecificAutomation,
     &EFFECT_HAL_SWITCH},
    {NODE_KIND_CUSTOM, 0, &KSNODETYPE_DEV_SPECIFIC, nullptr, &CustomAutomation, &KSPROPSETID_CustomNode},
};

}  // namespace topology_node_table
