// Generates the headphone virtualiser's tables at 44.1 kHz from measured head-related responses (a SOFA file of
// free-field responses on a sphere at 44.1 kHz): 27 head tables, 9 tail tables and 5 crosstalk-canceller pairs,
// written as C++ constant tables for driver/globaltopo/common/VHP.
//
//   gen_vhp_responses SOFA                 writes the tables to standard output
//   gen_vhp_responses SOFA --report        prints the figures the checks below look at
//   gen_vhp_responses SOFA --check FILE    exits 1 unless FILE holds the tables this program makes and they pass
//                                          the checks
//
// Head table (room size, angle id): 10 responses of 1024 samples, response k = 2 x loudspeaker + ear (L, R, C,
// SL, SR; left ear, right ear). Each is the direct sound of its loudspeaker plus the early reflections of a
// shoebox room (image sources up to the third order) that arrive within the table, each reflection rendered with
// the measured response of its direction of arrival, its bass at full level and alike at both ears (ExtendBass).
// Only the left-hand loudspeakers are rendered; the right-hand ones are their mirror images (right ear for left
// ear), and the centre loudspeaker gives both ears the same response, so every table is exactly symmetric.
//
// Tail table: two responses (left ear, right ear) that continue the head tables from sample 1024 on: white
// Gaussian noise (the responses are diffuse-field equalised, so a diffuse field reaches the ear white), one noise
// for both ears below a few hundred hertz and one for each ear above, split into four bands that each decay with
// their own reverberation time, faded out over the last 512 samples and scaled to a direct-to-reverberant ratio.
//
// The room's share: the tail is shared by every loudspeaker and reaches both ears alike, and the reflections
// arrive from all sides, so each pulls the two ears' levels together and draws a loudspeaker towards the middle
// (at a single frequency it can even swap the ears). The reflections and the tail are therefore kept low enough
// that every input channel's interaural level difference stays within ILD_TOLERANCE_DB of what the measured
// responses give at its loudspeaker's angle.
//
// The level: the tables are scaled so that the virtualiser, with the engine's and the node's gains, plays pink
// noise as loud as the dry fold does (Level). The checks hold every table, at both rates a stream of the 7250
// plays, to what a listener must hear (tools/common/listening.h, CheckListener).
//
// Canceller pair (angle): filters A and B of 256 taps such that, with loudspeakers at +-angle, feeding left = A l
// + B r and right = B l + A r brings l to the left ear and r to the right ear, delayed. Sum (A + B) and
// difference (A - B) filters are the weighted least-squares inverses of the ipsilateral plus and minus the
// contralateral response, regularised so that their gain stays bounded where the responses vanish.
#include <fftw3.h>
#include <mysofa.h>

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

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double FS = 44100.0;
constexpr int HEAD_LEN = 1024;      // samples of one head response
constexpr int HRIR_LEN = 256;       // measured responses are cut to this, with a half-Hann fade over the last 64
constexpr int HRIR_FADE = 64;
constexpr double SOUND_SPEED = 343.0;
constexpr int MAX_ORDER = 3;        // image sources up to this many reflections
constexpr int TAIL_FADE = 512;
constexpr int CANCEL_TAPS = 256;
constexpr int CANCEL_FFT = 4096;
constexpr double CANCEL_DELAY = 96.0;   // samples from canceller input to the ear, for the measured responses
constexpr double REFLECTION_LEVEL_DB = -15.0;  // every reflection against what the walls alone would give it
constexpr double ILD_TOLERANCE_DB = 0.75;      // the checks' bound on what the room may move a loudspeaker

// ---------------------------------------------------------------------------------------------------------------
// Measured responses

struct Hrir {
    std::vector<double> dir;  // unit vectors, 3 per measurement
    std::vector<std::vector<double>> left;  // left-ear response of each measurement, diffuse-field equalised
    std::vector<std::vector<double>> bass;  // the same with the bass at full level (ExtendBass)
    int length = 0;
};

std::vector<std::complex<double>> Rfft(const std::vector<double>& x, int n);
std::vector<double> Irfft(std::vector<std::complex<double>> x, int n);
void DiffuseFieldEqualise(Hrir& h);
void ExtendBass(Hrir& h);

Hrir LoadSofa(const char* path)
{
    int err = 0;
    MYSOFA_HRTF* h = mysofa_load(path, &err);
    if (h == nullptr || err != MYSOFA_OK) {
        std::fprintf(stderr, "cannot load %s (error %d)\n", path, err);
        std::exit(2);
    }
    if (h->DataSamplingRate.elements < 1 || h->DataSamplingRate.values[0] != FS || h->R != 2) {
        std::fprintf(stderr, "%s: not two-ear responses at 44100 Hz\n", path);
        std::exit(2);
    }
    mysofa_tocartesian(h);
    Hrir r;
    r.length = static_cast<int>(h->N);
    for (unsigned m = 0; m < h->M; ++m) {
        double x = h->SourcePosition.values[3 * m];
        double y = h->SourcePosition.values[3 * m + 1];
        double z = h->SourcePosition.values[3 * m + 2];
        double n = std::sqrt(x * x + y * y + z * z);
        r.dir.insert(r.dir.end(), {x / n, y / n, z / n});
        const float* ir = h->DataIR.values + static_cast<size_t>(m) * 2 * h->N;  // receiver 0: the left ear (+y)
        r.left.emplace_back(ir, ir + h->N);
    }
    mysofa_free(h);
    DiffuseFieldEqualise(r);
    ExtendBass(r);
    return r;
}

// The measurement nearest to azimuth az (degrees, positive to the left) and elevation el.
size_t NearestIndex(const Hrir& h, double az, double el)
{
    double x = std::cos(el * PI / 180) * std::cos(az * PI / 180);
    double y = std::cos(el * PI / 180) * std::sin(az * PI / 180);
    double z = std::sin(el * PI / 180);
    size_t best = 0;
    double bestDot = -2.0;
    for (size_t m = 0; m < h.left.size(); ++m) {
        double d = x * h.dir[3 * m] + y * h.dir[3 * m + 1] + z * h.dir[3 * m + 2];
        if (d > bestDot + 1e-12) {
            bestDot = d;
            best = m;
        }
    }
    return best;
}

// The left-ear response measured nearest to (az, el), as measured (equalised).
const std::vector<double>& Nearest(const Hrir& h, double az, double el) { return h.left[NearestIndex(h, az, el)]; }

// The response of one ear (0 left, 1 right) to a source at (az, el), with its bass at full level, cut to HRIR_LEN.
// The right ear is the left ear of the mirrored direction.
std::vector<double> EarResponse(const Hrir& h, double az, double el, int ear)
{
    const std::vector<double>& src = h.bass[NearestIndex(h, ear == 0 ? az : -az, el)];
    std::vector<double> r(HRIR_LEN, 0.0);
    for (int n = 0; n < HRIR_LEN && n < static_cast<int>(src.size()); ++n) {
        double w = 1.0;
        if (n >= HRIR_LEN - HRIR_FADE) {
            w = 0.5 * (1.0 + std::cos(PI * (n - (HRIR_LEN - HRIR_FADE) + 1) / (HRIR_FADE + 1)));
        }
        r[n] = src[n] * w;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------------------------
// Rooms and loudspeaker arrangements

struct Room {
    int size;
    double dim[3];        // depth (x, the listener faces +x), width (y), height (z), metres
    double listener[3];   // on the room's centre line, so that the room is symmetric about the listener
    double distance;      // listener to each loudspeaker, metres
    double reflection;    // pressure reflection coefficient of every wall
};

const Room ROOMS[] = {
    {1, {4.0, 3.2, 2.5}, {1.8, 1.6, 1.2}, 1.4, 0.6},
    {2, {6.5, 5.0, 3.0}, {3.0, 2.5, 1.2}, 2.0, 0.7},
    {3, {11.0, 8.5, 4.5}, {5.0, 4.25, 1.2}, 2.8, 0.78},
};

struct Arrangement {
    int angleId;
    double front;     // azimuth of the left front loudspeaker, degrees
    double surround;  // azimuth of the left surround loudspeaker
};

// Angle ids in table order: 24, 29, 34, 39 put the surrounds at 110 degrees; 25, 30, 35, 40 the same fronts with
// the surrounds at 135 degrees; 31 a front pair at 30 degrees with the surrounds beside the listener.
const Arrangement ANGLES[] = {
    {24, 25, 110}, {25, 25, 135}, {29, 30, 110}, {30, 30, 135}, {31, 30, 90},
    {34, 35, 110}, {35, 35, 135}, {39, 40, 110}, {40, 40, 135},
};
constexpr int ANGLE_COUNT = 9;
// Head tables in order: room size 3, 2, 1, each with the angle ids above.
const int HEAD_ROOMS[] = {3, 2, 1};

const Room& RoomOfSize(int size)
{
    for (const Room& r : ROOMS) {
        if (r.size == size) {
            return r;
        }
    }
    std::abort();
}

// Both ears hear a loudspeaker's bass alike: each ear's response moves towards the mean of the two by a Hann
// low-pass of COMMON_BASS_TAPS taps (at 31.5 Hz 98 % of the way, at 100 Hz 80 %, at 200 Hz 38 %, from 315 Hz on
// none), run over the whole room, so that the reflections' bass, which reaches the ears with their own
// differences in time, adds up alike at both ears too. The low-pass is zero-phase: the room is rendered into the
// table's first HEAD_LEN - (COMMON_BASS_TAPS - 1) samples, and the result fills the table, delayed by half the
// low-pass.
constexpr int COMMON_BASS_TAPS = 257;
constexpr int ROOM_LEN = HEAD_LEN - (COMMON_BASS_TAPS - 1);

void CommonBass(std::vector<double>& left, std::vector<double>& right)
{
    const int half = COMMON_BASS_TAPS / 2;
    std::vector<double> g(COMMON_BASS_TAPS);
    double sum = 0.0;
    for (int i = 0; i < COMMON_BASS_TAPS; ++i) {
        g[i] = 0.5 - 0.5 * std::cos(2.0 * PI * (i + 1) / (COMMON_BASS_TAPS + 1));
        sum += g[i];
    }
    std::vector<double> l(HEAD_LEN, 0.0), r(HEAD_LEN, 0.0);
    for (int i = 0; i < HEAD_LEN; ++i) {
        double toMean = 0.0;  // the low-pass of (right - left) / 2
        for (int j = 0; j < COMMON_BASS_TAPS; ++j) {
            const int at = i - j;
            if (at >= 0 && at < ROOM_LEN) {
                toMean += g[j] / sum * (right[at] - left[at]) / 2.0;
            }
        }
        const int at = i - half;
        l[i] = (at >= 0 && at < ROOM_LEN ? left[at] : 0.0) + toMean;
        r[i] = (at >= 0 && at < ROOM_LEN ? right[at] : 0.0) - toMean;
    }
    left = l;
    right = r;
}

// Left and right ear responses (ROOM_LEN each) of a loudspeaker at azimuth az in a room.
void SpeakerResponse(const Hrir& h, const Room& room, double az, std::vector<double>& left,
                     std::vector<double>& right)
{
    left.assign(ROOM_LEN, 0.0);
    right.assign(ROOM_LEN, 0.0);
    double src[3] = {room.listener[0] + room.distance * std::cos(az * PI / 180),
                     room.listener[1] + room.distance * std::sin(az * PI / 180), room.listener[2]};
    const int span = MAX_ORDER;
    for (int mx = -span; mx <= span; ++mx) {
        for (int px = 0; px < 2; ++px) {
            for (int my = -span; my <= span; ++my) {
                for (int py = 0; py < 2; ++py) {
                    for (int mz = -span; mz <= span; ++mz) {
                        for (int pz = 0; pz < 2; ++pz) {
                            int m[3] = {mx, my, mz};
                            int p[3] = {px, py, pz};
                            int order = 0;
                            double v[3];
                            for (int a = 0; a < 3; ++a) {
                                order += std::abs(m[a] - p[a]) + std::abs(m[a]);
                                double img = (1 - 2 * p[a]) * src[a] + 2.0 * m[a] * room.dim[a];
                                v[a] = img - room.listener[a];
                            }
                            if (order > MAX_ORDER) {
                                continue;
                            }
                            double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                            int delay = static_cast<int>(std::lround((r - room.distance) / SOUND_SPEED * FS));
                            if (delay + HRIR_LEN > ROOM_LEN) {
                                continue;
                            }
                            double gain = room.distance / r * std::pow(room.reflection, order);
                            if (order > 0) {
                                gain *= std::pow(10.0, REFLECTION_LEVEL_DB / 20.0);
                            }
                            double a = order == 0 ? az : std::atan2(v[1], v[0]) * 180 / PI;
                            double e = order == 0 ? 0.0 : std::atan2(v[2], std::hypot(v[0], v[1])) * 180 / PI;
                            std::vector<double> hl = EarResponse(h, a, e, 0);
                            std::vector<double> hr = EarResponse(h, a, e, 1);
                            for (int n = 0; n < HRIR_LEN; ++n) {
                                left[delay + n] += gain * hl[n];
                                right[delay + n] += gain * hr[n];
                            }
                        }
                    }
                }
            }
        }
    }
}

// The 10 x 1024 samples of one head table.
std::vector<float> HeadTable(const Hrir& h, int roomSize, const Arrangement& arr)
{
    const Room& room = RoomOfSize(roomSize);
    std::vector<double> fl, fr, cl, cr, sl, sr;
    SpeakerResponse(h, room, arr.front, fl, fr);
    SpeakerResponse(h, room, 0.0, cl, cr);
    SpeakerResponse(h, room, arr.surround, sl, sr);
    CommonBass(fl, fr);
    CommonBass(cl, cr);
    CommonBass(sl, sr);
    const std::vector<double>* order[10] = {&fl, &fr, &fr, &fl, &cl, &cl, &sl, &sr, &sr, &sl};
    std::vector<float> t(10 * HEAD_LEN);
    for (int k = 0; k < 10; ++k) {
        for (int n = 0; n < HEAD_LEN; ++n) {
            t[k * HEAD_LEN + n] = static_cast<float>((*order[k])[n]);
        }
    }
    return t;
}

// ---------------------------------------------------------------------------------------------------------------
// Tails

struct Tail {
    const char* name;
    const char* use;
    int roomSize;
    int length;     // samples per ear
    double t60;     // reverberation time of the 250 Hz - 1 kHz band, seconds
    double drr;     // direct-to-reverberant ratio against the frontal direct sound, dB (see the room's share)
    uint64_t seed;
};

const Tail TAILS[] = {
    {"VHP_TAIL_ROOM3_SET0", "room size 3, angle ids 24, 29, 34, 39", 3, 7168, 0.35, 22.0, 301},
    {"VHP_TAIL_ROOM3_SET1", "room size 3, angle ids 25, 30, 35, 40", 3, 7168, 0.40, 21.0, 302},
    {"VHP_TAIL_ROOM3_ID31", "room size 3, angle id 31", 3, 6144, 0.30, 22.0, 303},
    {"VHP_TAIL_ROOM2_SET0", "room size 2, angle ids 24, 29, 34, 39", 2, 3072, 0.20, 25.0, 201},
    {"VHP_TAIL_ROOM2_SET1", "room size 2, angle ids 25, 30, 35, 40", 2, 5120, 0.28, 24.0, 202},
    {"VHP_TAIL_ROOM2_ID31", "room size 2, angle id 31", 2, 6144, 0.30, 24.0, 203},
    {"VHP_TAIL_ROOM1_SET0", "room size 1, angle ids 24, 29, 34, 39", 1, 3072, 0.15, 28.0, 101},
    {"VHP_TAIL_ROOM1_SET1", "room size 1, angle ids 25, 30, 35, 40", 1, 3072, 0.15, 27.0, 102},
    {"VHP_TAIL_ROOM1_ID31", "room size 1, angle id 31", 1, 6144, 0.25, 26.0, 103},
};

// Bands of the tail: crossovers (half an octave wide, raised cosine in log frequency) and each band's reverberation
// time relative to the table's.
const double CROSSOVERS[3] = {250.0, 1000.0, 4000.0};
const double T60_FACTOR[4] = {1.3, 1.0, 0.85, 0.6};

// splitmix64: a small generator whose sequence is the same on every machine.
struct Random {
    uint64_t s;
    uint64_t Next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Uniform() { return (static_cast<double>(Next() >> 11) + 0.5) / 9007199254740992.0; }
    double Gauss()
    {
        double u = Uniform();
        double v = Uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * PI * v);
    }
};

// Real FFT helpers (FFTW, estimated plans so that every run computes the same way).
std::vector<std::complex<double>> Rfft(const std::vector<double>& x, int n)
{
    std::vector<double> in(n, 0.0);
    std::copy(x.begin(), x.begin() + std::min<size_t>(x.size(), n), in.begin());
    std::vector<std::complex<double>> out(n / 2 + 1);
    fftw_plan p = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    return out;
}

// Unnormalised inverse: the sum over the whole circle of X_k e^(j w_k t) for a Hermitian spectrum.
std::vector<double> Irfft(std::vector<std::complex<double>> x, int n)
{
    std::vector<double> out(n);
    fftw_plan p = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(x.data()), out.data(), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    return out;
}

// The minimum-phase spectrum (bins 0 to n / 2 of a real transform of n points) of a magnitude given by its natural
// logarithm, by folding the real cepstrum.
std::vector<std::complex<double>> MinimumPhase(const std::vector<double>& logMagnitude, int n)
{
    std::vector<std::complex<double>> lm(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        lm[k] = logMagnitude[k];
    }
    std::vector<double> cep = Irfft(lm, n);
    for (double& v : cep) {
        v /= n;
    }
    for (int i = 1; i < n / 2; ++i) {
        cep[i] *= 2.0;
        cep[n - i] = 0.0;
    }
    std::vector<std::complex<double>> spec = Rfft(cep, n);
    for (std::complex<double>& v : spec) {
        v = std::exp(v);
    }
    return spec;
}

// The measurements hold what reaches a microphone at the eardrum, with the ear canal and the measuring chain.
// Dividing every response by the diffuse-field average (the power average over all directions) leaves what
// depends on the direction only, which is what headphones must add. The equaliser is the minimum-phase inverse of
// that average, smoothed over a sixth of an octave, held constant below 150 Hz and above 15 kHz, limited to 20 dB
// either side of its 1 kHz gain and scaled so that the frontal response keeps its energy.
constexpr int EQ_FFT = 4096;
constexpr int EQ_TAPS = 512;

void DiffuseFieldEqualise(Hrir& h)
{
    const int n = EQ_FFT;
    const int bins = n / 2 + 1;
    std::vector<double> power(bins, 0.0);
    for (const std::vector<double>& ir : h.left) {
        std::vector<std::complex<double>> s = Rfft(ir, n);
        for (int k = 0; k < bins; ++k) {
            power[k] += std::norm(s[k]) / h.left.size();
        }
    }
    auto freq = [&](int k) { return k * FS / n; };
    std::vector<double> logMag(bins);
    for (int k = 0; k < bins; ++k) {
        double f = std::min(15000.0, std::max(150.0, freq(k)));
        double lo = f * std::pow(2.0, -1.0 / 12), hi = f * std::pow(2.0, 1.0 / 12);
        double sum = 0.0;
        int count = 0;
        for (int j = static_cast<int>(lo * n / FS); j <= static_cast<int>(hi * n / FS) + 1 && j < bins; ++j) {
            if (freq(j) >= lo && freq(j) <= hi) {
                sum += power[j];
                ++count;
            }
        }
        logMag[k] = -0.5 * std::log(sum / std::max(1, count));  // the inverse, in nepers
    }
    double ref = logMag[static_cast<int>(1000.0 * n / FS)];
    const double limit = 20.0 / 20.0 * std::log(10.0);
    for (double& v : logMag) {
        v = std::min(ref + limit, std::max(ref - limit, v));
    }
    std::vector<double> eq = Irfft(MinimumPhase(logMag, n), n);
    eq.resize(EQ_TAPS);
    for (int i = 0; i < EQ_TAPS; ++i) {
        eq[i] /= n;
        if (i >= EQ_TAPS / 2) {
            eq[i] *= 0.5 * (1.0 + std::cos(PI * (i - EQ_TAPS / 2 + 1) / (EQ_TAPS / 2 + 1)));
        }
    }
    const int len = h.length;
    for (std::vector<double>& ir : h.left) {
        std::vector<double> y(len, 0.0);
        for (int i = 0; i < len; ++i) {
            for (int j = 0; j <= i && j < EQ_TAPS; ++j) {
                y[i] += eq[j] * ir[i - j];
            }
        }
        ir = y;
    }
    // The frontal response keeps unit energy.
    size_t front = 0;
    double best = -2.0;
    for (size_t m = 0; m < h.left.size(); ++m) {
        if (h.dir[3 * m] > best) {
            best = h.dir[3 * m];
            front = m;
        }
    }
    double e = 0.0;
    for (double v : h.left[front]) {
        e += v * v;
    }
    for (std::vector<double>& ir : h.left) {
        for (double& v : ir) {
            v /= std::sqrt(e);
        }
    }
}

// The measurements carry little bass: the loudspeaker they were made with falls away below about 150 Hz (some
// 20 dB down at 31.5 Hz at every direction), and what remains of it differs between the ears by chance. At low
// frequencies a head hardly disturbs the sound: both ears hear it at the level of the sound in the room, from
// every direction. Each response therefore becomes the minimum-phase response of its magnitude with the bass at
// one level for every direction and ear (BASS_FULL_HZ and below; the measured magnitude from BASS_MEASURED_HZ up,
// a blend linear in log frequency and level between), delayed to where it lies best on the measured one, so that
// the ears keep their difference in time. The level is the frontal response's mean power from 200 Hz to 1 kHz.
constexpr double BASS_FULL_HZ = 100.0;
constexpr double BASS_MEASURED_HZ = 200.0;
constexpr int BASS_FFT = 8192;

double MeanPower(const std::vector<std::complex<double>>& s, int n, double lo, double hi)
{
    double sum = 0.0;
    int count = 0;
    for (int k = static_cast<int>(lo * n / FS); k <= n / 2 && k * FS / n <= hi; ++k) {
        if (k * FS / n >= lo) {
            sum += std::norm(s[k]);
            ++count;
        }
    }
    return sum / count;
}

void ExtendBass(Hrir& h)
{
    const int n = BASS_FFT;
    const double level = std::sqrt(MeanPower(Rfft(h.left[NearestIndex(h, 0.0, 0.0)], n), n, 200.0, 1000.0));
    h.bass.clear();
    for (const std::vector<double>& ir : h.left) {
        const std::vector<std::complex<double>> s = Rfft(ir, n);
        std::vector<double> logMagnitude(n / 2 + 1);
        for (int k = 0; k <= n / 2; ++k) {
            const double f = k * FS / n;
            const double w = std::clamp(std::log(f / BASS_FULL_HZ) / std::log(BASS_MEASURED_HZ / BASS_FULL_HZ), 0.0, 1.0);
            logMagnitude[k] = (1.0 - w) * std::log(level) + w * std::log(std::max(std::abs(s[k]), 1e-300));
        }
        std::vector<double> minimum = Irfft(MinimumPhase(logMagnitude, n), n);
        // The lag at which the measured response correlates best with the minimum-phase one's first samples.
        minimum.resize(h.length);
        std::vector<std::complex<double>> product = Rfft(minimum, n);
        for (int k = 0; k <= n / 2; ++k) {
            product[k] = s[k] * std::conj(product[k]);
        }
        const std::vector<double> correlation = Irfft(product, n);
        const int delay = static_cast<int>(
            std::max_element(correlation.begin(), correlation.begin() + h.length / 2) - correlation.begin());
        std::vector<double> out(h.length, 0.0);
        for (int i = delay; i < h.length; ++i) {
            out[i] = minimum[i - delay] / n;
        }
        h.bass.push_back(out);
    }
}

double SmoothStep(double f, double edge)
{
    if (f <= 0.0) {
        return 0.0;
    }
    double t = std::log2(f / edge);
    if (t <= -0.25) {
        return 0.0;
    }
    if (t >= 0.25) {
        return 1.0;
    }
    return 0.5 * (1.0 + std::sin(2.0 * PI * t));
}

// Gaussian white noise of n samples from a seed.
std::vector<double> Noise(int n, uint64_t seed)
{
    Random rnd{seed};
    std::vector<double> noise(n);
    for (double& v : noise) {
        v = rnd.Gauss();
    }
    return noise;
}

// One ear of a tail, unscaled: the lowest band (below the first crossover) of the noise both ears share, the others
// of the ear's own noise, each band decaying with its reverberation time, faded out at the end.
std::vector<double> TailEar(const Tail& t, const std::vector<double>& shared, const std::vector<double>& own)
{
    const int n = t.length;
    const std::vector<std::complex<double>> spectra[2] = {Rfft(shared, n), Rfft(own, n)};
    std::vector<double> y(n, 0.0);
    for (int b = 0; b < 4; ++b) {
        const std::vector<std::complex<double>>& spec = spectra[b == 0 ? 0 : 1];
        std::vector<std::complex<double>> band(spec.size());
        for (size_t k = 0; k < spec.size(); ++k) {
            double f = k * FS / n;
            double lo = b == 0 ? 1.0 : SmoothStep(f, CROSSOVERS[b - 1]);
            double hi = b == 3 ? 0.0 : SmoothStep(f, CROSSOVERS[b]);
            band[k] = spec[k] * (lo - hi);
        }
        std::vector<double> x = Irfft(band, n);
        double t60 = t.t60 * T60_FACTOR[b];
        for (int i = 0; i < n; ++i) {
            y[i] += x[i] / n * std::pow(10.0, -3.0 * (i + HEAD_LEN) / (FS * t60));
        }
    }
    for (int i = 0; i < TAIL_FADE; ++i) {
        y[n - TAIL_FADE + i] *= 0.5 * (1.0 + std::cos(PI * (i + 1) / (TAIL_FADE + 1)));
    }
    return y;
}

// Whether the energy of every 512-sample partition is below that of the one before.
bool Decays(const std::vector<double>& y)
{
    double prev = 1e300;
    for (size_t p = 0; p + 512 <= y.size(); p += 512) {
        double e = 0.0;
        for (size_t i = p; i < p + 512; ++i) {
            e += y[i] * y[i];
        }
        if (!(e < prev)) {
            return false;
        }
        prev = e;
    }
    return true;
}

// Both ears of a tail. In a room the two ears hear nearly the same sound at low frequencies, however diffuse the
// field (their distance is small against the wavelength), and ever less alike above: the lowest band comes from
// one noise for both ears, the others from each ear's own, and both ears take one scale, which makes their mean
// energy 10^(-DRR/10) of the frontal direct sound's. The tail takes the first attempt (noises of seeds table
// seed x 4, + 1 and + 2, then in steps of 1000) whose both ears decay partition by partition: the slowest band's
// short-time energy fluctuates by a decibel or two, which can outweigh its decay.
std::vector<float> TailTable(const Tail& t)
{
    std::vector<double> y[2];
    for (uint64_t attempt = 0;; ++attempt) {
        const uint64_t seed = t.seed * 4 + 1000 * attempt;
        const std::vector<double> shared = Noise(t.length, seed);
        for (int ear = 0; ear < 2; ++ear) {
            y[ear] = TailEar(t, shared, Noise(t.length, seed + 1 + ear));
        }
        if ((Decays(y[0]) && Decays(y[1])) || attempt == 100) {
            break;
        }
    }
    double energy = 0.0;
    for (const std::vector<double>& ear : y) {
        for (double v : ear) {
            energy += v * v / 2.0;
        }
    }
    const double scale = std::sqrt(std::pow(10.0, -t.drr / 10.0) / energy);
    std::vector<float> table(2 * t.length);
    for (int ear = 0; ear < 2; ++ear) {
        for (int i = 0; i < t.length; ++i) {
            table[ear * t.length + i] = static_cast<float>(y[ear][i] * scale);
        }
    }
    return table;
}

// ---------------------------------------------------------------------------------------------------------------
// Crosstalk canceller

const int CANCEL_ANGLES[5] = {5, 10, 15, 20, 30};

struct CancelFigures {
    double worstDiagonalDb;  // largest |20 log10 |diagonal|| over 200 Hz - 6 kHz, bin by bin
    double worstThirdDb;     // the same for the diagonal's power in third-octave bands
    double worstOffDb;       // largest crosstalk term, dB, over the same band
    double meanOffDb;        // crosstalk power averaged over the band, dB
    double worstDelayError;  // largest |diagonal - e^(-jwD)|
};

// Weight of the fit: the band the canceller serves, with a little margin, and a token weight elsewhere.
double InBandWeight(double f) { return (f >= 150.0 && f <= 7000.0) ? 1.0 : 1e-3; }

// Solves the symmetric positive definite system a x = b (n x n, row-major) by Cholesky; b becomes x.
void SolveSpd(std::vector<double>& a, std::vector<double>& b, int n)
{
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = a[i * n + j];
            for (int k = 0; k < j; ++k) {
                s -= a[i * n + k] * a[j * n + k];
            }
            a[i * n + j] = i == j ? std::sqrt(s) : s / a[j * n + j];
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < i; ++k) {
            b[i] -= a[i * n + k] * b[k];
        }
        b[i] /= a[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        for (int k = i + 1; k < n; ++k) {
            b[i] -= a[k * n + i] * b[k];
        }
        b[i] /= a[i * n + i];
    }
}

// The sum and difference filters (256 taps each) for mid path m = ipsi + contra and side path s = ipsi - contra.
// With u = M x sum filter and v = S x difference filter, the ear gets diagonal (u + v) / 2 and crosstalk
// (u - v) / 2. They minimise, over the weighted band, e_k |diagonal - delay|^2 + CROSSTALK_WEIGHT |crosstalk|^2
// plus a small penalty on the filters' energy: where the paths cannot be inverted (the mid path's comb notches, the
// side path at low frequencies), the filters give up cancelling before they colour the direct sound. The emphasis
// e_k starts at 1 and grows, fit after fit, on the bins whose diagonal strays more than DIAGONAL_AIM dB from unity,
// so the fit trades a little crosstalk at those bins for a flat diagonal bin by bin rather than only on average.
constexpr double CROSSTALK_WEIGHT = 0.1;
constexpr double REGULARISATION = 1e-5;
constexpr double DIAGONAL_AIM = 0.9;  // dB; the checks allow 1
constexpr int REFITS = 40;

// One least-squares fit with the given emphasis on the diagonal per bin.
void FitSumDifference(const std::vector<std::complex<double>>& M, const std::vector<std::complex<double>>& S,
                      const std::vector<double>& emphasis, double beta, std::vector<double>& sum,
                      std::vector<double>& diff)
{
    const int n = CANCEL_FFT;
    const int p = CANCEL_TAPS;
    const double w = CROSSTALK_WEIGHT;
    std::vector<std::complex<double>> gm(n / 2 + 1), gs(n / 2 + 1), gx(n / 2 + 1), qm(n / 2 + 1), qs(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        double weight = InBandWeight(k * FS / n);
        double e = emphasis[k];
        std::complex<double> target = std::polar(1.0, -2.0 * PI * k / n * CANCEL_DELAY);
        gm[k] = 0.25 * (e + w) * weight * std::norm(M[k]) + beta;
        gs[k] = 0.25 * (e + w) * weight * std::norm(S[k]) + beta;
        gx[k] = 0.25 * (e - w) * weight * std::conj(M[k]) * S[k];
        qm[k] = 0.5 * e * weight * std::conj(M[k]) * target;
        qs[k] = 0.5 * e * weight * std::conj(S[k]) * target;
    }
    std::vector<double> rm = Irfft(gm, n), rs = Irfft(gs, n), rx = Irfft(gx, n);
    std::vector<double> bm = Irfft(qm, n), bs = Irfft(qs, n);
    // Unknowns: sum taps 0..p-1, then difference taps. Entry (i, j) of a block is its lag i - j, taken mod n.
    const int q = 2 * p;
    std::vector<double> a(q * q), b(q);
    auto lag = [](const std::vector<double>& r, int l) { return r[(l + CANCEL_FFT) % CANCEL_FFT]; };
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < p; ++j) {
            a[i * q + j] = lag(rm, i - j);
            a[(p + i) * q + p + j] = lag(rs, i - j);
            a[i * q + p + j] = lag(rx, i - j);
            a[(p + j) * q + i] = lag(rx, i - j);
        }
        b[i] = bm[i];
        b[p + i] = bs[i];
    }
    SolveSpd(a, b, q);
    sum.assign(b.begin(), b.begin() + p);
    diff.assign(b.begin() + p, b.end());
}

void SumDifferenceFilters(const std::vector<double>& m, const std::vector<double>& s, std::vector<double>& sum,
                          std::vector<double>& diff)
{
    const int n = CANCEL_FFT;
    std::vector<std::complex<double>> M = Rfft(m, n), S = Rfft(s, n);
    double mean = 0.0;
    int count = 0;
    for (int k = 0; k <= n / 2; ++k) {
        double f = k * FS / n;
        if (f >= 200.0 && f <= 6000.0) {
            mean += 0.5 * (std::norm(M[k]) + std::norm(S[k]));
            ++count;
        }
    }
    const double beta = REGULARISATION * mean / count;
    std::vector<double> emphasis(n / 2 + 1, 1.0);
    for (int fit = 0;; ++fit) {
        FitSumDifference(M, S, emphasis, beta, sum, diff);
        if (fit == REFITS) {
            return;
        }
        auto U = Rfft(sum, n), V = Rfft(diff, n);
        bool flat = true;
        for (int k = 0; k <= n / 2; ++k) {
            double f = k * FS / n;
            if (f < 200.0 || f > 6000.0) {
                continue;
            }
            double db = std::fabs(20.0 * std::log10(std::abs(0.5 * (M[k] * U[k] + S[k] * V[k]))));
            if (db > DIAGONAL_AIM) {
                emphasis[k] *= (db / DIAGONAL_AIM) * (db / DIAGONAL_AIM);
                flat = false;
            }
        }
        if (flat) {
            return;
        }
    }
}

// Ipsilateral and contralateral responses of a loudspeaker at +angle, as measured (uncut).
void CancelPaths(const Hrir& h, int angle, std::vector<double>& ipsi, std::vector<double>& contra)
{
    ipsi = Nearest(h, angle, 0.0);
    contra = Nearest(h, -angle, 0.0);
}

// A then B, 256 taps each.
std::vector<float> CancellerPair(const Hrir& h, int angle)
{
    std::vector<double> hi, hc;
    CancelPaths(h, angle, hi, hc);
    std::vector<double> m(hi.size()), s(hi.size());
    for (size_t i = 0; i < hi.size(); ++i) {
        m[i] = hi[i] + hc[i];
        s[i] = hi[i] - hc[i];
    }
    std::vector<double> cm, cs;
    SumDifferenceFilters(m, s, cm, cs);
    std::vector<float> pair(2 * CANCEL_TAPS);
    for (int i = 0; i < CANCEL_TAPS; ++i) {
        pair[i] = static_cast<float>(0.5 * (cm[i] + cs[i]));
        pair[CANCEL_TAPS + i] = static_cast<float>(0.5 * (cm[i] - cs[i]));
    }
    return pair;
}

// What the pair does with the measured paths: left ear = Hi (A l + B r) + Hc (B l + A r).
CancelFigures MeasureCanceller(const Hrir& h, int angle, const float* pair)
{
    std::vector<double> hi, hc;
    CancelPaths(h, angle, hi, hc);
    std::vector<double> a(pair, pair + CANCEL_TAPS), b(pair + CANCEL_TAPS, pair + 2 * CANCEL_TAPS);
    const int n = CANCEL_FFT;
    auto Hi = Rfft(hi, n), Hc = Rfft(hc, n), A = Rfft(a, n), B = Rfft(b, n);
    CancelFigures f{0.0, 0.0, -1000.0, 0.0, 0.0};
    for (double centre = 200.0; centre <= 6000.0; centre *= std::pow(2.0, 1.0 / 3)) {
        double lo = centre * std::pow(2.0, -1.0 / 6), hi = centre * std::pow(2.0, 1.0 / 6);
        double power = 0.0;
        int count = 0;
        for (int k = static_cast<int>(lo * n / FS); k <= static_cast<int>(hi * n / FS) + 1; ++k) {
            double freq = k * FS / n;
            if (freq >= lo && freq <= hi) {
                power += std::norm(Hi[k] * A[k] + Hc[k] * B[k]);
                ++count;
            }
        }
        f.worstThirdDb = std::max(f.worstThirdDb, std::fabs(10.0 * std::log10(power / count)));
    }
    double offPower = 0.0;
    int bins = 0;
    for (int k = 0; k <= n / 2; ++k) {
        double freq = k * FS / n;
        if (freq < 200.0 || freq > 6000.0) {
            continue;
        }
        std::complex<double> diag = Hi[k] * A[k] + Hc[k] * B[k];
        std::complex<double> off = Hi[k] * B[k] + Hc[k] * A[k];
        f.worstDiagonalDb = std::max(f.worstDiagonalDb, std::fabs(20.0 * std::log10(std::abs(diag))));
        f.worstOffDb = std::max(f.worstOffDb, 20.0 * std::log10(std::abs(off) + 1e-300));
        offPower += std::norm(off);
        ++bins;
        double omega = 2.0 * PI * k / n;
        f.worstDelayError = std::max(f.worstDelayError, std::abs(diag - std::polar(1.0, -omega * CANCEL_DELAY)));
    }
    f.meanOffDb = 10.0 * std::log10(offPower / bins);
    return f;
}

// ---------------------------------------------------------------------------------------------------------------
// What a listener hears

struct Tables {
    std::vector<std::vector<float>> heads;    // 27
    std::vector<std::vector<float>> tails;    // 9, in TAILS order
    std::vector<std::vector<float>> cancel;   // 5
    double level = 1.0;                       // of the heads and tails, against the frontal direct sound's unit energy
};

// The tables through the virtualiser as the driver runs them: at 44.1 kHz the engine's output as it is; at 48 kHz
// the same samples a stream of that rate plays (the engine runs its 44.1 kHz responses sample for sample), through
// the rate converters' low-pass, which runs forwards and backwards on the way in and on the way out (alike for both
// ears, and within 0.01 dB of 1 below 1 kHz, so only the loudness heeds it). The engine doubles its output and the
// node's wet limiter doubles it again.
constexpr double WET_GAIN = 4.0;
const int RATES[2] = {44100, 48000};

// The converters' low-pass at a frequency (fraction of the rate), four times over: the third-order filter
// (1, 3, 3, 1) / 6 over (1, 0, 1/3, 0).
double ConverterGain(double fraction)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * PI * fraction);
    const std::complex<double> b = (1.0 + 3.0 * z + 3.0 * z * z + z * z * z) / 6.0;
    const std::complex<double> a = 1.0 + z * z / 3.0;
    return std::pow(std::abs(b / a), 4.0);
}

// How the engine feeds the five loudspeakers (L, R, C, SL, SR) from each input channel of a 7.1 stream: the LFE
// plays on L and R, and the back pair folds into the surround pair with some of each surround on the other
// side (SL' = 0.95 SL + 0.312 SR + BL, SR' = 0.312 SL + 0.95 SR + BR). With the effect off, the stream's dry fold
// gives each ear L + 0.707 C + LFE + SL + BL, or the right-hand ones.
const double CHANNEL_FEEDS[8][5] = {
    {1, 0, 0, 0, 0},    {0, 1, 0, 0, 0},        {0, 0, 1, 0, 0}, {1, 1, 0, 0, 0},
    {0, 0, 0, 0.95, 0.312}, {0, 0, 0, 0.312, 0.95}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1},
};
const double DRY_FOLD[8][2] = {{1, 0}, {0, 1}, {0.707, 0.707}, {1, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}};

// The tail table that goes with a head table.
size_t TailOf(int roomSize, int angleId)
{
    const size_t room = roomSize == 3 ? 0 : (roomSize == 2 ? 1 : 2);
    return 3 * room + (angleId == 31 ? 2 : (angleId % 5 == 4 ? 0 : 1));
}

// Both ears' responses to input channel ch through head table i with its tail (the canceller at 0), with the wet
// gain: the head responses of the loudspeakers it feeds, and from sample 1024 the tail, which takes the sum of
// the loudspeakers' inputs.
void RenderedChannel(const Tables& t, size_t i, int ch, std::vector<double> (&ears)[2])
{
    const Arrangement& a = ANGLES[i % ANGLE_COUNT];
    const size_t ti = TailOf(HEAD_ROOMS[i / ANGLE_COUNT], a.angleId);
    const int tailLen = TAILS[ti].length;
    for (int ear = 0; ear < 2; ++ear) {
        ears[ear].assign(HEAD_LEN + tailLen, 0.0);
        for (int spk = 0; spk < 5; ++spk) {
            const double g = WET_GAIN * CHANNEL_FEEDS[ch][spk];
            for (int n = 0; g != 0.0 && n < HEAD_LEN; ++n) {
                ears[ear][n] += g * t.heads[i][(2 * spk + ear) * HEAD_LEN + n];
            }
            for (int n = 0; g != 0.0 && n < tailLen; ++n) {
                ears[ear][HEAD_LEN + n] += g * t.tails[ti][ear * tailLen + n];
            }
        }
    }
}

// Both ears' measured responses (as measured, uncut) to input channel ch, the loudspeakers at the arrangement's
// angles fed alike.
void MeasuredChannel(const Hrir& h, const Arrangement& a, int ch, std::vector<double> (&ears)[2])
{
    const double azimuths[5] = {a.front, -a.front, 0.0, a.surround, -a.surround};
    for (int ear = 0; ear < 2; ++ear) {
        ears[ear].assign(h.length, 0.0);
        for (int spk = 0; spk < 5; ++spk) {
            const double g = CHANNEL_FEEDS[ch][spk];
            if (g != 0.0) {
                const std::vector<double>& m = Nearest(h, ear == 0 ? azimuths[spk] : -azimuths[spk], 0.0);
                for (int n = 0; n < h.length; ++n) {
                    ears[ear][n] += g * m[n];
                }
            }
        }
    }
}

// The grid of every response's spectrum: the longest, a head with the longest tail, padded four times.
constexpr int GRID = 32768;

// What each bin of the grid adds to the power of pink noise (from 20 Hz up, 3 dB less an octave) at a
// rate, against white noise's of the same power per hertz at 1 Hz: 1 / f, through the converters at 48 kHz when
// `wet`.
const std::vector<double>& PinkWeights(int rate, bool wet)
{
    static std::vector<double> weights[2][2];
    std::vector<double>& w = weights[rate == 44100 ? 0 : 1][wet ? 1 : 0];
    if (w.empty()) {
        w.assign(GRID / 2 + 1, 0.0);
        for (int k = 1; k <= GRID / 2; ++k) {
            const double f = k * static_cast<double>(rate) / GRID;
            const double converters =
                wet && rate != 44100 ? std::pow(ConverterGain(static_cast<double>(k) / GRID), 2) : 1.0;
            w[k] = f >= 20.0 ? converters / f : 0.0;
        }
    }
    return w;
}

// The power of pink noise through a response (its spectrum on the listening grid) played at a rate, wet.
double PinkPower(const std::vector<std::complex<double>>& spectrum, int rate)
{
    const std::vector<double>& w = PinkWeights(rate, true);
    double sum = 0.0;
    for (size_t k = 0; k < w.size(); ++k) {
        sum += std::norm(spectrum[k]) * w[k];
    }
    return sum;
}

// Every input channel's responses at both ears through head table i with its tail (ears[2 ch + ear]), their
// spectra on the listening grid, and the spectra of both ears' responses to the same signal on all eight channels.
struct TableResponses {
    std::vector<std::vector<double>> ears;
    std::vector<std::vector<std::complex<double>>> spectra;
    std::vector<std::vector<std::complex<double>>> same;
};

TableResponses RenderTable(const Tables& t, size_t i)
{
    TableResponses r;
    std::vector<double> sum[2];
    for (int ch = 0; ch < 8; ++ch) {
        std::vector<double> ears[2];
        RenderedChannel(t, i, ch, ears);
        for (int e = 0; e < 2; ++e) {
            sum[e].resize(ears[e].size(), 0.0);
            for (size_t n = 0; n < ears[e].size(); ++n) {
                sum[e][n] += ears[e][n];
            }
            r.spectra.push_back(listening::Spectrum(ears[e], GRID));
            r.ears.push_back(ears[e]);
        }
    }
    r.same = {listening::Spectrum(sum[0], GRID), listening::Spectrum(sum[1], GRID)};
    return r;
}

// Pink noise through the virtualiser against the dry fold, both ears together (dB), at a rate: each channel alone
// (0 to 7), all eight with noises of their own (8), and the same noise on all eight (9). The dry fold's gains are
// flat, so its power is theirs times the noise's.
constexpr int LOUDNESS_CASES = 10;
const char* const LOUDNESS_NAMES[LOUDNESS_CASES] = {"FL", "FR", "C", "LFE", "SL", "SR", "BL", "BR", "all eight",
                                                    "the same on all eight"};
std::vector<double> Loudness(const TableResponses& r, int rate)
{
    double flat = 0.0;
    for (double w : PinkWeights(rate, false)) {
        flat += w;
    }
    std::vector<double> db;
    double allOn = 0.0, allOff = 0.0, foldGain = 0.0;
    for (int ch = 0; ch < 8; ++ch) {
        const double on = PinkPower(r.spectra[2 * ch], rate) + PinkPower(r.spectra[2 * ch + 1], rate);
        const double off = (DRY_FOLD[ch][0] * DRY_FOLD[ch][0] + DRY_FOLD[ch][1] * DRY_FOLD[ch][1]) * flat;
        db.push_back(listening::Db(on / off));
        allOn += on;
        allOff += off;
        foldGain += DRY_FOLD[ch][0];  // each ear's sum of gains, alike for both ears
    }
    db.push_back(listening::Db(allOn / allOff));
    db.push_back(listening::Db((PinkPower(r.same[0], rate) + PinkPower(r.same[1], rate)) /
                               (2.0 * foldGain * foldGain * flat)));
    return db;
}

// ---------------------------------------------------------------------------------------------------------------
// The tables and their text

// Tables are stored as whole multiples of 2^-24 (about -144 dB of full scale): exact enough for any response and
// half the text of decimal floats.
constexpr double QUANTUM = 1.0 / 16777216.0;

long Quantise(double v) { return std::lround(v / QUANTUM); }

// A table as the driver will see it: each value float(q) x 2^-24.
void QuantiseTable(std::vector<float>& v)
{
    for (float& x : v) {
        x = static_cast<float>(Quantise(x)) * static_cast<float>(QUANTUM);
    }
}

// The tables' level. Made with the frontal direct sound at unit energy, they are scaled so that switching the
// virtualiser on changes the loudness of pink noise (Loudness) by as much upwards in the case it raises most as
// downwards in the case it raises least, over every table, rate and case.
double Level(const Tables& t)
{
    double low = 1e9, high = -1e9;
    for (size_t i = 0; i < t.heads.size(); ++i) {
        const TableResponses r = RenderTable(t, i);
        for (int rate : RATES) {
            for (double db : Loudness(r, rate)) {
                low = std::min(low, db);
                high = std::max(high, db);
            }
        }
    }
    return std::pow(10.0, -(low + high) / 40.0);
}

Tables Make(const Hrir& h)
{
    Tables t;
    for (int room : HEAD_ROOMS) {
        for (const Arrangement& a : ANGLES) {
            t.heads.push_back(HeadTable(h, room, a));
        }
    }
    for (const Tail& tail : TAILS) {
        t.tails.push_back(TailTable(tail));
    }
    for (int angle : CANCEL_ANGLES) {
        t.cancel.push_back(CancellerPair(h, angle));
    }
    t.level = Level(t);
    for (auto* group : {&t.heads, &t.tails}) {
        for (std::vector<float>& v : *group) {
            for (float& x : v) {
                x = static_cast<float>(x * t.level);
            }
        }
    }
    for (auto* group : {&t.heads, &t.tails, &t.cancel}) {
        for (std::vector<float>& v : *group) {
            QuantiseTable(v);
        }
    }
    return t;
}

void Emit(std::ostringstream& out, const std::vector<float>& v, const char* indent)
{
    char num[32];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(num, sizeof num, "%ld", Quantise(v[i]));
        out << ((i % 10) == 0 ? indent : " ") << num << ",";
        if ((i % 10) == 9 || i + 1 == v.size()) {
            out << "\n";
        }
    }
}

std::string Text(const Tables& t)
{
    std::ostringstream out;
    out << "// Generated by tools/vhp_responses (gen_vhp_responses); do not edit. Parameters: data/README.md.\n"
           "// 44100 Hz. Head response k = 2 x loudspeaker (L, R, C, SL, SR) + ear (left, right).\n"
           "// Every value is a whole number of VHP_TABLE_QUANTUM.\n"
           "const float VHP_TABLE_QUANTUM = 1.0f / 16777216.0f;\n";
    out << "\n// Head tables, 10 responses of 1024 samples each: room size 3, then 2, then 1, each in the angle id\n"
           "// order 24, 25, 29, 30, 31, 34, 35, 39, 40.\n";
    out << "const LONG VHP_HEAD_TABLES[27][10240] = {\n";
    for (size_t i = 0; i < t.heads.size(); ++i) {
        out << "    {  // room size " << HEAD_ROOMS[i / ANGLE_COUNT] << ", angle id " << ANGLES[i % ANGLE_COUNT].angleId
            << "\n";
        Emit(out, t.heads[i], "        ");
        out << "    },\n";
    }
    out << "};\n";
    for (size_t i = 0; i < t.tails.size(); ++i) {
        const Tail& tail = TAILS[i];
        out << "\n// Tail, " << tail.use << ": left ear then right ear, " << tail.length << " samples each.\n";
        out << "const LONG " << tail.name << "[2 * " << tail.length << "] = {\n";
        Emit(out, t.tails[i], "    ");
        out << "};\n";
    }
    out << "\n// Crosstalk canceller pairs for loudspeakers at +-5, 10, 15, 20 and 30 degrees: A (own side) then B\n"
           "// (other side), 256 taps each.\n";
    out << "const LONG VHP_CANCELLER_TABLE[5][2][256] = {\n";
    for (size_t i = 0; i < t.cancel.size(); ++i) {
        out << "    {  // " << CANCEL_ANGLES[i] << " degrees\n        {\n";
        std::vector<float> a(t.cancel[i].begin(), t.cancel[i].begin() + CANCEL_TAPS);
        std::vector<float> b(t.cancel[i].begin() + CANCEL_TAPS, t.cancel[i].end());
        Emit(out, a, "            ");
        out << "        },\n        {\n";
        Emit(out, b, "            ");
        out << "        },\n    },\n";
    }
    out << "};\n";
    return out.str();
}

// ---------------------------------------------------------------------------------------------------------------
// Checks

double Energy(const float* v, int n)
{
    double e = 0.0;
    for (int i = 0; i < n; ++i) {
        e += static_cast<double>(v[i]) * v[i];
    }
    return e;
}

// The worst of each figure over the tables, for the report.
struct Margins {
    double offCentre = 0.0;
    double beyond = -1e9;
    double sideMean = 1e9;
    double meanError = 0.0;
    double bass = 0.0;
    double loudLow = 1e9, loudHigh = -1e9;
};

// What a listener hears of every head table with its tail, at both rates: each input channel alone keeps the
// listening rules, leaning the other way above 1 kHz no more than the measured responses at its loudspeakers'
// angles allow, its broadband mean within ILD_TOLERANCE_DB of theirs; pink noise on each channel, on all eight
// (each its own) and the same on all eight is as loud, both ears together, within LOUDNESS_TOLERANCE_DB as with the
// effect off.
constexpr double LOUDNESS_TOLERANCE_DB = 3.0;

int CheckListener(const Hrir& h, const Tables& t, bool report)
{
    int failures = 0;
    Margins m;
    auto fail = [&](size_t i, int rate, const std::string& what) {
        std::fprintf(stderr, "FAIL: room size %d, angle id %d, %d Hz, %s\n", HEAD_ROOMS[i / ANGLE_COUNT],
                     ANGLES[i % ANGLE_COUNT].angleId, rate, what.c_str());
        ++failures;
    };
    // What the measured responses give each channel of each arrangement at each rate, dB left over right per band.
    std::vector<double> measured[ANGLE_COUNT][2][8];
    for (int a = 0; a < ANGLE_COUNT; ++a) {
        for (int ch = 0; ch < 8; ++ch) {
            std::vector<double> ears[2];
            MeasuredChannel(h, ANGLES[a], ch, ears);
            const std::vector<std::complex<double>> spectra[2] = {listening::Spectrum(ears[0], GRID),
                                                                  listening::Spectrum(ears[1], GRID)};
            for (int r = 0; r < 2; ++r) {
                measured[a][r][ch] = listening::Differences(listening::Levels(ears, spectra, RATES[r]));
            }
        }
    }
    for (size_t i = 0; i < t.heads.size(); ++i) {
        const TableResponses rendered = RenderTable(t, i);
        for (int r = 0; r < 2; ++r) {
            const int rate = RATES[r];
            for (int ch = 0; ch < 8; ++ch) {
                const std::vector<double>& want = measured[i % ANGLE_COUNT][r][ch];
                const int side = listening::CHANNELS[ch].side;
                std::vector<double> lean(listening::BANDS);
                for (int b = 0; b < listening::BANDS; ++b) {
                    lean[b] = -side * want[b];
                }
                const listening::Verdict v = listening::Judge(
                    ch, listening::Levels(&rendered.ears[2 * ch], &rendered.spectra[2 * ch], rate), lean);
                const std::string name = listening::CHANNELS[ch].name;
                if (!v.faults.empty()) {
                    fail(i, rate, name + ":" + v.faults);
                }
                m.offCentre = std::max(m.offCentre, v.offCentre);
                m.beyond = std::max(m.beyond, v.beyond);
                m.bass = std::max(m.bass, v.bass);
                if (side != 0) {
                    const double error = v.mean - listening::BroadbandMean(want);
                    m.sideMean = std::min(m.sideMean, side * v.mean);
                    m.meanError = std::max(m.meanError, std::fabs(error));
                    if (std::fabs(error) > ILD_TOLERANCE_DB) {
                        fail(i, rate, name + ": broadband " + std::to_string(v.mean) + " dB, measured " +
                                          std::to_string(listening::BroadbandMean(want)));
                    }
                }
            }
            const std::vector<double> loud = Loudness(rendered, rate);
            for (int k = 0; k < LOUDNESS_CASES; ++k) {
                m.loudLow = std::min(m.loudLow, loud[k]);
                m.loudHigh = std::max(m.loudHigh, loud[k]);
                if (std::fabs(loud[k]) > LOUDNESS_TOLERANCE_DB) {
                    fail(i, rate, std::string("pink noise on ") + LOUDNESS_NAMES[k] + ", on against off " +
                                      std::to_string(loud[k]) + " dB");
                }
            }
            if (report) {
                std::printf("room size %d, angle id %2d, %d Hz: pink noise on against off (dB):",
                            HEAD_ROOMS[i / ANGLE_COUNT], ANGLES[i % ANGLE_COUNT].angleId, rate);
                for (int k = 0; k < LOUDNESS_CASES; ++k) {
                    std::printf(" %s %+.2f%s", LOUDNESS_NAMES[k], loud[k], k + 1 < LOUDNESS_CASES ? "," : "\n");
                }
            }
        }
    }
    if (report) {
        std::printf("every table at both rates: C and LFE within %.2f dB of the middle; the others %.2f dB or more "
                    "inside the bound on leaning the other way, broadband %.2f dB or more to their side and within "
                    "%.2f dB of the measured responses'; C's bass within %.2f dB of 1 kHz; pink noise on against off "
                    "%+.2f to %+.2f dB\n",
                    m.offCentre, -m.beyond, m.sideMean, m.meanError, m.bass, m.loudLow, m.loudHigh);
    }
    return failures;
}

// The bass as a room gives it: every loudspeaker of every head table in each band from 31.5 to 125 Hz at both ears
// within listening::CENTRE_DB of each other, and at full level, within listening::BASS_DB of its level (both
// ears) from 200 Hz to 1 kHz; every tail at both ears alike below TAIL_ALIKE_HZ, the ears' difference at least
// TAIL_ALIKE_DB under their sum (a coherence of 0.94 or more).
constexpr double TAIL_ALIKE_HZ = 150.0;
constexpr double TAIL_ALIKE_DB = 15.0;

int CheckBass(const Tables& t, bool report)
{
    int failures = 0;
    double worstDifference = 0.0, worstLevel = 0.0, worstTail = -1e9;
    for (size_t i = 0; i < t.heads.size(); ++i) {
        for (int spk = 0; spk < 5; ++spk) {
            std::vector<double> ears[2];
            for (int e = 0; e < 2; ++e) {
                const auto from = t.heads[i].begin() + (2 * spk + e) * HEAD_LEN;
                ears[e].assign(from, from + HEAD_LEN);
            }
            const listening::EarLevels l = listening::Levels(ears, FS);
            double mid = 0.0;
            for (int b = listening::FIRST_MEAN_BAND; b <= listening::BAND_1K; ++b) {
                mid += (l.band[0][b] + l.band[1][b]) / (listening::BAND_1K - listening::FIRST_MEAN_BAND + 1);
            }
            for (int b = 0; b <= listening::LAST_BASS_BAND; ++b) {
                const double difference = listening::Db(l.band[0][b] / l.band[1][b]);
                const double level = listening::Db((l.band[0][b] + l.band[1][b]) / mid);
                worstDifference = std::max(worstDifference, std::fabs(difference));
                worstLevel = std::max(worstLevel, std::fabs(level));
                if (std::fabs(difference) > listening::CENTRE_DB || std::fabs(level) > listening::BASS_DB) {
                    std::fprintf(stderr, "FAIL: head table %zu, loudspeaker %d at %s Hz: %+.2f dB between the ears, "
                                         "%+.2f dB against 200 Hz - 1 kHz\n",
                                 i, spk, listening::BAND_NAMES[b], difference, level);
                    ++failures;
                }
            }
        }
    }
    for (size_t i = 0; i < t.tails.size(); ++i) {
        const int n = TAILS[i].length;
        std::vector<double> difference(n), sum(n);
        for (int k = 0; k < n; ++k) {
            difference[k] = t.tails[i][k] - t.tails[i][n + k];
            sum[k] = t.tails[i][k] + t.tails[i][n + k];
        }
        const int grid = listening::Grid(n);
        const std::vector<std::complex<double>> d = listening::Spectrum(difference, grid);
        const std::vector<std::complex<double>> s = listening::Spectrum(sum, grid);
        double pd = 0.0, ps = 0.0;
        for (int k = 0; k * FS / grid < TAIL_ALIKE_HZ; ++k) {
            pd += std::norm(d[k]);
            ps += std::norm(s[k]);
        }
        worstTail = std::max(worstTail, listening::Db(pd / ps));
        if (listening::Db(pd / ps) > -TAIL_ALIKE_DB) {
            std::fprintf(stderr, "FAIL: %s: the ears' difference below %.0f Hz %.1f dB against their sum\n",
                         TAILS[i].name, TAIL_ALIKE_HZ, listening::Db(pd / ps));
            ++failures;
        }
    }
    if (report) {
        std::printf("bass: every loudspeaker's ears within %.2f dB of each other, and within %.2f dB of its level from "
                    "200 Hz to 1 kHz; every tail's ears' difference below %.0f Hz %.1f dB or more under their sum\n",
                    worstDifference, worstLevel, TAIL_ALIKE_HZ, -worstTail);
    }
    return failures;
}

// Shapes, finite values, symmetry, decaying tails, each channel's level difference between the ears and the
// cancellers' delayed identity; prints what fails (or, with report, every figure) and returns the number of
// failures.
int Validate(const Hrir& h, const Tables& t, bool report)
{
    int failures = 0;
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
        ++failures;
    };
    auto finite = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    if (t.heads.size() != 27 || t.tails.size() != 9 || t.cancel.size() != 5) {
        fail("table counts");
        return failures;
    }
    // Symmetric pairs of responses: L->left and R->right, L->right and R->left, C both ears, SL and SR likewise.
    const int mirror[10] = {3, 2, 1, 0, 5, 4, 9, 8, 7, 6};
    for (size_t i = 0; i < t.heads.size(); ++i) {
        const std::vector<float>& v = t.heads[i];
        if (v.size() != 10 * HEAD_LEN || !finite(v)) {
            fail("head table " + std::to_string(i) + " shape or values");
            continue;
        }
        for (int k = 0; k < 10; ++k) {
            if (!std::equal(v.begin() + k * HEAD_LEN, v.begin() + (k + 1) * HEAD_LEN,
                            v.begin() + mirror[k] * HEAD_LEN)) {
                fail("head table " + std::to_string(i) + " response " + std::to_string(k) + " not symmetric");
            }
        }
    }
    for (size_t i = 0; i < t.tails.size(); ++i) {
        const Tail& tail = TAILS[i];
        const std::vector<float>& v = t.tails[i];
        if (static_cast<int>(v.size()) != 2 * tail.length || tail.length % 512 != 0 || !finite(v)) {
            fail(std::string(tail.name) + " shape or values");
            continue;
        }
        for (int ear = 0; ear < 2; ++ear) {
            double prev = 1e300;
            if (report) {
                std::printf("%s ear %d partition energies (dB):", tail.name, ear);
            }
            for (int p = 0; p < tail.length / 512; ++p) {
                double e = Energy(v.data() + ear * tail.length + p * 512, 512);
                if (report) {
                    std::printf(" %.1f", 10.0 * std::log10(e));
                }
                if (!(e < prev)) {
                    fail(std::string(tail.name) + " energy does not decay at partition " + std::to_string(p));
                }
                prev = e;
            }
            if (report) {
                std::printf("\n");
            }
        }
    }
    if (report) {
        std::printf("level %.4f (%.1f dB) against the frontal direct sound at unit energy\n", t.level,
                    20.0 * std::log10(t.level));
    }
    failures += CheckBass(t, report);
    failures += CheckListener(h, t, report);
    for (size_t i = 0; i < t.cancel.size(); ++i) {
        if (t.cancel[i].size() != 2 * CANCEL_TAPS || !finite(t.cancel[i])) {
            fail("canceller " + std::to_string(CANCEL_ANGLES[i]) + " shape or values");
            continue;
        }
        CancelFigures f = MeasureCanceller(h, CANCEL_ANGLES[i], t.cancel[i].data());
        if (report) {
            std::printf("canceller %2d degrees: diagonal within +-%.3f dB in third octaves, +-%.3f dB bin by bin, crosstalk %.1f dB on average and %.1f dB "
                        "at most, distance to the delayed identity %.3f (200 Hz - 6 kHz)\n",
                        CANCEL_ANGLES[i], f.worstThirdDb, f.worstDiagonalDb, f.meanOffDb, f.worstOffDb, f.worstDelayError);
        }
        if (f.worstDiagonalDb > 1.0) {
            fail("canceller " + std::to_string(CANCEL_ANGLES[i]) + " diagonal outside +-1 dB bin by bin");
        }
        if (f.meanOffDb > -10.0) {
            fail("canceller " + std::to_string(CANCEL_ANGLES[i]) + " crosstalk above -10 dB on average");
        }
    }
    return failures;
}

int Check(const char* path, const Hrir& h, const Tables& t)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<double> have = GeneratedTableNumbers(text.str());
    std::vector<double> want = GeneratedTableNumbers(Text(t));
    if (have.size() != want.size()) {
        std::fprintf(stderr, "%s: %zu numbers, the generator makes %zu\n", path, have.size(), want.size());
        return 1;
    }
    // Whole multiples of the quantum: a step or two apart where another machine's transforms round differently.
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::fabs(have[i] - want[i]) > 2.0 + 1e-6 * std::fabs(want[i])) {
            std::fprintf(stderr, "%s: number %zu is %.9g, the generator makes %.9g\n", path, i, have[i], want[i]);
            return 1;
        }
    }
    return Validate(h, t, false) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SOFA [--report | --check FILE]\n", argv[0]);
        return 2;
    }
    Hrir h = LoadSofa(argv[1]);
    Tables t = Make(h);
    int rc = 0;
    if (argc >= 3 && std::strcmp(argv[2], "--report") == 0) {
        rc = Validate(h, t, true) == 0 ? 0 : 1;
    } else if (argc >= 4 && std::strcmp(argv[2], "--check") == 0) {
        rc = Check(argv[3], h, t);
    } else {
        std::fputs(Text(t).c_str(), stdout);
    }
    fftw_cleanup();
    return rc;
}
