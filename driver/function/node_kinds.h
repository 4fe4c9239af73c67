// What every reader of nodes shares: node kinds, endpoint kinds with their labels, the terminal-type maps, the
// level encoding and the jack record.
#pragma once

#include "platform/kernel.h"

// The numeric kind of a node (ITopoNode::GetKind). Only these values occur on nodes; an entity keeps its
// AudioControl descriptor subtype in the same field instead.
enum NODE_KIND : ULONG {
    NODE_KIND_INPUT_TERMINAL = 0,
    NODE_KIND_OUTPUT_TERMINAL = 1,
    NODE_KIND_MUTE = 2,
    NODE_KIND_VOLUME = 3,
    NODE_KIND_SELECTOR = 4,
    NODE_KIND_MIXER = 5,
    NODE_KIND_AGC = 6,
    NODE_KIND_LOUDNESS = 7,
    NODE_KIND_GAIN_PAD = 8,
    NODE_KIND_BASS = 9,
    NODE_KIND_MID = 10,
    NODE_KIND_TREBLE = 11,
    NODE_KIND_CLOCK = 12,
    NODE_KIND_OUTPUT_TYPE_SELECTOR = 13,
    NODE_KIND_VENDOR_SWITCH = 18,
    NODE_KIND_HAL_SWITCH = 22,
    NODE_KIND_CUSTOM = 23,
};

// How the entity base wires a node's upstream ids.
enum NODE_SOURCES : ULONG {
    NODE_SOURCES_NONE = 0,  // no sources
    NODE_SOURCES_ONE = 1,   // exactly one: the first upstream id
    NODE_SOURCES_ALL = 2,   // every upstream id
};
// The wiring rule of a node kind; kinds that are not NODE_KIND values give NODE_SOURCES_NONE.
NODE_SOURCES NodeKindSources(ULONG kind);

// What a terminal is connected to; also the kind of a stream engine's endpoint.
enum ENDPOINT_KIND : ULONG {
    ENDPOINT_KIND_STREAM = 0,
    ENDPOINT_KIND_SPK = 1,
    ENDPOINT_KIND_HP = 2,
    ENDPOINT_KIND_SPDIF = 3,
    ENDPOINT_KIND_HDMI = 4,
    ENDPOINT_KIND_DISPLAYPORT = 5,
    ENDPOINT_KIND_LINE = 6,
    ENDPOINT_KIND_MIC = 7,
    ENDPOINT_KIND_AUX = 8,
    ENDPOINT_KIND_CD = 9,
    ENDPOINT_KIND_VIDEO = 10,
    ENDPOINT_KIND_FMIC = 11,
    ENDPOINT_KIND_TELEPHONE = 12,
    ENDPOINT_KIND_HANDSET = 13,
    ENDPOINT_KIND_HEADSET = 14,
    ENDPOINT_KIND_SPEAKERPHONE = 15,
    ENDPOINT_KIND_STEREOMIX = 16,
    ENDPOINT_KIND_FHP = 17,
    ENDPOINT_KIND_REC = 18,
};
inline constexpr ULONG ENDPOINT_KIND_COUNT = 19;

// The label of every endpoint kind, in kind order: the names of stream engines and their wave subdevices.
extern const PCWSTR g_EndpointKindLabels[ENDPOINT_KIND_COUNT];
static_assert(sizeof(g_EndpointKindLabels) == ENDPOINT_KIND_COUNT * sizeof(PCWSTR), "19 label pointers");

// USB Audio Class terminal types that the maps know.
inline constexpr USHORT TERMINAL_TYPE_MICROPHONE = 0x0201;
inline constexpr USHORT TERMINAL_TYPE_DESKTOP_MICROPHONE = 0x0202;
inline constexpr USHORT TERMINAL_TYPE_HEADPHONES = 0x0302;
inline constexpr USHORT TERMINAL_TYPE_HANDSET = 0x0401;
inline constexpr USHORT TERMINAL_TYPE_HEADSET = 0x0402;
inline constexpr USHORT TERMINAL_TYPE_ANALOG_CONNECTOR = 0x0601;
inline constexpr USHORT TERMINAL_TYPE_LINE_CONNECTOR = 0x0603;
inline constexpr USHORT TERMINAL_TYPE_SPDIF_INTERFACE = 0x0605;

// A range of terminal types and the endpoint kind they report.
struct TerminalTypeRow {
    USHORT First;
    USHORT Last;
    ULONG EndpointKind;
};

// The endpoint kind of an input terminal's type (Line for a type not in the table).
ULONG MapInputTerminalType(USHORT terminalType);
// The endpoint kind of an output terminal's type (SPK for a type not in the table).
ULONG MapOutputTerminalType(USHORT terminalType);
// The endpoint kind a USB Audio Class 1.0 input terminal entity reports for its type (Aux for a type not in the
// table).
ULONG Uac1InputKind(USHORT terminalType);
// The endpoint kind of a USB Audio Class 1.0 output type (the terminal's own type, a listed type or the device's
// current type): the output map, where a streaming terminal is Stream.
ULONG Uac1OutputKind(USHORT terminalType);
// Whether a render endpoint can be shown as the kind (see node_kind_tables.h).
BOOLEAN IsRenderEndpointKind(ULONG kind);
// The endpoint kind a USB Audio Class 2.0 input terminal entity reports for its type (Aux for a type not in the
// table).
ULONG Uac2InputKind(USHORT terminalType);

// Level values: 16.16 fixed-point decibels; LEVEL_SILENCE stands apart from the numbers (minus infinity).
inline constexpr LONG LEVEL_ONE_DB = 65536;
inline constexpr LONG LEVEL_SILENCE = static_cast<LONG>(0x80000000u);
inline constexpr bool IsLevelSilence(LONG level) { return level == LEVEL_SILENCE; }
// The decibels of a level value; silence has none (callers test IsLevelSilence first).
inline constexpr double LevelToDecibels(LONG level) { return static_cast<double>(level) / LEVEL_ONE_DB; }

// One jack as terminal entities report it and terminal nodes hand it out: the first six fields of a KS jack
// description, a reserved word written as 0, and two flags.
struct JackRecord {
    ULONG ChannelMapping;
    ULONG Color;           // 0x00RRGGBB
    ULONG ConnectionType;  // EPcxConnectionType
    ULONG GeoLocation;     // EPcxGeoLocation
    ULONG GenLocation;     // EPcxGenLocation
    ULONG PortConnection;  // EPxcPortConnection
    ULONG Reserved;        // written as 0 by every producer
    ULONG IsConnected;     // non-zero: a plug is present (the stream engine reads the low byte)
    ULONG PresenceDetect;  // non-zero: the jack can detect a plug
};
static_assert(sizeof(JackRecord) == 36, "a jack record is 36 bytes");
static_assert(offsetof(JackRecord, Reserved) == 24 && offsetof(JackRecord, IsConnected) == 28 &&
                  offsetof(JackRecord, PresenceDetect) == 32,
              "jack record words 6, 7 and 8");
