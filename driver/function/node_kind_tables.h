// The tables behind node_kinds.h, included by node_kinds.cpp, which looks the rows up: how the entity base wires
// each node kind's sources, and the endpoint kinds of USB Audio Class terminal types (one table per reading of a
// terminal type, each a list of type ranges with the kind they report; a type in no row gets the reading's
// default).
#pragma once

#include "function/node_kinds.h"

namespace node_kind_tables {

// A node kind and how its sources are wired; a kind in no row has none (input terminals, clocks).
struct NodeKindSourcesRow {
    ULONG NodeKind;
    NODE_SOURCES Sources;
};
constexpr NodeKindSourcesRow NODE_SOURCES_ROWS[] = {
    {NODE_KIND_OUTPUT_TERMINAL, NODE_SOURCES_ONE},       {NODE_KIND_MUTE, NODE_SOURCES_ONE},
    {NODE_KIND_VOLUME, NODE_SOURCES_ONE},                {NODE_KIND_SELECTOR, NODE_SOURCES_ALL},
    {NODE_KIND_MIXER, NODE_SOURCES_ALL},                 {NODE_KIND_AGC, NODE_SOURCES_ONE},
    {NODE_KIND_LOUDNESS, NODE_SOURCES_ONE},              {NODE_KIND_GAIN_PAD, NODE_SOURCES_ONE},
    {NODE_KIND_BASS, NODE_SOURCES_ONE},                  {NODE_KIND_MID, NODE_SOURCES_ONE},
    {NODE_KIND_TREBLE, NODE_SOURCES_ONE},                {NODE_KIND_OUTPUT_TYPE_SELECTOR, NODE_SOURCES_ONE},
    {NODE_KIND_VENDOR_SWITCH, NODE_SOURCES_ONE},         {NODE_KIND_HAL_SWITCH, NODE_SOURCES_ONE},
    {NODE_KIND_CUSTOM, NODE_SOURCES_ONE},
};


constexpr USHORT STREAMING = 0x0101;

// The HAL's capability records of input terminal nodes.
constexpr TerminalTypeRow INPUT_ROWS[] = {
    {0x0201, 0x0201, ENDPOINT_KIND_MIC},     {0x0202, 0x0202, ENDPOINT_KIND_FMIC},
    {0x0302, 0x0302, ENDPOINT_KIND_HP},      {0x0401, 0x0401, ENDPOINT_KIND_HANDSET},
    {0x0402, 0x0402, ENDPOINT_KIND_HEADSET}, {0x0601, 0x0601, ENDPOINT_KIND_LINE},
    {0x0603, 0x0603, ENDPOINT_KIND_LINE},    {0x0605, 0x0605, ENDPOINT_KIND_SPDIF},
};
// Output types, and the type an output terminal's status change reports.
constexpr TerminalTypeRow OUTPUT_ROWS[] = {
    {0x0302, 0x0302, ENDPOINT_KIND_HP},      {0x0401, 0x0401, ENDPOINT_KIND_HANDSET},
    {0x0402, 0x0402, ENDPOINT_KIND_HEADSET}, {0x0601, 0x0601, ENDPOINT_KIND_LINE},
    {0x0603, 0x0603, ENDPOINT_KIND_LINE},    {0x0605, 0x0605, ENDPOINT_KIND_SPDIF},
};
// The kinds a render endpoint is shown as: those the output types give, and the output connections that only a
// stored kind names. A stored kind outside them (a streaming or capture kind) cannot stand for an output terminal.
constexpr ULONG RENDER_KINDS[] = {
    ENDPOINT_KIND_SPK,  ENDPOINT_KIND_HP,      ENDPOINT_KIND_SPDIF,   ENDPOINT_KIND_HDMI, ENDPOINT_KIND_DISPLAYPORT,
    ENDPOINT_KIND_LINE, ENDPOINT_KIND_HANDSET, ENDPOINT_KIND_HEADSET, ENDPOINT_KIND_FHP,
};
// What a USB Audio Class 1.0 input terminal entity reports.
constexpr TerminalTypeRow UAC1_INPUT_ROWS[] = {
    {STREAMING, STREAMING, ENDPOINT_KIND_STREAM},  {0x0201, 0x0206, ENDPOINT_KIND_MIC},
    {0x0401, 0x0401, ENDPOINT_KIND_HANDSET},       {0x0402, 0x0402, ENDPOINT_KIND_HEADSET},
    {0x0403, 0x0405, ENDPOINT_KIND_SPEAKERPHONE},  {0x0603, 0x0603, ENDPOINT_KIND_LINE},
    {0x0605, 0x0605, ENDPOINT_KIND_SPDIF},
};
// What a USB Audio Class 2.0 input terminal entity reports.
constexpr TerminalTypeRow UAC2_INPUT_ROWS[] = {
    {STREAMING, STREAMING, ENDPOINT_KIND_STREAM},  {0x0201, 0x0206, ENDPOINT_KIND_MIC},
    {0x0401, 0x0402, ENDPOINT_KIND_HANDSET},       {0x0403, 0x0405, ENDPOINT_KIND_SPEAKERPHONE},
    {0x0603, 0x0603, ENDPOINT_KIND_LINE},          {0x0605, 0x0605, ENDPOINT_KIND_SPDIF},
};

}  // namespace node_kind_tables
