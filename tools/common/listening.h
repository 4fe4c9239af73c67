// What a listener hears of one input channel of the 7250's effects: its responses at the two ears, measured in
// the third-octave bands from 31.5 Hz to 16 kHz and at steady bass tones, and the rules that put every channel where
// it belongs. The tables' generators hold their tables to these rules (--check), and the tests that play through
// the driver hold the driver to them.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

namespace listening {

inline double Db(double powerRatio) { return 10.0 * std::log10(powerRatio); }

// The spectrum (bins 0 to n / 2) of x cut or padded with zeros to n samples.
inline std::vector<std::complex<double>> Spectrum(std::vector<double> x, int n)
{
    x.resize(static_cast<size_t>(n), 0.0);
    std::vector<std::complex<double>> spectrum(static_cast<size_t>(n / 2 + 1));
    fftw_plan plan =
        fftw_plan_dft_r2c_1d(n, x.data(), reinterpret_cast<fftw_complex*>(spectrum.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return spectrum;
}

// Third-octave bands from 31.5 Hz to 16 kHz: centres 1000 x 2^(k / 3), each reaching a sixth of an octave either
// side. The broadband mean takes the bands from 200 Hz to 5 kHz; the bass bands are 40 to 125 Hz.
constexpr int BANDS = 28;
constexpr int BAND_1K = 15;
constexpr int FIRST_MEAN_BAND = 8;
constexpr int LAST_MEAN_BAND = 22;
constexpr int FIRST_BASS_BAND = 1;
constexpr int LAST_BASS_BAND = 6;
inline const char* const BAND_NAMES[BANDS] = {"31.5", "40",   "50",   "63",  "80",   "100", "125",   "160",
                                              "200",  "250",  "315",  "400", "500",  "630", "800",   "1k",
                                              "1.25k", "1.6k", "2k",  "2.5k", "3.15k", "4k", "5k",   "6.3k",
                                              "8k",   "10k",  "12.5k", "16k"};
inline double BandCentre(int b) { return 1000.0 * std::pow(2.0, (b - BAND_1K) / 3.0); }

// Steady tones at which C and LFE must reach both ears alike.
inline const double BASS_TONES[6] = {40, 50, 63, 80, 100, 125};
constexpr int TONES = 6;

// The grid a response's levels are read on: the response padded to a power of two at least four times its length
// and 32768 points, fine enough to take the mean over the narrowest band (7 Hz) of every response.
inline int Grid(size_t length)
{
    int n = 32768;
    while (static_cast<size_t>(n) < 4 * length) {
        n *= 2;
    }
    return n;
}

// Mean power in each band of a spectrum (bins 0 to n / 2 of a response padded to n points) at a rate, which is
// what noise of even density over the band takes from the response; NaN for a band that reaches above half the
// rate.
inline std::vector<double> BandPowers(const std::vector<std::complex<double>>& spectrum, double rate)
{
    const double n = 2.0 * static_cast<double>(spectrum.size() - 1);
    std::vector<double> power(BANDS, 0.0);
    for (int b = 0; b < BANDS; ++b) {
        const double lo = BandCentre(b) * std::pow(2.0, -1.0 / 6), hi = BandCentre(b) * std::pow(2.0, 1.0 / 6);
        if (hi >= rate / 2.0) {
            power[b] = std::nan("");
            continue;
        }
        int count = 0;
        for (int k = static_cast<int>(std::ceil(lo * n / rate)); k * rate / n < hi; ++k) {
            power[b] += std::norm(spectrum[k]);
            ++count;
        }
        power[b] /= count;
    }
    return power;
}

// The power a steady tone of frequency f takes from a response at a rate.
inline double TonePower(const std::vector<double>& x, double f, double rate)
{
    const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * f / rate);
    std::complex<double> phase = 1.0, sum = 0.0;
    for (double v : x) {
        sum += v * phase;
        phase *= step;
    }
    return std::norm(sum);
}

// The eight input channels of a 7.1 stream and the side each belongs to (1 left, -1 right, 0 the middle).
struct Channel {
    const char* name;
    int side;
};
inline const Channel CHANNELS[8] = {{"FL", 1}, {"FR", -1}, {"C", 0},  {"LFE", 0},
                                    {"SL", 1}, {"SR", -1}, {"BL", 1}, {"BR", -1}};
constexpr size_t CENTRE = 2;

// One input channel at both ears: the power in each band and at each bass tone.
struct EarLevels {
    std::vector<double> band[2];
    double tone[2][TONES];
};

// From the responses and their spectra (the same samples serve any rate).
inline EarLevels Levels(const std::vector<double>* ears, const std::vector<std::complex<double>>* spectra, double rate)
{
    EarLevels l;
    for (int e = 0; e < 2; ++e) {
        l.band[e] = BandPowers(spectra[e], rate);
        for (int t = 0; t < TONES; ++t) {
            l.tone[e][t] = TonePower(ears[e], BASS_TONES[t], rate);
        }
    }
    return l;
}

inline EarLevels Levels(const std::vector<double> (&ears)[2], double rate)
{
    const int n = Grid(std::max(ears[0].size(), ears[1].size()));
    const std::vector<std::complex<double>> spectra[2] = {Spectrum(ears[0], n), Spectrum(ears[1], n)};
    return Levels(ears, spectra, rate);
}

// The level difference (dB, left over right) in each band.
inline std::vector<double> Differences(const EarLevels& l)
{
    std::vector<double> d(BANDS);
    for (int b = 0; b < BANDS; ++b) {
        d[b] = Db(l.band[0][b] / l.band[1][b]);
    }
    return d;
}

// The mean of the differences over the bands from 200 Hz to 5 kHz.
inline double BroadbandMean(const std::vector<double>& differences)
{
    double sum = 0.0;
    for (int b = FIRST_MEAN_BAND; b <= LAST_MEAN_BAND; ++b) {
        sum += differences[b];
    }
    return sum / (LAST_MEAN_BAND - FIRST_MEAN_BAND + 1);
}

// The rules, in dB: C and LFE within CENTRE_DB of the middle in every band and at every bass tone; any other
// channel no more than WRONG_SIDE_DB towards the other side below 1 kHz, and from 1 kHz up no more than that beyond
// `lean` (per band: how far what the measured head responses alone give at its loudspeakers' angles leans that
// way; zeros where there are none), and at least SIDE_MEAN_DB towards its side as the broadband mean; C, both ears
// together, in every bass band within BASS_DB of its level at 1 kHz.
constexpr double CENTRE_DB = 1.0;
constexpr double WRONG_SIDE_DB = 1.0;
constexpr double SIDE_MEAN_DB = 3.0;
constexpr double BASS_DB = 6.0;

// How a channel kept the rules: what it broke, and how near it came to each.
struct Verdict {
    std::string faults;         // empty when it kept them all
    double mean = 0.0;          // its broadband mean
    double offCentre = 0.0;     // C and LFE: the largest distance from the middle, bands and tones
    double beyond = -1e9;       // the others: the largest lean towards the other side beyond what is allowed
    double bass = 0.0;          // C: the largest distance of a bass band from 1 kHz
};

inline Verdict Judge(size_t ch, const EarLevels& l, const std::vector<double>& lean)
{
    Verdict v;
    const int side = CHANNELS[ch].side;
    const std::vector<double> d = Differences(l);
    char text[160];
    for (int b = 0; b < BANDS; ++b) {
        if (std::isnan(d[b])) {
            continue;
        }
        if (side == 0) {
            v.offCentre = std::max(v.offCentre, std::fabs(d[b]));
            if (std::fabs(d[b]) > CENTRE_DB) {
                std::snprintf(text, sizeof text, " %s Hz %+.2f dB off the middle;", BAND_NAMES[b], d[b]);
                v.faults += text;
            }
            continue;
        }
        const double allowed = WRONG_SIDE_DB + (b >= BAND_1K ? std::max(0.0, lean[b]) : 0.0);
        v.beyond = std::max(v.beyond, -side * d[b] - allowed);
        if (-side * d[b] > allowed) {
            std::snprintf(text, sizeof text, " %s Hz %+.2f dB, towards the other side (%.2f dB allowed);",
                          BAND_NAMES[b], d[b], allowed);
            v.faults += text;
        }
    }
    v.mean = BroadbandMean(d);
    if (side != 0 && side * v.mean < SIDE_MEAN_DB) {
        std::snprintf(text, sizeof text, " broadband %+.2f dB;", v.mean);
        v.faults += text;
    }
    if (side == 0) {
        for (int t = 0; t < TONES; ++t) {
            const double dt = Db(l.tone[0][t] / l.tone[1][t]);
            v.offCentre = std::max(v.offCentre, std::fabs(dt));
            if (std::fabs(dt) > CENTRE_DB) {
                std::snprintf(text, sizeof text, " a %g Hz tone %+.2f dB off the middle;", BASS_TONES[t], dt);
                v.faults += text;
            }
        }
    }
    if (ch == CENTRE) {
        const double at1k = l.band[0][BAND_1K] + l.band[1][BAND_1K];
        for (int b = FIRST_BASS_BAND; b <= LAST_BASS_BAND; ++b) {
            const double db = Db((l.band[0][b] + l.band[1][b]) / at1k);
            v.bass = std::max(v.bass, std::fabs(db));
            if (std::fabs(db) > BASS_DB) {
                std::snprintf(text, sizeof text, " %s Hz %+.2f dB against 1 kHz;", BAND_NAMES[b], db);
                v.faults += text;
            }
        }
    }
    return v;
}

// The room a listener hears in one channel's responses at both ears: how much of its energy comes late, and how
// fast that late sound dies away. A response's direct sound is its largest sample at either ear; what arrives
// LATE_AFTER_S or more after it is the room's (the reflections that fuse with the direct sound come sooner).
constexpr double LATE_AFTER_S = 0.005;

inline size_t DirectSound(const std::vector<double> (&ears)[2])
{
    size_t at = 0;
    double most = 0.0;
    for (const std::vector<double>& ear : ears) {
        for (size_t i = 0; i < ear.size(); ++i) {
            if (std::fabs(ear[i]) > most) {
                most = std::fabs(ear[i]);
                at = i;
            }
        }
    }
    return at;
}

// Each ear's response from LATE_AFTER_S after the direct sound on (the late sound), the rest zeros, and its
// spectrum on a grid twice its length or more.
struct LateSound {
    std::vector<double> ears[2];
    std::vector<std::complex<double>> spectra[2];
    int n = 0;
    LateSound(const std::vector<double> (&responses)[2], double rate)
    {
        const size_t from = DirectSound(responses) + static_cast<size_t>(std::lround(LATE_AFTER_S * rate));
        n = 1;
        while (static_cast<size_t>(n) < 2 * responses[0].size()) {
            n *= 2;
        }
        for (int e = 0; e < 2; ++e) {
            ears[e] = responses[e];
            std::fill(ears[e].begin(), ears[e].begin() + static_cast<ptrdiff_t>(std::min(from, ears[e].size())), 0.0);
            spectra[e] = Spectrum(ears[e], n);
        }
    }
};

// The late sound's share of the channel's energy, both ears together (dB), over the band a listener hears (up to
// 20 kHz: a preset of a high rate carries more above it in its direct sound than in its reverberation).
inline double LateEnergyDb(const std::vector<double> (&ears)[2], const LateSound& late, double rate)
{
    double whole = 0.0, part = 0.0;
    for (int e = 0; e < 2; ++e) {
        const std::vector<std::complex<double>> all = Spectrum(ears[e], late.n);
        for (int k = 0; k <= late.n / 2 && k * rate / late.n <= 20000.0; ++k) {
            whole += std::norm(all[static_cast<size_t>(k)]);
            part += std::norm(late.spectra[e][static_cast<size_t>(k)]);
        }
    }
    return Db(part / whole);
}

// The late sound's decay time (s) in the octave around 1 kHz: its energy there, both ears together, integrated
// backwards from the end (what is still to come at each moment), a straight line fitted to that curve from where
// it is 5 dB down to where it is 25 dB down, and the time that line takes to fall by 60 dB. NaN when the curve
// does not reach 25 dB down.
inline double DecayTime(const LateSound& late, double rate)
{
    std::vector<double> energy(late.ears[0].size(), 0.0);
    for (std::vector<std::complex<double>> s : late.spectra) {
        for (size_t k = 0; k < s.size(); ++k) {
            const double f = static_cast<double>(k) * rate / late.n;
            if (f < 1000.0 / std::sqrt(2.0) || f > 1000.0 * std::sqrt(2.0)) {
                s[k] = 0.0;
            }
        }
        std::vector<double> band(static_cast<size_t>(late.n));
        fftw_plan plan =
            fftw_plan_dft_c2r_1d(late.n, reinterpret_cast<fftw_complex*>(s.data()), band.data(), FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        for (size_t i = 0; i < energy.size(); ++i) {
            energy[i] += band[i] * band[i];
        }
    }
    if (energy.empty()) {
        return std::nan("");
    }
    std::vector<double> toCome(energy.size());
    double sum = 0.0;
    for (size_t i = energy.size(); i-- > 0;) {
        sum += energy[i];
        toCome[i] = sum;
    }
    // Least squares over the points from 5 to 25 dB down (time in s, level in dB).
    double t1 = 0.0, d1 = 0.0, tt = 0.0, td = 0.0;
    int count = 0;
    for (size_t i = 0; i < toCome.size(); ++i) {
        const double d = Db(toCome[i] / toCome[0]), t = static_cast<double>(i) / rate;
        if (d < -25.0) {
            break;
        }
        if (d <= -5.0) {
            t1 += t;
            d1 += d;
            tt += t * t;
            td += t * d;
            ++count;
        }
    }
    if (count < 2 || !(Db(toCome.back() / toCome[0]) <= -25.0)) {
        return std::nan("");
    }
    return -60.0 * (count * tt - t1 * t1) / (count * td - t1 * d1);
}

// The room's rules: the late sound between LATE_MIN_DB and LATE_MAX_DB of each channel's energy, decaying in
// DECAY_MIN_S to DECAY_MAX_S; and, as the room carries each loudspeaker to both ears, no channel further than
// SIDE_MEAN_MAX_DB to its side as the broadband mean (`mean`, Judge's).
constexpr double LATE_MIN_DB = -15.0;
constexpr double LATE_MAX_DB = -6.0;
constexpr double DECAY_MIN_S = 0.2;
constexpr double DECAY_MAX_S = 0.5;
constexpr double SIDE_MEAN_MAX_DB = 15.0;

struct Room {
    std::string faults;  // empty when it kept them all
    double late = 0.0;   // dB
    double decay = 0.0;  // s
};

inline Room JudgeRoom(size_t ch, const std::vector<double> (&ears)[2], double rate, double mean)
{
    Room r;
    const LateSound late(ears, rate);
    r.late = LateEnergyDb(ears, late, rate);
    r.decay = DecayTime(late, rate);
    char text[160];
    if (!(r.late >= LATE_MIN_DB && r.late <= LATE_MAX_DB)) {
        std::snprintf(text, sizeof text, " late sound %.2f dB of the whole;", r.late);
        r.faults += text;
    }
    if (!(r.decay >= DECAY_MIN_S && r.decay <= DECAY_MAX_S)) {
        std::snprintf(text, sizeof text, " decay time %.3f s at 1 kHz;", r.decay);
        r.faults += text;
    }
    if (CHANNELS[ch].side * mean > SIDE_MEAN_MAX_DB) {
        std::snprintf(text, sizeof text, " broadband %+.2f dB, heard in one ear only;", mean);
        r.faults += text;
    }
    return r;
}

// Each band's level at both ears and their difference, one band a line.
inline std::string Table(const EarLevels& l)
{
    std::string out;
    char line[120];
    for (int b = 0; b < BANDS; ++b) {
        std::snprintf(line, sizeof line, "\n  %5s Hz: left %6.1f dB, right %6.1f dB, difference %+.2f", BAND_NAMES[b],
                      Db(l.band[0][b]), Db(l.band[1][b]), Db(l.band[0][b] / l.band[1][b]));
        out += line;
    }
    return out;
}

}  // namespace listening
