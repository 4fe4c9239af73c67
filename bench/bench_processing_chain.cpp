// A whole pass of the processing chain (ProcessBuffer at DISPATCH_LEVEL, PCM through the float planes and back,
// one processing unit that leaves the planes as they are) in frames per second, beside a plain copy of the same
// bytes as the reference. One transfer of 5 ms at 48 kHz: 240 frames (a 1 ms transfer, 48 frames, pays the pass's
// fixed cost five times as often per frame; a 10 ms one, 480 frames, half as often).
// The pass runs where the streams run it: under a spin lock of the caller (the render submission's, the capture
// ring's), so the engine lock is always taken nested, with the lock-order bookkeeping that goes with it. The outer
// lock is taken once around the loop; only the pass is timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pass_through_unit.h"
#include "platform/host/kernel_host.h"
#include "platform/kit.h"
#include "stream/stream_engine.h"

namespace {

constexpr ULONG kFrames = 240;
constexpr ULONG kTag = MakePoolTag('B', 'n', 'c', 'h');

// An engine whose current format the benchmark sets, as a client's run would.
class BenchEngine : public CStreamEngine {
public:
    BenchEngine() : CStreamEngine(NULL, 1) {}
    void SetCurrentFormat(WORD channels, WORD bits)
    {
        m_CurrentWaveFormat = {};
        m_CurrentWaveFormat.Format.wFormatTag = WAVE_FORMAT_PCM;
        m_CurrentWaveFormat.Format.nChannels = channels;
        m_CurrentWaveFormat.Format.wBitsPerSample = bits;
        m_CurrentWaveFormat.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    }
};

void SetRate(benchmark::State& state)
{
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                    benchmark::Counter::kIsRate);
}

std::vector<UCHAR> Transfer(int channels, int bits)
{
    std::vector<UCHAR> data(kFrames * channels * bits / 8);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<UCHAR>(i * 131u);
    }
    return data;
}

void BM_CopyReference(benchmark::State& state)
{
    std::vector<UCHAR> data = Transfer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<UCHAR> copy(data.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), data.data(), data.size());
        benchmark::ClobberMemory();
        std::memcpy(data.data(), copy.data(), data.size());
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_ProcessBuffer(benchmark::State& state)
{
    platform::Kernel kernel;
    const WORD channels = static_cast<WORD>(state.range(0));
    const WORD bits = static_cast<WORD>(state.range(1));
    BenchEngine* engine = new (NonPagedPoolNx, kTag) BenchEngine();
    engine->AddRef();
    engine->Init(0);
    engine->AllocScratchBuffers();
    PassThroughUnit* unit = new (NonPagedPoolNx, kTag) PassThroughUnit();
    unit->AddRef();
    engine->AddDspUnit(unit);
    unit->Release();
    engine->SetCurrentFormat(channels, bits);
    std::vector<UCHAR> data = Transfer(channels, bits);
    KSPIN_LOCK callerLock;
    KeInitializeSpinLock(&callerLock);
    KIRQL old;
    KeAcquireSpinLock(&callerLock, &old);
    for (auto _ : state) {
        engine->ProcessBuffer(data.data(), static_cast<ULONG>(data.size()));
        benchmark::ClobberMemory();
    }
    KeReleaseSpinLock(&callerLock, old);
    SetRate(state);
    state.SetLabel(KitConversionPath());
    engine->Release();
}

// (channels, bits per sample)
void Formats(benchmark::internal::Benchmark* b)
{
    for (int channels : {2, 8}) {
        for (int bits : {16, 24, 32}) {
            b->Args({channels, bits});
        }
    }
}

BENCHMARK(BM_CopyReference)->Apply(Formats);
BENCHMARK(BM_ProcessBuffer)->Apply(Formats);

}  // namespace

BENCHMARK_MAIN();
