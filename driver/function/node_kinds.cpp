// Endpoint-kind labels and the terminal-type maps.
#include "function/node_kinds.h"

const PCWSTR g_EndpointKindLabels[ENDPOINT_KIND_COUNT] = {
    u"Stream", u"SPK",     u"HP",      u"SPDIF",    u"HDMI",         u"DisplayPort", u"Line",
    u"Mic",    u"Aux",     u"CD",      u"Video",    u"FMic",         u"Telephone",   u"HandSet",
    u"HeadSet", u"Speakerphone", u"StereoMix", u"FHP", u"Rec",
};

NODE_SOURCES NodeKindSources(ULONG kind)
{
    switch (kind) {
    case NODE_KIND_OUTPUT_TERMINAL:
    case NODE_KIND_MUTE:
    case NODE_KIND_VOLUME:
    case NODE_KIND_AGC:
    case NODE_KIND_LOUDNESS:
    case NODE_KIND_GAIN_PAD:
    case NODE_KIND_BASS:
    case NODE_KIND_MID:
    case NODE_KIND_TREBLE:
    case NODE_KIND_OUTPUT_TYPE_SELECTOR:
    case NODE_KIND_VENDOR_SWITCH:
    case NODE_KIND_HAL_SWITCH:
    case NODE_KIND_CUSTOM:
        return NODE_SOURCES_ONE;
    case NODE_KIND_SELECTOR:
    case NODE_KIND_MIXER:
        return NODE_SOURCES_ALL;
    default:  // input terminal, clock
        return NODE_SOURCES_NONE;
    }
}

// Both maps share the rows for the types that name the same thing on either side.
static bool MapCommonTerminalType(USHORT terminalType, ULONG* kind)
{
    switch (terminalType) {
    case TERMINAL_TYPE_HEADPHONES:
        *kind = ENDPOINT_KIND_HP;
        return true;
    case TERMINAL_TYPE_HANDSET:
        *kind = ENDPOINT_KIND_HANDSET;
        return true;
    case TERMINAL_TYPE_HEADSET:
        *kind = ENDPOINT_KIND_HEADSET;
        return true;
    case TERMINAL_TYPE_ANALOG_CONNECTOR:
    case TERMINAL_TYPE_LINE_CONNECTOR:
        *kind = ENDPOINT_KIND_LINE;
        return true;
    case TERMINAL_TYPE_SPDIF_INTERFACE:
        *kind = ENDPOINT_KIND_SPDIF;
        return true;
    default:
        return false;
    }
}

ULONG MapInputTerminalType(USHORT terminalType)
{
    ULONG kind = ENDPOINT_KIND_LINE;
    if (MapCommonTerminalType(terminalType, &kind)) {
        return kind;
    }
    switch (terminalType) {
    case TERMINAL_TYPE_MICROPHONE:
        return ENDPOINT_KIND_MIC;
    case TERMINAL_TYPE_DESKTOP_MICROPHONE:
        return ENDPOINT_KIND_FMIC;
    default:
        return ENDPOINT_KIND_LINE;
    }
}

ULONG MapOutputTerminalType(USHORT terminalType)
{
    ULONG kind = ENDPOINT_KIND_SPK;
    if (MapCommonTerminalType(terminalType, &kind)) {
        return kind;
    }
    return ENDPOINT_KIND_SPK;
}
