/*
 * Rebuilds the chip's configuration descriptor in place, keeping only the pieces that the switches
 * leave enabled. The source is first checked against a fixed table of pieces, each with an offset,
 * a length and an expected first descriptor. CPieceWriter then appends the kept pieces in source
 * order into the zeroed scratch buffer, and a few of them are patched or rebuilt on the way. Last,
 * the configuration's and the AudioControl header's total lengths are recomputed, and the result
 * is copied back over the source.
 */
#include "chips/7242/descriptor_rewrite_7242.h"

#include "platform/kernel.h"

namespace {

// Standard USB Audio Class 1 codes: the class-specific interface descriptor type, the standard
// interface descriptor type, and the mixer and selector unit subtypes.
constexpr UCHAR CS_INTERFACE = 0x24;
constexpr UCHAR INTERFACE = 4;
constexpr UCHAR MIXER_UNIT = 4;
constexpr UCHAR SELECTOR_UNIT = 5;

// Where each piece starts in the source, how long it is, and what its first descriptor must be.
enum PIECE_7242 : ULONG {
    // The pieces are contiguous in this order: each Offset is the previous Offset plus its Length,
    // and the last one ends at 454 + 55 = 509, which is LAYOUT_7242_BYTES.
    P_HEAD,
    P_STREAM_INPUT,
    P_MIC_TERMINAL,
    P_MIC_REC_UNIT,
    P_MIC_AA_UNIT,
    P_ANALOG_MIXER,
    P_RENDER_UNIT,
    P_OUTPUT_TERMINAL,
    P_STEREO_MIX_UNIT,
    P_CAPTURE_TERMINAL,
    P_CAPTURE_SELECTOR,
    P_LINE_TERMINAL,
    P_LINE_REC_UNIT,
    P_LINE_AA_UNIT,
    P_SPDIF_TERMINAL,
    P_STEREO_MIX_REC_UNIT,
    P_SPDIF_IN_UNIT,
    P_RENDER_ZERO,
    P_RENDER_8CH,
    P_RENDER_2CH,
    P_RENDER_4CH,
    P_RENDER_6CH,
    P_RENDER_96K,
    P_CAPTURE,
    P_COUNT,
};

struct Piece {
    USHORT Offset;
    USHORT Length;
    UCHAR Type;     // descriptor type of the piece's first descriptor
    UCHAR Subtype;  // its subtype (class-specific) or interface number (standard interface)
};

// The header piece is the configuration, the AudioControl interface and its header: checked one by one below.
const Piece g_Pieces[P_COUNT] = {
    {0, 28, 2, 0},
    {28, 12, CS_INTERFACE, 2},
    {40, 12, CS_INTERFACE, 2},
    {52, 10, CS_INTERFACE, 6},
    {62, 10, CS_INTERFACE, 6},
    {72, 25, CS_INTERFACE, MIXER_UNIT},
    {97, 16, CS_INTERFACE, 6},
    {113, 9, CS_INTERFACE, 3},
    {122, 13, CS_INTERFACE, MIXER_UNIT},
    {135, 9, CS_INTERFACE, 3},
    {144, 10, CS_INTERFACE, SELECTOR_UNIT},
    {154, 12, CS_INTERFACE, 2},
    {166, 10, CS_INTERFACE, 6},
    {176, 10, CS_INTERFACE, 6},
    {186, 12, CS_INTERFACE, 2},
    {198, 10, CS_INTERFACE, 6},
    {208, 10, CS_INTERFACE, 6},
    {218, 9, INTERFACE, 1},
    {227, 46, INTERFACE, 1},
    {273, 46, INTERFACE, 1},
    {319, 46, INTERFACE, 1},
    {365, 46, INTERFACE, 1},
    {411, 43, INTERFACE, 1},
    {454, 55, INTERFACE, 2},
};

// The rate of the single-rate render setting, at bytes 24-26 of its piece.
constexpr ULONG RATE_96K = 96000;
constexpr ULONG RATE_96K_OFFSET = 24;

// A piece is whole descriptors that end exactly at its end, led by the descriptor the layout puts there.
BOOLEAN PieceIsLaidOut(const UCHAR* source, const Piece& piece)
{
    // Byte 1 is bDescriptorType; byte 2 is the subtype of a class-specific descriptor or
    // bInterfaceNumber of a standard interface.
    const UCHAR* first = source + piece.Offset;
    if (first[1] != piece.Type || first[2] != piece.Subtype) {
        return FALSE;
    }
    ULONG at = piece.Offset;
    while (at < ULONG(piece.Offset) + piece.Length) {
        // A bLength below 2 is rejected because a zero would stop the walk from advancing and
        // garbage would be read as descriptors.
        if (source[at] < 2) {
            return FALSE;
        }
        at += source[at];
    }
    // If the last descriptor overruns the piece, the walk ends past the piece's end, and the piece
    // is refused.
    return at == ULONG(piece.Offset) + piece.Length;
}

BOOLEAN SourceIsLaidOut(const UCHAR* source)
{
    // wTotalLength, little-endian in bytes 2-3. It may exceed the layout, since extra descriptors
    // may follow.
    const ULONG total = source[2] | source[3] << 8;
    // The head piece is not walked. Instead these checks cover the configuration descriptor (9,
    // type 2), the interface at byte 9 (9, type 4, audio class 1, subclass 1) and the 10-byte
    // class-specific header at byte 18 (subtype 1).
    if (total < LAYOUT_7242_BYTES || source[0] != 9 || source[1] != 2 || source[9] != 9 || source[10] != INTERFACE ||
        source[14] != 1 || source[15] != 1 || source[18] != 10 || source[19] != CS_INTERFACE || source[20] != 1) {
        return FALSE;
    }
    for (ULONG p = P_STREAM_INPUT; p < P_COUNT; ++p) {
        if (!PieceIsLaidOut(source, g_Pieces[p])) {
            return FALSE;
        }
    }
    return TRUE;
}

// Appends pieces one after another into the output. It keeps only the running length, so the
// caller must size the output for everything it appends.
class CPieceWriter {
public:
    CPieceWriter(const UCHAR* source, UCHAR* out) : m_source(source), m_out(out) {}
    // Appends the piece as it stands; the returned pointer lets the caller edit the copy.
    UCHAR* Copy(ULONG piece, ULONG length = 0)
    {
        const Piece& p = g_Pieces[piece];
        // A nonzero length copies only the first bytes of the piece. The render unit uses this to
        // drop its last channel entries.
        const ULONG bytes = length != 0 ? length : p.Length;
        RtlCopyMemory(m_out + m_length, m_source + p.Offset, bytes);
        return Append(bytes);
    }
    // Appends a piece of the given length that keeps only the first four bytes of the source piece.
    UCHAR* Rebuild(ULONG piece, ULONG length)
    {
        // Only bLength, type, subtype and unit ID are copied. Every later byte the caller does not
        // write stays zero from the scratch zeroing.
        RtlCopyMemory(m_out + m_length, m_source + g_Pieces[piece].Offset, 4);
        m_out[m_length] = static_cast<UCHAR>(length);
        return Append(length);
    }
    ULONG Length() const { return m_length; }

private:
    UCHAR* Append(ULONG bytes)
    {
        UCHAR* at = m_out + m_length;
        m_length += bytes;
        return at;
    }
    const UCHAR* m_source;
    UCHAR* m_out;
    ULONG m_length = 0;
};

// Writes the low 16 bits of value in little-endian order.
void PutWord(UCHAR* at, ULONG value)
{
    at[0] = static_cast<UCHAR>(value);
    at[1] = static_cast<UCHAR>(value >> 8);
}

}  // namespace

NTSTATUS RewriteConfiguration7242(UCHAR* configuration, Switches7242* switches, UCHAR* scratch)
{
    // The switch implications are written back into the caller's switches before either check, so
    // the caller sees them even when the call fails.
    Switches7242& sw = *switches;
    if (sw[SW7242_DISABLE_MIC_IN_TERMINAL]) {
        sw[SW7242_DISABLE_MIC_IN_AA_UNIT] = sw[SW7242_DISABLE_MIC_IN_REC_UNIT] = 1;
        sw[SW7242_DISABLE_STEREO_MIX_REC_UNIT] = 1;
    }
    if (sw[SW7242_DISABLE_LINE_IN_TERMINAL]) {
        sw[SW7242_DISABLE_LINE_IN_AA_UNIT] = sw[SW7242_DISABLE_LINE_IN_REC_UNIT] = 1;
        sw[SW7242_DISABLE_STEREO_MIX_REC_UNIT] = 1;
    }
    const BOOLEAN micAa = sw[SW7242_DISABLE_MIC_IN_AA_UNIT] == 0;
    const BOOLEAN lineAa = sw[SW7242_DISABLE_LINE_IN_AA_UNIT] == 0;
    // The stereo mix record unit needs both analog inputs, so losing either one drops it.
    if (!micAa || !lineAa) {
        sw[SW7242_DISABLE_STEREO_MIX_REC_UNIT] = 1;
    }
    const BOOLEAN eight = sw[SW7242_DISABLE_8CH_OUT] == 0;
    // The stream input and render unit are rewritten for either 8 or 6 channels, so at least one
    // of these settings must stay.
    if (!eight && sw[SW7242_DISABLE_6CH_OUT]) {
        return STATUS_UNSUCCESSFUL;
    }
    // The rewrite reads the source at fixed offsets: a descriptor laid out otherwise is not the chip's.
    if (!SourceIsLaidOut(configuration)) {
        return STATUS_INVALID_PARAMETER;
    }

    const BOOLEAN micTerminal = sw[SW7242_DISABLE_MIC_IN_TERMINAL] == 0;
    const BOOLEAN lineTerminal = sw[SW7242_DISABLE_LINE_IN_TERMINAL] == 0;
    const BOOLEAN spdifTerminal = sw[SW7242_DISABLE_SPDIF_IN_TERMINAL] == 0;
    const BOOLEAN micRec = sw[SW7242_DISABLE_MIC_IN_REC_UNIT] == 0;
    const BOOLEAN lineRec = sw[SW7242_DISABLE_LINE_IN_REC_UNIT] == 0;
    const BOOLEAN stereoRec = sw[SW7242_DISABLE_STEREO_MIX_REC_UNIT] == 0;
    const BOOLEAN mixer = micAa || lineAa;
    // Counts the kept record sources, 0 to 4.
    const ULONG recordSources = micRec + lineRec + stereoRec + spdifTerminal;
    // Without any record source the capture terminal would name a unit that is gone: the capture side goes.
    const BOOLEAN capture = (micTerminal || lineTerminal || spdifTerminal) && recordSources != 0;
    // With exactly one source the capture terminal links straight to it (below), and no selector
    // is written.
    const BOOLEAN selector = recordSources >= 2;

    RtlZeroMemory(scratch, REWRITE_7242_BUFFER_BYTES);
    CPieceWriter out(configuration, scratch);
    out.Copy(P_HEAD);
    UCHAR* input = out.Copy(P_STREAM_INPUT);
    if (!eight) {
        // In this 12-byte input terminal, byte 7 is bNrChannels and bytes 8-9 are wChannelConfig.
        // 0x003F sets channel bits 0-5 for six channels.
        input[7] = 6;
        PutWord(input + 8, 0x003F);
    }
    if (micTerminal) {
        out.Copy(P_MIC_TERMINAL);
    }
    if (micRec) {
        out.Copy(P_MIC_REC_UNIT);
    }
    if (micAa) {
        out.Copy(P_MIC_AA_UNIT);
    }
    if (mixer) {
        const ULONG inputs = 1 + micAa + lineAa;
        const ULONG outChannels = eight ? 8 : 6;
        const ULONG inChannels = outChannels + 2 * (micAa + lineAa);
        // Mixer unit length is 10 + pins + ceil(out*in/8) control bytes. With both inputs on 8
        // channels, in = 12, so 11 + 3 + 95/8 = 25, the source length. With the mic input only on
        // 6 channels it is 11 + 2 + 47/8 = 18. bmControls, iChannelNames and iMixer are left zero.
        UCHAR* unit = out.Rebuild(P_ANALOG_MIXER, 11 + inputs + (outChannels * inChannels - 1) / 8);
        unit[4] = static_cast<UCHAR>(inputs);
        ULONG at = 5;
        unit[at++] = ID7242_STREAM_INPUT;
        if (micAa) {
            unit[at++] = ID7242_MIC_AA_UNIT;
        }
        if (lineAa) {
            unit[at++] = ID7242_LINE_AA_UNIT;
        }
        unit[at++] = static_cast<UCHAR>(outChannels);
        // 0x063F adds channel bits 9 and 10 to bits 0-5 for eight channels.
        PutWord(unit + at, eight ? 0x063F : 0x003F);
    }
    // The 16-byte render feature unit carries bSourceID at byte 4 and one control byte per channel
    // from byte 6. For six channels the copy is cut to 14 bytes, so byte 13 becomes iFeature and
    // is cleared.
    UCHAR* render = out.Copy(P_RENDER_UNIT, eight ? 0 : 14);
    if (!mixer) {
        // Without the mixer, the render unit takes the stream input directly.
        render[4] = ID7242_STREAM_INPUT;
    }
    if (!eight) {
        // The copied bLength still reads 16 and has to match the shortened unit.
        render[0] = 14;
        render[13] = 0;
    }
    out.Copy(P_OUTPUT_TERMINAL);
    if (stereoRec && micAa && lineAa) {
        out.Copy(P_STEREO_MIX_UNIT);
    }
    if (capture) {
        UCHAR* terminal = out.Copy(P_CAPTURE_TERMINAL);
        if (!selector) {
            // Byte 7 of the capture terminal is bSourceID. The lone source is chosen in the same
            // order the selector lists them.
            terminal[7] = micRec ? ID7242_MIC_REC_UNIT
                        : lineRec ? ID7242_LINE_REC_UNIT
                        : spdifTerminal ? ID7242_SPDIF_IN_UNIT
                                        : ID7242_STEREO_MIX_REC_UNIT;
        }
    }
    if (selector) {
        // Selector length is 6 + pins (bLength, type, subtype, ID, bNrInPins, the source IDs and
        // iSelector). The full source piece, 10 bytes, has all four.
        UCHAR* unit = out.Rebuild(P_CAPTURE_SELECTOR, 6 + recordSources);
        unit[4] = static_cast<UCHAR>(recordSources);
        ULONG at = 5;
        const struct {
            BOOLEAN kept;
            UCHAR id;
        } sources[] = {{micRec, ID7242_MIC_REC_UNIT}, {lineRec, ID7242_LINE_REC_UNIT},
                       {spdifTerminal, ID7242_SPDIF_IN_UNIT}, {stereoRec, ID7242_STEREO_MIX_REC_UNIT}};
        for (const auto& source : sources) {
            if (source.kept) {
                unit[at++] = source.id;
            }
        }
    }
    if (lineTerminal) {
        out.Copy(P_LINE_TERMINAL);
    }
    if (lineRec) {
        out.Copy(P_LINE_REC_UNIT);
    }
    if (lineAa) {
        out.Copy(P_LINE_AA_UNIT);
    }
    if (spdifTerminal) {
        out.Copy(P_SPDIF_TERMINAL);
    }
    if (stereoRec) {
        out.Copy(P_STEREO_MIX_REC_UNIT);
    }
    if (spdifTerminal) {
        out.Copy(P_SPDIF_IN_UNIT);
    }
    // The class-specific AudioControl descriptors end here. Everything after this is the streaming
    // interfaces.
    const ULONG controlEnd = out.Length();
    out.Copy(P_RENDER_ZERO);
    const ULONG settings[] = {SW7242_DISABLE_8CH_OUT, SW7242_DISABLE_2CH_OUT, SW7242_DISABLE_4CH_OUT,
                              SW7242_DISABLE_6CH_OUT};
    // P_RENDER_8CH + i relies on the enum listing the 8-, 2-, 4- and 6-channel pieces in the same
    // order as settings.
    for (ULONG i = 0; i < ARRAYSIZE(settings); ++i) {
        if (sw[settings[i]] == 0) {
            out.Copy(P_RENDER_8CH + i);
        }
    }
    // The single-rate setting is always kept, and its three-byte little-endian rate is rewritten.
    UCHAR* rate = out.Copy(P_RENDER_96K) + RATE_96K_OFFSET;
    rate[0] = static_cast<UCHAR>(RATE_96K);
    rate[1] = static_cast<UCHAR>(RATE_96K >> 8);
    rate[2] = static_cast<UCHAR>(RATE_96K >> 16);
    if (capture) {
        out.Copy(P_CAPTURE);
    }
    // The header descriptor is the 10 bytes just before the stream input, at offset 18. Its
    // wTotalLength sits at bytes 5-6.
    const ULONG header = g_Pieces[P_STREAM_INPUT].Offset - 10;
    PutWord(scratch + 2, out.Length());
    PutWord(scratch + header + 5, controlEnd - header);
    // No piece grows beyond its source length, so the output never exceeds 509 bytes, and the copy
    // stays within the source. Bytes past the new wTotalLength, such as a trailing HID interface,
    // are left in place but fall outside it.
    RtlCopyMemory(configuration, scratch, out.Length());
    return STATUS_SUCCESS;
}
