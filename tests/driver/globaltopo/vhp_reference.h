// A reference for the headphone virtualiser, written from what it must compute rather than how: each ear is the
// sum over loudspeakers of the input convolved (FFTW, in double precision) with that loudspeaker's whole response
// (its head response, then the shared tail from sample 1024), doubled and delayed by the pass-through stage.
#pragma once

#include <fftw3.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "globaltopo/common/VHP/headphone_tables.h"

namespace vhp_test {

// Linear convolution of x with h, the first x.size() samples.
inline std::vector<double> Convolve(const std::vector<double>& x, const std::vector<double>& h)
{
    size_t n = 1;
    while (n < x.size() + h.size()) {
        n *= 2;
    }
    std::vector<double> a(n, 0.0), b(n, 0.0), y(n);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(h.begin(), h.end(), b.begin());
    std::vector<std::complex<double>> fa(n / 2 + 1), fb(n / 2 + 1);
    fftw_plan pa = fftw_plan_dft_r2c_1d(static_cast<int>(n), a.data(), reinterpret_cast<fftw_complex*>(fa.data()),
                                        FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(static_cast<int>(n), b.data(), reinterpret_cast<fftw_complex*>(fb.data()),
                                        FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    for (size_t k = 0; k < fa.size(); ++k) {
        fa[k] *= fb[k] / static_cast<double>(n);
    }
    fftw_plan pi = fftw_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(fa.data()), y.data(),
                                        FFTW_ESTIMATE);
    fftw_execute(pi);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(pi);
    y.resize(x.size());
    return y;
}

// The whole response of loudspeaker spk (L, R, C, SL, SR) at one ear (0 left, 1 right).
inline std::vector<double> WholeResponse(const VhpResponseRow& row, int spk, int ear)
{
    std::vector<double> h(VHP_HEAD_LEN + row.tailLen);
    const LONG* head = row.head + (2 * spk + ear) * VHP_HEAD_LEN;
    for (int i = 0; i < VHP_HEAD_LEN; ++i) {
        h[i] = VhpTableValue(head[i]);
    }
    for (int i = 0; i < row.tailLen; ++i) {
        h[VHP_HEAD_LEN + i] = VhpTableValue(row.tail[ear * row.tailLen + i]);
    }
    return h;
}

// The two ears for planar inputs in channel order L, R, C, LFE, SL, SR, BL, BR (2, 6 or 8 of them): the LFE
// plays on L and R, with 8 inputs the back pair joins the surrounds (0.95 own side, 0.312 other side, plus the
// back channel), then doubled and delayed by `delay` samples.
inline std::vector<std::vector<double>> Render(const VhpResponseRow& row, const std::vector<std::vector<double>>& in,
                                               size_t delay)
{
    const size_t n = in[0].size();
    const size_t channels = in.size();
    std::vector<std::vector<double>> spk(channels == 2 ? 2 : 5, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) {
        double lfe = channels > 2 ? in[3][i] : 0.0;
        spk[0][i] = in[0][i] + lfe;
        spk[1][i] = in[1][i] + lfe;
        if (channels > 2) {
            spk[2][i] = in[2][i];
            spk[3][i] = in[4][i];
            spk[4][i] = in[5][i];
        }
        if (channels == 8) {
            spk[3][i] = 0.95 * in[4][i] + 0.312 * in[5][i] + in[6][i];
            spk[4][i] = 0.312 * in[4][i] + 0.95 * in[5][i] + in[7][i];
        }
    }
    std::vector<std::vector<double>> ears(2, std::vector<double>(n, 0.0));
    for (int ear = 0; ear < 2; ++ear) {
        for (size_t s = 0; s < spk.size(); ++s) {
            std::vector<double> y = Convolve(spk[s], WholeResponse(row, static_cast<int>(s), ear));
            for (size_t i = delay; i < n; ++i) {
                ears[ear][i] += 2.0 * y[i - delay];
            }
        }
    }
    return ears;
}

// Deterministic white noise in [-amplitude, amplitude].
inline std::vector<double> Noise(size_t n, uint64_t seed, double amplitude)
{
    std::vector<double> v(n);
    for (double& x : v) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x = amplitude * (static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    }
    return v;
}

}  // namespace vhp_test
