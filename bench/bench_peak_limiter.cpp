// The peak limiter in frames per second on 512-frame chunks, quiet (constant gain) and loud (moving gain),
// beside a plain copy of the same planes as the reference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/peak_limiter.h"
#include "platform/host/kernel_host.h"

namespace {

constexpr int kFrames = 512;

struct Planes {
    explicit Planes(int channels, float amplitude) : channels(channels), store(channels, std::vector<float>(kFrames)),
                                                      copy(kFrames)
    {
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < kFrames; ++i) {
                store[c][i] = amplitude * std::sin(0.01f * static_cast<float>(i * (c + 1)));
            }
            p[c] = store[c].data();
        }
    }
    int channels;
    std::vector<std::vector<float>> store;
    std::vector<float> copy;
    float* p[8] = {};
};

void SetRate(benchmark::State& state)
{
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                    benchmark::Counter::kIsRate);
}

void BM_CopyReference(benchmark::State& state)
{
    Planes planes(static_cast<int>(state.range(0)), 0.5f);
    for (auto _ : state) {
        for (int c = 0; c < planes.channels; ++c) {
            std::memcpy(planes.copy.data(), planes.p[c], kFrames * sizeof(float));
            benchmark::ClobberMemory();
            std::memcpy(planes.p[c], planes.copy.data(), kFrames * sizeof(float));
        }
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

// range(1): 0 quiet, the gain stays put; 1 loud, the limiter keeps attacking and releasing.
void BM_PeakLimiter(benchmark::State& state)
{
    platform::Kernel kernel;
    const int channels = static_cast<int>(state.range(0));
    const bool loud = state.range(1) != 0;
    Planes planes(channels, loud ? 3.0f : 0.5f);
    Planes source(channels, loud ? 3.0f : 0.5f);
    CPeakLimiter* limiter = new (NonPagedPoolNx, MakePoolTag('U', 'S', 'B', 'S')) CPeakLimiter();
    limiter->Allocate();
    limiter->SetLinkMode(0);
    limiter->SetGain(1.0f);
    limiter->SetCeiling(1.0f);
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.nChannels = static_cast<WORD>(channels);
    limiter->SetFormat(&format);
    for (auto _ : state) {
        limiter->Process(planes.p, kFrames);
        benchmark::ClobberMemory();
        if (loud) {
            // Keep the level up, or the loud case decays into the quiet one.
            state.PauseTiming();
            for (int c = 0; c < channels; ++c) {
                std::memcpy(planes.p[c], source.p[c], kFrames * sizeof(float));
            }
            state.ResumeTiming();
        }
    }
    SetRate(state);
    limiter->FreeBuffers();
    delete limiter;
}

BENCHMARK(BM_CopyReference)->Arg(2)->Arg(8);
BENCHMARK(BM_PeakLimiter)->Args({2, 0})->Args({2, 1})->Args({8, 0})->Args({8, 1});

}  // namespace

BENCHMARK_MAIN();
