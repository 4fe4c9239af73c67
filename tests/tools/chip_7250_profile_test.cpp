// The 7250 headset through the driver with the host tool's session: 7.1 in, two channels to the headphones. With
// the effects off the front pair arrives bit for bit and the rest in the dry fold; with the virtualiser on the
// device hears the virtualiser's result on the same input, as an offline run of it gives, and each channel at its
// side as the measured data set puts it; with the mixdown alone the device hears the mixdown of all eight
// channels, and steady tones leave each channel at its side; the switches and the room go through the control
// panel; capture is bit-exact.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "chips/7250/effect_nodes_7250.h"
#include "device_report.h"
#include "device_session.h"
#include "devices/chip_7250.h"

namespace {

constexpr unsigned kSurround = 0x63F;
// The three limiters on the way (the virtualiser's node, the mixdown's node, the stream), 256 frames each.
constexpr size_t kLimiterDelay = 3 * 256;

struct Session7250 {
    Session7250() : session({}, sim::FindProfile("chip7250")->make()) {}
    bool Start()
    {
        std::string error;
        EXPECT_TRUE(session.Start(&error)) << error;
        filters = session.WaveFilters();
        EXPECT_EQ(filters.size(), 2u);
        return filters.size() == 2;
    }
    sim::Chip7250& Chip() { return static_cast<sim::Chip7250&>(*session.Device().chip); }
    // Plays 8-channel 16-bit frames; what the device received, as 16-bit stereo samples.
    std::vector<int16_t> Play(const std::vector<int16_t>& frames, unsigned rate)
    {
        std::vector<uint8_t> pcm(frames.size() * 2);
        std::memcpy(pcm.data(), frames.data(), pcm.size());
        std::vector<uint8_t> received;
        std::string error;
        EXPECT_TRUE(session.Play(filters[0], {8, rate, 16, 16, kSurround, false, 2}, pcm, 0x01, &received, &error))
            << error;
        std::vector<int16_t> out(received.size() / 2);
        std::memcpy(out.data(), received.data(), out.size() * 2);
        return out;
    }
    tool::DeviceSession session;
    std::vector<platform::portcls::Subdevice> filters;
};

// Plays 8-channel 16-bit frames on a fresh 7250 headset whose switches are first set as given (name, value);
// what the device received, as 16-bit stereo samples (empty when the device could not be made ready).
std::vector<int16_t> PlayOnHeadset(std::initializer_list<std::pair<const char*, const char*>> switches,
                                   const std::vector<int16_t>& frames, unsigned rate)
{
    Session7250 s;
    if (!s.Start()) {
        return {};
    }
    for (const auto& [name, value] : switches) {
        std::string applied, error;
        if (!s.session.Set(name, value, {}, &applied, &error)) {
            ADD_FAILURE() << name << "=" << value << ": " << error;
            return {};
        }
    }
    return s.Play(frames, rate);
}

// The index of the first sample at least `level` in magnitude (npos: none).
size_t FirstAbove(const std::vector<float>& x, float level)
{
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) >= level) {
            return i;
        }
    }
    return std::string::npos;
}

// 7.1 frames with a pulse of `height` on each channel in turn, every `spacing` frames from `first`.
std::vector<int16_t> PulseOnEachChannel(size_t frames, size_t first, size_t spacing, int16_t height)
{
    std::vector<int16_t> x(frames * 8, 0);
    for (size_t ch = 0; ch < 8; ++ch) {
        x[(first + ch * spacing) * 8 + ch] = height;
    }
    return x;
}

// The device's stereo samples as two float planes of full scale 1.
std::vector<float> Plane(const std::vector<int16_t>& stereo, int ch)
{
    std::vector<float> out(stereo.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = stereo[2 * i + ch] / 32768.0f;
    }
    return out;
}

// An effect run offline on 7.1 frames as its node runs it, in chunks: channels 0 and 1 after process(planes,
// chunk frames) on the input planes (each sample plus `guard`), times the node's make-up gain.
template <class TProcess>
void RunOffline(const std::vector<int16_t>& x, size_t chunk, float guard, float gain, TProcess process,
                std::vector<float> (&out)[2])
{
    const size_t frames = x.size() / 8;
    std::vector<std::vector<float>> planes(8, std::vector<float>(chunk));
    float* p[8];
    for (size_t at = 0; at < frames; at += chunk) {
        const size_t n = std::min(chunk, frames - at);
        for (size_t c = 0; c < 8; ++c) {
            for (size_t i = 0; i < n; ++i) {
                planes[c][i] = x[(at + i) * 8 + c] / 32768.0f + guard;
            }
            p[c] = planes[c].data();
        }
        process(p, static_cast<LONG>(n));
        for (int c = 0; c < 2; ++c) {
            for (size_t i = 0; i < n; ++i) {
                out[c].push_back(gain * planes[c][i]);
            }
        }
    }
}

// One ear the device heard against the offline result: where the device's record starts within it (its stream
// lead, then the three limiters' delay) and the largest difference in 16-bit steps over the result, which the
// planes' conversion back to 16 bits truncates toward zero.
struct Comparison {
    size_t lead = 0;
    float worst = 0.0f;
    float peak = 0.0f;
};
Comparison CompareEar(const std::vector<float>& expected, const std::vector<float>& got)
{
    Comparison r;
    const size_t ref = FirstAbove(expected, 0.01f);
    const size_t dev = FirstAbove(got, 0.01f);
    if (ref == std::string::npos || dev == std::string::npos || dev < ref + kLimiterDelay) {
        ADD_FAILURE() << "no onset to align on, or too early (offline " << ref << ", device " << dev << ")";
        r.worst = 32768.0f;
        return r;
    }
    r.lead = dev - ref;
    for (size_t i = 0; i < expected.size() && r.lead + i < got.size(); ++i) {
        const float want = std::trunc(std::clamp(expected[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f);
        r.worst = std::max(r.worst, std::fabs(got[r.lead + i] * 32768.0f - want));
        r.peak = std::max(r.peak, std::fabs(want));
    }
    return r;
}

TEST(Chip7250Profile, FrontPairBitExactAndCaptureBitExactWithEffectsOff)
{
    for (unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        Session7250 s;
        ASSERT_TRUE(s.Start());
        // A ramp on the front pair (never zero, never repeating, from the smallest steps), silence elsewhere.
        const size_t frames = rate / 5;
        std::vector<int16_t> x(frames * 8, 0);
        for (size_t i = 0; i < frames; ++i) {
            x[i * 8] = static_cast<int16_t>(1 + (i * 3) % 30000);
            x[i * 8 + 1] = static_cast<int16_t>(-1 - static_cast<int>((i * 7) % 30000));
        }
        const std::vector<int16_t> got = s.Play(x, rate);
        std::vector<int16_t> expected;
        for (size_t i = 0; i < frames; ++i) {
            expected.push_back(x[i * 8]);
            expected.push_back(x[i * 8 + 1]);
        }
        // The device gets two channels per frame, every frame, behind the stream's lead and the limiters.
        ASSERT_EQ(got.size(), 2 * (frames + rate / 5));
        auto start = std::search(got.begin(), got.end(), expected.begin(), expected.begin() + 16);
        ASSERT_NE(start, got.end());
        const size_t n = std::min(expected.size(), static_cast<size_t>(got.end() - start));
        ASSERT_GT(n, expected.size() / 2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + n, start));
    }

    Session7250 s;
    ASSERT_TRUE(s.Start());
    std::vector<uint8_t> input(48000 * 2);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<uint8_t>(1 + i % 251);
    }
    size_t offset = 0;
    auto signal = [&](uint8_t* data, ULONG bytes) {
        for (ULONG i = 0; i < bytes; ++i, ++offset) {
            data[i] = offset < input.size() ? input[offset] : 0;
        }
    };
    std::vector<uint8_t> captured;
    std::string error;
    ASSERT_TRUE(s.session.Record(s.filters[1], {1, 48000, 16, 16, 0x4, false}, 24000, 0x82, signal, &captured, &error))
        << error;
    auto first = std::find_if(captured.begin(), captured.end(), [](uint8_t b) { return b != 0; });
    ASSERT_NE(first, captured.end());
    const size_t at = static_cast<size_t>(first - captured.begin()) & ~size_t(1);
    ASSERT_GT(captured.size() - at, 20000u);
    EXPECT_TRUE(std::equal(captured.begin() + at, captured.end(), input.begin()));
}

TEST(Chip7250Profile, SwitchesAndRoomThroughTheControlPanel)
{
    Session7250 s;
    ASSERT_TRUE(s.Start());
    // What the tool reports of the device: the chip's HAL; the driver offers 7.1 render formats, each carried as
    // the descriptors' two device channels.
    const nlohmann::json report = tool::DescribeDevice(*s.session.Device().usb);
    EXPECT_EQ(report["hal"], "CHal7250");
    ASSERT_FALSE(report.contains("error")) << report.dump(1);
    const auto descriptorFormats = tool::FormatsOf(report["endpoints"][0]["descriptorFormats"]);
    const auto offered = s.session.OfferedFormats(s.filters[0]);
    ASSERT_EQ(offered.size(), 2u);
    for (const tool::PinFormat& f : offered) {
        EXPECT_EQ(f.channels, 8u);
        EXPECT_EQ(f.channelMask, 0x63Fu);
        EXPECT_EQ(tool::DeviceChannels(f, descriptorFormats), 2u);
    }
    EXPECT_EQ(s.session.OfferedFormats(s.filters[1]).front().channels, 1u);
    std::string applied, error;
    const size_t before = s.Chip().Writes().size();  // the start sends each stored value
    EXPECT_TRUE(s.session.Set("virtualiser", "1", {}, &applied, &error)) << error;
    EXPECT_TRUE(s.session.Set("mixdown", "1", {}, &applied, &error)) << error;
    EXPECT_TRUE(s.session.Set("mixdown", "0", {}, &applied, &error)) << error;
    EXPECT_EQ(s.Chip().Switch(sim::Chip7250::kVirtualiser), 1);
    EXPECT_EQ(s.Chip().Switch(sim::Chip7250::kMixdown), 0);
    EXPECT_EQ(s.Chip().Writes().size(), before + 3);
    EXPECT_TRUE(s.session.Set("virtualiser.room", "1", {}, &applied, &error)) << error;
    EXPECT_TRUE(s.session.Set("virtualiser.flag", "1", {}, &applied, &error)) << error;
    EXPECT_FALSE(s.session.Set("virtualiser.room", "3", {}, &applied, &error));
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_FALSE(s.session.Set("mixdown", "2", {}, &applied, &error));
    EXPECT_FALSE(s.session.Set("virtualiser.room", "x", {}, &applied, &error));
}

// A pulse on each of the eight channels in turn. Virtualiser on: the device hears what the virtualiser makes of
// the same input offline, with the node's make-up gain of 2 and the limiters' delay. Off: the dry fold.
TEST(Chip7250Profile, SevenPointOneThroughTheVirtualiserOrTheDryFold)
{
    constexpr size_t kFrames = 48000;
    constexpr size_t kFirst = 2400;
    constexpr size_t kSpacing = 4800;
    constexpr int16_t kHeight = 8000;
    const std::vector<int16_t> x = PulseOnEachChannel(kFrames, kFirst, kSpacing, kHeight);

    // The offline run: the virtualiser front as the headphone node configures it, in chunks of 512 frames.
    std::vector<float> expected[2];
    {
        CVhpProcessor* front = new (NonPagedPoolNx, EFFECT_LIMITER_TAG) CVhpProcessor();
        ASSERT_NE(front, nullptr);
        WAVEFORMATEX f = {WAVE_FORMAT_IEEE_FLOAT, 8, 48000, 48000 * 16, 16, 16, 0};
        front->SetFormat(&f);
        front->SetEnable(1);
        front->SetSpeakerMode(0);
        front->SetHeadphoneAngle(3);
        front->SetSpeakerAngle(3);
        front->SetCancellerAngle(0);
        RunOffline(x, 512, 0.0f, 2.0f, [&](float** p, LONG n) { front->Process(p, n); }, expected);
        delete front;
    }

    const std::vector<int16_t> wet = PlayOnHeadset({{"virtualiser", "1"}}, x, 48000);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const Comparison r = CompareEar(expected[c], Plane(wet, c));
        EXPECT_LE(r.worst, 1.0f);
        EXPECT_GT(r.peak, 1000.0f);
    }

    // Off: each pulse in the fold L + 0.707 C + LFE + SL + BL, R + 0.707 C + LFE + SR + BR.
    const std::vector<int16_t> dry = PlayOnHeadset({}, x, 48000);
    const float gains[8][2] = {{1, 0}, {0, 1}, {0.707f, 0.707f}, {1, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}};
    const std::vector<float> left = Plane(dry, 0);
    const size_t lead = FirstAbove(left, 0.1f);
    ASSERT_NE(lead, std::string::npos);
    for (size_t ch = 0; ch < 8; ++ch) {
        SCOPED_TRACE(ch);
        const size_t at = lead + ch * kSpacing;
        ASSERT_LT(2 * at + 1, dry.size());
        for (int c = 0; c < 2; ++c) {
            EXPECT_NEAR(dry[2 * at + c], std::nearbyint(kHeight * gains[ch][c]), 1.0);
            EXPECT_EQ(dry[2 * (at + 1) + c], 0);
        }
    }
}

}  // namespace

namespace {

// The spectrum (bins 0 to n / 2) of x cut or padded with zeros to n samples.
std::vector<std::complex<double>> Spectrum(std::vector<double> x, int n)
{
    x.resize(n, 0.0);
    std::vector<std::complex<double>> spectrum(n / 2 + 1);
    fftw_plan plan =
        fftw_plan_dft_r2c_1d(n, x.data(), reinterpret_cast<fftw_complex*>(spectrum.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return spectrum;
}

// The interaural level difference over 200 Hz - 6 kHz, left over right, of two responses at a rate: the mean of
// the level differences (dB) in the third-octave bands centred from 200 Hz up to 6 kHz.
double MeanIld(const std::vector<double>& left, const std::vector<double>& right, double rate)
{
    const int n = 32768;
    const std::vector<std::complex<double>> spectra[2] = {Spectrum(left, n), Spectrum(right, n)};
    double sum = 0.0;
    int bands = 0;
    for (double centre = 200.0; centre <= 6000.0; centre *= std::pow(2.0, 1.0 / 3)) {
        double power[2] = {0.0, 0.0};
        for (int k = 0; k <= n / 2; ++k) {
            const double f = k * rate / n;
            if (f >= centre * std::pow(2.0, -1.0 / 6) && f < centre * std::pow(2.0, 1.0 / 6)) {
                power[0] += std::norm(spectra[0][k]);
                power[1] += std::norm(spectra[1][k]);
            }
        }
        sum += 10.0 * std::log10(power[0] / power[1]);
        ++bands;
    }
    return sum / bands;
}

// The data set's left- and right-ear responses to a source at an azimuth (degrees, left positive) at ear height.
struct DataSet {
    DataSet() : hrtf(mysofa_load(USBAUDIO_HRIR, &error)) {}
    ~DataSet() { mysofa_free(hrtf); }
    bool Loaded() const { return hrtf != nullptr && error == MYSOFA_OK; }
    std::vector<double> Ear(double azimuth, int ear) const
    {
        const double wanted = std::fmod(azimuth + 360.0, 360.0);
        for (unsigned m = 0; m < hrtf->M; ++m) {
            const float* position = hrtf->SourcePosition.values + 3 * m;
            if (std::fabs(position[0] - wanted) < 0.01 && std::fabs(position[1]) < 0.01) {
                const float* ir = hrtf->DataIR.values + (static_cast<size_t>(m) * 2 + ear) * hrtf->N;
                return std::vector<double>(ir, ir + hrtf->N);
            }
        }
        ADD_FAILURE() << "no measurement at azimuth " << azimuth;
        return std::vector<double>(hrtf->N, 0.0);
    }
    int error = 0;
    MYSOFA_HRTF* hrtf;
};

}  // namespace

// A click on each of the eight channels with the virtualiser on, as it starts (room code 1, angle code 3: fronts
// at 40 degrees, surrounds at 110). What reaches each ear from each channel must lean to the channel's side as the
// data set's own responses at those angles do, fed as the engine feeds its loudspeakers (LFE on both fronts, the
// back pair into the surrounds, 0.312 of each surround into the other), within 1 dB. At 48 kHz the engine runs
// its 44.1 kHz responses sample for sample, so the data set's are taken at the stream's rate as well.
TEST(Chip7250Profile, VirtualiserPutsEachChannelAtItsSide)
{
    DataSet data;
    ASSERT_TRUE(data.Loaded()) << USBAUDIO_HRIR << ": error " << data.error;
    constexpr unsigned kRate = 48000;
    constexpr size_t kSpacing = 12000;  // longer than a response with its tail and the converters' filters
    constexpr size_t kFirst = 2400;
    const std::vector<int16_t> x = PulseOnEachChannel(kFirst + 8 * kSpacing, kFirst, kSpacing, 8000);
    const std::vector<int16_t> got = PlayOnHeadset({{"virtualiser", "1"}}, x, kRate);
    const std::vector<float> ears[2] = {Plane(got, 0), Plane(got, 1)};
    const size_t onset = std::min(FirstAbove(ears[0], 0.01f), FirstAbove(ears[1], 0.01f));
    ASSERT_NE(onset, std::string::npos);
    ASSERT_GT(onset, 1000u);
    const size_t start = onset - 1000;  // the converters' zero-phase filters ring ahead of the onset

    const double azimuths[5] = {40, -40, 0, 110, -110};  // L, R, C, SL, SR
    const double feeds[8][5] = {{1, 0, 0, 0, 0},        {0, 1, 0, 0, 0},        {0, 0, 1, 0, 0}, {1, 1, 0, 0, 0},
                                {0, 0, 0, 0.95, 0.312}, {0, 0, 0, 0.312, 0.95}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}};
    for (size_t ch = 0; ch < 8; ++ch) {
        SCOPED_TRACE(ch);
        std::vector<double> device[2], measured[2];
        for (int e = 0; e < 2; ++e) {
            const size_t from = start + ch * kSpacing;
            ASSERT_LE(from + kSpacing, ears[e].size());
            device[e].assign(ears[e].begin() + from, ears[e].begin() + from + kSpacing);
            measured[e].assign(data.hrtf->N, 0.0);
            for (int spk = 0; spk < 5; ++spk) {
                const std::vector<double> r = data.Ear(azimuths[spk], e);
                for (size_t i = 0; i < r.size(); ++i) {
                    measured[e][i] += feeds[ch][spk] * r[i];
                }
            }
        }
        const double want = MeanIld(measured[0], measured[1], kRate);
        const double have = MeanIld(device[0], device[1], kRate);
        EXPECT_NEAR(have, want, 1.0) << "measured " << want << " dB";
        if (std::fabs(want) > 1.0) {
            EXPECT_GT(have * want, 0.0) << "on the wrong side";
        }
    }
}

// The mixdown on and the virtualiser off: every channel reaches the mixdown's own paths, and the device hears
// what the mixdown makes of the input offline, with the wet limiter's make-up gain and the three limiters' delay,
// within 1 LSB; a surround or back click no longer arrives as the front one of its side.
TEST(Chip7250Profile, MixdownAloneRendersAllEightChannels)
{
    constexpr unsigned kRate = 48000;
    constexpr size_t kSpacing = 9600;
    constexpr size_t kFirst = 2400;
    constexpr size_t kFrames = kFirst + 8 * kSpacing;
    const std::vector<int16_t> x = PulseOnEachChannel(kFrames, kFirst, kSpacing, 8000);

    // Offline: the mixdown as its node sets it up and feeds it (a transfer's 480 frames at a time, each sample
    // with the node's guard against denormal numbers).
    std::vector<float> expected[2];
    {
        CSurroundMixdown* mixdown = new (NonPagedPoolNx, SURROUND_MIXDOWN_TAG) CSurroundMixdown();
        ASSERT_NE(mixdown, nullptr);
        mixdown->Init();
        mixdown->SetFormat(kRate, 7);
        RunOffline(x, 480, 9.9999999e-13f, 2.8183f, [&](float** p, LONG n) { mixdown->Process(p, p, n); },
                   expected);
        delete mixdown;
    }

    const std::vector<int16_t> got = PlayOnHeadset({{"mixdown", "1"}, {"virtualiser", "0"}}, x, kRate);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const std::vector<float> ear = Plane(got, c);
        const Comparison r = CompareEar(expected[c], ear);
        EXPECT_LE(r.worst, 1.0f);
        const size_t lead = r.lead;
        // The centre, surround and back clicks take their own paths, not the front one of their side: their
        // direct sound peaks elsewhere (the front at 7296 of 32768, the centre at 4990, the others lower still).
        auto peak = [&](size_t ch) {
            const size_t at = lead + kFirst + ch * kSpacing;
            float most = 0.0f;
            for (size_t i = at; i < at + 16 && i < ear.size(); ++i) {
                most = std::max(most, std::fabs(ear[i]) * 32768.0f);
            }
            return most;
        };
        const float front = peak(static_cast<size_t>(c));
        EXPECT_GT(front, 5000.0f);
        for (size_t ch : {size_t{2}, 4 + static_cast<size_t>(c), 6 + static_cast<size_t>(c)}) {
            EXPECT_LT(peak(ch), front - 2000.0f) << "channel " << ch;
        }
    }
}

// Steady tones through the mixdown alone, as a listener hears them, at 48 and 44.1 kHz: a click on each channel,
// the device's answer to it in both ears, and from its spectrum the level difference a steady tone of any
// frequency from 200 Hz to 6 kHz would have (the network is linear at this level). Each left loudspeaker (FL,
// and the two surround pairs' left members) must be 3 dB or more louder in the left ear, each right one in the
// right ear, and the centre and LFE within 3 dB of the middle: the reverberation's steady state must not
// outweigh the direct sound anywhere in that band and move a loudspeaker, or put it on the other side.
TEST(Chip7250Profile, MixdownPutsEachChannelAtItsSideForSteadyTones)
{
    constexpr size_t kFirst = 2400;
    constexpr int kFft = 65536;
    for (unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const size_t spacing = rate / 4;  // the reverberation dies away well within it
        const std::vector<int16_t> x = PulseOnEachChannel(kFirst + 8 * spacing, kFirst, spacing, 8000);
        const std::vector<int16_t> got = PlayOnHeadset({{"mixdown", "1"}, {"virtualiser", "0"}}, x, rate);
        const std::vector<float> ears[2] = {Plane(got, 0), Plane(got, 1)};
        const size_t onset = std::min(FirstAbove(ears[0], 0.01f), FirstAbove(ears[1], 0.01f));
        ASSERT_NE(onset, std::string::npos);
        ASSERT_GT(onset, 64u);
        for (size_t ch = 0; ch < 8; ++ch) {
            SCOPED_TRACE(ch);
            const size_t from = onset - 64 + ch * spacing;  // the first taps of a click can lie below the onset's level
            ASSERT_LE(from + spacing, ears[0].size());
            std::vector<std::complex<double>> spectra[2];
            for (int e = 0; e < 2; ++e) {
                spectra[e] = Spectrum({ears[e].begin() + from, ears[e].begin() + from + spacing}, kFft);
            }
            // The least level difference towards the channel's side (the largest away from the middle for C
            // and LFE), and where it falls.
            const int side = ch == 2 || ch == 3 ? 0 : ch % 2 == 0 ? 1 : -1;
            double worst = side * 1e9;
            double at = 0.0;
            const int lowest = static_cast<int>(std::ceil(200.0 * kFft / rate));
            for (int k = lowest; k * static_cast<double>(rate) / kFft <= 6000.0; ++k) {
                const double ild = 10.0 * std::log10(std::norm(spectra[0][k]) / std::norm(spectra[1][k]));
                const bool worse = side == 0 ? std::fabs(ild) > std::fabs(worst) : side * ild < side * worst;
                if (worse) {
                    worst = ild;
                    at = k * static_cast<double>(rate) / kFft;
                }
            }
            if (side == 0) {
                EXPECT_LE(std::fabs(worst), 3.0) << worst << " dB at " << at << " Hz";
            } else {
                EXPECT_GE(side * worst, 3.0) << worst << " dB at " << at << " Hz";
            }
        }
    }
}
