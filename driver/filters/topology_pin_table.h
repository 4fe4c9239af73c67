// The bridge pins of the topology filter by endpoint kind: the KS category and name a terminal's pin gets, as
// Windows Vista and later know them, and the rows that read otherwise before Windows Vista. A name can be
// replaced by a "Settings" value; an input pin's value name carries the pin id ("SpdifInName_03").
// Included by topology_automation.cpp, which looks the rows up.
#pragma once

#include "filters/topology_automation.h"
#include "function/node_kinds.h"

// Default names of bridge pins.
DEFINE_GUID(PINNAME_SPDIF_OUT, 0x12C15946, 0xBA58, 0x42C1, 0x9F, 0x11, 0x83, 0x41, 0xE2, 0x19, 0x86, 0x22);
DEFINE_GUID(PINNAME_SPDIF_IN, 0x017D895C, 0x7AE7, 0x4F4D, 0xB7, 0x8C, 0xCD, 0x1F, 0xFC, 0x0C, 0xE7, 0x76);
DEFINE_GUID(PINNAME_HDMI, 0x387BFC03, 0xE7EF, 0x4901, 0x86, 0xE0, 0x35, 0xB7, 0xC3, 0x2B, 0x00, 0xEF);
DEFINE_GUID(PINNAME_DISPLAYPORT, 0x21FBB329, 0x1A4A, 0x48DA, 0xA0, 0x76, 0x23, 0x18, 0xA3, 0xC5, 0x9B, 0x26);
DEFINE_GUID(PINNAME_AUX, 0x5F4BB488, 0xA646, 0x408A, 0x92, 0x65, 0x86, 0x47, 0xF9, 0xC3, 0x74, 0xD4);
DEFINE_GUID(PINNAME_STEREO_MIX, 0x8C5716E6, 0xC984, 0x492E, 0xA2, 0xFB, 0x13, 0x85, 0xF2, 0xD0, 0xF3, 0xC9);

namespace topology_pin_table {

constexpr TopologyPinName NONE = {nullptr, nullptr, FALSE};
constexpr TopologyPinName SPDIF_IN = {&PINNAME_SPDIF_IN, u"SpdifInName", TRUE};
constexpr TopologyPinName SPDIF_OUT = {&PINNAME_SPDIF_OUT, u"SpdifOutName", FALSE};
constexpr TopologyPinName LINE_IN = {nullptr, u"LineInName", TRUE};
constexpr TopologyPinName HDMI = {&PINNAME_HDMI, nullptr, FALSE};
constexpr TopologyPinName DISPLAYPORT = {&PINNAME_DISPLAYPORT, nullptr, FALSE};
constexpr TopologyPinName AUX = {&PINNAME_AUX, nullptr, FALSE};
constexpr TopologyPinName STEREO_MIX = {&PINNAME_STEREO_MIX, nullptr, FALSE};

// Endpoint kind, category, the input pin's name, the output pin's name.
constexpr TopologyPinKind ROWS[] = {
    {ENDPOINT_KIND_STREAM,       &KSCATEGORY_AUDIO,                          NONE,        NONE},
    {ENDPOINT_KIND_SPK,          &KSNODETYPE_SPEAKER,                        NONE,        NONE},
    {ENDPOINT_KIND_HP,           &KSNODETYPE_HEADPHONES,                     NONE,        NONE},
    {ENDPOINT_KIND_SPDIF,        &KSNODETYPE_SPDIF_INTERFACE,                SPDIF_IN,    SPDIF_OUT},
    {ENDPOINT_KIND_HDMI,         &KSNODETYPE_HDMI_INTERFACE,                 HDMI,        HDMI},
    {ENDPOINT_KIND_DISPLAYPORT,  &KSNODETYPE_DISPLAYPORT_INTERFACE,          DISPLAYPORT, DISPLAYPORT},
    {ENDPOINT_KIND_LINE,         &KSNODETYPE_LINE_CONNECTOR,                 LINE_IN,     NONE},
    {ENDPOINT_KIND_MIC,          &KSNODETYPE_MICROPHONE,                     NONE,        NONE},
    {ENDPOINT_KIND_AUX,          &KSNODETYPE_ANALOG_CONNECTOR,               AUX,         AUX},
    {ENDPOINT_KIND_CD,           &KSNODETYPE_CD_PLAYER,                      NONE,        NONE},
    {ENDPOINT_KIND_VIDEO,        &KSNODETYPE_VIDEO_DISC_AUDIO,               NONE,        NONE},
    {ENDPOINT_KIND_FMIC,         &KSNODETYPE_DESKTOP_MICROPHONE,             NONE,        NONE},
    {ENDPOINT_KIND_TELEPHONE,    &KSNODETYPE_TELEPHONE,                      NONE,        NONE},
    {ENDPOINT_KIND_HANDSET,      &KSNODETYPE_HANDSET,                        NONE,        NONE},
    {ENDPOINT_KIND_HEADSET,      &KSNODETYPE_HEADSET,                        NONE,        NONE},
    {ENDPOINT_KIND_SPEAKERPHONE, &KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, NONE,        NONE},
    {ENDPOINT_KIND_STEREOMIX,    &KSNODETYPE_ANALOG_CONNECTOR,               STEREO_MIX,  STEREO_MIX},
    {ENDPOINT_KIND_FHP,          &KSNODETYPE_HEADPHONES,                     NONE,        NONE},
};

// What reads otherwise before Windows Vista.
constexpr TopologyPinKind LEGACY_ROWS[] = {
    {ENDPOINT_KIND_AUX,          &KSNODETYPE_ANALOG_CONNECTOR,               NONE,        NONE},
    {ENDPOINT_KIND_STEREOMIX,    &KSAUDFNAME_STEREO_MIX,                     NONE,        NONE},
};

}  // namespace topology_pin_table
