// The tables themselves, generated; and the rows that select them.
#include "globaltopo/common/VHP/headphone_tables.h"

// The scale VhpTableValue multiplies every stored whole number by; this and the arrays below are
// defined by the data file included after them.
extern const float VHP_TABLE_QUANTUM;
// 27 head tables, one per row of kRows: 3 room sizes times 9 angle ids, each holding 10 responses
// of 1024 samples.
extern const LONG VHP_HEAD_TABLES[27][VHP_HEAD_RESPONSES * VHP_HEAD_LEN];
// Each tail array holds both ears of tailLen samples, so its size is twice the tailLen its rows in
// kRows give; a row carries only tailLen, so the two must agree.
extern const LONG VHP_TAIL_ROOM3_SET0[2 * 7168];
extern const LONG VHP_TAIL_ROOM3_SET1[2 * 7168];
extern const LONG VHP_TAIL_ROOM3_ID31[2 * 6144];
extern const LONG VHP_TAIL_ROOM2_SET0[2 * 3072];
extern const LONG VHP_TAIL_ROOM2_SET1[2 * 5120];
extern const LONG VHP_TAIL_ROOM2_ID31[2 * 6144];
extern const LONG VHP_TAIL_ROOM1_SET0[2 * 3072];
extern const LONG VHP_TAIL_ROOM1_SET1[2 * 3072];
extern const LONG VHP_TAIL_ROOM1_ID31[2 * 6144];
// Five canceller pairs, one per entry of kCancellers, each filter A then filter B of
// VHP_CANCELLER_TAPS taps.
extern const LONG VHP_CANCELLER_TABLE[5][2][VHP_CANCELLER_TAPS];

#include "../../../../data/vhp_responses.inc"

namespace {

// Head tables are stored room size 3, 2, 1, each in the angle-id order 24, 25, 29, 30, 31, 34, 35, 39, 40. In
// each room, ids 24, 29, 34, 39 share one tail, ids 25, 30, 35, 40 another, and 31 has its own.
const VhpResponseRow kRows[] = {
    {3, 24, VHP_HEAD_TABLES[0], VHP_TAIL_ROOM3_SET0, 7168},
    {3, 25, VHP_HEAD_TABLES[1], VHP_TAIL_ROOM3_SET1, 7168},
    {3, 29, VHP_HEAD_TABLES[2], VHP_TAIL_ROOM3_SET0, 7168},
    {3, 30, VHP_HEAD_TABLES[3], VHP_TAIL_ROOM3_SET1, 7168},
    {3, 31, VHP_HEAD_TABLES[4], VHP_TAIL_ROOM3_ID31, 6144},
    {3, 34, VHP_HEAD_TABLES[5], VHP_TAIL_ROOM3_SET0, 7168},
    {3, 35, VHP_HEAD_TABLES[6], VHP_TAIL_ROOM3_SET1, 7168},
    {3, 39, VHP_HEAD_TABLES[7], VHP_TAIL_ROOM3_SET0, 7168},
    {3, 40, VHP_HEAD_TABLES[8], VHP_TAIL_ROOM3_SET1, 7168},
    {2, 24, VHP_HEAD_TABLES[9], VHP_TAIL_ROOM2_SET0, 3072},
    {2, 25, VHP_HEAD_TABLES[10], VHP_TAIL_ROOM2_SET1, 5120},
    {2, 29, VHP_HEAD_TABLES[11], VHP_TAIL_ROOM2_SET0, 3072},
    {2, 30, VHP_HEAD_TABLES[12], VHP_TAIL_ROOM2_SET1, 5120},
    {2, 31, VHP_HEAD_TABLES[13], VHP_TAIL_ROOM2_ID31, 6144},
    {2, 34, VHP_HEAD_TABLES[14], VHP_TAIL_ROOM2_SET0, 3072},
    {2, 35, VHP_HEAD_TABLES[15], VHP_TAIL_ROOM2_SET1, 5120},
    {2, 39, VHP_HEAD_TABLES[16], VHP_TAIL_ROOM2_SET0, 3072},
    {2, 40, VHP_HEAD_TABLES[17], VHP_TAIL_ROOM2_SET1, 5120},
    {1, 24, VHP_HEAD_TABLES[18], VHP_TAIL_ROOM1_SET0, 3072},
    {1, 25, VHP_HEAD_TABLES[19], VHP_TAIL_ROOM1_SET1, 3072},
    {1, 29, VHP_HEAD_TABLES[20], VHP_TAIL_ROOM1_SET0, 3072},
    {1, 30, VHP_HEAD_TABLES[21], VHP_TAIL_ROOM1_SET1, 3072},
    {1, 31, VHP_HEAD_TABLES[22], VHP_TAIL_ROOM1_ID31, 6144},
    {1, 34, VHP_HEAD_TABLES[23], VHP_TAIL_ROOM1_SET0, 3072},
    {1, 35, VHP_HEAD_TABLES[24], VHP_TAIL_ROOM1_SET1, 3072},
    {1, 39, VHP_HEAD_TABLES[25], VHP_TAIL_ROOM1_SET0, 3072},
    {1, 40, VHP_HEAD_TABLES[26], VHP_TAIL_ROOM1_SET1, 3072},
};

// Maps a loudspeaker angle in degrees to its pair's first index in VHP_CANCELLER_TABLE; index must
// stay below 5.
struct CancellerRow {
    LONG angle;
    LONG index;
};

const CancellerRow kCancellers[] = {{5, 0}, {10, 1}, {15, 2}, {20, 3}, {30, 4}};

}  // namespace

// Linear search over the 27 rows, first match wins; a room size outside 1 to 3 or an angle id not
// listed, such as room 2 with id 26, gives NULL.
const VhpResponseRow* VhpFindResponses(LONG roomSize, LONG angleId)
{
    for (const VhpResponseRow& row : kRows) {
        if (row.roomSize == roomSize && row.angleId == angleId) {
            return &row;
        }
    }
    return NULL;
}

// The returned pointer is filter A; filter B follows directly at VHP_CANCELLER_TAPS further on,
// since [index][0] and [index][1] are contiguous. An angle such as 25 gives NULL.
const LONG* VhpCancellerPair(LONG angle)
{
    for (const CancellerRow& row : kCancellers) {
        if (row.angle == angle) {
            return VHP_CANCELLER_TABLE[row.index][0];
        }
    }
    return NULL;
}

// Sign and magnitude are kept: a stored -3 becomes -3 times the quantum.
float VhpTableValue(LONG stored) { return static_cast<float>(stored) * VHP_TABLE_QUANTUM; }
