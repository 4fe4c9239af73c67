// The USB frame clock of the simulated bus: one frame per millisecond of machine time, eight microframes per
// frame on a high-speed bus. The frame number is what the bus reports (QueryBusTime, GET_CURRENT_FRAME_NUMBER)
// and what isochronous start frames count in, at either speed.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace sim {

class FrameClock {
public:
    static constexpr int64_t FRAME_TIME = 10000;  // 1 ms in 100 ns units

    // The frame that is running now.
    static ULONG Current();
    // Machine time (100 ns units) at which a frame begins. Frames count from machine start and wrap at 2^32;
    // the frame is taken as the nearest one to now with that number.
    static int64_t StartOf(ULONG frame);
    // Isochronous packets an endpoint moves per frame: one at full speed; 8 >> (bInterval - 1) at high speed,
    // at least one (an endpoint served less often than once per frame is served once per frame here).
    static ULONG PacketsPerFrame(bool highSpeed, UCHAR bInterval);
};

}  // namespace sim
