// The virtualiser's front and frame: block lengths by rate, the whole chain against a direct convolution in
// uneven chunks, the converters around the 44.1 kHz core, the down-mix, the user's choices and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "dsp/kit_memory_hooks.h"
#include "globaltopo/common/VHP/vhp_processor.h"
#include "support/kit_hooks_fixture.h"
#include "tests/driver/globaltopo/vhp_reference.h"

namespace {

using Signal = std::vector<std::vector<double>>;

constexpr ULONG kFrontTag = MakePoolTag('O', 'R', 'V', 'A');

class VhpFrontTest : public KitHooksTest {
protected:
    void SetUp() override
    {
        KitHooksTest::SetUp();
        front = new (NonPagedPoolNx, kFrontTag) CVhpProcessor();
        ASSERT_NE(nullptr, front);
    }
    void TearDown() override
    {
        delete front;
        KitHooksTest::TearDown();
    }

    void Format(LONG rate, USHORT channels)
    {
        WAVEFORMATEX f = {};
        f.nSamplesPerSec = static_cast<ULONG>(rate);
        f.nChannels = channels;
        front->SetFormat(&f);
    }

    // Runs planar audio through the front in place, in chunks of the given sizes (repeated), as the effect node
    // does with its 512-frame planes.
    Signal Run(const Signal& in, std::vector<LONG> chunks = {512})
    {
        const size_t n = in[0].size();
        Signal out = in;
        std::vector<std::vector<float>> planes(8, std::vector<float>(512, 0.0f));
        std::vector<float*> pointers;
        for (auto& p : planes) {
            pointers.push_back(p.data());
        }
        size_t pos = 0;
        for (size_t k = 0; pos < n; ++k) {
            LONG frames = std::min<LONG>(chunks[k % chunks.size()], static_cast<LONG>(n - pos));
            for (size_t c = 0; c < in.size(); ++c) {
                for (LONG i = 0; i < frames; ++i) {
                    planes[c][i] = static_cast<float>(in[c][pos + i]);
                }
            }
            front->Process(pointers.data(), frames);
            for (size_t c = 0; c < in.size(); ++c) {
                for (LONG i = 0; i < frames; ++i) {
                    out[c][pos + i] = planes[c][i];
                }
            }
            pos += frames;
        }
        return out;
    }

    CVhpProcessor* front = nullptr;
};

struct RateCase {
    LONG rate;
    bool served;
    LONG direction;
    LONG factor;
    LONG blockLen;
};

class VhpFrameRates : public KitHooksTest, public testing::WithParamInterface<RateCase> {};

}  // namespace

// Block length and conversion by stream rate; rates whose factor has no filter are refused.
TEST_P(VhpFrameRates, BlockLengthAndConversionFollowTheRate)
{
    const RateCase& c = GetParam();
    CHeadphoneApp* app = CHeadphoneApp::Create();
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(1, app->SetFormat(c.rate, 8, 2));
    EXPECT_EQ(c.served, app->IsConfigured() != 0);
    if (c.served) {
        EXPECT_EQ(c.direction, app->GetDirection());
        EXPECT_EQ(c.factor, app->GetSrcFactor());
        EXPECT_EQ(c.blockLen, app->GetRealDataLen());
    }
    CHeadphoneApp::Destroy(app);
}

INSTANTIATE_TEST_SUITE_P(Vhp, VhpFrameRates,
                         testing::Values(RateCase{44100, true, 0, 1, 512}, RateCase{48000, true, 1, 1, 512},
                                         RateCase{88200, true, 1, 2, 1024}, RateCase{96000, true, 1, 2, 1024},
                                         RateCase{32000, true, -1, 1, 512}, RateCase{22050, true, -1, 2, 256},
                                         RateCase{132300, false, 0, 0, 0}, RateCase{192000, false, 0, 0, 0},
                                         RateCase{14700, false, 0, 0, 0}, RateCase{11025, false, 0, 0, 0},
                                         RateCase{0, false, 0, 0, 0}));

// At the core rate the frame adds one block (512) to the engine's 255: seconds of 7.1 noise in uneven chunks
// come out as the direct convolution of the stored responses, within 1e-4 of full scale.
TEST_F(VhpFrontTest, SevenOneAtTheCoreRateIsTheDirectConvolutionOneBlockLater)
{
    front->SetEnable(1);
    front->SetHeadphoneRoom(0);
    front->SetHeadphoneAngle(30);
    Format(44100, 8);
    const size_t n = 44100 * 3;
    Signal in(8);
    for (size_t c = 0; c < 8; ++c) {
        in[c] = vhp_test::Noise(n, 40 + c, 0.2);
    }
    Signal out = Run(in, {1, 37, 300, 512, 5, 480, 129, 64});
    const VhpResponseRow* row = VhpFindResponses(3, 29);
    ASSERT_NE(nullptr, row);
    Signal want = vhp_test::Render(*row, in, 512 + HEADPHONEFIR_PASS_DELAY);
    double worst = 0.0;
    for (int e = 0; e < 2; ++e) {
        for (size_t i = 0; i < n; ++i) {
            worst = std::max(worst, std::fabs(want[e][i] - out[e][i]));
        }
    }
    EXPECT_LT(worst, 1e-4);
    for (size_t c = 2; c < 8; ++c) {
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(static_cast<float>(in[c][i]), out[c][i]) << "plane " << c << " keeps its samples";
        }
    }
}

namespace {

class VhpFrontRates : public VhpFrontTest, public testing::WithParamInterface<LONG> {};

}  // namespace

// Around the core the converters keep the level: a 1 kHz tone on C comes out at the level of the centre
// responses at the frequency the core sees (the core block holds rate / factor samples per second, taken as
// 44100).
TEST_P(VhpFrontRates, ToneOnCentreComesOutAtTheResponsesLevel)
{
    const LONG rate = GetParam();
    front->SetEnable(1);
    front->SetHeadphoneRoom(1);
    Format(rate, 6);
    const double f = 1000.0;
    const size_t n = static_cast<size_t>(rate);
    Signal in(6, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) {
        in[2][i] = 0.25 * std::sin(2.0 * M_PI * f * i / rate);
    }
    Signal out = Run(in, {480});
    const LONG factor = rate > 44100 ? rate / 44100 : 44100 / rate;
    const double coreRate = rate > 44100 ? double(rate) / factor : double(rate) * factor;
    const double fCore = f * 44100.0 / coreRate;
    const VhpResponseRow* row = VhpFindResponses(2, 39);
    ASSERT_NE(nullptr, row);
    for (int ear = 0; ear < 2; ++ear) {
        std::vector<double> h = vhp_test::WholeResponse(*row, 2, ear);
        std::complex<double> H = 0.0;
        for (size_t k = 0; k < h.size(); ++k) {
            H += h[k] * std::polar(1.0, -2.0 * M_PI * fCore * k / 44100.0);
        }
        double want = 2.0 * std::abs(H) * 0.25 / std::sqrt(2.0);
        double power = 0.0;
        for (size_t i = n / 2; i < n; ++i) {
            power += out[ear][i] * out[ear][i];
        }
        double got = std::sqrt(power / (n - n / 2));
        EXPECT_NEAR(20.0 * std::log10(got / want), 0.0, 0.3) << "ear " << ear;
    }
}

INSTANTIATE_TEST_SUITE_P(Vhp, VhpFrontRates, testing::Values(44100, 48000, 88200, 96000, 32000, 22050));

namespace {

struct MixCase {
    const char* name;
    USHORT channels;
    LONG rate;
    LONG enable;
    std::vector<double> frame;  // one sample per channel
    double left;
    double right;
};

class VhpFrontMix : public VhpFrontTest, public testing::WithParamInterface<MixCase> {};

}  // namespace

// The down-mix: a disabled front, and streams the virtualiser does not serve (1 channel, an unsupported rate):
// no delay, half level, the other planes untouched.
TEST_P(VhpFrontMix, MixesAtHalfLevelWithoutDelay)
{
    const MixCase& c = GetParam();
    front->SetEnable(c.enable);
    Format(c.rate, c.channels);
    Signal in(c.channels, std::vector<double>(700, 0.0));
    for (size_t ch = 0; ch < c.channels; ++ch) {
        for (size_t i = 0; i < 700; ++i) {
            in[ch][i] = c.frame[ch] * (i % 3 == 0 ? 1.0 : -0.5);
        }
    }
    Signal out = Run(in, {300});
    for (size_t i = 0; i < 700; ++i) {
        double s = i % 3 == 0 ? 1.0 : -0.5;
        ASSERT_NEAR(c.left * s, out[0][i], 1e-6) << i;
        if (c.channels > 1) {
            ASSERT_NEAR(c.right * s, out[1][i], 1e-6) << i;
        }
        for (size_t ch = 2; ch < c.channels; ++ch) {
            ASSERT_EQ(static_cast<float>(in[ch][i]), out[ch][i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vhp, VhpFrontMix,
    testing::Values(MixCase{"DisabledStereo", 2, 48000, 0, {0.5, -0.25}, 0.5, -0.25},
                    MixCase{"DisabledFiveOne", 6, 48000, 0, {0.1, 0.2, 0.4, 0.05, 0.01, 0.02},
                            (0.1 + 0.2828 + 0.05 + 0.01) / 2, (0.2 + 0.2828 + 0.05 + 0.02) / 2},
                    MixCase{"DisabledSevenOne", 8, 44100, 0, {0.1, 0.2, 0.4, 0.05, 0.01, 0.02, 0.3, -0.3},
                            (0.1 + 0.2828 + 0.05 + 0.01 + 0.3) / 2, (0.2 + 0.2828 + 0.05 + 0.02 - 0.3) / 2},
                    MixCase{"EnabledMono", 1, 48000, 1, {0.5}, 0.5, 0.0},
                    MixCase{"EnabledSevenOneAt192k", 8, 192000, 1, {0.2, 0.2, 0, 0, 0, 0, 0, 0}, 0.1, 0.1}),
    [](const testing::TestParamInfo<MixCase>& info) { return std::string(info.param.name); });

TEST_F(VhpFrontTest, AngleCodesAndFlagsGiveAngleIds)
{
    struct Row {
        LONG flag;
        LONG code;
        LONG id;
    };
    for (Row r : {Row{0, 40, 39}, Row{1, 40, 40}, Row{0, 0, 24}, Row{1, 25, 25}, Row{0, 1, 29}, Row{1, 30, 30},
                  Row{0, 2, 34}, Row{1, 35, 35}, Row{0, 3, 39}, Row{0, 31, 31}, Row{1, 31, 31}, Row{0, 7, -1},
                  Row{1, 45, -1}}) {
        EXPECT_EQ(r.id, CVhpProcessor::AngleId(r.flag, r.code)) << r.flag << " " << r.code;
    }
}

// Each set acts only in its own mode; the canceller follows the mode.
TEST_F(VhpFrontTest, ChoicesReachTheEngineOnlyInTheirMode)
{
    CHeadphoneFir& fir = front->GetApplication()->Fir();
    ASSERT_EQ(1, fir.GetRoomSize());
    ASSERT_EQ(29, fir.GetAngleId());
    front->SetHeadphoneAngle(40);
    EXPECT_EQ(2, fir.GetRoomSize());
    EXPECT_EQ(39, fir.GetAngleId());
    front->SetHeadphoneFlag(1);
    EXPECT_EQ(40, fir.GetAngleId());
    front->SetHeadphoneAngle(7);  // no such code: the engine's default angle
    EXPECT_EQ(24, fir.GetAngleId());
    front->SetSpeakerRoom(0);
    EXPECT_EQ(2, fir.GetRoomSize()) << "the speaker set only stores in headphone mode";
    EXPECT_EQ(0, fir.GetCancellerAngle());

    front->SetSpeakerMode(1);
    EXPECT_EQ(20, fir.GetCancellerAngle());
    EXPECT_EQ(2, fir.GetRoomSize()) << "switching the mode does not reselect";
    front->SetCancellerAngle(4);
    EXPECT_EQ(30, front->GetCancellerAngle());
    EXPECT_EQ(30, fir.GetCancellerAngle());
    front->SetHeadphoneRoom(2);
    EXPECT_EQ(2, fir.GetRoomSize()) << "the headphone set only stores in speaker mode";
    EXPECT_EQ(2, front->GetHeadphoneRoom());
    front->SetSpeakerAngle(31);
    EXPECT_EQ(3, fir.GetRoomSize());
    EXPECT_EQ(31, fir.GetAngleId());
    front->SetSpeakerMode(0);
    EXPECT_EQ(0, fir.GetCancellerAngle());
}

// A front without its application (pool or kit exhausted) says so and down-mixes.
TEST_F(VhpFrontTest, FrontWithoutApplicationDownMixes)
{
    for (ULONG tag : {VHP_POOL_TAG, KIT_POOL_TAG}) {
        platform::verifier::FailTag(tag);
        CVhpProcessor* broken = new (NonPagedPoolNx, kFrontTag) CVhpProcessor();
        platform::verifier::ClearFaults();
        ASSERT_NE(nullptr, broken);
        EXPECT_EQ(nullptr, broken->GetApplication());
        WAVEFORMATEX f = {};
        f.nSamplesPerSec = 48000;
        f.nChannels = 6;
        EXPECT_EQ(-1, broken->SetFormat(&f));
        broken->SetEnable(1);
        broken->SetHeadphoneRoom(0);
        float planes[6][4] = {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
        float* pointers[6] = {planes[0], planes[1], planes[2], planes[3], planes[4], planes[5]};
        broken->Process(pointers, 4);
        EXPECT_EQ(0.5f, planes[0][3]);
        delete broken;
    }
}
