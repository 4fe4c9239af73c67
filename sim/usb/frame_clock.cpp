// The simulated bus's frame clock.
#include "usb/frame_clock.h"

#include "platform/sync.h"

namespace sim {

// FrameClock::FRAME_TIME is 1 ms in 100 ns units, so dividing interrupt time by it counts
// milliseconds since machine start.
ULONG FrameClock::Current() { return static_cast<ULONG>(KeQueryInterruptTime() / FRAME_TIME); }

int64_t FrameClock::StartOf(ULONG frame)
{
    int64_t now = static_cast<int64_t>(KeQueryInterruptTime());
    // The signed difference picks the nearest frame with that number: frame 0xFFFFFFFF asked while
    // frame 1 runs gives delta -2, not a frame far ahead.
    int32_t delta = static_cast<int32_t>(frame - static_cast<ULONG>(now / FRAME_TIME));
    return (now / FRAME_TIME + delta) * FRAME_TIME;
}

ULONG FrameClock::PacketsPerFrame(bool highSpeed, UCHAR bInterval)
{
    if (!highSpeed || bInterval == 0 || bInterval > 4) {
        return 1;
    }
    // bInterval 1 gives 8 packets, 2 gives 4, 3 gives 2 and 4 gives 1.
    return 8u >> (bInterval - 1);
}

}  // namespace sim
