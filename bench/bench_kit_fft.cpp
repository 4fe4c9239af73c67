// The kit's real FFT beside FFTW's real transform of the same size (single precision, in-place-free plans made
// with FFTW_MEASURE), forward and inverse, in one run; and the packed-spectrum multiply-accumulate the
// convolution engines spend most of their time in. The ratio to read is kit time / FFTW time per size.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <cmath>
#include <vector>

#include "platform/kit_fft.h"

namespace {

std::vector<float> Signal(int n)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = std::sin(0.013f * i) + 0.25f * std::cos(0.71f * i);
    }
    return v;
}

void SetCounters(benchmark::State& state, int n)
{
    state.counters["transforms/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                        benchmark::Counter::kIsRate);
    state.SetLabel("N = " + std::to_string(n));
}

// One forward and one inverse transform per iteration.
void BM_KitFFT(benchmark::State& state)
{
    const int order = static_cast<int>(state.range(0));
    const int n = 1 << order;
    KitFFTSpec_R_32f* spec = nullptr;
    if (KitFFTInitAlloc_R_32f(&spec, order, KIT_FFT_DIV_INV_BY_N) != KIT_OK) {
        state.SkipWithError("no set-up");
        return;
    }
    std::vector<float> x = Signal(n), y(n);
    for (auto _ : state) {
        KitFFTFwd_RToPack_32f(x.data(), y.data(), spec, nullptr);
        KitFFTInv_PackToR_32f_I(y.data(), spec, nullptr);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    SetCounters(state, n);
    KitFFTFree_R_32f(spec);
}

void BM_FftwReference(benchmark::State& state)
{
    const int n = 1 << state.range(0);
    float* x = fftwf_alloc_real(n);
    float* y = fftwf_alloc_real(n);
    fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, x, spectrum, FFTW_MEASURE);
    fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, spectrum, y, FFTW_MEASURE);
    std::vector<float> s = Signal(n);
    std::copy(s.begin(), s.end(), x);
    const float scale = 1.0f / n;
    for (auto _ : state) {
        fftwf_execute(fwd);
        fftwf_execute(inv);
        // The kit's inverse is scaled; FFTW's is not.
        for (int i = 0; i < n; ++i) {
            y[i] *= scale;
        }
        benchmark::DoNotOptimize(y);
        benchmark::ClobberMemory();
    }
    SetCounters(state, n);
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(x);
    fftwf_free(y);
    fftwf_free(spectrum);
}

// acc += a x b over packed spectra of 1024 floats.
void BM_KitAddProductPack(benchmark::State& state)
{
    const int n = 1024;
    std::vector<float> a = Signal(n), b = Signal(n), acc(n);
    for (auto _ : state) {
        KitAddProductPack_32f(a.data(), b.data(), acc.data(), n);
        benchmark::DoNotOptimize(acc.data());
        benchmark::ClobberMemory();
    }
    state.counters["products/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same product on FFTW's complex layout, written plainly: what an FFTW-based engine would run.
void BM_ComplexMultiplyAccumulateReference(benchmark::State& state)
{
    const int bins = 513;
    std::vector<float> a = Signal(2 * bins), b = Signal(2 * bins), acc(2 * bins);
    for (auto _ : state) {
        for (int k = 0; k < bins; ++k) {
            const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
            acc[2 * k] += ar * br - ai * bi;
            acc[2 * k + 1] += ar * bi + ai * br;
        }
        benchmark::DoNotOptimize(acc.data());
        benchmark::ClobberMemory();
    }
    state.counters["products/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_KitFFT)->DenseRange(8, 12, 1);
BENCHMARK(BM_FftwReference)->DenseRange(8, 12, 1);
BENCHMARK(BM_KitAddProductPack);
BENCHMARK(BM_ComplexMultiplyAccumulateReference);

BENCHMARK_MAIN();
