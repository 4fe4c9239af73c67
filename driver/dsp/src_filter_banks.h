// The stream converter's filter banks: low-pass prototypes made by tools/src_filter_banks and compiled in from
// data/src_filter_banks.inc.
#pragma once

#include "platform/types.h"

// By-2 and by-4 stages: one table each, DC gain 1 (the stages scale by their factor when they convert upwards).
inline constexpr int SRC_BANK_X2_TAPS = 66;
inline constexpr int SRC_BANK_X4_TAPS = 132;
extern const float SRC_BANK_X2[SRC_BANK_X2_TAPS];
extern const float SRC_BANK_X4[SRC_BANK_X4_TAPS];

// 147/160 stage: polyphase rows of one prototype each; row p, tap t weights the input t samples back when the
// output falls at phase p. Every row has a DC gain of about 1.
inline constexpr int SRC_BANK_U_PHASES = 160;  // 44100 -> 48000
inline constexpr int SRC_BANK_U_TAPS = 20;
inline constexpr int SRC_BANK_D_PHASES = 147;  // 48000 -> 44100
inline constexpr int SRC_BANK_D_TAPS = 24;
extern const float SRC_BANK_U[SRC_BANK_U_PHASES][SRC_BANK_U_TAPS];
extern const float SRC_BANK_D[SRC_BANK_D_PHASES][SRC_BANK_D_TAPS];
