// The surround mixdown against a reference model that keeps every history in its own delay line, for each
// rate's preset, and its impulse response, layouts, preset changes and output grid.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "dsp/surround_mixdown.h"
#include "support/kernel_fixture.h"
#include "tools/surround_mixdown_presets/mixdown_network.h"

namespace {

// The network as separate delay lines, run over planes: both outputs on the 16-bit grid.
void RunReference(const SurroundPresetSlot& slot, int layout, const std::vector<std::vector<float>>& in,
                  std::vector<float>& left, std::vector<float>& right)
{
    MixdownNetwork network(slot.preset, static_cast<int>(slot.tapsPerLine), layout);
    for (size_t n = 0; n < in[0].size(); ++n) {
        float x[8], ears[2];
        for (int ch = 0; ch < 8; ++ch) {
            x[ch] = in[ch][n];
        }
        network.Step(x, ears);
        left.push_back(MixdownNetwork::Grid(ears[0]));
        right.push_back(MixdownNetwork::Grid(ears[1]));
    }
}

class SurroundMixdown : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        m_Mix.reset(new (NonPagedPoolNx, SURROUND_MIXDOWN_TAG) CSurroundMixdown());
        std::memset(static_cast<void*>(m_Mix.get()), 0, sizeof(CSurroundMixdown));
        m_Mix->Init();
    }
    void TearDown() override
    {
        m_Mix.reset();
        KernelTest::TearDown();
    }

    static std::vector<std::vector<float>> Noise(size_t frames, float level, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-level, level);
        std::vector<std::vector<float>> planes(8, std::vector<float>(frames));
        for (auto& p : planes) {
            for (float& v : p) {
                v = d(rng);
            }
        }
        return planes;
    }

    // Runs the mixdown in place over copies of the planes in uneven blocks; returns the two outputs and leaves
    // the other planes in `planes`.
    void Run(std::vector<std::vector<float>>& planes, std::vector<float>& left, std::vector<float>& right)
    {
        const size_t frames = planes[0].size();
        const LONG blocks[] = {1, 480, 37, 512, 333, 2};
        size_t at = 0;
        for (int i = 0; at < frames; ++i) {
            const LONG n = static_cast<LONG>(std::min<size_t>(blocks[i % 6], frames - at));
            float* p[8];
            for (int ch = 0; ch < 8; ++ch) {
                p[ch] = planes[ch].data() + at;
            }
            m_Mix->Process(p, p, n);
            at += n;
        }
        left = planes[0];
        right = planes[1];
    }

    struct Deleter {
        void operator()(CSurroundMixdown* p) const { delete p; }
    };
    std::unique_ptr<CSurroundMixdown, Deleter> m_Mix;
};

TEST_F(SurroundMixdown, EveryPresetMatchesTheModelWithSeparateDelayLines)
{
    struct Case {
        LONG rate;
        LONG slot;
    } cases[] = {{48000, 0}, {44100, 1}, {32000, 2}, {96000, 16}, {88200, 17}};
    for (const Case& c : cases) {
        const SurroundPresetSlot* slot = SurroundMixdownFindSlot(c.slot);
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(SurroundMixdownSlot(c.rate), c.slot);
        // The ring length is what the layout needs.
        const float* P = slot->preset;
        int sumD = 0, sumN = 0, at = 4 * (1 + slot->tapsPerLine) + 36;
        for (int b = 0; b < 4; ++b) {
            sumD += static_cast<int>(P[b * (1 + slot->tapsPerLine)]);
        }
        for (int j = 0; j < 7; ++j) {
            sumN += static_cast<int>(P[at]);
            at += 1 + static_cast<int>(P[at]);
        }
        EXPECT_EQ(slot->ringLength, sumD + 4 * slot->tapsPerLine + 2 * sumN + 52) << c.rate;

        for (LONG layout : {SURROUND_LAYOUT_5_1, SURROUND_LAYOUT_7_1}) {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz, layout " << layout);
            m_Mix->SetFormat(c.rate, layout);
            // Long enough for every line to go round its ring several times.
            auto planes = Noise(static_cast<size_t>(slot->ringLength) * 3 + 100, 0.7f, 17u + c.slot);
            const auto input = planes;
            std::vector<float> left, right, refLeft, refRight;
            Run(planes, left, right);
            RunReference(*slot, layout, input, refLeft, refRight);
            for (size_t n = 0; n < left.size(); ++n) {
                ASSERT_EQ(left[n], refLeft[n]) << "frame " << n;
                ASSERT_EQ(right[n], refRight[n]) << "frame " << n;
            }
            for (int ch = 2; ch < 8; ++ch) {
                ASSERT_EQ(planes[ch], input[ch]) << "plane " << ch << " is left as it was";
            }
        }
    }
}

TEST_F(SurroundMixdown, CentreImpulseComesDirectThenEarlyThenFromTheLines)
{
    m_Mix->SetFormat(44100, SURROUND_LAYOUT_5_1);
    std::vector<std::vector<float>> planes(8, std::vector<float>(1200, 0.0f));
    planes[2][0] = 0.5f;
    std::vector<float> left, right;
    Run(planes, left, right);
    const SurroundPresetSlot* slot = SurroundMixdownFindSlot(1);
    const int H = 4 * (1 + slot->tapsPerLine);
    // The direct path at once, the same on both ears: c x the first tap of the centre's output filter.
    int F = H + 36;
    for (int j = 0; j < 7; ++j) {
        F += 1 + static_cast<int>(slot->preset[F]);
    }
    EXPECT_EQ(left[0], MixdownNetwork::Grid(slot->preset[H + 13] * 0.5f * slot->preset[F + 17]));
    EXPECT_NE(left[0], 0.0f);
    EXPECT_EQ(left[0], right[0]);
    // Early reflections end within 2 N + 2 frames; the lines answer first 551 frames on (line 0, 550 + 1).
    for (int n = 2 * 19 + 3; n < 551; ++n) {
        ASSERT_EQ(left[n], 0.0f) << n;
        ASSERT_EQ(right[n], 0.0f) << n;
    }
    float reverb = 0.0f;
    for (int n = 551; n < 1200; ++n) {
        reverb = std::max(reverb, std::abs(left[n]) + std::abs(right[n]));
    }
    EXPECT_GT(reverb, 0.0f);
}

TEST_F(SurroundMixdown, LayoutsRatesAndRefusedFormats)
{
    // Output of both ears for the planes, from a cleared ring unless `keep`.
    auto run = [&](LONG rate, LONG layout, std::vector<std::vector<float>> planes, bool keep = false) {
        m_Mix->SetFormat(rate, layout);
        if (!keep) {
            m_Mix->Reset();
        }
        std::vector<float> l, r;
        Run(planes, l, r);
        l.insert(l.end(), r.begin(), r.end());
        return l;
    };
    auto noise = Noise(4000, 0.5f, 3);
    auto noBack = noise;
    std::fill(noBack[6].begin(), noBack[6].end(), 0.0f);
    std::fill(noBack[7].begin(), noBack[7].end(), 0.0f);
    const auto with51 = run(48000, SURROUND_LAYOUT_5_1, noise);
    EXPECT_EQ(with51, run(48000, SURROUND_LAYOUT_5_1, noBack)) << "6 channels ignore BL and BR";
    EXPECT_NE(with51, run(48000, SURROUND_LAYOUT_7_1, noise));
    // 22050 Hz has no preset of its own and runs the 44100 Hz one.
    const auto at44100 = run(44100, SURROUND_LAYOUT_7_1, noise);
    EXPECT_EQ(run(22050, SURROUND_LAYOUT_7_1, noise), at44100);
    // A change of rate takes effect at the next pass, from a cleared ring.
    run(48000, SURROUND_LAYOUT_7_1, noise);
    EXPECT_EQ(run(44100, SURROUND_LAYOUT_7_1, noise, true), at44100);
    // 7 channels feed the network with silence.
    for (float v : run(48000, 6, noise)) {
        ASSERT_EQ(v, 0.0f);
    }
    // A format of 0 channels (layout -1) is refused: the running preset goes on with its ring.
    const auto whole = run(96000, SURROUND_LAYOUT_7_1, noise);
    auto first = noise, second = noise;
    for (auto* half : {&first, &second}) {
        for (auto& p : *half) {
            p.erase(half == &first ? p.begin() + 2000 : p.begin(), half == &first ? p.end() : p.begin() + 2000);
        }
    }
    auto split = run(96000, SURROUND_LAYOUT_7_1, first);
    m_Mix->SetFormat(44100, -1);
    EXPECT_FALSE(m_Mix->IsPendingValid());
    std::vector<float> rest, restRight;
    Run(second, rest, restRight);
    rest.insert(rest.end(), restRight.begin(), restRight.end());
    std::vector<float> joined(split.begin(), split.begin() + 2000);
    joined.insert(joined.end(), rest.begin(), rest.begin() + 2000);
    joined.insert(joined.end(), split.begin() + 2000, split.end());
    joined.insert(joined.end(), rest.begin() + 2000, rest.end());
    EXPECT_EQ(joined, whole);
}

TEST_F(SurroundMixdown, OutputsLieOnThe16BitGridAndClip)
{
    m_Mix->SetFormat(96000, SURROUND_LAYOUT_7_1);
    auto planes = Noise(20000, 8.0f, 9);
    planes[0][5] = std::nanf("");
    std::vector<float> left, right;
    Run(planes, left, right);
    bool clippedHigh = false, clippedLow = false;
    for (const auto* out : {&left, &right}) {
        for (float v : *out) {
            ASSERT_GE(v, -1.0f);
            ASSERT_LE(v, 32767.0f / 32768.0f);
            ASSERT_EQ(v * 32768.0f, std::floor(v * 32768.0f));
            clippedHigh |= v == 32767.0f / 32768.0f;
            clippedLow |= v == -1.0f;
        }
    }
    EXPECT_TRUE(clippedHigh && clippedLow);
}

}  // namespace
