// The resampling stages in the frequency domain: tones in the pass band come through at their level, and
// nothing else (images of the upsampling, aliases of the downsampling, spurs of the phase steps) rises above
// the stop band. FFTW is the oracle for the spectra.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/src_stage.h"
#include "support/kernel_fixture.h"

namespace {

enum class Kind { X2, X4, R147 };

struct ResponseCase {
    const char* name;
    Kind kind;
    UCHAR up;
    double inRate;
    double outRate;
    std::vector<double> passTones;    // Hz: must come out at their level
    std::vector<double> rejectTones;  // Hz: above the output band; what folds back must stay below the floor
    double floorDb;                   // everything but the pass tone, relative to the tone's amplitude
};

constexpr int FFT_SIZE = 16384;
constexpr int SETTLE = 1024;  // outputs left out while the filter fills
constexpr double AMPLITUDE = 0.5;

CSrcStage* NewStage(Kind kind)
{
    switch (kind) {
    case Kind::X2:
        return new (NonPagedPoolNx, DSP_OBJECT_TAG) CSrcX2();
    case Kind::X4:
        return new (NonPagedPoolNx, DSP_OBJECT_TAG) CSrcX4();
    case Kind::R147:
        return new (NonPagedPoolNx, DSP_OBJECT_TAG) CSrc147x160();
    }
    return nullptr;
}

// The tone's level (dB relative to AMPLITUDE) and the highest other bin (dB relative to AMPLITUDE), with a
// 4-term Blackman-Harris window; the tone sits exactly on a bin (or, for a rejected tone, nowhere).
struct Spectrum {
    double toneDb;
    double otherDb;
    int otherBin;
};

Spectrum Analyse(const std::vector<float>& y, int toneBin)
{
    std::vector<double> in(FFT_SIZE);
    double wsum = 0.0;
    const double pi = 3.14159265358979323846;
    for (int n = 0; n < FFT_SIZE; ++n) {
        double t = 2.0 * pi * n / FFT_SIZE;
        double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        wsum += w;
        in[n] = w * y[SETTLE + n];
    }
    fftw_complex* out = fftw_alloc_complex(FFT_SIZE / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(FFT_SIZE, in.data(), out, FFTW_ESTIMATE);
    fftw_execute(plan);
    auto levelDb = [&](int k) {
        double amp = 2.0 * std::hypot(out[k][0], out[k][1]) / wsum;
        return 20.0 * std::log10(amp / AMPLITUDE + 1e-30);
    };
    Spectrum s{toneBin >= 0 ? levelDb(toneBin) : -400.0, -400.0, -1};
    for (int k = 0; k <= FFT_SIZE / 2; ++k) {
        if (toneBin >= 0 && std::abs(k - toneBin) <= 8) {
            continue;  // the window's main lobe around the tone
        }
        double db = levelDb(k);
        if (db > s.otherDb) {
            s.otherDb = db;
            s.otherBin = k;
        }
    }
    fftw_destroy_plan(plan);
    fftw_free(out);
    return s;
}

class SrcStageResponse : public KernelTest, public testing::WithParamInterface<ResponseCase> {
protected:
    void TearDown() override
    {
        delete stage;
        delete reference;
        KernelTest::TearDown();
    }
    CSrcStage* Ready(Kind kind, UCHAR up)
    {
        CSrcStage* s = NewStage(kind);
        EXPECT_TRUE(s->AllocBuffers());
        s->SetUp(up);
        s->Reset();
        return s;
    }

    CSrcStage* stage = nullptr;
    CSrcStage* reference = nullptr;
};

}  // namespace

TEST_P(SrcStageResponse, PassesTheBandAndRejectsImagesAndAliases)
{
    const ResponseCase& c = GetParam();
    stage = Ready(c.kind, c.up);
    reference = Ready(c.kind, c.up);

    // One tone per channel: the pass tones first, then the rejected ones. Pass tones sit on a bin of the output.
    struct Tone {
        double hz;
        int bin;
    };
    std::vector<Tone> tones;
    for (double f : c.passTones) {
        int bin = static_cast<int>(std::lround(f * FFT_SIZE / c.outRate));
        tones.push_back({bin * c.outRate / FFT_SIZE, bin});
    }
    for (double f : c.rejectTones) {
        tones.push_back({f, -1});
    }
    ASSERT_LE(tones.size(), MAX_SOFTWARE_DSP_PROCESS_CHANNELS);

    const size_t outNeeded = SETTLE + FFT_SIZE;
    const size_t inLength = static_cast<size_t>(std::ceil(outNeeded * c.inRate / c.outRate)) + 64;
    std::vector<std::vector<float>> input(tones.size(), std::vector<float>(inLength));
    std::vector<std::vector<float>> output(tones.size());
    for (size_t ch = 0; ch < tones.size(); ++ch) {
        for (size_t n = 0; n < inLength; ++n) {
            input[ch][n] = static_cast<float>(AMPLITUDE * std::sin(2.0 * M_PI * tones[ch].hz * n / c.inRate));
        }
    }

    // The channels go through in turns, in blocks of uneven sizes, as a stream would feed them.
    const ULONG blocks[] = {1, 480, 7, 441, 1000, 3, 512, 96};
    std::vector<float> out(8192);
    size_t at = 0;
    for (size_t b = 0; at < inLength; ++b) {
        ULONG n = blocks[b % ARRAYSIZE(blocks)];
        n = static_cast<ULONG>(std::min<size_t>(n, inLength - at));
        for (size_t ch = 0; ch < tones.size(); ++ch) {
            ULONG produced = 0;
            ASSERT_EQ(stage->Process(static_cast<ULONG>(ch), input[ch].data() + at, n, out.data(),
                                     static_cast<ULONG>(out.size()), &produced),
                      STATUS_SUCCESS);
            output[ch].insert(output[ch].end(), out.begin(), out.begin() + produced);
        }
        at += n;
    }
    for (auto& o : output) {
        ASSERT_GE(o.size(), outNeeded);
    }

    for (size_t ch = 0; ch < tones.size(); ++ch) {
        Spectrum s = Analyse(output[ch], tones[ch].bin);
        if (tones[ch].bin >= 0) {
            EXPECT_NEAR(s.toneDb, 0.0, 0.05) << c.name << ": " << tones[ch].hz << " Hz in the pass band";
        }
        EXPECT_LT(s.otherDb, c.floorDb) << c.name << ": " << tones[ch].hz << " Hz leaves "
                                        << s.otherBin * c.outRate / FFT_SIZE << " Hz behind";
    }

    // The blocks do not change the result: one call over the whole input gives the same samples.
    std::vector<float> whole(outNeeded + 4096);
    ULONG produced = 0;
    ASSERT_EQ(reference->Process(0, input[0].data(), static_cast<ULONG>(inLength), whole.data(),
                                 static_cast<ULONG>(whole.size()), &produced),
              STATUS_SUCCESS);
    ASSERT_EQ(produced, output[0].size());
    for (size_t i = 0; i < produced; ++i) {
        ASSERT_EQ(whole[i], output[0][i]) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dsp, SrcStageResponse,
    testing::Values(ResponseCase{"X2Up", Kind::X2, 1, 48000, 96000, {1000, 10000, 19000}, {}, -75.0},
                    ResponseCase{"X2Down", Kind::X2, 0, 96000, 48000, {1000, 15000, 19500}, {30000, 45000}, -75.0},
                    ResponseCase{"X4Up", Kind::X4, 1, 44100, 176400, {1000, 18000}, {}, -75.0},
                    ResponseCase{"X4Down", Kind::X4, 0, 192000, 48000, {1000, 19500}, {30000, 50000, 90000}, -75.0},
                    ResponseCase{"R147Up", Kind::R147, 1, 44100, 48000, {1000, 10000, 17000}, {}, -62.0},
                    ResponseCase{"R147Down", Kind::R147, 0, 48000, 44100, {1000, 10000, 16000}, {}, -62.0}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

class SrcStageLimits : public KernelTest {};

TEST_F(SrcStageLimits, RefusesOutputThatDoesNotFitAndRunsOnlyAfterReset)
{
    CSrcX2* x2 = new (NonPagedPoolNx, DSP_OBJECT_TAG) CSrcX2();
    CSrc147x160* r147 = new (NonPagedPoolNx, DSP_OBJECT_TAG) CSrc147x160();
    float in[10] = {};
    float out[32];
    ULONG produced = 7;

    EXPECT_EQ(x2->Process(0, in, 10, out, 32, &produced), STATUS_INVALID_PARAMETER) << "no buffers yet";
    ASSERT_TRUE(x2->AllocBuffers());
    EXPECT_FALSE(x2->AllocBuffers()) << "once only";
    EXPECT_EQ(x2->Process(0, in, 10, out, 32, &produced), STATUS_INVALID_DEVICE_STATE) << "no filters yet";
    x2->SetUp(1);
    x2->Reset();
    EXPECT_EQ(x2->Process(0, in, 10, out, 19, &produced), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(x2->GetPosition(0), 0) << "nothing consumed";
    EXPECT_EQ(x2->Process(8, in, 10, out, 32, &produced), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(x2->Process(0, in, 10, out, 20, &produced), STATUS_SUCCESS);
    EXPECT_EQ(produced, 20u);

    ASSERT_TRUE(r147->AllocBuffers());
    r147->SetUp(1);
    r147->Reset();
    // 10 samples at 44100 Hz from phase 0 make ceil(10 * 160 / 147) = 11 at 48000 Hz.
    EXPECT_EQ(r147->Process(0, in, 10, out, 10, &produced), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r147->Process(0, in, 10, out, 11, &produced), STATUS_SUCCESS);
    EXPECT_EQ(produced, 11u);

    delete x2;
    delete r147;
}
