// Stress under low resources: the default device plugged, played through and unplugged while the driver's
// allocations fail at random. Whatever fails, the driver must fail cleanly: no verifier report and nothing left
// allocated, whether the start, the stream or neither failed.
#include <gtest/gtest.h>

#include "device_session.h"
#include "platform/host/verifier.h"

TEST(LowResources, TheDefaultDeviceStartsPlaysOrFailsCleanlyForEverySeed)
{
    int started = 0;
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        {
            tool::DeviceSession session({}, sim::FindProfile("headset")->make());
            platform::verifier::SetLowResources(seed, 0.002);
            std::string error;
            if (session.Start(&error)) {
                started++;
                auto filters = session.WaveFilters();
                std::vector<uint8_t> pcm(4800 * 4, 0x11);
                std::vector<uint8_t> received;
                if (!filters.empty()) {
                    tool::PinFormat format;
                    format.channels = 2;
                    format.rate = 48000;
                    format.bits = 16;
                    format.validBits = 16;
                    format.channelMask = 0x3;
                    session.Play(filters.front(), format, pcm, 0x01, &received, &error);
                }
            }
            platform::verifier::SetLowResources(0, 0);
        }
        EXPECT_EQ(platform::verifier::LeakReport(), "");
    }
    // The probability leaves room for both outcomes of the start over the seeds (about half start).
    EXPECT_GT(started, 0);
    EXPECT_LT(started, 24);
}
