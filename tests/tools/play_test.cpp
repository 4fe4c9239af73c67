// The main road: the default device started by the driver in the machine plays PCM through its wave filter, and
// what reaches its isochronous OUT endpoint is the input, bit for bit, at unity gain.
#include <gtest/gtest.h>

#include <cmath>

#include "device_session.h"

TEST(UsbAudioSimPlay, DefaultDeviceReceivesTheInputBitExact)
{
    tool::DeviceSession session({}, sim::FindProfile("headset")->make());
    std::string error;
    ASSERT_TRUE(session.Start(&error)) << error;
    auto filters = session.WaveFilters();
    ASSERT_FALSE(filters.empty());

    // Half a second of a stereo ramp that never repeats within it.
    std::vector<uint8_t> pcm;
    for (int i = 0; i < 24000; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            const int16_t v = static_cast<int16_t>(i * 3 + ch * 7001);
            pcm.push_back(static_cast<uint8_t>(v & 0xFF));
            pcm.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    std::vector<uint8_t> received;
    ASSERT_TRUE(session.Play(filters.front(), 2, 48000, 16, pcm, 0x01, &received, &error)) << error;
    // The device hears silence first (the stream's lead), then the input.
    auto first = std::find_if(received.begin(), received.end(), [](uint8_t b) { return b != 0; });
    ASSERT_NE(first, received.end()) << "nothing but silence reached the device (" << received.size() << " bytes)";
    const size_t start = static_cast<size_t>(first - received.begin()) & ~size_t(3);
    const size_t n = std::min(pcm.size(), received.size() - start);
    ASSERT_GT(n, pcm.size() / 2);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + n, received.begin() + start));
}
