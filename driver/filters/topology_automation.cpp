// Automation tables of the topology filter and its nodes.
#include "filters/topology_automation.h"

#include "filters/miniport_topology.h"
#include "function/node_kinds.h"

namespace {

using M = CMiniportTopology;

constexpr ULONG GET = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG SET = PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG BASIC = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

KSDATARANGE g_BridgeDataRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                                 KSDATAFORMAT_SPECIFIER_NONE};

const PCEVENT_ITEM g_ControlChangeEvent[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, M::EventHandler},
};

#define TABLE(props, events)                                                                                     \
    {sizeof(PCPROPERTY_ITEM), ARRAYSIZE(props), props, 0, 0, nullptr, sizeof(PCEVENT_ITEM), (events) ? 1u : 0u, \
     (events) ? g_ControlChangeEvent : nullptr, 0}

const PCPROPERTY_ITEM g_FilterProperties[] = {
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_VERSION, GET, M::PropertyHandlerVersion},
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_JACK_DESCRIPTION, GET | BASIC, M::PropertyHandlerJackPrivate},
    {&KSPROPSETID_EndpointCapabilities, ENDPOINT_CAPABILITIES, GET | BASIC, M::PropertyHandlerPrivate2},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET | BASIC, M::PropertyHandlerJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, GET | BASIC, M::PropertyHandlerJack},
};

const PCPROPERTY_ITEM g_MuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET | SET | BASIC, M::PropertyHandlerSwitch},
};
const PCPROPERTY_ITEM g_VolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET | SET | BASIC, M::PropertyHandlerLevel},
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL, SET, M::PropertyHandlerLevel},
};
const PCPROPERTY_ITEM g_MuxProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, GET | SET, M::PropertyHandlerMux},
};
const PCPROPERTY_ITEM g_SelectorDevSpecificProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET | SET | BASIC, M::PropertyHandlerPrivate},
};
const PCPROPERTY_ITEM g_AgcProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, GET | SET | BASIC, M::PropertyHandlerSwitch},
};
const PCPROPERTY_ITEM g_LoudnessProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, GET | SET | BASIC, M::PropertyHandlerSwitch},
};
const PCPROPERTY_ITEM g_DevSpecificProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET | SET | BASIC, M::PropertyHandlerPrivate},
    {&KSPROPSETID_EffectId, EFFECT_ID, GET, M::PropertyHandlerEffectId},
};
const PCPROPERTY_ITEM g_ToneProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, GET | SET | BASIC, M::PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, GET | SET | BASIC, M::PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, GET | SET | BASIC, M::PropertyHandlerLevel},
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL, SET, M::PropertyHandlerLevel},
};
const PCPROPERTY_ITEM g_OutputTypeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET | BASIC, M::PropertyHandlerPrivate},
    {&KSPROPSETID_EffectId, EFFECT_ID, GET, M::PropertyHandlerEffectId},
    {&KSPROPSETID_OutputType, OUTPUT_TYPE_KINDS, GET, M::PropertyHandlerPrivate},
    {&KSPROPSETID_OutputType, OUTPUT_TYPE_CURRENT, GET, M::PropertyHandlerPrivate},
};
const PCPROPERTY_ITEM g_CustomProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET | SET | BASIC, M::PropertyHandlerPrivate},
    {&KSPROPSETID_EffectId, EFFECT_ID, GET, M::PropertyHandlerEffectId},
    {&KSPROPSETID_CustomNode, CUSTOM_NODE_NAME, GET, M::PropertyHandlerPrivate},
    {&KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETER_COUNT, GET, M::PropertyHandlerPrivate},
    {&KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETER_DESCRIPTION, GET, M::PropertyHandlerPrivate},
    {&KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETERS, GET | SET, M::PropertyHandlerPrivate},
};

const PCAUTOMATION_TABLE g_MuteAutomation = TABLE(g_MuteProperties, true);
const PCAUTOMATION_TABLE g_VolumeAutomation = TABLE(g_VolumeProperties, true);
const PCAUTOMATION_TABLE g_MuxAutomation = TABLE(g_MuxProperties, false);
const PCAUTOMATION_TABLE g_SelectorDevSpecificAutomation = TABLE(g_SelectorDevSpecificProperties, false);
const PCAUTOMATION_TABLE g_AgcAutomation = TABLE(g_AgcProperties, true);
const PCAUTOMATION_TABLE g_LoudnessAutomation = TABLE(g_LoudnessProperties, true);
const PCAUTOMATION_TABLE g_DevSpecificAutomation = TABLE(g_DevSpecificProperties, true);
const PCAUTOMATION_TABLE g_ToneAutomation = TABLE(g_ToneProperties, true);
const PCAUTOMATION_TABLE g_OutputTypeAutomation = TABLE(g_OutputTypeProperties, true);
const PCAUTOMATION_TABLE g_CustomAutomation = TABLE(g_CustomProperties, true);

}  // namespace

const PCAUTOMATION_TABLE g_TopologyFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(g_FilterProperties), g_FilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

const PKSDATARANGE g_TopologyBridgeDataRanges[1] = {&g_BridgeDataRange};

const GUID g_TopologyCategories[TOPOLOGY_CATEGORY_COUNT] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY,
                                                           KSCATEGORY_TOPOLOGY_ENUM};

BOOLEAN GetTopologyNodeKind(ULONG nodeKind, ULONG sourceCount, TopologyNodeKind* out)
{
    switch (nodeKind) {
    case NODE_KIND_MUTE:
        *out = {&KSNODETYPE_MUTE, nullptr, &g_MuteAutomation};
        return TRUE;
    case NODE_KIND_VOLUME:
        *out = {&KSNODETYPE_VOLUME, nullptr, &g_VolumeAutomation};
        return TRUE;
    case NODE_KIND_SELECTOR:
        if (sourceCount >= 2) {
            *out = {&KSNODETYPE_MUX, nullptr, &g_MuxAutomation};
        } else {
            *out = {&KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC, &g_SelectorDevSpecificAutomation};
        }
        return TRUE;
    case NODE_KIND_MIXER:
        *out = {&KSNODETYPE_SUM, nullptr, nullptr};
        return TRUE;
    case NODE_KIND_AGC:
        *out = {&KSNODETYPE_AGC, nullptr, &g_AgcAutomation};
        return TRUE;
    case NODE_KIND_LOUDNESS:
        *out = {&KSNODETYPE_LOUDNESS, nullptr, &g_LoudnessAutomation};
        return TRUE;
    case NODE_KIND_GAIN_PAD:
        *out = {&KSNODETYPE_DEV_SPECIFIC, &EFFECT_GAIN_PAD, &g_DevSpecificAutomation};
        return TRUE;
    case NODE_KIND_BASS:
        *out = {&KSNODETYPE_TONE, &KSAUDFNAME_BASS, &g_ToneAutomation};
        return TRUE;
    case NODE_KIND_MID:
        *out = {&KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE, &g_ToneAutomation};
        return TRUE;
    case NODE_KIND_TREBLE:
        *out = {&KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, &g_ToneAutomation};
        return TRUE;
    case NODE_KIND_OUTPUT_TYPE_SELECTOR:
        *out = {&KSNODETYPE_DEV_SPECIFIC, &EFFECT_OUTPUT_TYPE_SELECTOR, &g_OutputTypeAutomation};
        return TRUE;
    case NODE_KIND_VENDOR_SWITCH:
        *out = {&KSNODETYPE_DEV_SPECIFIC, &EFFECT_VENDOR_SWITCH, &g_DevSpecificAutomation};
        return TRUE;
    case NODE_KIND_HAL_SWITCH:
        *out = {&KSNODETYPE_DEV_SPECIFIC, &EFFECT_HAL_SWITCH, &g_DevSpecificAutomation};
        return TRUE;
    case NODE_KIND_CUSTOM:
        *out = {&KSNODETYPE_DEV_SPECIFIC, nullptr, &g_CustomAutomation};  // named by the node itself
        return TRUE;
    default:
        return FALSE;
    }
}

const GUID* GetTopologyEffectId(ULONG nodeKind)
{
    switch (nodeKind) {
    case NODE_KIND_GAIN_PAD:
        return &EFFECT_GAIN_PAD;
    case NODE_KIND_OUTPUT_TYPE_SELECTOR:
        return &EFFECT_OUTPUT_TYPE_SELECTOR;
    case NODE_KIND_VENDOR_SWITCH:
        return &EFFECT_VENDOR_SWITCH;
    case NODE_KIND_HAL_SWITCH:
        return &EFFECT_HAL_SWITCH;
    case NODE_KIND_CUSTOM:
        return &KSPROPSETID_CustomNode;
    default:
        return nullptr;
    }
}
