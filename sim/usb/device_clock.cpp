// A simulated device's clock.
#include "usb/device_clock.h"

#include <algorithm>

namespace sim {

namespace {

constexpr double SECOND = 1e7;  // machine time units per second

}  // namespace

void DeviceClock::SetRate(ULONG hertz, int64_t now)
{
    m_ppm = OffsetAt(now);
    m_nominal = hertz;
    m_epoch = now;
    m_base = 0;
}

void DeviceClock::SetOffset(double ppm, double driftPpmPerSecond, int64_t now)
{
    m_base = FramesAt(now);
    m_epoch = now;
    m_ppm = ppm;
    m_drift = driftPpmPerSecond;
}

double DeviceClock::OffsetAt(int64_t time) const
{
    const double seconds = std::max<double>(0, static_cast<double>(time - m_epoch) / SECOND);
    return m_ppm + m_drift * seconds;
}

double DeviceClock::RateAt(int64_t time) const { return m_nominal * (1 + OffsetAt(time) * 1e-6); }

double DeviceClock::FramesAt(int64_t time) const
{
    // The integral of the rate over the time since the epoch, the offset moving linearly. The nominal part is
    // counted exactly (a whole number of frames comes out whole), the offset's part on top of it.
    const int64_t ticks = std::max<int64_t>(0, time - m_epoch);
    const double seconds = static_cast<double>(ticks) / SECOND;
    return m_base + static_cast<double>(static_cast<int64_t>(m_nominal) * ticks) / SECOND +
           m_nominal * (m_ppm * seconds + 0.5 * m_drift * seconds * seconds) * 1e-6;
}

}  // namespace sim
