// A clock of a simulated device: the frequency the host set on one of its clock sources, running off nominal by
// an amount in parts per million that can itself drift over machine time. The device's isochronous endpoints count
// their audio frames on it: an asynchronous sink consumes, a source produces and a feedback endpoint reports what
// it counts, so a device whose crystal is a little fast or slow behaves as a real one does.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace sim {

class DeviceClock {
public:
    // The nominal frequency (0: the clock does not run). The count starts again from 0 at now.
    void SetRate(ULONG hertz, int64_t now);
    ULONG Nominal() const { return m_nominal; }
    // The offset from nominal from now on, and how fast it moves (ppm per second of machine time); the count
    // goes on without a jump.
    void SetOffset(double ppm, double driftPpmPerSecond, int64_t now);
    double OffsetAt(int64_t time) const;
    // The frequency the clock really runs at, at a machine time.
    double RateAt(int64_t time) const;
    // Audio frames counted since the rate was set (fractional), at a machine time (100 ns units).
    double FramesAt(int64_t time) const;

private:
    ULONG m_nominal = 0;
    int64_t m_epoch = 0;      // machine time the count and the offset refer to
    double m_base = 0;        // frames counted at the epoch
    double m_ppm = 0;         // offset at the epoch
    double m_drift = 0;       // ppm per second
};

}  // namespace sim
