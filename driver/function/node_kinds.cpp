// Endpoint-kind labels, the wiring rule of node kinds and the lookups of the terminal-type tables.
#include "function/node_kinds.h"

#include "function/node_kind_tables.h"

// Indexed by ENDPOINT_KIND value, so the order must match the enum; for example, kind 13
// (ENDPOINT_KIND_HANDSET) gives "HandSet".
const PCWSTR g_EndpointKindLabels[ENDPOINT_KIND_COUNT] = {
    u"Stream", u"SPK",     u"HP",      u"SPDIF",    u"HDMI",         u"DisplayPort", u"Line",
    u"Mic",    u"Aux",     u"CD",      u"Video",    u"FMic",         u"Telephone",   u"HandSet",
    u"HeadSet", u"Speakerphone", u"StereoMix", u"FHP", u"Rec",
};

NODE_SOURCES NodeKindSources(ULONG kind)
{
    for (const node_kind_tables::NodeKindSourcesRow& row : node_kind_tables::NODE_SOURCES_ROWS) {
        if (row.NodeKind == kind) {
            return row.Sources;
        }
    }
    // Any kind with no row falls through here, including values that are not NODE_KIND members.
    return NODE_SOURCES_NONE;  // input terminal, clock
}

namespace {

template <size_t N>
ULONG LookupTerminalType(const TerminalTypeRow (&rows)[N], USHORT terminalType, ULONG otherwise)
{
    for (const TerminalTypeRow& row : rows) {
        // Both bounds are inclusive and the first matching row wins; for example, in the 1.0 input
        // table 0x0204 falls in 0x0201–0x0206 and gives Mic, while 0x0301 matches no row and gets
        // otherwise.
        if (terminalType >= row.First && terminalType <= row.Last) {
            return row.EndpointKind;
        }
    }
    return otherwise;
}

}  // namespace

ULONG MapInputTerminalType(USHORT terminalType)
{
    // For example, 0x0202 gives FMic here, but 0x0203 is in no row and gives Line.
    return LookupTerminalType(node_kind_tables::INPUT_ROWS, terminalType, ENDPOINT_KIND_LINE);
}

ULONG MapOutputTerminalType(USHORT terminalType)
{
    return LookupTerminalType(node_kind_tables::OUTPUT_ROWS, terminalType, ENDPOINT_KIND_SPK);
}

ULONG Uac1InputKind(USHORT terminalType)
{
    return LookupTerminalType(node_kind_tables::UAC1_INPUT_ROWS, terminalType, ENDPOINT_KIND_AUX);
}

ULONG Uac1OutputKind(USHORT terminalType)
{
    // Streaming has no row in OUTPUT_ROWS and would otherwise fall to SPK, so it is tested first.
    return terminalType == node_kind_tables::STREAMING ? ENDPOINT_KIND_STREAM : MapOutputTerminalType(terminalType);
}

ULONG Uac2InputKind(USHORT terminalType)
{
    // Unlike the 1.0 table, 0x0402 gives Handset here rather than Headset.
    return LookupTerminalType(node_kind_tables::UAC2_INPUT_ROWS, terminalType, ENDPOINT_KIND_AUX);
}

BOOLEAN IsRenderEndpointKind(ULONG kind)
{
    for (ULONG render : node_kind_tables::RENDER_KINDS) {
        if (render == kind) {
            return TRUE;
        }
    }
    return FALSE;
}
