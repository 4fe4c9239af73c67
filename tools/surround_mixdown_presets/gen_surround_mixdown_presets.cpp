// Generates the surround mixdown's five presets (48000, 44100, 32000, 96000 and 88200 Hz) as C++ constant
// tables for driver/dsp, in the preset layout the mixdown reads.
//
//   gen_surround_mixdown_presets                 writes the tables to standard output
//   gen_surround_mixdown_presets --report        prints each preset's filters and decay as measured
//   gen_surround_mixdown_presets --check FILE    exits 1 unless FILE holds the tables this program makes
//
// Fixed by the design and copied as they are: the delays, tap counts and FIR lengths of each rate, the input
// mix, the direct weights, the section-input pairs, the section gains, the feedback matrix, the centre gain,
// the early-reflection output filter and the 44100 Hz high-pass. Made here:
// - the high-pass of every other rate: a bilinear high-pass with the quality of the 44100 Hz biquad's poles,
//   its -3 dB point where the 44100 Hz one has it, and its gain at half the rate set to 1;
// - the feedback taps: line b's G taps weighted G, G - 1, ..., 1 (a gentle low-pass in the loop), summing to
//   the loop gain that makes the reverberation decay by 60 dB in RT60 seconds over the line's mean loop delay;
// - the seven FIR sections: each pair of them (front, back, side) gives every ear the other side's signal of
//   the pair, CROSSFEED_DB below that signal's own direct path at low frequencies, two frames later (the
//   sections' shortest delay); the centre's section is silent, its direct path already reaching both ears;
// - the direct output filters (the same for both ears): gain g x (beta, 1 - 2 beta, beta), a linear-phase
//   low-pass whose loss at TILT_HZ is the filter's tilt (beta at most 0.25, where it cannot reach further); the
//   centre's gain makes it as loud as a front loudspeaker with its crossfeed.
//
// Why the room is small. A steady tone hears the reverberation's steady state, a spectrum whose peaks stand some
// 10 dB above its mean; where a peak meets one ear and a dip the other, the reverberation outweighs the direct
// sound's level difference and moves the loudspeaker, even to the other side. The feedback taps set both the
// decay and the level at which the lines reach the ears (a line's output feeds the loop and an ear's direct
// signal alike), so the level comes down only with the decay. At RT60 = 0.1 s the reverberation lies 10 to 20 dB
// below the direct sound and every tone from 200 Hz to 6 kHz, at every rate, leaves the left and right
// loudspeakers 4 dB or more towards their side and the centre and LFE within 3 dB of the middle; at 0.4 s some
// went to the other side. Sections of noise (early reflections within 2N frames, under 1 ms) did the same harm
// on their own: their far-ear part outweighs the direct sound at some frequencies.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/generated_table_check.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double RT60 = 0.1;           // seconds
constexpr double CROSSFEED_DB = -10.0;  // the far ear against the near one, at low frequencies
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
// front one's times sqrt((1 + f^2) / 2), f the crossfeed's factor: a centre loudspeaker in both ears carries the
// power of a front one in its own ear and, f x as loud, in the other.
struct DirectFilter {
    const char* name;
    double gain;
    double tiltDb;
};
const DirectFilter FRONT = {"front", 0.35, -0.5};
const DirectFilter DIRECT_FILTERS[4] = {
    {"centre", FRONT.gain * std::sqrt((1.0 + std::pow(10.0, CROSSFEED_DB / 10.0)) / 2.0), -1.0},
    FRONT,
    {"back", 0.3, -4.0},
    {"side", 0.3, -2.0}};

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

// The taps of FIR section j. Sections 2k + 1 and 2k + 2 take (A + B) / 2 and (A - B) / 2 of their pair's left
// and right members A and B (front, back, side); the left ear adds the two sections, the right ear subtracts the
// second, so taps c and -c give the left ear c B and the right ear c A. The ears' filter (0.5, 1, 0.5) doubles
// low frequencies; against the pair's direct filter of gain g, c = g / 2 x the crossfeed's factor.
std::vector<double> SectionTaps(int section, int n)
{
    std::vector<double> taps(n, 0.0);
    if (section == 0) {
        return taps;
    }
    const double c = std::pow(10.0, CROSSFEED_DB / 20.0) * DIRECT_FILTERS[1 + (section - 1) / 2].gain / 2.0;
    taps[0] = section % 2 == 1 ? c : -c;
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

void Report()
{
    for (const Preset& p : PRESETS) {
        double hp[5];
        HighPass(p.rate, hp);
        const double lo = MinusThreeDb(hp, p.rate);
        auto gain = [&](double f) { return BiquadGain(hp, f, p.rate); };
        std::printf("%6d Hz  high-pass -3 dB at %.1f Hz, %.4f at 100 Hz, %.4f at 1 kHz  loop gains %.4f %.4f %.4f %.4f  floats %zu\n",
                    p.rate, lo, gain(100), gain(1000), LoopGain(p, 0), LoopGain(p, 1), LoopGain(p, 2), LoopGain(p, 3), Build(p).size());
    }
    std::printf("every rate: RT60 %.2f s; crossfeed %.0f dB, first section taps +-%.5f (front), +-%.5f (back), "
                "+-%.5f (side); centre gain %.5f\n",
                RT60, CROSSFEED_DB, SectionTaps(1, 1)[0], SectionTaps(3, 1)[0], SectionTaps(5, 1)[0],
                DIRECT_FILTERS[0].gain);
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
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        return CheckGeneratedTable(argv[2], Generate());
    }
    std::fprintf(stderr, "usage: gen_surround_mixdown_presets [--report | --check FILE]\n");
    return 2;
}
