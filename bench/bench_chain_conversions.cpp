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
          planeStore(channels, std::vector<float>(kFrames))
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

// What the chain does per chunk: PCM straight to the planes and back, each in one pass.
void BM_ChainConversions(benchmark::State& state)
{
    const int bytesPerSample = static_cast<int>(state.range(1));
    Chunk chunk(static_cast<int>(state.range(0)), bytesPerSample);
    const int channels = chunk.channels;
    for (auto _ : state) {
        ULONG saved = KitEnterProcessingState();
        switch (bytesPerSample) {
        case 2:
            KitConvertDeinterleave_16s32f_Scale(reinterpret_cast<SHORT*>(chunk.pcm.data()), channels, kFrames,
                                                1.0f / 32768.0f, chunk.planes);
            KitInterleaveConvert_32f16s_Scale(chunk.planes, channels, kFrames, 32768.0f,
                                              reinterpret_cast<SHORT*>(chunk.pcm.data()));
            break;
        case 3:
            KitConvertDeinterleave_24s32f_Scale(chunk.pcm.data(), channels, kFrames, 1.0f / 8388608.0f, chunk.planes);
            KitInterleaveConvert_32f24s_Scale(chunk.planes, channels, kFrames, 8388608.0f, chunk.pcm.data());
            break;
        default:
            KitConvertDeinterleave_32s32f_Scale(reinterpret_cast<LONG*>(chunk.pcm.data()), channels, kFrames,
                                                1.0f / 2147483648.0f, chunk.planes);
            KitInterleaveConvert_32f32s_Scale(chunk.planes, channels, kFrames, 2147483648.0f,
                                              reinterpret_cast<LONG*>(chunk.pcm.data()));
            break;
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
