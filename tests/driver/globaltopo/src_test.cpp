// The virtualiser's rate converters: their pass band and stop band measured with FFTW against the response of
// the low-pass run forwards and backwards, the delay they add, and the rates and blocks they refuse.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "globaltopo/common/VHP/src.h"
#include "support/kit_hooks_fixture.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int FFT_SIZE = 8192;
constexpr double AMPLITUDE = 0.5;

using VhpSrc = KitHooksTest;

// Amplitude response of the low-pass of a factor run forwards and backwards: |B / A|^2 at f / rate.
double ZeroPhaseGainDb(LONG factor, double f, double rate)
{
    const double sets[2][8] = {{0.16666667, 0.5, 0.5, 0.16666667, 1.0, -0.0, 0.33333334, -0.0},
                               {0.06385592, 0.19156778, 0.19156778, 0.06385592, 1.0, -0.96577972, 0.58264416, -0.10601705}};
    const double* t = sets[factor - 1];
    std::complex<double> b = 0.0, a = 0.0;
    for (int k = 0; k < 4; ++k) {
        std::complex<double> z = std::polar(1.0, -2.0 * PI * f / rate * k);
        b += t[k] * z;
        a += t[4 + k] * z;
    }
    return 20.0 * std::log10(std::norm(b / a));
}

// Level of bin k (dB relative to AMPLITUDE) of FFT_SIZE samples from `from`, Blackman-Harris window.
double BinLevelDb(const std::vector<float>& y, size_t from, int k)
{
    std::vector<double> in(FFT_SIZE);
    double wsum = 0.0;
    for (int n = 0; n < FFT_SIZE; ++n) {
        double t = 2.0 * PI * n / FFT_SIZE;
        double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        wsum += w;
        in[n] = w * y[from + n];
    }
    std::vector<std::complex<double>> out(FFT_SIZE / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(FFT_SIZE, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return 20.0 * std::log10(2.0 * std::abs(out[k]) / wsum / AMPLITUDE + 1e-30);
}

// Runs a tone through one direction of a converter in the frame's blocks (the core block is 512 samples).
std::vector<float> Convert(CSrc& src, bool down, double f, double inRate, size_t outSamples)
{
    const LONG factor = src.GetFactor();
    const LONG inBlock = down ? 512 * factor : 512;
    const LONG outBlock = down ? 512 : 512 * factor;
    std::vector<float> in(inBlock), out;
    size_t n = 0;
    while (out.size() < outSamples) {
        for (LONG i = 0; i < inBlock; ++i, ++n) {
            in[i] = static_cast<float>(AMPLITUDE * std::sin(2.0 * PI * f / inRate * static_cast<double>(n)));
        }
        out.resize(out.size() + outBlock);
        BOOLEAN ok = down ? src.Down(out.data() + out.size() - outBlock, in.data(), inBlock)
                          : src.Up(out.data() + out.size() - outBlock, in.data(), inBlock);
        EXPECT_TRUE(ok);
    }
    return out;
}

struct BandCase {
    LONG streamRate;
    bool down;       // stream to core; else core to stream
    int bin;         // of FFT_SIZE at the output's sample spacing
    bool image;      // the tone lies above the output band (an alias or an image lands on `bin`)
};

TEST_F(VhpSrc, PassAndStopBandFollowTheZeroPhaseLowPass)
{
    // The filters run at the higher rate, in sample terms 96000 and 48000 for factor 2 (the core block holds
    // half the stream block) and 48000 for factor 1.
    const BandCase cases[] = {
        {96000, true, 171, false},   // 1 kHz at the output's 48000 spacing
        {96000, true, 1707, false},  // 10 kHz
        {96000, true, 1365, true},   // 40 kHz in, folding to 8 kHz
        {96000, true, 2731, true},   // 32 kHz in, folding to 16 kHz
        {96000, false, 85, false},   // 1 kHz at 96000
        {96000, false, 853, false},  // 10 kHz
        {96000, false, 3243, true},  // 38 kHz, the image of 10 kHz
        {88200, false, 1000, false},
        {22050, true, 500, false},   // the core at 44100 brings the stream down to 22050
        {22050, true, 3000, true},
        {22050, false, 1500, false},
        {48000, true, 171, false},   // factor 1: only the low-pass
        {48000, true, 3413, true},   // 20 kHz: attenuated although no rate changes
        {48000, false, 2560, false},
        {32000, false, 3413, true},
    };
    for (const BandCase& c : cases) {
        CSrc src(c.streamRate, VHP_CORE_RATE);
        ASSERT_EQ(src.GetStatus(), STATUS_SUCCESS);
        const LONG factor = src.GetFactor();
        const double filterRate = 48000.0 * (factor == 2 ? 2 : 1);
        const double outRate = c.down ? filterRate / factor : filterRate;
        const double inRate = c.down ? filterRate : filterRate / factor;
        const double fOut = c.bin * outRate / FFT_SIZE;
        // An alias of decimation by 2 comes from outRate - fOut; an image of interpolation by 2 from
        // inRate - fOut. With factor 1 the tone stays where it is.
        double f = fOut;
        if (c.image && factor == 2) {
            f = c.down ? outRate - fOut : inRate - fOut;
        }
        const double filtered = c.down ? f : fOut;  // where the low-pass sees it
        std::vector<float> y = Convert(src, c.down, f, inRate, 2048 + FFT_SIZE);
        const double measured = BinLevelDb(y, 2048, c.bin);
        const double expected = ZeroPhaseGainDb(factor, filtered, filterRate);
        SCOPED_TRACE(testing::Message() << c.streamRate << (c.down ? " down " : " up ") << f << " Hz, expected "
                                        << expected << " dB, measured " << measured << " dB");
        if (expected > -20.0) {
            EXPECT_NEAR(measured, expected, 0.05);
        } else {
            EXPECT_LT(measured, expected + 3.0);
        }
    }
}

TEST_F(VhpSrc, DownAndUpAgainReturnsTheToneDelayedBy128Samples)
{
    CSrc src(96000, VHP_CORE_RATE);
    ASSERT_EQ(src.GetFactor(), 2);
    const double w = 2.0 * PI * 1000.0 / 96000.0;
    std::vector<float> in(1024), core(512), out(1024);
    double worst = 0.0;
    for (int block = 0; block < 20; ++block) {
        for (int i = 0; i < 1024; ++i) {
            in[i] = static_cast<float>(std::sin(w * (block * 1024 + i)));
        }
        ASSERT_TRUE(src.Down(core.data(), in.data(), 1024));
        ASSERT_TRUE(src.Up(out.data(), core.data(), 512));
        for (int i = 0; block >= 2 && i < 1024; ++i) {
            worst = std::max(worst, std::abs(out[i] - std::sin(w * (block * 1024 + i - 128))));
        }
    }
    EXPECT_LT(worst, 2e-3);
}

TEST_F(VhpSrc, FactorTwoInterpolationOfAStepSettlesAtOne)
{
    CSrc src(88200, VHP_CORE_RATE);
    std::vector<float> step(512, 1.0f), out(1024);
    for (int block = 0; block < 3; ++block) {
        ASSERT_TRUE(src.Up(out.data(), step.data(), 512));
    }
    for (int i = 0; i < 900; ++i) {
        ASSERT_NEAR(out[i], 1.0f, 1e-4) << i;
    }
}

TEST_F(VhpSrc, RatesWithoutAFilterAndCallsOutOfBoundsAreRefused)
{
    struct Rate {
        LONG rate;
        NTSTATUS status;
        LONG factor;
    } rates[] = {{132300, STATUS_NOT_SUPPORTED, 3}, {192000, STATUS_NOT_SUPPORTED, 4},
                 {14700, STATUS_NOT_SUPPORTED, 3}, {8000, STATUS_NOT_SUPPORTED, 5},
                 {0, STATUS_INVALID_PARAMETER, 1}, {-48000, STATUS_INVALID_PARAMETER, 1},
                 {132299, STATUS_SUCCESS, 2}, {14701, STATUS_SUCCESS, 2}};
    std::vector<float> in(SRC_WORK_LENGTH * 2, 0.25f), out(SRC_WORK_LENGTH * 2, 7.0f);
    for (const Rate& r : rates) {
        CSrc src(r.rate, VHP_CORE_RATE);
        EXPECT_EQ(src.GetStatus(), r.status) << r.rate;
        EXPECT_EQ(src.GetFactor(), r.factor) << r.rate;
        EXPECT_EQ(src.Down(out.data(), in.data(), 1024) != FALSE, NT_SUCCESS(r.status)) << r.rate;
        EXPECT_EQ(src.Up(out.data(), in.data(), 512) != FALSE, NT_SUCCESS(r.status)) << r.rate;
    }

    CSrc src(96000, VHP_CORE_RATE);
    EXPECT_FALSE(src.Down(out.data(), in.data(), 1023)) << "not a multiple of the factor";
    EXPECT_FALSE(src.Down(out.data(), in.data(), SRC_WORK_LENGTH + 2)) << "beyond the work buffer";
    EXPECT_FALSE(src.Up(out.data(), in.data(), SRC_WORK_LENGTH / 2 + 1));
    // The longest calls the work buffer takes are filtered in pieces of the zero-phase filter's block limit.
    EXPECT_TRUE(src.Down(out.data(), in.data(), SRC_WORK_LENGTH));
    EXPECT_TRUE(src.Up(out.data(), in.data(), SRC_WORK_LENGTH / 2));
}

TEST_F(VhpSrc, ExhaustedPoolsGiveAConverterThatReportsIt)
{
    for (ULONG tag : {VHP_POOL_TAG, KIT_POOL_TAG}) {
        platform::verifier::FailTag(tag);
        CSrc src(96000, VHP_CORE_RATE);
        EXPECT_EQ(src.GetStatus(), STATUS_INSUFFICIENT_RESOURCES);
        std::vector<float> in(1024), out(512);
        EXPECT_FALSE(src.Down(out.data(), in.data(), 1024));
        platform::verifier::ClearFaults();
        EXPECT_EQ(src.Init(), STATUS_SUCCESS) << "Init again once the pool has room";
    }
}

}  // namespace
