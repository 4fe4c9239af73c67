// Generates the surround mixdown's five presets (48000, 44100, 32000, 96000 and 88200 Hz) as C++ constant
// tables for driver/dsp, in the preset layout the mixdown reads.
//
//   gen_surround_mixdown_presets                 writes the tables to standard output
//   gen_surround_mixdown_presets --report        prints each preset's filters, reflections, level and decay, and
//                                                what a listener hears of it
//   gen_surround_mixdown_presets --check FILE    exits 1 unless FILE holds the tables this program makes and they
//                                                pass the checks
//
// Fixed by the design and copied as they are: the delays, tap counts and FIR lengths of each rate, the input
// mix, the direct weights, the section-input pairs, the section gains, the feedback matrix, the centre gain,
// the early-reflection output filter, the right output filters equal to the left ones and the 44100 Hz high-pass.
// Made here:
// - the high-pass of every other rate: a bilinear high-pass with the quality of the 44100 Hz biquad's poles,
//   its -3 dB point where the 44100 Hz one has it, and its gain at half the rate set to 1;
// - the feedback taps: line b's G taps weighted G, G - 1, ..., 1 (a gentle low-pass in the loop), summing to
//   the loop gain that makes the reverberation decay by 60 dB in RT60 seconds over the line's mean loop delay,
//   each line with the sign of LINE_SIGNS;
// - the seven FIR sections, the sound that reaches each ear within the first millisecond: a few taps each, at even
//   delays (as the network reads them). Each kind of loudspeaker (SECTION_KINDS) reaches its own ear at once
//   through its direct filter and then as a reflection, and the other ear later and weaker: first its direct
//   sound, shadowed by the head, then a reflection. The two sections of a pair take the sum and the difference of
//   the pair's members, and through the fixed section gains an ear hears half the sum of their taps from its own
//   member and half the difference from the other one: the sum section holds the near ear's arrivals plus the
//   far ear's, the difference section the near ear's minus the far ear's. The centre's section holds reflections
//   that reach both ears alike;
// - the direct output filters (the same for both ears): gain g x (beta, 1 - 2 beta, beta), a linear-phase
//   low-pass whose loss at TILT_HZ is TILT_DB;
// - the level, a factor on every direct filter and FIR tap (the ears' outputs scale with it): the same sine on
//   all eight channels at -6 dBFS must keep the network's output HEADROOM below full scale at every frequency
//   from 31.5 Hz to 16 kHz, so that the output grid's clamp is never reached and the wet limiter alone sets the
//   level of loud input.
//
// The room and the level. The decay (RT60) sets the reverberation's level too: a line's output feeds the loop and
// the ears' direct signals alike. At 0.22 s the late sound is 9.4 to 13.9 dB below the whole at every rate and
// decays in 0.23 to 0.26 s. The level pays for it: the reverberation's steady state, which a sine hears, peaks
// well above its mean, and the in-phase sine's worst peak (near 470 Hz at every rate: the lines' delays scale with
// the rate) sets the level, so that pink noise is 1.3 to 2.6 dB quieter than the dry fold; a longer room is louder
// and leaves less. What reaches both ears adds up for a sine on all eight as well, and so the far ears' levels are
// as low as leaves each loudspeaker some 7 to 10 dB to its side. Of the sixteen sign patterns of the four lines
// (each decays alike) LINE_SIGNS lets the peak rise least.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/generated_table_check.h"
#include "../common/listening.h"
#include "mixdown_network.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double RT60 = 0.22;  // seconds
const double LINE_SIGNS[4] = {-1, -1, -1, 1};
constexpr double TILT_HZ = 10000.0;
constexpr double TILT_DB = -0.5;
constexpr double HEADROOM = 0.97;  // the in-phase sine's largest output, against full scale (-0.26 dB)
constexpr double IN_PHASE_LEVEL = 0.5;  // -6 dBFS
// What the mixdown clamps before the output grid.
constexpr double CLAMP = 0.99998474;

struct Preset {
    int rate;
    int slot;
    int G;
    int D[4];
    int N[7];
};

const Preset PRESETS[] = {
    {48000, 0, 2, {599, 871, 778, 1032}, {16, 16, 16, 20, 20, 18, 18}},
    {44100, 1, 2, {550, 800, 715, 948}, {15, 15, 15, 19, 19, 17, 17}},
    {32000, 2, 3, {399, 580, 518, 687}, {10, 10, 10, 13, 13, 12, 12}},
    {96000, 16, 4, {1199, 1743, 1557, 2064}, {34, 34, 34, 42, 42, 38, 38}},
    {88200, 17, 4, {1102, 1602, 1430, 1897}, {32, 32, 32, 40, 40, 36, 36}},
};

const double INPUT_MIX[8] = {-0.55170316, 0.6189465, 0.55170316, 0.6189465, 0.5651518, 0.32964623, 0.5651518, 0.32964623};
const double CENTRE_GAIN = 1.0;
const double DIRECT_WEIGHTS[10] = {1, 0.8406633, 1, 0.8406633, 0.8200073, 0.8200073, 0.90997314, 1, 0.90997314, 1};
const double SECTION_PAIRS[12] = {0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, -0.5};
const double LEFT_SECTION_GAINS[7] = {1, 1, 1, 1, 1, 1, 1};
const double RIGHT_SECTION_GAINS[7] = {1, 1, -1, 1, -1, 1, -1};
const double MATRIX[4][4] = {{-0.15246582, -0.1003418, 0.2980957, 0.93688965},
                             {-0.9057617, 0.21105957, -0.36743164, -0.007873535},
                             {0.016296387, 0.88220215, 0.4677124, -0.051696777},
                             {-0.39508057, -0.40875244, 0.74658203, -0.3456421}};
const double REFLECTION_FILTER[3] = {0.5, 1, 0.5};
// b0, b1, b2, a1, a2 at 44100 Hz, halved (the mixdown doubles the biquad's sum).
const double HIGH_PASS_44100[5] = {0.48983765, -0.97961426, 0.48983765, 0.97924805, -0.47998047};

// What reaches the ears of each kind of section's loudspeakers within the first millisecond: centre, front,
// back, side. Its direct filter's gain against the front one's (the centre's times sqrt(1 / 2): in both ears it
// carries the power of a front loudspeaker in its own; the back and side ones make up for their direct weights,
// so that every loudspeaker is as loud), and after the direct sound, in ms and dB against it, what reaches the
// near ear and the far ear. A side loudspeaker's far ear hears the direct sound first, as late as the head makes
// it (0.26 ms at 30 degrees, 0.45 ms at 135, 0.62 ms at 90) and weaker (more so the more the head stands between),
// then a reflection; the near ear hears one reflection. Each ear's filter (0.5, 1, 0.5) is a low-pass, as a head's
// shadow and a wall's absorption are.
struct Arrival {
    double ms;
    double db;
};
struct SectionKind {
    const char* name;
    double gain;
    std::vector<Arrival> nearEar;
    std::vector<Arrival> farEar;
};
const SectionKind SECTION_KINDS[4] = {
    {"centre", std::sqrt(0.5), {{0.30, -18.0}, {0.55, -21.0}}, {}},
    {"front", 1.0, {{0.45, -18.0}}, {{0.26, -12.0}, {0.55, -20.0}}},
    {"back", 1.0 / DIRECT_WEIGHTS[4], {{0.60, -18.0}}, {{0.45, -14.0}, {0.75, -20.0}}},
    {"side", 1.0 / DIRECT_WEIGHTS[6], {{0.35, -18.0}}, {{0.62, -16.0}, {0.72, -20.0}}},
};

// |H| of a stored (halved) biquad at f.
double BiquadGain(const double c[5], double f, int rate)
{
    const double w = 2.0 * PI * f / rate;
    double br = 0, bi = 0, ar = 1, ai = 0;
    for (int k = 0; k < 3; ++k) {
        br += 2 * c[k] * std::cos(w * k);
        bi -= 2 * c[k] * std::sin(w * k);
    }
    for (int k = 1; k < 3; ++k) {
        ar -= 2 * c[2 + k] * std::cos(w * k);
        ai += 2 * c[2 + k] * std::sin(w * k);
    }
    return std::sqrt((br * br + bi * bi) / (ar * ar + ai * ai));
}

// The bilinear high-pass s^2 / (s^2 + s w0 / q + w0^2), halved, in the mixdown's signs.
void BilinearHighPass(double f0, double q, int rate, double out[5])
{
    const double k = std::tan(PI * f0 / rate);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    out[0] = norm / 2.0;
    out[1] = -norm;
    out[2] = norm / 2.0;
    out[3] = -(2.0 * (k * k - 1.0) * norm) / 2.0;
    out[4] = -((1.0 - k / q + k * k) * norm) / 2.0;
}

// The frequency where the stored biquad is 3 dB down, by bisection.
double MinusThreeDb(const double c[5], int rate)
{
    double lo = 1.0, hi = 5000.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2.0;
        (BiquadGain(c, mid, rate) < std::sqrt(0.5) ? lo : hi) = mid;
    }
    return lo;
}

// The high-pass of a rate: the 44100 Hz one as given; at other rates a bilinear high-pass with the quality of
// the given one's poles, tuned so that its -3 dB point falls where the given one's does.
void HighPass(int rate, double out[5])
{
    std::memcpy(out, HIGH_PASS_44100, sizeof(HIGH_PASS_44100));
    if (rate == 44100) {
        return;
    }
    // Poles r e^(+-i theta) of 1 - a1 z^-1 - a2 z^-2, taken to the analog plane.
    const double r = std::sqrt(-2.0 * HIGH_PASS_44100[4]);
    const double theta = std::acos(2.0 * HIGH_PASS_44100[3] / (2.0 * r));
    const double sigma = std::log(r);
    const double q = std::hypot(sigma, theta) / (-2.0 * sigma);
    const double target = MinusThreeDb(HIGH_PASS_44100, 44100);
    double lo = 10.0, hi = 2000.0;
    for (int i = 0; i < 60; ++i) {
        const double f0 = (lo + hi) / 2.0;
        BilinearHighPass(f0, q, rate, out);
        (BiquadGain(out, target, rate) < std::sqrt(0.5) ? hi : lo) = f0;
    }
    BilinearHighPass(lo, q, rate, out);
}

// Tap k (1 to n) of a section reads its input 2k frames back: the tap nearest a time.
int TapAt(double ms, int rate, int n) { return std::clamp(static_cast<int>(std::lround(ms * rate / 2000.0)), 1, n); }

// The taps of FIR section j (n of them) at a level. A tap t reaches an ear as 2t at low frequencies through its
// filter (0.5, 1, 0.5), against the direct filter's gain g: an arrival of a dB is g x 10^(a / 20) / 2.
std::vector<double> SectionTaps(int section, int n, int rate, double level)
{
    const SectionKind& kind = SECTION_KINDS[(section + 1) / 2];
    std::vector<double> nearEar(n, 0.0), farEar(n, 0.0);
    for (const Arrival& a : kind.nearEar) {
        nearEar[TapAt(a.ms, rate, n) - 1] += level * kind.gain * std::pow(10.0, a.db / 20.0) / 2.0;
    }
    for (const Arrival& a : kind.farEar) {
        farEar[TapAt(a.ms, rate, n) - 1] += level * kind.gain * std::pow(10.0, a.db / 20.0) / 2.0;
    }
    // Sections 1, 3, 5 take a pair's sum, 2, 4, 6 its difference; section 0 the centre.
    const double far = section == 0 ? 0.0 : section % 2 == 1 ? 1.0 : -1.0;
    std::vector<double> taps(n);
    for (int k = 0; k < n; ++k) {
        taps[k] = nearEar[k] + far * farEar[k];
    }
    return taps;
}

void DirectTaps(const SectionKind& kind, int rate, double level, double out[3])
{
    const double w = 2.0 * PI * TILT_HZ / rate;
    const double beta = (1.0 - std::pow(10.0, TILT_DB / 20.0)) / (2.0 * (1.0 - std::cos(w)));
    const double g = level * kind.gain;
    out[0] = g * beta;
    out[1] = g * (1.0 - 2.0 * beta);
    out[2] = g * beta;
}

double LoopGain(const Preset& p, int line)
{
    const double meanDelay = p.D[line] + 1 + (p.G - 1) / 2.0;
    return std::pow(10.0, -3.0 * meanDelay / (RT60 * p.rate));
}

std::vector<double> Build(const Preset& p, double level)
{
    std::vector<double> v;
    for (int b = 0; b < 4; ++b) {
        v.push_back(p.D[b]);
        const double total = p.G * (p.G + 1) / 2.0;
        for (int g = 0; g < p.G; ++g) {
            v.push_back(LINE_SIGNS[b] * LoopGain(p, b) * (p.G - g) / total);
        }
    }
    v.insert(v.end(), INPUT_MIX, INPUT_MIX + 8);
    double hp[5];
    HighPass(p.rate, hp);
    v.insert(v.end(), hp, hp + 5);
    v.push_back(CENTRE_GAIN);
    v.insert(v.end(), DIRECT_WEIGHTS, DIRECT_WEIGHTS + 10);
    v.insert(v.end(), SECTION_PAIRS, SECTION_PAIRS + 12);
    for (int j = 0; j < 7; ++j) {
        v.push_back(p.N[j]);
        std::vector<double> taps = SectionTaps(j, p.N[j], p.rate, level);
        v.insert(v.end(), taps.begin(), taps.end());
    }
    v.insert(v.end(), LEFT_SECTION_GAINS, LEFT_SECTION_GAINS + 7);
    v.insert(v.end(), RIGHT_SECTION_GAINS, RIGHT_SECTION_GAINS + 7);
    for (int ear = 0; ear < 2; ++ear) {
        v.insert(v.end(), REFLECTION_FILTER, REFLECTION_FILTER + 3);
        for (const SectionKind& kind : SECTION_KINDS) {
            double t[3];
            DirectTaps(kind, p.rate, level, t);
            v.insert(v.end(), t, t + 3);
        }
    }
    for (int r = 0; r < 4; ++r) {
        v.insert(v.end(), MATRIX[r], MATRIX[r] + 4);
        v.push_back(p.D[r] + p.G);  // the write offset of the next line (the last one nothing reads)
    }
    return v;
}

// Both ears' responses to a sample of `height` on the input channels `mask` names (bit ch for channel ch) at once,
// `frames` long (layout 7.1).
void Response(const std::vector<float>& preset, const Preset& p, unsigned mask, float height, int frames,
              std::vector<double> (&ears)[2])
{
    MixdownNetwork network(preset.data(), p.G, 7);
    for (int e = 0; e < 2; ++e) {
        ears[e].assign(frames, 0.0);
    }
    for (int n = 0; n < frames; ++n) {
        float x[8] = {};
        for (int ch = 0; ch < 8; ++ch) {
            x[ch] = n == 0 && (mask >> ch & 1) != 0 ? height : 0.0f;
        }
        float out[2];
        network.Step(x, out);
        ears[0][n] = out[0];
        ears[1][n] = out[1];
    }
}

// Every channel's responses to a unit sample, long enough for the room to die away (0.5 s: 95 dB or more down),
// and their spectra on the listening grid.
struct Responses {
    std::vector<double> ears[8][2];
    std::vector<std::complex<double>> spectra[8][2];
};
Responses AllChannels(const std::vector<float>& preset, const Preset& p)
{
    Responses r;
    for (int ch = 0; ch < 8; ++ch) {
        Response(preset, p, 1u << ch, 1.0f, p.rate / 2, r.ears[ch]);
        for (int e = 0; e < 2; ++e) {
            r.spectra[ch][e] = listening::Spectrum(r.ears[ch][e], listening::Grid(r.ears[ch][e].size()));
        }
    }
    return r;
}

// The same sine on all eight channels at IN_PHASE_LEVEL, in steady state: its largest amplitude at either ear
// over every frequency from 31.5 Hz to 16 kHz (the bins of the listening grid of the response to a sample of that
// height on all eight at once), and where it falls.
double InPhasePeak(const std::vector<float>& preset, const Preset& p, double* at)
{
    std::vector<double> ears[2];
    Response(preset, p, 0xFF, static_cast<float>(IN_PHASE_LEVEL), p.rate / 2, ears);
    const int n = listening::Grid(ears[0].size());
    double most = 0.0;
    for (const std::vector<double>& ear : ears) {
        const std::vector<std::complex<double>> s = listening::Spectrum(ear, n);
        for (int k = 0; k <= n / 2; ++k) {
            const double f = k * static_cast<double>(p.rate) / n;
            if (f >= listening::BandCentre(0) && f <= 16000.0 && std::abs(s[k]) > most) {
                most = std::abs(s[k]);
                *at = f;
            }
        }
    }
    return most;
}

// A preset's level: the one that puts the in-phase sine's peak at HEADROOM, rounded down to a multiple of 2^-12
// (so that the table does not hang on the last bits of a spectrum). Measured once per preset.
double Level(const Preset& p)
{
    static double levels[sizeof PRESETS / sizeof PRESETS[0]] = {};
    double& level = levels[&p - PRESETS];
    if (level == 0.0) {
        const std::vector<double> v = Build(p, 1.0);
        double at = 0.0;
        const double peak = InPhasePeak(std::vector<float>(v.begin(), v.end()), p, &at);
        level = std::floor(HEADROOM / peak * 4096.0) / 4096.0;
    }
    return level;
}

std::vector<double> Build(const Preset& p) { return Build(p, Level(p)); }

std::string Generate()
{
    std::ostringstream out;
    out << "// Generated by tools/surround_mixdown_presets (gen_surround_mixdown_presets); do not edit.\n"
           "// The surround mixdown's presets in its preset layout; the parameters are in the generator and in\n"
           "// data/README.md.\n";
    for (const Preset& p : PRESETS) {
        std::vector<double> v = Build(p);
        out << "\n// " << p.rate << " Hz (slot " << p.slot << "): G " << p.G << ", delays " << p.D[0] << ", " << p.D[1]
            << ", " << p.D[2] << ", " << p.D[3] << ".\n";
        out << "const float SURROUND_PRESET_" << p.rate << "[" << v.size() << "] = {";
        for (size_t i = 0; i < v.size(); ++i) {
            char num[40];
            std::snprintf(num, sizeof num, "%.9g", static_cast<double>(static_cast<float>(v[i])));
            const bool whole = std::strpbrk(num, ".en") == nullptr;
            out << (i % 6 == 0 ? "\n    " : " ") << num << (whole ? ".0f," : "f,");
        }
        out << "\n};\n";
    }
    return out.str();
}

// ---------------------------------------------------------------------------------------------------------------
// Checks: the values the design fixes, the sections, and what a listener hears of each preset, through the network
// itself (mixdown_network.h), before the output grid

// Every value the design fixes, read back from the preset at its place in the layout: 0 when all are as given.
int CheckFixedValues(const Preset& p, const std::vector<double>& v)
{
    std::vector<std::string> wrong;
    auto expect = [&](size_t at, double want, const char* what) {
        if (at >= v.size() || v[at] != want) {
            wrong.push_back(what);
        }
    };
    const size_t H = 4 * (1 + p.G);
    for (int b = 0; b < 4; ++b) {
        expect(b * (1 + p.G), p.D[b], "delay");
    }
    for (int i = 0; i < 8; ++i) {
        expect(H + i, INPUT_MIX[i], "input mix");
    }
    if (p.rate == 44100) {
        for (int i = 0; i < 5; ++i) {
            expect(H + 8 + i, HIGH_PASS_44100[i], "44100 Hz high-pass");
        }
    }
    expect(H + 13, CENTRE_GAIN, "centre gain");
    for (int i = 0; i < 10; ++i) {
        expect(H + 14 + i, DIRECT_WEIGHTS[i], "direct weight");
    }
    for (int i = 0; i < 12; ++i) {
        expect(H + 24 + i, SECTION_PAIRS[i], "section pair");
    }
    size_t F = H + 36;
    for (int j = 0; j < 7; ++j) {
        expect(F, p.N[j], "FIR length");
        F += 1 + static_cast<size_t>(p.N[j]);
    }
    for (int j = 0; j < 7; ++j) {
        expect(F + j, LEFT_SECTION_GAINS[j], "left section gain");
        expect(F + 7 + j, RIGHT_SECTION_GAINS[j], "right section gain");
    }
    for (int i = 0; i < 3; ++i) {
        expect(F + 14 + i, REFLECTION_FILTER[i], "EL filter");
    }
    for (int i = 0; i < 15; ++i) {
        expect(F + 29 + i, v[F + 14 + i], "right output filter unlike the left one");
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            expect(F + 44 + 5 * r + c, MATRIX[r][c], "feedback matrix");
        }
        expect(F + 48 + 5 * r, p.D[r] + p.G, "write offset");
    }
    if (F + 64 != v.size()) {  // nothing after the last offset
        wrong.push_back("preset length");
    }
    for (const std::string& w : wrong) {
        std::fprintf(stderr, "FAIL: %d Hz: %s not as the design fixes it\n", p.rate, w.c_str());
    }
    return wrong.empty() ? 0 : 1;
}

// The sections: each holds a few arrivals (non-zero at two or more of its taps and at no more than a third of
// them), and the two of each pair hold different taps: their difference is what reaches the far ear.
int CheckSections(const Preset& p, const std::vector<double>& v)
{
    int failures = 0;
    std::vector<std::vector<double>> taps;
    size_t at = 4 * (1 + p.G) + 36;
    for (int j = 0; j < 7; ++j) {
        taps.emplace_back(v.begin() + at + 1, v.begin() + at + 1 + p.N[j]);
        at += 1 + p.N[j];
        const long count = std::count_if(taps.back().begin(), taps.back().end(), [](double t) { return t != 0.0; });
        if (count < 2 || 3 * count > p.N[j]) {
            std::fprintf(stderr, "FAIL: %d Hz: section %d holds %ld arrivals in %d taps\n", p.rate, j, count, p.N[j]);
            ++failures;
        }
    }
    for (int j = 1; j < 7; j += 2) {
        if (taps[j] == taps[j + 1]) {
            std::fprintf(stderr, "FAIL: %d Hz: sections %d and %d hold the same taps (no far ear)\n", p.rate, j,
                         j + 1);
            ++failures;
        }
    }
    return failures;
}

// A single sample on C: both ears alike and at once through the direct path, then reflections, each beginning at
// an even delay, still alike, and the ears apart from the first line's answer (its delay and first tap) on.
int CheckCentreClick(const Responses& r, const Preset& p)
{
    const std::vector<double>(&ears)[2] = r.ears[listening::CENTRE];
    int reflections = 0;
    bool alike = true, even = true;
    for (int n = 0; n <= p.D[0]; ++n) {
        alike = alike && ears[0][n] == ears[1][n];
        if (n >= 3 && ears[0][n] != 0.0 && ears[0][n - 1] == 0.0) {
            ++reflections;
            even = even && n % 2 == 0;
        }
    }
    const bool apart = ears[0][p.D[0] + 1] != ears[1][p.D[0] + 1];
    const bool ok = ears[0][0] != 0.0 && alike && even && reflections >= 2 && apart;
    if (!ok) {
        std::fprintf(stderr, "FAIL: %d Hz: a sample on C (direct %g, ears alike %d, %d reflections at even delays %d, "
                             "ears apart at %d: %d)\n",
                     p.rate, ears[0][0], alike, reflections, even, p.D[0] + 1, apart);
    }
    return ok ? 0 : 1;
}

// Each channel alone keeps the listening rules (no head responses: nothing may lean the other way beyond them)
// and the room's.
int CheckChannels(const Responses& r, const Preset& p, bool report)
{
    int failures = 0;
    double offCentre = 0.0, beyond = -1e9, sideLeast = 1e9, sideMost = 0.0;
    double late[2] = {0.0, -1e9}, decay[2] = {1e9, 0.0};
    for (size_t ch = 0; ch < 8; ++ch) {
        const listening::Verdict v =
            listening::Judge(ch, listening::Levels(r.ears[ch], r.spectra[ch], p.rate),
                             std::vector<double>(listening::BANDS, 0.0));
        const listening::Room room = listening::JudgeRoom(ch, r.ears[ch], p.rate, v.mean);
        if (!v.faults.empty() || !room.faults.empty()) {
            std::fprintf(stderr, "FAIL: %d Hz, %s:%s%s\n", p.rate, listening::CHANNELS[ch].name, v.faults.c_str(),
                         room.faults.c_str());
            ++failures;
        }
        const int side = listening::CHANNELS[ch].side;
        offCentre = std::max(offCentre, v.offCentre);
        beyond = std::max(beyond, v.beyond);
        if (side != 0) {
            sideLeast = std::min(sideLeast, side * v.mean);
            sideMost = std::max(sideMost, side * v.mean);
        }
        late[0] = std::min(late[0], room.late);
        late[1] = std::max(late[1], room.late);
        decay[0] = std::min(decay[0], room.decay);
        decay[1] = std::max(decay[1], room.decay);
    }
    if (report) {
        std::printf("        C and LFE within %.2f dB of the middle; the others %.2f dB or more inside the bound on "
                    "leaning the other way, broadband %.2f to %.2f dB to their side; late sound %.2f to %.2f dB, "
                    "decay %.3f to %.3f s\n",
                    offCentre, -beyond, sideLeast, sideMost, late[0], late[1], decay[0], decay[1]);
    }
    return failures;
}

// The same sine on all eight channels at IN_PHASE_LEVEL never takes the network's output to the clamp, in steady
// state at any frequency from 31.5 Hz to 16 kHz. (From a sine's start the output stays lower: the room takes its
// time to fill; the tests through the driver play such sines.)
int CheckHeadroom(const std::vector<float>& preset, const Preset& p, bool report)
{
    double at = 0.0;
    const double steady = InPhasePeak(preset, p, &at);
    if (steady >= CLAMP) {
        std::fprintf(stderr, "FAIL: %d Hz: the same sine on all eight channels at -6 dBFS reaches %.5f at %.1f Hz "
                             "(the clamp: %.8f)\n",
                     p.rate, steady, at, CLAMP);
    }
    if (report) {
        std::printf("        the same sine on all eight at -6 dBFS: at most %.4f (%.1f Hz)\n", steady, at);
    }
    return steady < CLAMP ? 0 : 1;
}

// Pink noise (from 20 Hz to 20 kHz, 3 dB less an octave) through the mixdown with the wet limiter's make-up gain,
// both ears together, against the dry fold (L + 0.707 C + LFE + SL + BL and its mirror): each channel alone and
// all eight with noises of their own, within LOUDNESS_DB. The power of noise through a response is the sum over
// the grid's bins of |H|^2 / f.
constexpr double MAKE_UP_GAIN = 2.8183;
constexpr double LOUDNESS_DB = 3.0;
const double DRY_FOLD[8][2] = {{1, 0}, {0, 1}, {0.707, 0.707}, {1, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}};

int CheckLoudness(const Responses& r, const Preset& p, bool report)
{
    const size_t bins = r.spectra[0][0].size();
    const double n = 2.0 * static_cast<double>(bins - 1);
    // Each bin's share of pink noise's power over the band a listener hears.
    std::vector<double> pink(bins, 0.0);
    double flat = 0.0;
    for (size_t k = 1; k < bins; ++k) {
        const double f = static_cast<double>(k) * p.rate / n;
        pink[k] = f >= 20.0 && f <= 20000.0 ? 1.0 / f : 0.0;
        flat += pink[k];
    }
    int failures = 0;
    double allOn = 0.0, allOff = 0.0, least = 1e9, most = -1e9;
    for (int ch = 0; ch <= 8; ++ch) {
        double on = 0.0, off = 0.0;
        if (ch < 8) {
            for (int e = 0; e < 2; ++e) {
                for (size_t k = 0; k < bins; ++k) {
                    on += std::norm(r.spectra[ch][e][k]) * MAKE_UP_GAIN * MAKE_UP_GAIN * pink[k];
                }
                off += DRY_FOLD[ch][e] * DRY_FOLD[ch][e] * flat;
            }
            allOn += on;
            allOff += off;
        } else {
            on = allOn;
            off = allOff;
        }
        const double db = listening::Db(on / off);
        least = std::min(least, db);
        most = std::max(most, db);
        if (std::fabs(db) > LOUDNESS_DB) {
            std::fprintf(stderr, "FAIL: %d Hz: pink noise on %s %+.2f dB on against off\n", p.rate,
                         ch < 8 ? listening::CHANNELS[ch].name : "all eight", db);
            ++failures;
        }
    }
    if (report) {
        std::printf("        pink noise on one channel or all eight: %+.2f to %+.2f dB on against off\n", least, most);
    }
    return failures;
}

int Validate(bool report)
{
    int failures = 0;
    for (const Preset& p : PRESETS) {
        const std::vector<double> v = Build(p);
        const std::vector<float> preset(v.begin(), v.end());
        const Responses r = AllChannels(preset, p);
        if (report) {
            std::printf("%6d Hz\n", p.rate);
        }
        failures += CheckFixedValues(p, v);
        failures += CheckSections(p, v);
        failures += CheckCentreClick(r, p);
        failures += CheckChannels(r, p, report);
        failures += CheckHeadroom(preset, p, report);
        failures += CheckLoudness(r, p, report);
    }
    return failures;
}

void Report()
{
    for (const Preset& p : PRESETS) {
        double hp[5];
        HighPass(p.rate, hp);
        const double lo = MinusThreeDb(hp, p.rate);
        auto gain = [&](double f) { return BiquadGain(hp, f, p.rate); };
        const double level = Level(p);
        std::printf("%6d Hz  high-pass -3 dB at %.1f Hz, %.4f at 100 Hz, %.4f at 1 kHz  loop gains %.4f %.4f %.4f "
                    "%.4f  level %.5f  floats %zu\n",
                    p.rate, lo, gain(100), gain(1000), LoopGain(p, 0), LoopGain(p, 1), LoopGain(p, 2),
                    LoopGain(p, 3), level, Build(p, level).size());
        for (int kind = 0; kind < 4; ++kind) {
            const int j = kind == 0 ? 0 : 2 * kind - 1;
            std::printf("        %s: direct gain %.4f; taps (frame: sum section, difference section):",
                        SECTION_KINDS[kind].name, level * SECTION_KINDS[kind].gain);
            const std::vector<double> sum = SectionTaps(j, p.N[j], p.rate, level);
            const std::vector<double> difference = SectionTaps(kind == 0 ? 0 : j + 1, p.N[j], p.rate, level);
            for (int k = 0; k < p.N[j]; ++k) {
                if (sum[k] != 0.0 || difference[k] != 0.0) {
                    std::printf(" %d: %.4f, %.4f", 2 * (k + 1), sum[k], difference[k]);
                }
            }
            std::printf("\n");
        }
    }
    std::printf("every rate: RT60 %.3f s, line signs %+g %+g %+g %+g; direct filters %.1f dB at %.0f Hz\n", RT60,
                LINE_SIGNS[0], LINE_SIGNS[1], LINE_SIGNS[2], LINE_SIGNS[3], TILT_DB, TILT_HZ);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 1) {
        std::fputs(Generate().c_str(), stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--report") == 0) {
        Report();
        const int failures = Validate(true);
        fftw_cleanup();
        return failures == 0 ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        const int same = CheckGeneratedTable(argv[2], Generate());
        const int failures = Validate(false);
        fftw_cleanup();
        return same == 0 && failures == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: gen_surround_mixdown_presets [--report | --check FILE]\n");
    return 2;
}
