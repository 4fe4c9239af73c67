// The peak limiter: its two-block delay, the ceiling, the hold and release, linked channels, a failed allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/peak_limiter.h"
#include "support/kernel_fixture.h"

namespace {

constexpr ULONG kTag = MakePoolTag('U', 'S', 'B', 'S');

class PeakLimiterTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        limiter = new (NonPagedPoolNx, kTag) CPeakLimiter();
        ASSERT_NE(nullptr, limiter);
    }
    void TearDown() override
    {
        limiter->FreeBuffers();
        delete limiter;
        KernelTest::TearDown();
    }

    // The owners' order: allocate, link mode 0, gain, ceiling 1.0, then the format.
    void Configure(float gain, USHORT channels)
    {
        ASSERT_TRUE(limiter->Allocate());
        limiter->SetLinkMode(0);
        limiter->SetGain(gain);
        limiter->SetCeiling(1.0f);
        WAVEFORMATEXTENSIBLE format = {};
        format.Format.nChannels = channels;
        limiter->SetFormat(&format);
    }

    // Runs planar audio through the limiter in chunks of the given sizes (repeated), in place.
    void Run(std::vector<std::vector<float>>& planes, const std::vector<LONG>& chunks)
    {
        size_t done = 0, k = 0;
        const size_t total = planes[0].size();
        while (done < total) {
            // Chunk sizes repeat in turn, and the last one is cut to what remains. For 3000
            // samples the pattern sums to 686, so it runs four rounds (2744) and then 37, 1, 200
            // and a cut 18.
            LONG n = static_cast<LONG>(std::min<size_t>(chunks[k++ % chunks.size()], total - done));
            float* p[8] = {};
            for (size_t c = 0; c < planes.size(); ++c) {
                p[c] = planes[c].data() + done;
            }
            limiter->Process(p, n);
            done += n;
        }
    }

    CPeakLimiter* limiter = nullptr;
};

// This is linear congruential noise. seed >> 8 keeps 24 bits, and dividing by 2^23 gives [0, 2),
// so after subtracting 1 the samples lie in [-amplitude, amplitude). The same seed always repeats
// the sequence.
std::vector<float> Noise(size_t n, float amplitude, unsigned seed)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

TEST_F(PeakLimiterTest, DelaysByTwoBlocksWhateverTheChunkSizes)
{
    // At unity gain the 0.9 and 0.5 peaks stay under the ceiling, so the output must be the input
    // shifted by 256 samples (two 128-sample blocks), with zeros first, however the audio is
    // split.
    Configure(1.0f, 2);
    const std::vector<float> left = Noise(3000, 0.9f, 1), right = Noise(3000, 0.5f, 2);
    std::vector<std::vector<float>> planes = {left, right};
    Run(planes, {37, 1, 200, 129, 255, 64});
    for (size_t i = 0; i < 3000; ++i) {
        const float wantL = i < 256 ? 0.0f : left[i - 256];
        const float wantR = i < 256 ? 0.0f : right[i - 256];
        ASSERT_EQ(wantL, planes[0][i]) << i;
        ASSERT_EQ(wantR, planes[1][i]) << i;
    }
}

TEST_F(PeakLimiterTest, HoldsTwiceFullScaleAtTheCeiling)
{
    Configure(1.0f, 1);
    const size_t quiet = 4 * 128;
    std::vector<float> in(quiet + 40 * 128, 0.0f);
    for (size_t i = quiet; i < in.size(); ++i) {
        in[i] = 2.0f * std::cos(0.05f * static_cast<float>(i - quiet));  // 2.0 on the first loud sample
    }
    std::vector<std::vector<float>> planes = {in};
    Run(planes, {100});
    float peak = 0.0f;
    for (float s : planes[0]) {
        peak = std::max(peak, std::fabs(s));
    }
    EXPECT_LE(peak, 1.0f + 1.2e-7f);  // at most one rounding of gain x sample
    EXPECT_GT(peak, 0.99f);
    // The gain has reached one half by the time the first loud block is played.
    for (size_t i = quiet; i < quiet + 128; ++i) {
        // A peak of 2.0 against the 1.0 ceiling calls for gain 1.0 / 2.0 = 0.5, applied when that
        // block plays 256 samples later.
        ASSERT_NEAR(0.5f * in[i], planes[0][i + 256], 1e-6f) << i;
    }
}

TEST_F(PeakLimiterTest, MakeUpGainSetBeforeTheFormatAppliesFromTheFirstSample)
{
    // The loudest output is under 0.3 * 2.8183 ≈ 0.85, below the ceiling, so it is simply the gain
    // times the input from two blocks earlier.
    Configure(2.8183f, 2);
    const std::vector<float> in = Noise(2048, 0.3f, 7);
    std::vector<std::vector<float>> planes = {in, in};
    Run(planes, {128});
    for (size_t i = 256; i < in.size(); ++i) {
        ASSERT_NEAR(2.8183f * in[i - 256], planes[0][i], 1e-6f) << i;
        ASSERT_EQ(planes[0][i], planes[1][i]);
    }
}

TEST_F(PeakLimiterTest, HoldsTheGainThenReleasesSlowlyUntilReconfigured)
{
    Configure(1.0f, 1);
    std::vector<float> block(128);
    float* p[1] = {block.data()};
    // Fills one 128-sample block with alternating +amplitude and -amplitude, runs it, and returns
    // channel 0's gain.
    auto feed = [&](float amplitude) {
        for (LONG i = 0; i < 128; ++i) {
            block[i] = (i % 2 ? amplitude : -amplitude);
        }
        limiter->Process(p, 128);
        return limiter->GetCurrentGain(0);
    };
    feed(0.1f);
    for (int i = 0; i < 3; ++i) {
        // Amplitude 4.0 against the 1.0 ceiling gives 1 / 4 = 0.25.
        EXPECT_FLOAT_EQ(0.25f, feed(4.0f));
    }
    // The last loud block went in; the hold keeps the gain for 19 more blocks in, which plays 18 quiet blocks low.
    for (int i = 0; i < 19; ++i) {
        ASSERT_FLOAT_EQ(0.25f, feed(0.1f)) << i;
    }
    float g = feed(0.1f);
    // Release closes 128 / 10240 of the gap to 1.0 per block: 0.25 + 0.75 * 0.0125 = 0.259375.
    EXPECT_NEAR(0.25f + 0.75f * 128.0f / 10240.0f, g, 1e-5f);
    const float next = feed(0.1f);
    EXPECT_NEAR(g + (1.0f - g) * 128.0f / 10240.0f, next, 1e-5f);

    // A new gain makes the next rise complete within one block.
    limiter->SetGain(1.0f);
    EXPECT_FLOAT_EQ(1.0f, feed(0.1f));
}

TEST_F(PeakLimiterTest, OneLoudChannelTurnsBothDownAlike)
{
    // Link mode 0 gives both channels one gain. Noise near 3.0 pulls it below 1 / 3 ≈ 0.333, and
    // the per-sample output/input ratios must agree. Zero inputs are skipped because they give no
    // ratio.
    Configure(1.0f, 2);
    const std::vector<float> loud = Noise(1280, 3.0f, 3), quiet = Noise(1280, 0.2f, 4);
    std::vector<std::vector<float>> planes = {loud, quiet};
    Run(planes, {128});
    EXPECT_EQ(limiter->GetCurrentGain(0), limiter->GetCurrentGain(1));
    EXPECT_LT(limiter->GetCurrentGain(1), 0.34f);
    for (size_t i = 256; i < 1280; ++i) {
        ASSERT_LE(std::fabs(planes[0][i]), 1.0f + 1e-6f);
        const float g = quiet[i - 256] == 0.0f ? 0.0f : planes[1][i] / quiet[i - 256];
        const float gl = loud[i - 256] == 0.0f ? 0.0f : planes[0][i] / loud[i - 256];
        if (g != 0.0f && gl != 0.0f) {
            ASSERT_NEAR(gl, g, 1e-5f) << i;
        }
    }
}

TEST_F(PeakLimiterTest, WithoutBuffersOrFramesTheAudioPassesUnchanged)
{
    // With Allocate failed, even 4.0-amplitude noise must pass through unchanged, with no delay
    // and no limiting.
    platform::verifier::FailTag(PEAK_LIMITER_BUFFER_TAG);
    EXPECT_FALSE(limiter->Allocate());
    platform::verifier::ClearFaults();
    limiter->SetGain(1.0f);
    limiter->Reset();
    const std::vector<float> in = Noise(300, 4.0f, 5);
    std::vector<std::vector<float>> planes = {in};
    Run(planes, {300});
    EXPECT_EQ(in, planes[0]);

    limiter->FreeBuffers();
    Configure(1.0f, 1);
    Run(planes, {128});
    float* p[1] = {planes[0].data()};
    std::vector<float> before = planes[0];
    // After a normal configure, a zero-frame call must leave the data as it was.
    limiter->Process(p, 0);
    EXPECT_EQ(before, planes[0]);
}

}  // namespace
