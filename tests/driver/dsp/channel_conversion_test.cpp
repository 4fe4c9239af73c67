// CChannelConversion: the stereo down-mix of the dry path, and the float-format checks of the converter's
// first stage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsp/channel_conversion.h"
#include "support/kernel_fixture.h"
#include "support/wave_format_builders.h"

namespace {

// frame gives the one sample every frame of that channel holds, from is the input channel count,
// and left and right are the values expected in planes 0 and 1.
struct MixCase {
    const char* name;
    ULONG from;
    std::vector<float> frame;  // one sample per channel, the rest of the eight planes hold 9.0
    float left;
    float right;
};

class ChannelMix : public testing::TestWithParam<MixCase> {};

}  // namespace

TEST_P(ChannelMix, MixesIntoTheFirstTwoPlanesAndLeavesTheOthers)
{
    const MixCase& c = GetParam();
    const ULONG frames = 3;
    // Planes past the case's channel count hold 9.0, so any write outside planes 0 and 1 shows up
    // as a changed value.
    float planes[8][frames];
    float* pointers[8];
    for (ULONG ch = 0; ch < 8; ++ch) {
        for (ULONG i = 0; i < frames; ++i) {
            planes[ch][i] = ch < c.frame.size() ? c.frame[ch] : 9.0f;
        }
        pointers[ch] = planes[ch];
    }
    CChannelConversion::Process(pointers, c.from, 2, frames, 1);
    for (ULONG i = 0; i < frames; ++i) {
        EXPECT_NEAR(planes[0][i], c.left, 1e-4) << "frame " << i;
        EXPECT_NEAR(planes[1][i], c.right, 1e-4) << "frame " << i;
        for (ULONG ch = 2; ch < 8; ++ch) {
            EXPECT_EQ(planes[ch][i], ch < c.frame.size() ? c.frame[ch] : 9.0f) << "plane " << ch << " untouched";
        }
    }
}

// The expected sums show the weights. In SixLeftAndCentre, left is 0.5 + 0.7071 * 0.5 = 0.8535 and
// right is 0.7071 * 0.5 = 0.3535, so channel 2 (counting from 0) goes to both sides at about
// 0.707. In the every-channel rows, channel 3 adds to both sides at full weight, channels 4 and 6
// go to the left and 5 and 7 to the right. Three, five and seven channels leave planes 0 and 1 as
// they were.
INSTANTIATE_TEST_SUITE_P(
    Dsp, ChannelMix,
    testing::Values(
        MixCase{"SixLeftAndCentre", 6, {0.5f, 0, 0.5f, 0, 0, 0}, 0.8535f, 0.3535f},
        MixCase{"SixEveryChannel", 6, {0.1f, 0.2f, 0.3f, 0.05f, 0.01f, 0.02f}, 0.1f + 0.2121f + 0.05f + 0.01f,
                0.2f + 0.2121f + 0.05f + 0.02f},
        MixCase{"EightBackRightOnly", 8, {0, 0, 0, 0, 0, 0, 0, 1.0f}, 0.0f, 1.0f},
        MixCase{"EightEveryChannel", 8, {0.1f, 0.2f, 1.0f, 0.5f, 0.01f, 0.02f, 0.03f, 0.04f},
                0.1f + 0.707f + 0.5f + 0.01f + 0.03f, 0.2f + 0.707f + 0.5f + 0.02f + 0.04f},
        MixCase{"FourRearPairOppositeSigns", 4, {0.25f, 0.5f, 1.0f, 0.125f}, -0.75f, 0.625f},
        MixCase{"ThreeUnchanged", 3, {0.25f, 0.5f, 1.0f}, 0.25f, 0.5f},
        MixCase{"FiveUnchanged", 5, {0.25f, 0.5f, 1.0f, 1.0f, 1.0f}, 0.25f, 0.5f},
        MixCase{"SevenUnchanged", 7, {0.25f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 0.25f, 0.5f},
        MixCase{"StereoUnchanged", 2, {0.25f, 0.5f}, 0.25f, 0.5f}),
    [](const testing::TestParamInfo<MixCase>& info) { return std::string(info.param.name); });

// A zero frame count, a six-channel target and a one-channel target must each leave every plane as
// it was.
TEST(ChannelMixNothing, ZeroFramesOrNonStereoTargetsChangeNothing)
{
    float planes[6][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
    float* pointers[6] = {planes[0], planes[1], planes[2], planes[3], planes[4], planes[5]};
    CChannelConversion::Process(pointers, 6, 2, 0, 1);
    CChannelConversion::Process(pointers, 6, 6, 2, 1);
    CChannelConversion::Process(pointers, 6, 1, 2, 1);
    for (int ch = 0; ch < 6; ++ch) {
        EXPECT_EQ(planes[ch][0], ch + 1.0f);
        EXPECT_EQ(planes[ch][1], ch + 1.0f);
    }
}

class ChannelConversionFormat : public KernelTest {};

TEST_F(ChannelConversionFormat, AcceptsOnlyFloatFormatsOfAtMostEightChannels)
{
    // message is the single debug-log line SetFormat must print when it refuses the pair.
    struct Case {
        WAVEFORMATEXTENSIBLE in;
        WAVEFORMATEXTENSIBLE out;
        const char* message;  // nullptr: accepted
    };
    // A PCM input, whether plain or extensible, names the input tag, and a PCM output names the
    // output tag. Too many channels on either side gives the InFormat message. The accepted pair
    // differs in channel count, sample rate and layout.
    const Case cases[] = {
        {PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16), PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
         "CChannelConversion::SetFormat Tag not WAVE_FORMAT_IEEE_FLOAT"},
        {ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 16, 16),
         PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), "CChannelConversion::SetFormat Tag not WAVE_FORMAT_IEEE_FLOAT"},
        {PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16),
         "CChannelConversion::SetFormat Output Tag not WAVE_FORMAT_IEEE_FLOAT"},
        {PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 10, 48000, 32), PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 10, 48000, 32),
         "CChannelConversion::SetFormat InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS"},
        {PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 9, 48000, 32),
         "CChannelConversion::SetFormat InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS"},
        {PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 8, 44100, 32),
         ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 96000, 32, 32), nullptr},
    };
    for (const Case& c : cases) {
        CChannelConversion conversion;
        ASSERT_TRUE(conversion.Init());
        // Clearing first leaves only SetFormat's own lines in the log: none on success, exactly
        // the one message on refusal.
        kernel->ClearDebugLog();
        BOOL ok = conversion.SetFormat(&c.in, &c.out);
        std::vector<std::string> log = kernel->DebugLog();
        if (c.message == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(log.empty());
            // The byte compare covers the whole structure, extensible fields included.
            EXPECT_EQ(std::memcmp(&conversion.GetInFormat(), &c.in, sizeof c.in), 0) << "keeps a copy";
            EXPECT_EQ(std::memcmp(&conversion.GetOutFormat(), &c.out, sizeof c.out), 0);
        } else {
            EXPECT_FALSE(ok) << c.message;
            EXPECT_EQ(log, std::vector<std::string>{c.message});
            EXPECT_EQ(conversion.GetInFormat().Format.nChannels, 0) << "nothing kept on failure";
        }
    }
}

// Init succeeds the first time and refuses a second call on the same object.
TEST(ChannelConversionInit, OnceOnly)
{
    CChannelConversion conversion;
    EXPECT_TRUE(conversion.Init());
    EXPECT_FALSE(conversion.Init());
}
