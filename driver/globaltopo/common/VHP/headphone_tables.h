// The headphone virtualiser's stored responses and crosstalk-canceller filters at 44100 Hz, made by
// tools/vhp_responses from measured head-related responses and compiled in from data/vhp_responses.inc
// (data/README.md gives how). Values are whole numbers of VHP_TABLE_QUANTUM.
//
// A head table holds 10 responses of VHP_HEAD_LEN samples, response k at sample VHP_HEAD_LEN x k, k = 2 x
// loudspeaker (L, R, C, SL, SR) + ear (left, right). A tail table holds the left-ear then the right-ear
// continuation of the room, from VHP_HEAD_LEN samples on, tailLen samples each. A canceller pair holds filter A
// (own side) then filter B (other side), VHP_CANCELLER_TAPS each.
#pragma once

#include "platform/types.h"

inline constexpr LONG VHP_HEAD_RESPONSES = 10;
inline constexpr LONG VHP_HEAD_LEN = 1024;
inline constexpr LONG VHP_TAIL_RESPONSES = 2;
inline constexpr LONG VHP_TAIL_LEN_MAX = 7168;
inline constexpr LONG VHP_CANCELLER_TAPS = 256;

// One selectable set of responses: a room size (1 to 3) and an angle id with their head and tail tables.
struct VhpResponseRow {
    LONG roomSize;
    LONG angleId;
    const LONG* head;
    const LONG* tail;
    LONG tailLen;
};

// The row of a room size and angle id; NULL for a pair that has none.
const VhpResponseRow* VhpFindResponses(LONG roomSize, LONG angleId);

// Filters A then B of the canceller for loudspeakers at +-angle degrees; NULL for an angle without one.
const LONG* VhpCancellerPair(LONG angle);

// A stored value as a sample.
float VhpTableValue(LONG stored);
