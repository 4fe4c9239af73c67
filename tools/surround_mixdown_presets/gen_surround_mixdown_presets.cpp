// Generates the surround mixdown's five presets (48000, 44100, 32000, 96000 and 88200 Hz) as C++ constant
// tables for driver/dsp, in the preset layout the mixdown reads.
//
//   gen_surround_mixdown_presets                 writes the tables to standard output
//   gen_surround_mixdown_presets --report        prints each preset's filters, reflections and decay, and what a
//                                                listener hears of it
//   gen_surround_mixdown_presets --check FILE    exits 1 unless FILE holds the tables this program makes and they
//                                                pass the checks
//
// Fixed by the design and copied as they are: the delays, tap counts and FIR lengths of each rate, the input
// mix, the direct weights, the section-input pairs, the section gains, the feedback matrix, the centre gain,
// the early-reflection output filter and the 44100 Hz high-pass. Made here:
// - the high-pass of every other rate: a bilinear high-pass with the quality of the 44100 Hz biquad's poles,
//   its -3 dB point where the 44100 Hz one has it, and its gain at half the rate set to 1;
// - the feedback taps: line b's G taps weighted G, G - 1, ..., 1 (a gentle low-pass in the loop), summing to
//   the loop gain that makes the reverberation decay by 60 dB in RT60 seconds over the line's mean loop delay;
// - the seven FIR sections, the early reflections: a few taps each, at even delays (as the network reads them)
//   spread over the section's span, the first REFLECTION_DB below the direct sound of the loudspeakers it serves
//   and each next one REFLECTION_DECAY_DB lower. The two sections of each pair (front, back, side) take the sum
//   and the difference of the pair's left and right members and hold the same taps, so that through the fixed
//   section gains (the left ear adds them, the right one subtracts the second) each ear hears the reflections of
//   its own side only; the centre's section reaches both ears alike;
// - the direct output filters (the same for both ears): gain g x (beta, 1 - 2 beta, beta), a linear-phase
//   low-pass whose loss at TILT_HZ is the filter's tilt (beta at most 0.25, where it cannot reach further); the
//   centre's gain makes it, in both ears, as loud as a front loudspeaker in its own.
//
// Why the room is small. A steady tone hears the reverberation's steady state, a spectrum whose peaks stand some
// 10 dB above its mean; where a peak meets one ear and a dip the other, the reverberation outweighs the direct
// sound's level difference: it moves a loudspeaker, even to the other side, and takes C and LFE off the middle.
// The feedback taps set both the decay and the level at which the lines reach the ears (a line's output feeds the
// loop and an ear's direct signal alike), so the level comes down only with the decay. With each ear's
// reflections from its own side only, the ears' reverberations are as unlike as the lines make them: at
// RT60 = 0.065 s every steady tone from 200 Hz to 6 kHz leaves C and LFE within 3 dB of the middle at every rate
// (0.5 dB or more inside it), at 0.1 s up to 3.1 dB off. Louder reflections, whose combs take the direct sound
// down at some frequencies, did the same; at 0.4 s some loudspeakers went to the other side.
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
constexpr double RT60 = 0.065;         // seconds
constexpr double REFLECTION_DB = -14.0;       // the first reflection against its direct sound, at low frequencies
constexpr double REFLECTION_DECAY_DB = -3.0;  // each next reflection against the one before
constexpr double TILT_HZ = 10000.0;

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

// The direct output filters after the early reflections: centre, front, back, side. The centre's gain is the
// front one's times sqrt(1 / 2): a centre loudspeaker in both ears carries the power of a front one in its own.
struct DirectFilter {
    const char* name;
    double gain;
    double tiltDb;
};
const DirectFilter FRONT = {"front", 0.35, -0.5};
const DirectFilter DIRECT_FILTERS[4] = {
    {"centre", FRONT.gain * std::sqrt(0.5), -1.0}, FRONT, {"back", 0.3, -4.0}, {"side", 0.3, -2.0}};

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

// Where the early reflections of each kind of section fall, as fractions of the section's span of 2N frames
// (under a millisecond at every rate): the centre's, the front pair's, the back pair's and the side pair's. Each kind
// has its own, so that their combs do not line up, and no two taps are neighbours, so that each reflection stands
// apart.
const double REFLECTION_TIMES[4][3] = {{0.3, 0.55, 0.95}, {0.2, 0.45, 0.85}, {0.35, 0.6, 1.0}, {0.25, 0.5, 0.9}};

// The taps of FIR section j (n of them, tap k on the section's input 2k frames back): its kind's reflections, each
// at the tap nearest its time. The ears' filter (0.5, 1, 0.5) doubles low frequencies; against the direct filter
// of gain g of the loudspeakers it serves, the first tap is g / 2 x the reflection's factor.
std::vector<double> SectionTaps(int section, int n)
{
    const int kind = (section + 1) / 2;  // 0 centre, 1 front, 2 back, 3 side
    std::vector<double> taps(n, 0.0);
    double level = std::pow(10.0, REFLECTION_DB / 20.0) * DIRECT_FILTERS[kind].gain / 2.0;
    for (double at : REFLECTION_TIMES[kind]) {
        const int k = std::max(1, static_cast<int>(std::lround(at * n)));
        taps[k - 1] = level;
        level *= std::pow(10.0, REFLECTION_DECAY_DB / 20.0);
    }
    return taps;
}

void DirectTaps(const DirectFilter& f, int rate, double out[3])
{
    const double w = 2.0 * PI * TILT_HZ / rate;
    double beta = (1.0 - std::pow(10.0, f.tiltDb / 20.0)) / (2.0 * (1.0 - std::cos(w)));
    beta = beta > 0.25 ? 0.25 : beta;
    out[0] = f.gain * beta;
    out[1] = f.gain * (1.0 - 2.0 * beta);
    out[2] = f.gain * beta;
}

double LoopGain(const Preset& p, int line)
{
    const double meanDelay = p.D[line] + 1 + (p.G - 1) / 2.0;
    return std::pow(10.0, -3.0 * meanDelay / (RT60 * p.rate));
}

std::vector<double> Build(const Preset& p)
{
    std::vector<double> v;
    for (int b = 0; b < 4; ++b) {
        v.push_back(p.D[b]);
        const double total = p.G * (p.G + 1) / 2.0;
        for (int g = 0; g < p.G; ++g) {
            v.push_back(LoopGain(p, b) * (p.G - g) / total);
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
        std::vector<double> taps = SectionTaps(j, p.N[j]);
        v.insert(v.end(), taps.begin(), taps.end());
    }
    v.insert(v.end(), LEFT_SECTION_GAINS, LEFT_SECTION_GAINS + 7);
    v.insert(v.end(), RIGHT_SECTION_GAINS, RIGHT_SECTION_GAINS + 7);
    for (int ear = 0; ear < 2; ++ear) {
        v.insert(v.end(), REFLECTION_FILTER, REFLECTION_FILTER + 3);
        for (const DirectFilter& f : DIRECT_FILTERS) {
            double t[3];
            DirectTaps(f, p.rate, t);
            v.insert(v.end(), t, t + 3);
        }
    }
    for (int r = 0; r < 4; ++r) {
        v.insert(v.end(), MATRIX[r], MATRIX[r] + 4);
        v.push_back(p.D[r] + p.G);  // the write offset of the next line (the last one nothing reads)
    }
    return v;
}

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
// Checks: what a listener hears of each preset, through the network itself (mixdown_network.h), before the
// output grid

// Both ears' responses to a unit sample on input channel ch, `frames` long (layout 7.1).
void ChannelResponse(const std::vector<float>& preset, const Preset& p, int ch, int frames,
                     std::vector<double> (&ears)[2])
{
    MixdownNetwork network(preset.data(), p.G, 7);
    for (int e = 0; e < 2; ++e) {
        ears[e].assign(frames, 0.0);
    }
    for (int n = 0; n < frames; ++n) {
        float x[8] = {};
        x[ch] = n == 0 ? 1.0f : 0.0f;
        float out[2];
        network.Step(x, out);
        ears[0][n] = out[0];
        ears[1][n] = out[1];
    }
}

// The early reflections as the design has them: within each pair the two sections hold the same taps, and every
// section's are sparse (non-zero at no more than a third of its taps, and at two or more) and decaying (each
// non-zero tap smaller than the one before).
int CheckSections(const Preset& p, const std::vector<double>& v)
{
    int failures = 0;
    std::vector<std::vector<double>> taps;
    size_t at = 4 * (1 + p.G) + 36;
    for (int j = 0; j < 7; ++j) {
        taps.emplace_back(v.begin() + at + 1, v.begin() + at + 1 + p.N[j]);
        at += 1 + p.N[j];
        int count = 0;
        double last = 1e300;
        bool decays = true;
        for (double t : taps.back()) {
            if (t != 0.0) {
                decays = decays && std::fabs(t) < last;
                last = std::fabs(t);
                ++count;
            }
        }
        if (count < 2 || 3 * count > p.N[j] || !decays) {
            std::fprintf(stderr, "FAIL: %d Hz: section %d is not a few decaying reflections\n", p.rate, j);
            ++failures;
        }
    }
    for (int j = 1; j < 7; j += 2) {
        if (taps[j] != taps[j + 1]) {
            std::fprintf(stderr, "FAIL: %d Hz: sections %d and %d do not share their taps\n", p.rate, j, j + 1);
            ++failures;
        }
    }
    return failures;
}

// A single sample on C: both ears alike and at once through the direct path, then reflections, each beginning at
// an even delay, still alike, and the ears apart from the first line's answer (its delay and first tap) on.
int CheckCentreClick(const std::vector<float>& preset, const Preset& p)
{
    std::vector<double> ears[2];
    ChannelResponse(preset, p, 2, p.D[0] + 2, ears);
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

// Each channel alone keeps the listening rules (no head responses: nothing may lean the other way beyond them),
// and at every frequency from 200 Hz to 6 kHz, as a steady tone hears it, each side channel is STEADY_SIDE_DB or
// more towards its side and C and LFE within as much of the middle: the reverberation's steady state must not
// outweigh the direct sound anywhere in that band.
constexpr double STEADY_SIDE_DB = 3.0;

int CheckChannels(const std::vector<float>& preset, const Preset& p, bool report)
{
    int failures = 0;
    double offCentre = 0.0, beyond = -1e9, sideMean = 1e9, steady = 1e9;
    for (int ch = 0; ch < 8; ++ch) {
        std::vector<double> ears[2];
        ChannelResponse(preset, p, ch, p.rate / 4, ears);
        const listening::EarLevels levels = listening::Levels(ears, p.rate);
        const listening::Verdict v = listening::Judge(ch, levels, std::vector<double>(listening::BANDS, 0.0));
        const int side = listening::CHANNELS[ch].side;
        if (!v.faults.empty()) {
            std::fprintf(stderr, "FAIL: %d Hz, %s:%s\n", p.rate, listening::CHANNELS[ch].name, v.faults.c_str());
            ++failures;
        }
        offCentre = std::max(offCentre, v.offCentre);
        beyond = std::max(beyond, v.beyond);
        if (side != 0) {
            sideMean = std::min(sideMean, side * v.mean);
        }
        const int n = listening::Grid(ears[0].size());
        const std::vector<std::complex<double>> s[2] = {listening::Spectrum(ears[0], n),
                                                        listening::Spectrum(ears[1], n)};
        for (int k = 0; k <= n / 2; ++k) {
            const double f = k * static_cast<double>(p.rate) / n;
            if (f < 200.0 || f > 6000.0) {
                continue;
            }
            const double d = listening::Db(std::norm(s[0][k]) / std::norm(s[1][k]));
            const double margin = side == 0 ? STEADY_SIDE_DB - std::fabs(d) : side * d - STEADY_SIDE_DB;
            steady = std::min(steady, margin);
            if (margin < 0.0) {
                std::fprintf(stderr, "FAIL: %d Hz, %s: a steady tone of %.1f Hz %+.2f dB\n", p.rate,
                             listening::CHANNELS[ch].name, f, d);
                ++failures;
                break;
            }
        }
    }
    if (report) {
        std::printf("%6d Hz  C and LFE within %.2f dB of the middle, the others %.2f dB or more inside the bound on "
                    "leaning the other way and broadband %.2f dB or more to their side; steady tones %.2f dB inside "
                    "their bound\n",
                    p.rate, offCentre, -beyond, sideMean, steady);
    }
    return failures;
}

int Validate(bool report)
{
    int failures = 0;
    for (const Preset& p : PRESETS) {
        const std::vector<double> v = Build(p);
        const std::vector<float> preset(v.begin(), v.end());
        failures += CheckSections(p, v);
        failures += CheckCentreClick(preset, p);
        failures += CheckChannels(preset, p, report);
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
        std::printf("%6d Hz  high-pass -3 dB at %.1f Hz, %.4f at 100 Hz, %.4f at 1 kHz  loop gains %.4f %.4f %.4f "
                    "%.4f  floats %zu\n",
                    p.rate, lo, gain(100), gain(1000), LoopGain(p, 0), LoopGain(p, 1), LoopGain(p, 2), LoopGain(p, 3),
                    Build(p).size());
        std::printf("        reflections (frame: tap):");
        const char* const kinds[4] = {"centre", "front", "back", "side"};
        for (int kind = 0; kind < 4; ++kind) {
            const int j = kind == 0 ? 0 : 2 * kind - 1;
            const std::vector<double> taps = SectionTaps(j, p.N[j]);
            std::printf(" %s", kinds[kind]);
            for (int k = 0; k < p.N[j]; ++k) {
                if (taps[k] != 0.0) {
                    std::printf(" %d: %.4f", 2 * (k + 1), taps[k]);
                }
            }
            std::printf(kind < 3 ? ";" : "\n");
        }
    }
    std::printf("every rate: RT60 %.3f s; reflections %.0f dB, each next %.0f dB; centre gain %.5f\n", RT60,
                REFLECTION_DB, REFLECTION_DECAY_DB, DIRECT_FILTERS[0].gain);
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
