// Packets follow the service interval of the selected setting: recording S seconds from a 1.0 capture endpoint
// at full speed and at high speed (eight and one packets a millisecond) gives exactly S x rate frames, the very
// frames the device sent; playing sends per packet the frames of its interval, and the device receives the
// input unchanged.
#include <gtest/gtest.h>

#include "device_session.h"
#include "streaming_device.h"

namespace {

struct Timing {
    bool highSpeed;
    uint8_t interval;
    uint32_t rate;
};

std::string Name(const Timing& t)
{
    return std::string(t.highSpeed ? "high speed, bInterval " + std::to_string(t.interval) : "full speed") + ", " +
           std::to_string(t.rate) + " Hz";
}

const Timing kTimings[] = {
    {false, 1, 16000}, {false, 1, 44100}, {false, 1, 48000}, {true, 1, 16000}, {true, 1, 44100},
    {true, 1, 48000},  {true, 4, 16000},  {true, 4, 44100},  {true, 4, 48000},
};

// A started device with stereo 16-bit at the three rates, both ways, and its two wave filters.
struct Started {
    explicit Started(const Timing& t)
        : session({}, tooltest::StreamingDevice(t.highSpeed, t.interval, {kStereo}, {kStereo}))
    {
        std::string error;
        EXPECT_TRUE(session.Start(&error)) << Name(t) << ": " << error;
        filters = session.WaveFilters();
        EXPECT_EQ(filters.size(), 2u) << Name(t);
    }
    bool Ok() const { return filters.size() == 2; }

    static inline const tooltest::Setting kStereo{2, 2, 16, 1, {16000, 44100, 48000}};
    tool::DeviceSession session;
    std::vector<platform::portcls::Subdevice> filters;
};

TEST(ToolStreamTiming, RecordingGivesExactlyTheFramesTheDeviceSent)
{
    for (const Timing& t : kTimings) {
        Started started(t);
        ASSERT_TRUE(started.Ok());
        auto& session = started.session;
        std::string error;
        // What the device sends: a count that runs on over the whole stream, and a record of every byte.
        std::vector<uint8_t> sent;
        auto signal = [&sent](uint8_t* data, ULONG bytes) {
            for (ULONG i = 0; i < bytes; ++i) {
                data[i] = static_cast<uint8_t>(sent.size() * 7 / 4);
                sent.push_back(data[i]);
            }
        };
        const size_t frames = t.rate / 2;  // half a second
        std::vector<uint8_t> captured;
        ASSERT_TRUE(session.Record(started.filters[1], {2, t.rate, 16, 16, 0x3, false}, frames, 0x82, signal, &captured, &error))
            << Name(t) << ": " << error;
        ASSERT_EQ(captured.size(), frames * 4) << Name(t);
        ASSERT_GE(sent.size(), captured.size()) << Name(t);
        EXPECT_TRUE(std::equal(captured.begin(), captured.end(), sent.begin())) << Name(t);

        // Each packet carried the frames of its own service interval, never a millisecond per microframe.
        const uint32_t per = 1000 * sim::FrameClock::PacketsPerFrame(t.highSpeed, t.interval);
        const auto packets = session.Bus().Iso().Packets(0x82);
        ASSERT_GE(packets.size(), per / 2) << Name(t);
        for (const auto& p : packets) {
            ASSERT_TRUE(p.audioFrames == t.rate / per || p.audioFrames == t.rate / per + 1)
                << Name(t) << ": " << p.audioFrames << " frames in a packet";
        }
    }
}

TEST(ToolStreamTiming, PlayingSendsTheFramesOfEachServiceInterval)
{
    for (const Timing& t : kTimings) {
        Started started(t);
        ASSERT_TRUE(started.Ok());
        auto& session = started.session;
        std::string error;
        // A quarter of a second of a stereo count that is never zero.
        std::vector<uint8_t> pcm;
        for (uint32_t i = 0; i < t.rate / 4 * 2; ++i) {
            const uint16_t v = static_cast<uint16_t>(1 + i % 65535);
            pcm.push_back(static_cast<uint8_t>(v));
            pcm.push_back(static_cast<uint8_t>(v >> 8));
        }
        std::vector<uint8_t> received;
        ASSERT_TRUE(session.Play(started.filters[0], {2, t.rate, 16, 16, 0x3, false}, pcm, 0x01, &received, &error))
            << Name(t) << ": " << error;
        auto first = std::find_if(received.begin(), received.end(), [](uint8_t b) { return b != 0; });
        ASSERT_NE(first, received.end()) << Name(t);
        const size_t start = static_cast<size_t>(first - received.begin()) & ~size_t(3);
        ASSERT_GE(received.size() - start, pcm.size()) << Name(t);
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), received.begin() + start)) << Name(t);

        // Over any whole second of packets the frames add up to the rate; each packet holds its interval's share.
        const uint32_t per = 1000 * sim::FrameClock::PacketsPerFrame(t.highSpeed, t.interval);
        const auto packets = session.Bus().Iso().Packets(0x01);
        ASSERT_GE(packets.size(), per / 4) << Name(t);
        uint64_t frames = 0;
        for (size_t k = 0; k < per / 4; ++k) {
            ASSERT_TRUE(packets[k].audioFrames == t.rate / per || packets[k].audioFrames == t.rate / per + 1)
                << Name(t) << ": packet " << k << " holds " << packets[k].audioFrames;
            frames += packets[k].audioFrames;
        }
        EXPECT_EQ(frames, t.rate / 4) << Name(t);
    }
}

}  // namespace
