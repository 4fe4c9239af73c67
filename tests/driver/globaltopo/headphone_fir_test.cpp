// CHeadphoneFir: the rendered ears against a direct convolution of the stored responses, the LFE and the back
// pair, the response selection, the canceller stage, and what Reset, a room change and kit failures leave behind.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "globaltopo/common/VHP/headphone_fir.h"
#include "globaltopo/common/VHP/headphone_tables.h"
#include "support/kit_hooks_fixture.h"
#include "tests/driver/globaltopo/vhp_reference.h"

namespace {

using Signal = std::vector<std::vector<double>>;

class HeadphoneFirTest : public KitHooksTest {
protected:
    void SetUp() override
    {
        KitHooksTest::SetUp();
        fir = std::make_unique<CHeadphoneFir>();
        ASSERT_TRUE(fir->IsReady());
    }
    void TearDown() override
    {
        fir.reset();
        KitHooksTest::TearDown();
    }

    // Runs whole 512-sample blocks of planar input through the engine.
    Signal Run(const Signal& in) { return Run(*fir, in); }
    static Signal Run(CHeadphoneFir& engine, const Signal& in)
    {
        const size_t n = in[0].size();
        Signal out(2, std::vector<double>(n, 0.0));
        std::vector<std::vector<float>> inBlock(in.size(), std::vector<float>(HEADPHONEFIR_N));
        std::vector<std::vector<float>> outBlock(2, std::vector<float>(HEADPHONEFIR_N));
        std::vector<float*> ins, outs = {outBlock[0].data(), outBlock[1].data()};
        for (auto& b : inBlock) {
            ins.push_back(b.data());
        }
        for (size_t pos = 0; pos + HEADPHONEFIR_N <= n; pos += HEADPHONEFIR_N) {
            for (size_t c = 0; c < in.size(); ++c) {
                for (LONG i = 0; i < HEADPHONEFIR_N; ++i) {
                    inBlock[c][i] = static_cast<float>(in[c][pos + i]);
                }
            }
            engine.Process(outs.data(), 2, ins.data(), static_cast<LONG>(in.size()), HEADPHONEFIR_N);
            for (int e = 0; e < 2; ++e) {
                for (LONG i = 0; i < HEADPHONEFIR_N; ++i) {
                    out[e][pos + i] = outBlock[e][i];
                }
            }
        }
        return out;
    }

    static Signal Silence(size_t channels, size_t n) { return Signal(channels, std::vector<double>(n, 0.0)); }

    static double MaxDifference(const Signal& a, const Signal& b, size_t from = 0)
    {
        double worst = 0.0;
        for (size_t c = 0; c < a.size(); ++c) {
            for (size_t i = from; i < a[c].size(); ++i) {
                worst = std::max(worst, std::fabs(a[c][i] - b[c][i]));
            }
        }
        return worst;
    }

    const VhpResponseRow& Row() const { return *VhpFindResponses(fir->GetRoomSize(), fir->GetAngleId()); }

    std::unique_ptr<CHeadphoneFir> fir;
};

}  // namespace

TEST_F(HeadphoneFirTest, ImpulseOnLeftGivesHeadResponsesThenTailsDoubledAndDelayed)
{
    ASSERT_EQ(1, fir->GetRoomSize());
    ASSERT_EQ(29, fir->GetAngleId());
    ASSERT_EQ(1, fir->GetCancellerTaps());
    const VhpResponseRow& row = Row();
    const size_t n = 512 * 10;
    Signal in = Silence(2, n);
    in[0][0] = 1.0;
    Signal out = Run(in);
    for (int ear = 0; ear < 2; ++ear) {
        for (size_t i = 0; i < n; ++i) {
            double want = 0.0;
            if (i >= HEADPHONEFIR_PASS_DELAY) {
                size_t t = i - HEADPHONEFIR_PASS_DELAY;
                if (t < static_cast<size_t>(VHP_HEAD_LEN)) {
                    want = VhpTableValue(row.head[ear * VHP_HEAD_LEN + t]);
                } else if (t < static_cast<size_t>(VHP_HEAD_LEN + row.tailLen)) {
                    want = VhpTableValue(row.tail[ear * row.tailLen + t - VHP_HEAD_LEN]);
                }
            }
            ASSERT_NEAR(2.0 * want, out[ear][i], 1e-6) << "ear " << ear << " sample " << i;
        }
    }
}

namespace {

struct RenderCase {
    const char* name;
    size_t channels;
    int roomCode;
    int angleId;
    std::vector<int> noisy;  // channels fed with noise; the others are silent
    size_t blocks;
};

class HeadphoneFirRender : public HeadphoneFirTest, public testing::WithParamInterface<RenderCase> {};

}  // namespace

// Seconds of noise on the given channels against the direct convolution: within 1e-4 of full scale.
TEST_P(HeadphoneFirRender, EqualsDirectConvolution)
{
    const RenderCase& c = GetParam();
    fir->SelectResponses(c.roomCode, c.angleId);
    const size_t n = 512 * c.blocks;
    Signal in = Silence(c.channels, n);
    for (int ch : c.noisy) {
        in[ch] = vhp_test::Noise(n, 17 + ch, 0.25);
    }
    Signal want = vhp_test::Render(Row(), in, HEADPHONEFIR_PASS_DELAY);
    Signal got = Run(in);
    EXPECT_LT(MaxDifference(want, got), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Vhp, HeadphoneFirRender,
    testing::Values(RenderCase{"StereoSmallRoom", 2, 2, 29, {0, 1}, 180},
                    RenderCase{"LfeAloneMediumRoom", 6, 1, 34, {3}, 40},
                    RenderCase{"FiveOneLargeRoom", 6, 0, 40, {0, 1, 2, 3, 4, 5}, 60},
                    RenderCase{"SevenOneAngle31", 8, 0, 31, {0, 1, 2, 3, 4, 5, 6, 7}, 260}),
    [](const testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// The LFE plays on L and R at once; with eight inputs BL plays like SL at full level, and SL leaks into the
// right surround at 0.312.
TEST_F(HeadphoneFirTest, LfeAndBackPairFoldIntoTheFrontAndSurroundPairs)
{
    const size_t n = 512 * 8;
    auto render = [&](size_t channels, std::vector<std::pair<int, double>> impulses) {
        CHeadphoneFir engine;
        Signal in = Silence(channels, n);
        for (auto [ch, v] : impulses) {
            in[ch][0] = v;
        }
        return Run(engine, in);
    };
    EXPECT_LT(MaxDifference(render(6, {{3, 1.0}}), render(6, {{0, 1.0}, {1, 1.0}})), 1e-6);
    EXPECT_LT(MaxDifference(render(8, {{6, 1.0}}), render(6, {{4, 1.0}})), 1e-6);
    EXPECT_LT(MaxDifference(render(8, {{4, 1.0}}), render(6, {{4, 0.95}, {5, 0.312}})), 1e-6);
}

namespace {

struct SelectCase {
    LONG roomCode;
    LONG angleId;
    LONG room;
    LONG angle;
    LONG tailParts;
};

class HeadphoneFirSelect : public HeadphoneFirTest, public testing::WithParamInterface<SelectCase> {};

}  // namespace

TEST_P(HeadphoneFirSelect, TurnsEveryChoiceIntoAStoredPair)
{
    const SelectCase& c = GetParam();
    EXPECT_TRUE(fir->SelectResponses(c.roomCode, c.angleId));
    EXPECT_EQ(c.room, fir->GetRoomSize());
    EXPECT_EQ(c.angle, fir->GetAngleId());
    EXPECT_EQ(2, fir->GetHeadPartitions());
    EXPECT_EQ(c.tailParts, fir->GetTailPartitions());
}

INSTANTIATE_TEST_SUITE_P(Vhp, HeadphoneFirSelect,
                         testing::Values(SelectCase{5, 33, 2, 24, 6}, SelectCase{0, 24, 3, 24, 14},
                                         SelectCase{2, 24, 1, 24, 6}, SelectCase{1, 25, 2, 25, 10},
                                         SelectCase{0, 31, 3, 31, 12}, SelectCase{-1, 40, 2, 40, 10},
                                         SelectCase{2, -1, 1, 24, 6}));

TEST_F(HeadphoneFirTest, CancellerFiltersTheEarsAndZeroDegreesPassesThemDelayed)
{
    EXPECT_TRUE(fir->SetCanceller(20));
    EXPECT_EQ(256, fir->GetCancellerTaps());
    std::vector<float> left(512, 0.0f), right(512, 0.0f);
    float* ears[2] = {left.data(), right.data()};
    left[0] = 1.0f;
    fir->Cancel(ears, 2, ears, 2, 512);
    // Left = A l + B r, right = B l + A r: an impulse on the left ear gives A on the left and B on the right.
    const LONG* pair = VhpCancellerPair(20);
    for (int i = 0; i < 512; ++i) {
        float a = i < 256 ? VhpTableValue(pair[i]) : 0.0f;
        float b = i < 256 ? VhpTableValue(pair[256 + i]) : 0.0f;
        ASSERT_NEAR(a, left[i], 1e-6) << i;
        ASSERT_NEAR(b, right[i], 1e-6) << i;
    }
    // The same angle again keeps the filters and their histories: an impulse at the end of one block still
    // sounds at the start of the next.
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    left[511] = 1.0f;
    fir->Cancel(ears, 2, ears, 2, 512);
    EXPECT_TRUE(fir->SetCanceller(20));
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    fir->Cancel(ears, 2, ears, 2, 512);
    EXPECT_NEAR(VhpTableValue(pair[1]), left[0], 1e-6);

    EXPECT_TRUE(fir->SetCanceller(0));
    EXPECT_EQ(1, fir->GetCancellerTaps());
    EXPECT_EQ(0, fir->GetCancellerAngle());
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    left[0] = 1.0f;
    right[10] = 0.5f;
    fir->Cancel(ears, 2, ears, 2, 512);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(i == HEADPHONEFIR_PASS_DELAY ? 1.0f : 0.0f, left[i]) << i;
        ASSERT_EQ(i == HEADPHONEFIR_PASS_DELAY + 10 ? 0.5f : 0.0f, right[i]) << i;
    }
}

// A stream that stops and restarts begins from silence: nothing of the old audio comes back, whether it sat in
// the input windows, the tail ring, the pass-through delay or the canceller's filters.
TEST_F(HeadphoneFirTest, ResetLeavesNoOldAudioInAnyStage)
{
    for (LONG angle : {0, 30}) {
        SCOPED_TRACE(angle);
        ASSERT_TRUE(fir->SetCanceller(angle));
        Signal noise(6, vhp_test::Noise(512 * 4, 99, 0.5));
        Run(noise);
        fir->Reset();
        Signal out = Run(Silence(6, 512 * 20));
        EXPECT_EQ(0.0, MaxDifference(out, Silence(2, 512 * 20)));
    }
}

// A change of canceller starts its stage from silence: the pass-through delay does not replay the ears of before
// the change, nor does a new pair of filters carry the old one's history.
TEST_F(HeadphoneFirTest, CancellerChangeLeavesNoOldAudio)
{
    const std::vector<std::vector<LONG>> changes = {{0, 20, 0}, {20, 30}, {30, 0}, {0, 5}};
    for (const std::vector<LONG>& angles : changes) {
        SCOPED_TRACE(testing::Message() << angles.front() << " -> " << angles.back());
        CHeadphoneFir engine;
        ASSERT_TRUE(engine.SetCanceller(angles.front()));
        std::vector<double> noise = vhp_test::Noise(512, 41, 0.5);
        std::vector<float> left(noise.begin(), noise.end()), right(noise.rbegin(), noise.rend());
        float* ears[2] = {left.data(), right.data()};
        engine.Cancel(ears, 2, ears, 2, 512);
        for (size_t i = 1; i < angles.size(); ++i) {
            ASSERT_TRUE(engine.SetCanceller(angles[i]));
        }
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        engine.Cancel(ears, 2, ears, 2, 512);
        for (int i = 0; i < 512; ++i) {
            ASSERT_EQ(0.0f, left[i]) << i;
            ASSERT_EQ(0.0f, right[i]) << i;
        }
    }
}

// After a change of room the tail goes on with the audio of the right age: the output from the change on (past
// the pass-through stage's 255 samples of the old room) is what an engine that had always had the new room gives,
// whichever way the tail's partition count changes.
TEST_F(HeadphoneFirTest, RoomChangeKeepsTheTailRingInAge)
{
    struct Change {
        LONG fromRoom;
        LONG toRoom;
    };
    for (Change c : {Change{2, 0}, Change{0, 2}, Change{0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.fromRoom << " -> " << c.toRoom);
        const size_t before = 512 * 9;
        const size_t n = 512 * 40;
        // Audio from block 2 on only, so that the smallest tail ring still holds all of it at the change.
        Signal in(2, vhp_test::Noise(n, 5, 0.5));
        for (auto& ch : in) {
            std::fill(ch.begin(), ch.begin() + 512 * 2, 0.0);
            std::fill(ch.begin() + 512 * 20, ch.end(), 0.0);
        }
        Signal first(2, std::vector<double>(in[0].begin(), in[0].begin() + before));
        Signal rest(2, std::vector<double>(in[0].begin() + before, in[0].end()));
        CHeadphoneFir changed;
        changed.SelectResponses(c.fromRoom, 29);
        Run(changed, first);
        changed.SelectResponses(c.toRoom, 29);
        Signal got = Run(changed, rest);

        CHeadphoneFir always;
        always.SelectResponses(c.toRoom, 29);
        Signal want = Run(always, in);
        double worst = 0.0;
        for (int e = 0; e < 2; ++e) {
            for (size_t i = HEADPHONEFIR_PASS_DELAY; i < rest[0].size(); ++i) {
                worst = std::max(worst, std::fabs(got[e][i] - want[e][before + i]));
            }
        }
        EXPECT_LT(worst, 1e-5);
    }
}

TEST_F(HeadphoneFirTest, KitFailuresAreReportedAndLeaveASafeEngine)
{
    platform::verifier::FailTag(KIT_POOL_TAG);
    {
        CHeadphoneFir broken;
        EXPECT_FALSE(broken.IsReady());
        EXPECT_FALSE(broken.SetResponses(2, 24));
        Signal out = Run(broken, Signal(2, vhp_test::Noise(1024, 3, 0.5)));
        EXPECT_EQ(0.0, MaxDifference(out, Silence(2, 1024)));
    }
    EXPECT_FALSE(fir->SetCanceller(20));
    EXPECT_EQ(1, fir->GetCancellerTaps());
    platform::verifier::ClearFaults();
    EXPECT_TRUE(fir->SetCanceller(20));
    EXPECT_EQ(256, fir->GetCancellerTaps());
}
