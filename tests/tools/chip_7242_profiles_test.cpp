// The two 7242 profiles through the driver with the host tool's session: every render layout the device keeps
// reaches its OUT endpoint bit for bit (eight channels with the chip's side and back pairs exchanged), the chip
// learns the rate and data type before streaming, and capture reads the device's input bit for bit.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_session.h"
#include "devices/chip_7242.h"

namespace {

// A ramp of `frames` frames that is never zero and never repeats within it.
std::vector<uint8_t> Ramp(int frames, int channels)
{
    std::vector<uint8_t> pcm;
    for (int i = 0; i < frames; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            const int16_t v = static_cast<int16_t>(1 + (i * 3 + ch * 4001) % 30000);
            pcm.push_back(static_cast<uint8_t>(v & 0xFF));
            pcm.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return pcm;
}

// What the device should hear: eight-channel frames with channels 4 and 6, 5 and 7 exchanged.
std::vector<uint8_t> AsTheChipHearsIt(std::vector<uint8_t> pcm, int channels)
{
    if (channels == 8) {
        for (size_t frame = 0; frame + 16 <= pcm.size(); frame += 16) {
            std::swap_ranges(pcm.begin() + frame + 8, pcm.begin() + frame + 12, pcm.begin() + frame + 12);
        }
    }
    return pcm;
}

// The input is looked for by its first frames behind the stream's lead of silence.
void ExpectReceived(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& received, size_t frameBytes)
{
    auto first = std::search(received.begin(), received.end(), expected.begin(), expected.begin() + 4 * frameBytes);
    ASSERT_NE(first, received.end()) << "the input's start never reached the device";
    const size_t start = static_cast<size_t>(first - received.begin());
    const size_t n = std::min(expected.size(), received.size() - start);
    ASSERT_GT(n, expected.size() / 2);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + n, received.begin() + start));
}

// The layouts the chip's render settings carry: stereo, quad, 5.1 and 7.1.
unsigned SpeakerMask(int channels)
{
    switch (channels) {
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x3F;
    default:
        return 0x63F;
    }
}

struct Profile {
    const char* name;
    std::vector<int> channels;
};

// A started session on the profile, with the chip model and the two wave filters (render, capture).
struct ChipSession {
    explicit ChipSession(const char* profile) : session({}, sim::FindProfile(profile)->make()) {}
    bool Start()
    {
        std::string error;
        EXPECT_TRUE(session.Start(&error)) << error;
        filters = session.WaveFilters();
        EXPECT_EQ(filters.size(), 2u);
        return filters.size() == 2;
    }
    sim::Chip7242& Chip() { return static_cast<sim::Chip7242&>(*session.Device().chip); }

    tool::DeviceSession session;
    std::vector<platform::portcls::Subdevice> filters;
};

TEST(Chip7242Profiles, PlayEveryRenderLayoutAndRecordBitExact)
{
    const Profile profiles[] = {{"chip7242", {8, 2, 4, 6}}, {"chip7242-jackpoll", {2, 6}}};
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.name);
        ASSERT_NE(sim::FindProfile(profile.name), nullptr);
        std::string error;
        // Each layout on a device of its own: the endpoint's record then holds that play alone.
        for (int channels : profile.channels) {
            SCOPED_TRACE(channels);
            ChipSession chip(profile.name);
            ASSERT_TRUE(chip.Start());
            const std::vector<uint8_t> pcm = Ramp(9600, channels);
            std::vector<uint8_t> received;
            chip.Chip().ClearLog();
            const tool::PinFormat format{unsigned(channels), 48000, 16, 16, SpeakerMask(channels), false};
            ASSERT_TRUE(chip.session.Play(chip.filters[0], format, pcm, 0x01, &received, &error)) << error;
            ExpectReceived(AsTheChipHearsIt(pcm, channels), received, size_t(channels) * 2);
            // Register 0: the 48 kHz rate bits, then PCM, before anything was streamed.
            const auto writes = chip.Chip().RegisterWrites();
            ASSERT_GE(writes.size(), 2u);
            EXPECT_EQ(writes[0].first, 0);
            EXPECT_EQ(writes[0].second & 0x7000, 0x2000);
            EXPECT_EQ(writes[1].first, 0);
            EXPECT_EQ(writes[1].second & 0x0002, 0);
        }

        ChipSession chip(profile.name);
        ASSERT_TRUE(chip.Start());
        // 44.1 kHz sets the rate bits to 0.
        chip.Chip().ClearLog();
        std::vector<uint8_t> received;
        ASSERT_TRUE(chip.session.Play(chip.filters[0], {2, 44100, 16, 16, 0x3, false}, Ramp(4410, 2), 0x01, &received,
                                      &error))
            << error;
        ASSERT_FALSE(chip.Chip().RegisterWrites().empty());
        EXPECT_EQ(chip.Chip().RegisterWrites().front().second & 0x7000, 0);

        const std::vector<uint8_t> input = Ramp(24000, 2);
        size_t offset = 0;
        auto signal = [&input, &offset](uint8_t* data, ULONG bytes) {
            for (ULONG i = 0; i < bytes; ++i, ++offset) {
                data[i] = offset < input.size() ? input[offset] : 0;
            }
        };
        std::vector<uint8_t> captured;
        ASSERT_TRUE(chip.session.Record(chip.filters[1], {2, 48000, 16, 16, 0x3, false}, 19200, 0x82, signal,
                                        &captured, &error))
            << error;
        auto first = std::find_if(captured.begin(), captured.end(), [](uint8_t b) { return b != 0; });
        ASSERT_NE(first, captured.end());
        const size_t start = static_cast<size_t>(first - captured.begin()) & ~size_t(3);
        ASSERT_GT(captured.size() - start, 300u * 192);
        EXPECT_TRUE(std::equal(captured.begin() + start, captured.end(), input.begin()));
    }
}

}  // namespace
