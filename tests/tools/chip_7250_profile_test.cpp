// The 7250 headset through the driver with the host tool's session: 7.1 in, two channels to the headphones. With
// the effects off the front pair arrives bit for bit and the rest in the dry fold; with the virtualiser on the
// device hears the virtualiser's result on the same input, as an offline run of it gives; with the mixdown alone
// the device hears the mixdown of all eight channels. Then what a listener hears of both effects (the rules of
// tools/common/listening.h): every channel at its side or in the middle, band by band from 31.5 Hz to 16 kHz and
// at bass tones, in each room and with each response set, at 48 and 44.1 kHz; pink noise as loud with either effect
// as without; the mixdown's room (each loudspeaker at both ears, reflections, then a reverberation a listener hears)
// and its headroom for loud input. The switches and the room go through the control panel; capture is bit-exact.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "chips/7250/effect_nodes_7250.h"
#include "device_report.h"
#include "device_session.h"
#include "devices/chip_7250.h"
#include "tools/common/listening.h"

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
using Switches = std::vector<std::pair<std::string, std::string>>;
std::vector<int16_t> PlayOnHeadset(const Switches& switches, const std::vector<int16_t>& frames, unsigned rate)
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

using listening::CHANNELS;
using listening::Db;

// One channel's responses at the two ears.
struct EarResponses {
    std::vector<double> ear[2];
};

// A click on each channel in turn through a fresh headset with the given switches: every channel's responses at
// both ears, `spacing` frames each from `ahead` frames before its onset (a response's first taps can lie below the
// onset's level, and the virtualiser's zero-phase converters ring ahead of it).
std::vector<EarResponses> ClickResponses(const Switches& switches, unsigned rate, size_t spacing, size_t ahead)
{
    constexpr size_t kFirst = 2400;
    const std::vector<int16_t> got =
        PlayOnHeadset(switches, PulseOnEachChannel(kFirst + 8 * spacing, kFirst, spacing, 8000), rate);
    const std::vector<float> ears[2] = {Plane(got, 0), Plane(got, 1)};
    const size_t onset = std::min(FirstAbove(ears[0], 0.01f), FirstAbove(ears[1], 0.01f));
    if (onset == std::string::npos || onset < ahead || onset - ahead + 8 * spacing > ears[0].size()) {
        ADD_FAILURE() << "no whole responses (onset " << onset << " of " << ears[0].size() << " frames)";
        return {};
    }
    std::vector<EarResponses> r(8);
    for (size_t ch = 0; ch < 8; ++ch) {
        for (int e = 0; e < 2; ++e) {
            const auto from = ears[e].begin() + static_cast<ptrdiff_t>(onset - ahead + ch * spacing);
            r[ch].ear[e].assign(from, from + static_cast<ptrdiff_t>(spacing));
        }
    }
    return r;
}

// Holds a channel to the listening rules (listening::Judge, `lean` per band as there), with its levels band by
// band when it breaks them; its broadband mean (dB, left over right).
double ExpectChannelAtItsSide(size_t ch, const EarResponses& r, unsigned rate, const std::vector<double>& lean)
{
    const listening::EarLevels levels = listening::Levels(r.ear, rate);
    const listening::Verdict v = listening::Judge(ch, levels, lean);
    EXPECT_TRUE(v.faults.empty()) << CHANNELS[ch].name << ":" << v.faults << listening::Table(levels);
    return v.mean;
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
    // Both ears' responses to a channel fed to loudspeakers at the given azimuths (L, R, C, SL, SR) as the
    // virtualiser feeds them: the LFE on both fronts, the back pair into the surrounds, 0.312 of each surround
    // into the other.
    EarResponses Channel(size_t ch, const double (&azimuths)[5]) const
    {
        static const double feeds[8][5] = {{1, 0, 0, 0, 0},        {0, 1, 0, 0, 0},        {0, 0, 1, 0, 0},
                                           {1, 1, 0, 0, 0},        {0, 0, 0, 0.95, 0.312}, {0, 0, 0, 0.312, 0.95},
                                           {0, 0, 0, 1, 0},        {0, 0, 0, 0, 1}};
        EarResponses r;
        for (int e = 0; e < 2; ++e) {
            r.ear[e].assign(hrtf->N, 0.0);
            for (int spk = 0; spk < 5; ++spk) {
                if (feeds[ch][spk] != 0.0) {
                    const std::vector<double> h = Ear(azimuths[spk], e);
                    for (size_t i = 0; i < h.size(); ++i) {
                        r.ear[e][i] += feeds[ch][spk] * h[i];
                    }
                }
            }
        }
        return r;
    }
    int error = 0;
    MYSOFA_HRTF* hrtf;
};

}  // namespace

// A click on each of the eight channels through the virtualiser, at 48 and 44.1 kHz, in each room (codes 0 to 2)
// and with each response set (flag 0: surrounds at 110 degrees, 1: at 135; the fronts at 40 as the node sets its
// angle), ear by ear in every third-octave band from 31.5 Hz to 16 kHz and at the bass tones: each channel where
// a listener must hear it, against the data set's own responses at those angles fed as the engine feeds its
// loudspeakers, whose broadband lean it must also follow within 1 dB. At 48 kHz the engine runs its 44.1 kHz
// responses sample for sample, so the data set's are taken at the stream's rate as well.
TEST(Chip7250Profile, VirtualiserPutsEachChannelAtItsSide)
{
    DataSet data;
    ASSERT_TRUE(data.Loaded()) << USBAUDIO_HRIR << ": error " << data.error;
    constexpr size_t kSpacing = 9600;  // longer than the largest room's response with the converters' filters
    for (unsigned rate : {48000u, 44100u}) {
        for (int room : {0, 1, 2}) {
            for (int flag : {0, 1}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, room code " << room << ", flag " << flag);
                const std::vector<EarResponses> got = ClickResponses(
                    {{"virtualiser", "1"}, {"virtualiser.room", std::to_string(room)},
                     {"virtualiser.flag", std::to_string(flag)}},
                    rate, kSpacing, 512);
                ASSERT_EQ(got.size(), 8u);
                const double surround = flag == 0 ? 110.0 : 135.0;
                const double azimuths[5] = {40, -40, 0, surround, -surround};
                for (size_t ch = 0; ch < 8; ++ch) {
                    const std::vector<double> measured =
                        listening::Differences(listening::Levels(data.Channel(ch, azimuths).ear, rate));
                    std::vector<double> lean(listening::BANDS);
                    for (int b = 0; b < listening::BANDS; ++b) {
                        lean[b] = -CHANNELS[ch].side * measured[b];
                    }
                    const double mean = ExpectChannelAtItsSide(ch, got[ch], rate, lean);
                    if (CHANNELS[ch].side != 0) {
                        EXPECT_NEAR(mean, listening::BroadbandMean(measured), 1.0) << CHANNELS[ch].name;
                    }
                }
            }
        }
    }
}

namespace {

// Gaussian numbers from a seed (splitmix64, Box-Muller).
struct Gauss {
    uint64_t seed;
    double Uniform()
    {
        uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (static_cast<double>((z ^ (z >> 31)) >> 11) + 0.5) / 9007199254740992.0;
    }
    double operator()() { return std::sqrt(-2.0 * std::log(Uniform())) * std::cos(2.0 * M_PI * Uniform()); }
};

// n samples at an RMS level (dBFS) whose spectrum (bins 0 to n / 2) is `shape` of each bin's frequency times a
// random complex number from a seed; as a period of length n, the noise holds exactly those frequencies.
template <class TShape>
std::vector<double> ShapedNoise(size_t n, double rate, double dbfs, uint64_t seed, TShape shape)
{
    Gauss gauss{seed};
    std::vector<std::complex<double>> s(n / 2 + 1);
    for (size_t k = 0; k < s.size(); ++k) {
        const std::complex<double> v(gauss(), gauss());
        s[k] = shape(static_cast<double>(k) * rate / static_cast<double>(n), v);
    }
    std::vector<double> x(n);
    fftw_plan plan = fftw_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(s.data()), x.data(),
                                          FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    double power = 0.0;
    for (double v : x) {
        power += v * v / static_cast<double>(n);
    }
    const double scale = std::pow(10.0, dbfs / 20.0) / std::sqrt(power);
    for (double& v : x) {
        v *= scale;
    }
    return x;
}

// Pink noise: Gaussian white noise shaped in frequency, its power falling 3 dB an octave from 20 Hz up, nothing
// below.
std::vector<double> PinkNoise(size_t n, double rate, double dbfs, uint64_t seed)
{
    return ShapedNoise(n, rate, dbfs, seed, [](double f, std::complex<double> v) {
        return f < 20.0 ? std::complex<double>(0.0) : v / std::sqrt(f);
    });
}

// The same level at every frequency, each with a random phase: a period of it excites every bin alike.
std::vector<double> FlatNoise(size_t n, double dbfs, uint64_t seed)
{
    return ShapedNoise(n, 1.0, dbfs, seed, [](double, std::complex<double> v) { return v / std::abs(v); });
}

}  // namespace

// Pink noise at -30 dBFS on each channel alone, then on all eight at once (each its own noise), then the same
// noise on all eight, at 48 kHz: switching the virtualiser or the mixdown on or off changes the power both ears
// hear together by 3 dB at most. Each part lasts 0.4 s; its first 0.15 s (the effect's delay, and the room of the
// part before) are not measured.
TEST(Chip7250Profile, EffectsKeepTheLoudnessOfBroadbandSound)
{
    constexpr unsigned kRate = 48000;
    constexpr size_t kPart = kRate * 2 / 5;
    constexpr size_t kSettle = kRate * 3 / 20;
    constexpr size_t kParts = 10;
    const char* const names[kParts] = {"FL", "FR", "C", "LFE", "SL", "SR", "BL", "BR", "all eight",
                                       "the same on all eight"};
    std::vector<int16_t> x((kParts * kPart + kRate / 5) * 8, 0);
    for (size_t part = 0; part < kParts; ++part) {
        for (size_t ch = 0; ch < 8; ++ch) {
            if (part < 8 && part != ch) {
                continue;
            }
            const std::vector<double> noise = PinkNoise(kPart, kRate, -30.0, part == 9 ? 99 : 1 + 8 * part + ch);
            for (size_t i = 0; i < kPart; ++i) {
                x[(part * kPart + i) * 8 + ch] = static_cast<int16_t>(std::lround(noise[i] * 32767.0));
            }
        }
    }
    const std::vector<int16_t> off = PlayOnHeadset({}, x, kRate);
    // Both runs start the stream alike; the dry fold's first sound shows where the input begins.
    const size_t lead = FirstAbove(Plane(off, 0), 1.0f / 32768.0f);
    ASSERT_NE(lead, std::string::npos);
    auto power = [&](const std::vector<int16_t>& stereo, size_t part) {
        double sum = 0.0;
        for (size_t i = 2 * (lead + part * kPart + kSettle); i < 2 * (lead + (part + 1) * kPart); ++i) {
            sum += static_cast<double>(stereo[i]) * stereo[i];
        }
        return sum;
    };
    for (const char* effect : {"virtualiser", "mixdown"}) {
        const std::vector<int16_t> on = PlayOnHeadset({{effect, "1"}}, x, kRate);
        for (size_t part = 0; part < kParts; ++part) {
            SCOPED_TRACE(testing::Message() << effect << ", " << names[part]);
            ASSERT_LE(2 * (lead + (part + 1) * kPart), std::min(on.size(), off.size()));
            EXPECT_LE(std::fabs(Db(power(on, part) / power(off, part))), 3.0)
                << "on " << Db(power(on, part)) << " dB, off " << Db(power(off, part)) << " dB";
        }
    }
}

// Steady tones at -20 dBFS of 40, 50, 63, 80, 100 and 125 Hz, one at a time on C and then on LFE, through the
// virtualiser as it starts (room code 1, flag 0), at 48 and 44.1 kHz: each reaches both ears, and within 1 dB of
// each other. A tone lasts 0.3 s; its level is taken over the last 0.18 s with a Hann window.
TEST(Chip7250Profile, VirtualiserCentresBassTones)
{
    for (unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const size_t tone = rate * 3 / 10;
        const size_t settle = rate * 3 / 25;
        const size_t n = tone - settle;
        constexpr size_t kTones = 2 * listening::TONES;
        std::vector<int16_t> x((kTones * tone + rate / 5) * 8, 0);
        for (size_t t = 0; t < kTones; ++t) {
            const size_t ch = t < listening::TONES ? 2 : 3;
            const double f = listening::BASS_TONES[t % listening::TONES];
            for (size_t i = 0; i < tone; ++i) {
                const double phase = 2.0 * M_PI * f * static_cast<double>(i) / rate;
                x[(t * tone + i) * 8 + ch] = static_cast<int16_t>(std::lround(3277.0 * std::sin(phase)));
            }
        }
        const std::vector<int16_t> got = PlayOnHeadset({{"virtualiser", "1"}}, x, rate);
        const std::vector<float> ears[2] = {Plane(got, 0), Plane(got, 1)};
        const size_t onset = std::min(FirstAbove(ears[0], 0.001f), FirstAbove(ears[1], 0.001f));
        ASSERT_NE(onset, std::string::npos);
        ASSERT_LE(onset + kTones * tone, ears[0].size());
        // A stretch of a plane (ear 0 or 1, or 2 the tone's own channel at the input) under a Hann window.
        auto windowed = [&](int plane, size_t from, size_t t) {
            std::vector<double> w(n);
            for (size_t i = 0; i < n; ++i) {
                const double v = plane < 2 ? ears[plane][from + i]
                                           : x[(t * tone + settle + i) * 8 + (t < listening::TONES ? 2 : 3)] / 32768.0;
                w[i] = v * (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n)));
            }
            return w;
        };
        for (size_t t = 0; t < kTones; ++t) {
            const double f = listening::BASS_TONES[t % listening::TONES];
            SCOPED_TRACE(testing::Message() << (t < listening::TONES ? "C " : "LFE ") << f << " Hz");
            const size_t from = onset + t * tone + settle;
            const double left = listening::TonePower(windowed(0, from, t), f, rate);
            const double right = listening::TonePower(windowed(1, from, t), f, rate);
            const double input = listening::TonePower(windowed(2, 0, t), f, rate);
            EXPECT_LE(std::fabs(Db(left / right)), 1.0) << "left " << Db(left) << " dB, right " << Db(right) << " dB";
            EXPECT_GT(Db((left + right) / input), -20.0) << "the tone hardly reaches the ears";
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
    const std::vector<float> ears[2] = {Plane(got, 0), Plane(got, 1)};
    size_t lead = 0;
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const Comparison r = CompareEar(expected[c], ears[c]);
        EXPECT_LE(r.worst, 1.0f);
        lead = r.lead;
    }
    // The centre, surround and back clicks take their own paths, not the front one of their side: the centre
    // reaches both ears alike, and each other click the far ear as late after the near one as the head makes it
    // for its direction (its largest sample there against the near ear's: front 12 frames, back 22, side 30).
    auto loudest = [&](size_t ch, int e) {
        const size_t at = lead + kFirst + ch * kSpacing;
        size_t most = at;
        for (size_t i = at; i < at + 48 && i < ears[e].size(); ++i) {
            most = std::fabs(ears[e][i]) > std::fabs(ears[e][most]) ? i : most;
        }
        return most;
    };
    for (size_t i = 0; i < 48; ++i) {
        // (within a few steps: the room of the click before still rings, apart at the two ears)
        const size_t at = lead + kFirst + 2 * kSpacing + i;
        ASSERT_NEAR(ears[0][at], ears[1][at], 16.0f / 32768.0f) << "the centre, frame " << i;
    }
    for (int near = 0; near < 2; ++near) {
        SCOPED_TRACE(near);
        ptrdiff_t delays[3];
        for (size_t kind = 0; kind < 3; ++kind) {
            const size_t ch = (kind == 0 ? 0 : kind == 1 ? 6 : 4) + static_cast<size_t>(near);
            delays[kind] = static_cast<ptrdiff_t>(loudest(ch, 1 - near)) - static_cast<ptrdiff_t>(loudest(ch, near));
        }
        EXPECT_GE(delays[0], 8);
        EXPECT_GE(delays[1], delays[0] + 6) << "the back as the front";
        EXPECT_GE(delays[2], delays[1] + 6) << "the side as the back";
    }
}

namespace {

// Every channel's responses at both ears through a fresh headset with the given switches, measured as a linear
// path is: a period of flat noise (FlatNoise, -20 dBFS) repeated on each channel in turn, one period to let the
// room fill and one more heard. What the device receives over the second period is the period circularly
// convolved with the response; dividing their spectra gives the response, `kNoisePeriod` frames long (the room
// dies away within it), turned so that its direct sound (its largest sample) lies `ahead` frames in. At this level
// no limiter acts, and the output grid adds noise that no period repeats, so neither colours the responses.
constexpr size_t kNoisePeriod = 16384;

std::vector<EarResponses> NoiseResponses(const Switches& switches, unsigned rate, size_t ahead)
{
    constexpr size_t kSlack = 1024;  // between the periods heard and the next channel's, for the device's lead
    constexpr size_t kSegment = 2 * kNoisePeriod + kSlack;
    const std::vector<double> noise = FlatNoise(kNoisePeriod, -20.0, 5);
    std::vector<double> period(kNoisePeriod);
    std::vector<int16_t> x((8 * kSegment + rate / 5) * 8, 0);
    for (size_t i = 0; i < kNoisePeriod; ++i) {
        const int16_t v = static_cast<int16_t>(std::lround(noise[i] * 32768.0));
        period[i] = v / 32768.0;
        for (size_t ch = 0; ch < 8; ++ch) {
            for (size_t at = i; at < kSegment; at += kNoisePeriod) {
                x[(ch * kSegment + at) * 8 + ch] = v;
            }
        }
    }
    const std::vector<int16_t> got = PlayOnHeadset(switches, x, rate);
    const std::vector<float> ears[2] = {Plane(got, 0), Plane(got, 1)};
    const size_t lead = std::min(FirstAbove(ears[0], 1.0f / 32768.0f), FirstAbove(ears[1], 1.0f / 32768.0f));
    if (lead == std::string::npos || lead + 8 * kSegment > ears[0].size()) {
        ADD_FAILURE() << "the device heard too little (lead " << lead << " of " << ears[0].size() << " frames)";
        return {};
    }
    const int n = static_cast<int>(kNoisePeriod);
    const std::vector<std::complex<double>> input = listening::Spectrum(period, n);
    std::vector<EarResponses> r(8);
    for (size_t ch = 0; ch < 8; ++ch) {
        std::vector<double> h[2];
        for (int e = 0; e < 2; ++e) {
            const size_t heard = lead + ch * kSegment + kNoisePeriod + kSlack / 2;
            const auto from = ears[e].begin() + static_cast<ptrdiff_t>(heard);
            std::vector<std::complex<double>> s = listening::Spectrum(std::vector<double>(from, from + n), n);
            for (size_t k = 0; k < s.size(); ++k) {
                s[k] /= input[k] * static_cast<double>(n);
            }
            h[e].resize(kNoisePeriod);
            fftw_plan plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(s.data()), h[e].data(),
                                                  FFTW_ESTIMATE);
            fftw_execute(plan);
            fftw_destroy_plan(plan);
        }
        const size_t direct = listening::DirectSound(h);
        for (int e = 0; e < 2; ++e) {
            r[ch].ear[e].resize(kNoisePeriod);
            for (size_t i = 0; i < kNoisePeriod; ++i) {
                r[ch].ear[e][i] = h[e][(direct + kNoisePeriod - ahead + i) % kNoisePeriod];
            }
        }
    }
    return r;
}

}  // namespace

// Each channel through the mixdown alone, as a listener hears it, at 48 and 44.1 kHz, from its responses at both
// ears (NoiseResponses): band by band from 31.5 Hz to 16 kHz, and at the bass tones, every channel keeps to its side
// and C and LFE to the middle by the listening rules, with no head responses to lean the other way; and the room
// reaches both ears: no channel more than 15 dB to its side over 200 Hz to 5 kHz, the sound from 5 ms after the
// direct sound on 6 to 15 dB below the whole, decaying (around 1 kHz) in 0.2 to 0.5 s.
TEST(Chip7250Profile, MixdownPutsEachChannelAtItsSideInARoom)
{
    for (unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const std::vector<EarResponses> got = NoiseResponses({{"mixdown", "1"}, {"virtualiser", "0"}}, rate, 64);
        ASSERT_EQ(got.size(), 8u);
        for (size_t ch = 0; ch < 8; ++ch) {
            SCOPED_TRACE(CHANNELS[ch].name);
            const double mean = ExpectChannelAtItsSide(ch, got[ch], rate, std::vector<double>(listening::BANDS, 0.0));
            const listening::Room room = listening::JudgeRoom(ch, got[ch].ear, rate, mean);
            EXPECT_TRUE(room.faults.empty()) << room.faults;
        }
    }
}

namespace {

// A tone's distortion and noise in a stretch of a plane (dB): everything but the tone (within 20 Hz of its
// frequency) against the tone, through a Blackman-Harris window.
double Distortion(const std::vector<float>& plane, size_t from, size_t n, double f, double rate)
{
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        x[i] = plane[from + i] *
               (0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a));
    }
    const std::vector<std::complex<double>> s = listening::Spectrum(x, static_cast<int>(n));
    double tone = 0.0, rest = 0.0;
    for (size_t k = 0; k < s.size(); ++k) {
        const double at = static_cast<double>(k) * rate / static_cast<double>(n);
        (std::fabs(at - f) <= 20.0 ? tone : rest) += std::norm(s[k]);
    }
    return Db(rest / tone);
}

}  // namespace

// The same sine on all eight channels in phase at -6 dBFS, at each octave's centre from 31.5 Hz to 16 kHz (0.4 s
// each), through the mixdown at 48 and 44.1 kHz: the driver's mixdown, run on it offline as its node runs it,
// never reaches the clamp before its output grid (no output of full scale), and at the device, where the wet
// limiter sets the level, each tone's distortion and noise over its last 0.25 s is 40 dB or more below it.
TEST(Chip7250Profile, MixdownKeepsLoudInPhaseSinesClearOfTheClamp)
{
    for (unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const size_t tone = rate * 2 / 5;
        const size_t measured = rate / 4;
        std::vector<double> frequencies;
        for (int b = 0; b < listening::BANDS; b += 3) {
            frequencies.push_back(listening::BandCentre(b));
        }
        std::vector<int16_t> x((frequencies.size() * tone + rate / 5) * 8, 0);
        for (size_t t = 0; t < frequencies.size(); ++t) {
            for (size_t i = 0; i < tone; ++i) {
                const double v = 16384.0 * std::sin(2.0 * M_PI * frequencies[t] * static_cast<double>(i) / rate);
                std::fill_n(x.begin() + static_cast<ptrdiff_t>((t * tone + i) * 8), 8,
                            static_cast<int16_t>(std::lround(v)));
            }
        }

        std::vector<float> network[2];
        {
            CSurroundMixdown* mixdown = new (NonPagedPoolNx, SURROUND_MIXDOWN_TAG) CSurroundMixdown();
            ASSERT_NE(mixdown, nullptr);
            mixdown->Init();
            mixdown->SetFormat(static_cast<LONG>(rate), 7);
            RunOffline(x, 480, 9.9999999e-13f, 1.0f, [&](float** p, LONG n) { mixdown->Process(p, p, n); }, network);
            delete mixdown;
        }
        for (size_t t = 0; t < frequencies.size(); ++t) {
            for (int c = 0; c < 2; ++c) {
                float most = 0.0f;
                for (size_t i = t * tone; i < (t + 1) * tone; ++i) {
                    most = std::max(most, std::fabs(network[c][i]));
                }
                EXPECT_LT(most, 32767.0f / 32768.0f) << frequencies[t] << " Hz, output " << c;
            }
        }

        const std::vector<int16_t> got = PlayOnHeadset({{"mixdown", "1"}, {"virtualiser", "0"}}, x, rate);
        const std::vector<float> ears[2] = {Plane(got, 0), Plane(got, 1)};
        const size_t onset = std::min(FirstAbove(ears[0], 0.01f), FirstAbove(ears[1], 0.01f));
        ASSERT_NE(onset, std::string::npos);
        ASSERT_LE(onset + frequencies.size() * tone, ears[0].size());
        for (size_t t = 0; t < frequencies.size(); ++t) {
            for (int c = 0; c < 2; ++c) {
                const size_t from = onset + (t + 1) * tone - measured;
                EXPECT_LE(Distortion(ears[c], from, measured, frequencies[t], rate), -40.0)
                    << frequencies[t] << " Hz, ear " << c;
            }
        }
    }
}

// A single sample on C through the mixdown at 44.1 kHz: it reaches both ears at once and alike through the direct
// path, then as early reflections that begin at even delays and still reach both ears alike, and from 551 frames
// on (the first line's delay of 550 frames and its first tap) as reverberation, which the ears hear apart.
TEST(Chip7250Profile, MixdownCentreClickReflectsThenReverberates)
{
    constexpr unsigned kRate = 44100;
    constexpr size_t kFirst = 2400;
    constexpr size_t kReverb = 551;
    std::vector<int16_t> x((kFirst + kRate / 2) * 8, 0);
    x[kFirst * 8 + 2] = 8000;
    const std::vector<int16_t> got = PlayOnHeadset({{"mixdown", "1"}, {"virtualiser", "0"}}, x, kRate);
    size_t onset = 0;
    while (2 * onset + 1 < got.size() && got[2 * onset] == 0 && got[2 * onset + 1] == 0) {
        ++onset;
    }
    ASSERT_LT(2 * (onset + kRate / 4), got.size());
    auto ear = [&](size_t frame, int e) { return got[2 * (onset + frame) + e]; };
    EXPECT_NE(ear(0, 0), 0);
    EXPECT_EQ(ear(0, 0), ear(0, 1));
    // The direct path's three taps, then the reflections: runs of sound that each begin at an even frame.
    size_t reflections = 0;
    for (size_t n = 3; n < kReverb; ++n) {
        ASSERT_EQ(ear(n, 0), ear(n, 1)) << "frame " << n;
        if (ear(n, 0) != 0 && ear(n - 1, 0) == 0) {
            EXPECT_EQ(n % 2, 0u) << "a reflection begins at frame " << n;
            ++reflections;
        }
    }
    EXPECT_GE(reflections, 2u);
    EXPECT_NE(ear(kReverb, 0), ear(kReverb, 1)) << "no reverberation at frame " << kReverb;
    double energy[2] = {0.0, 0.0};
    for (size_t n = kReverb; n < kRate / 4; ++n) {
        for (int e = 0; e < 2; ++e) {
            energy[e] += static_cast<double>(ear(n, e)) * ear(n, e);
        }
    }
    EXPECT_GT(energy[0], 1e4);
    EXPECT_GT(energy[1], 1e4);
}
