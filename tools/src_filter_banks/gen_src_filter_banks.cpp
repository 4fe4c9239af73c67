// Generates the stream converter's filter banks: Kaiser-windowed sinc low-pass prototypes, written as C++
// constant tables for driver/dsp.
//
//   gen_src_filter_banks                 writes the tables to standard output
//   gen_src_filter_banks --report        prints each prototype's measured pass-band ripple and stop-band level
//   gen_src_filter_banks --check FILE    exits 1 unless FILE holds the tables this program makes
//
// Each bank is a prototype at L times the rate of its input (L = the interpolation factor it serves), cut off at
// fc (a fraction of the prototype's rate), with a Kaiser window whose beta gives about A dB of stop-band
// rejection. The polyphase banks (U and D) are stored as L rows: row p holds taps p, p + L, p + 2L, ... of the
// prototype, so that row p, tap t weights the input t samples back when the output falls at phase p.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/generated_table_check.h"

namespace {

struct Bank {
    const char* name;      // the table's name
    const char* use;       // what it serves
    int length;            // prototype taps
    int phases;            // L: 1 for a plain table, else the number of rows
    double fc;             // cut-off, fraction of the prototype rate (-6 dB point)
    double attenuation;    // target stop-band rejection, dB
    double gain;           // DC gain of the whole prototype
    double passEdge;       // for the report: pass-band edge, fraction of the prototype rate
    double stopEdge;       // for the report: stop-band edge
};

// 44.1 kHz and 48 kHz meet at 7.056 MHz = 160 x 44100 = 147 x 48000, where both 147/160 prototypes live; with
// 20 or 24 taps a phase their transition band is about 9 kHz wide. Bank U (up) is cut at 22.05 kHz: flat to
// 17.6 kHz, and every image of the 44.1 kHz input from 26.5 kHz on (all that would fold below 21.5 kHz at 48 kHz)
// rejected. Bank D (down) is cut at 21 kHz: flat to 16.5 kHz, and from 25.5 kHz on, so that the images of the
// upsampling, which fold back into the 44.1 kHz output, are rejected wherever they would land below 18.6 kHz.
// The by-2 and by-4 banks keep 0.42 of the lower rate flat and reject from 0.58 of it, so that nothing folds or
// images back below 0.42.
const Bank BANKS[] = {
    {"SRC_BANK_X2", "by-2 stage, up 2 or down 2", 66, 1, 0.25, 80.0, 1.0, 0.21, 0.29},
    {"SRC_BANK_X4", "by-4 stage, up 4 or down 4", 132, 1, 0.125, 80.0, 1.0, 0.105, 0.145},
    {"SRC_BANK_U", "147/160 stage up, 44100 -> 48000: 160 phases of 20 taps", 3200, 160, 22050.0 / 7056000.0, 66.0,
     160.0, 17600.0 / 7056000.0, 26500.0 / 7056000.0},
    {"SRC_BANK_D", "147/160 stage down, 48000 -> 44100: 147 phases of 24 taps", 3528, 147, 21000.0 / 7056000.0, 66.0,
     147.0, 16500.0 / 7056000.0, 25500.0 / 7056000.0},
};

double BesselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) {
            break;
        }
    }
    return sum;
}

double KaiserBeta(double a)
{
    if (a > 50.0) {
        return 0.1102 * (a - 8.7);
    }
    if (a >= 21.0) {
        return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    }
    return 0.0;
}

std::vector<double> Prototype(const Bank& b)
{
    const double pi = 3.14159265358979323846;
    const double beta = KaiserBeta(b.attenuation);
    const double centre = (b.length - 1) / 2.0;
    std::vector<double> h(b.length);
    double sum = 0.0;
    for (int n = 0; n < b.length; ++n) {
        double x = n - centre;
        double sinc = x == 0.0 ? 2.0 * b.fc : std::sin(2.0 * pi * b.fc * x) / (pi * x);
        double r = 2.0 * x / (b.length - 1);
        double w = BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / BesselI0(beta);
        h[n] = sinc * w;
        sum += h[n];
    }
    for (double& v : h) {
        v *= b.gain / sum;
    }
    return h;
}

double MagnitudeDb(const std::vector<double>& h, double f, double gain)
{
    const double pi = 3.14159265358979323846;
    double re = 0.0;
    double im = 0.0;
    for (size_t n = 0; n < h.size(); ++n) {
        re += h[n] * std::cos(2.0 * pi * f * n);
        im -= h[n] * std::sin(2.0 * pi * f * n);
    }
    return 20.0 * std::log10(std::sqrt(re * re + im * im) / gain + 1e-300);
}

void Report(const Bank& b)
{
    std::vector<double> h = Prototype(b);
    double ripple = 0.0;
    for (int i = 0; i <= 400; ++i) {
        ripple = std::max(ripple, std::fabs(MagnitudeDb(h, b.passEdge * i / 400.0, b.gain)));
    }
    double stop = -1000.0;
    for (int i = 0; i <= 4000; ++i) {
        double f = b.stopEdge + (0.5 - b.stopEdge) * i / 4000.0;
        stop = std::max(stop, MagnitudeDb(h, f, b.gain));
    }
    std::printf("%-12s taps %4d  L %3d  beta %.4f  pass ripple %.4f dB to %.5f  stop %.1f dB from %.5f\n", b.name,
                b.length, b.phases, KaiserBeta(b.attenuation), ripple, b.passEdge, stop, b.stopEdge);
}

std::string Tables()
{
    std::ostringstream out;
    out << "// Generated by tools/src_filter_banks (gen_src_filter_banks); do not edit.\n"
           "// Kaiser-windowed sinc prototypes; the parameters of each are in the generator.\n";
    char num[64];
    for (const Bank& b : BANKS) {
        std::vector<double> h = Prototype(b);
        int rows = b.phases;
        int taps = b.length / b.phases;
        out << "\n// " << b.use << ": " << b.length << " taps, cut-off " << b.fc << " of the prototype rate, Kaiser "
            << b.attenuation << " dB, DC gain " << b.gain << ".\n";
        if (rows == 1) {
            out << "const float " << b.name << "[" << b.length << "] = {\n";
        } else {
            out << "const float " << b.name << "[" << rows << "][" << taps << "] = {\n";
        }
        for (int p = 0; p < rows; ++p) {
            out << (rows == 1 ? "" : "    {\n");
            for (int t = 0; t < taps; ++t) {
                std::snprintf(num, sizeof num, "%.9gf", static_cast<double>(static_cast<float>(h[p + t * rows])));
                out << ((t % 6) == 0 ? (rows == 1 ? "    " : "        ") : " ") << num << ",";
                if ((t % 6) == 5 || t + 1 == taps) {
                    out << "\n";
                }
            }
            out << (rows == 1 ? "" : "    },\n");
        }
        out << "};\n";
    }
    return out.str();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--report") == 0) {
        for (const Bank& b : BANKS) {
            Report(b);
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        return CheckGeneratedTable(argv[2], Tables());
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: gen_src_filter_banks [--report | --check FILE]\n");
        return 2;
    }
    std::fputs(Tables().c_str(), stdout);
    return 0;
}
