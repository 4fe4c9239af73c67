// The processing chain's per-chunk conversions (PCM to float planes and back, 512 frames) in frames per second,
// beside a plain copy of the same bytes there and back as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/kit.h"

namespace {

constexpr int kFrames = 512;

struct Chunk {
    explicit Chunk(int channels, int bytesPerSample)
        : channels(channels), bytes(kFrames * channels * bytesPerSample), pcm(bytes), copy(bytes),
          flat(kFrames * channels), planeStore(channels, std::vector<float>(kFrames))
    {
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<UCHAR>(i * 131u);
        }
        for (int c = 0; c < channels; ++c) {
            planes[c] = planeStore[c].data();
        }
    }
    int channels;
    size_t bytes;
    std::vector<UCHAR> pcm, copy;
    std::vector<float> flat;
    std::vector<std::vector<float>> planeStore;
    float* planes[KIT_MAX_PLANES] = {};
};

void SetRate(benchmark::State& state)
{
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                    benchmark::Counter::kIsRate);
}

// Reference: the chunk's bytes copied out and back, as much memory traffic as the chain's pass at its least.
void BM_CopyReference(benchmark::State& state)
{
    Chunk chunk(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        std::memcpy(chunk.copy.data(), chunk.pcm.data(), chunk.bytes);
        benchmark::ClobberMemory();
        std::memcpy(chunk.pcm.data(), chunk.copy.data(), chunk.bytes);
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_ChainConversions(benchmark::State& state)
{
    const int bytesPerSample = static_cast<int>(state.range(1));
    Chunk chunk(static_cast<int>(state.range(0)), bytesPerSample);
    const int n = kFrames * chunk.channels;
    float* flat = chunk.flat.data();
    for (auto _ : state) {
        ULONG saved = KitEnterProcessingState();
        switch (bytesPerSample) {
        case 2:
            KitConvert_16s32f_Scale(reinterpret_cast<SHORT*>(chunk.pcm.data()), flat, n, 1.0f / 32768.0f);
            break;
        case 3:
            KitConvert_24s32f(chunk.pcm.data(), flat, n);
            KitDivC_32f_I(8388608.0f, flat, n);
            break;
        default:
            KitConvert_32s32f_Scale(reinterpret_cast<LONG*>(chunk.pcm.data()), flat, n, 1.0f / 2147483648.0f);
            break;
        }
        KitDeinterleave_32f(flat, chunk.channels, kFrames, chunk.planes);
        KitInterleave_32f(chunk.planes, chunk.channels, kFrames, flat);
        switch (bytesPerSample) {
        case 2: KitConvert_32f16s_Scale(flat, reinterpret_cast<SHORT*>(chunk.pcm.data()), n, 32768.0f); break;
        case 3: KitConvert_32f24s_Scale(flat, chunk.pcm.data(), n, 8388608.0f); break;
        default: KitConvert_32f32s_Scale(flat, reinterpret_cast<LONG*>(chunk.pcm.data()), n, 2147483648.0f); break;
        }
        KitLeaveProcessingState(saved);
        benchmark::ClobberMemory();
    }
    SetRate(state);
    state.SetLabel(KitConversionPath());
}

// (channels, bytes per sample)
void Formats(benchmark::internal::Benchmark* b)
{
    for (int channels : {2, 8}) {
        for (int bytes : {2, 3, 4}) {
            b->Args({channels, bytes});
        }
    }
}

BENCHMARK(BM_CopyReference)->Apply(Formats);
BENCHMARK(BM_ChainConversions)->Apply(Formats);

}  // namespace

BENCHMARK_MAIN();
