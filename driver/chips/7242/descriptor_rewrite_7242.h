// The chip's configuration descriptor has one fixed layout. Before parsing, the HAL rebuilds it from the pieces
// its switches keep: inputs, record units, the analog mix, the capture selector and the render alternate settings.
#pragma once

#include "chips/7242/switches_7242.h"
#include "platform/ntstatus.h"

// The scratch buffer the descriptor is rebuilt in.
inline constexpr ULONG REWRITE_7242_BUFFER_BYTES = 4096;
// The bytes of the fixed layout that the rewrite reads; a HID interface may follow.
inline constexpr ULONG LAYOUT_7242_BYTES = 509;

// Entity ids of the fixed layout.
enum ENTITY_7242 : UCHAR {
    ID7242_STREAM_INPUT = 1,
    ID7242_STEREO_MIX_REC_UNIT = 2,
    ID7242_OUTPUT_TERMINAL = 3,
    ID7242_MIC_REC_UNIT = 8,
    ID7242_MIC_AA_UNIT = 9,
    ID7242_LINE_AA_UNIT = 11,
    ID7242_RENDER_UNIT = 13,
    ID7242_LINE_REC_UNIT = 15,
    ID7242_SPDIF_IN_UNIT = 16,
};

// Applies the switches' implications (a dropped terminal drops its units, a dropped analog input drops the
// stereo mix), checks the source against the fixed layout, and writes the rebuilt descriptor over it (within
// its wTotalLength). scratch holds REWRITE_7242_BUFFER_BYTES. STATUS_UNSUCCESSFUL when both the 8- and the
// 6-channel settings are switched off; STATUS_INVALID_PARAMETER when the source is not laid out as the chip's.
NTSTATUS RewriteConfiguration7242(UCHAR* configuration, Switches7242* switches, UCHAR* scratch);
