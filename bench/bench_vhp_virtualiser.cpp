// The headphone virtualiser on one core: the whole front at 48 kHz, 8 channels in, 2 out, in multiples of real
// time (goal: 300 or more), and at the 44.1 kHz core rate where no converter runs, beside the reference: a uniformly partitioned convolution of the same responses
// (five loudspeakers, two 512-sample head partitions each, the shared 14-partition tail) with FFTW's real
// transforms, doing the same work per 512-sample block (goal: the virtualiser within 1.5 times its time). The
// largest room is used, so the tail is the longest.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/kit_memory_hooks.h"
#include "globaltopo/common/VHP/headphone_tables.h"
#include "globaltopo/common/VHP/vhp_processor.h"
#include "platform/host/kernel_host.h"
#include "platform/kit.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChunk = 480;  // 10 ms, as the effect node gets them
constexpr int kBlock = 512;
constexpr int kFft = 1024;
constexpr int kBins = kFft / 2 + 1;
constexpr LONG kRoomCode = 0;   // room size 3
constexpr LONG kAngleCode = 40; // angle id 39

void Noise(std::vector<float>& v, unsigned seed)
{
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = 0.2f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
}

void SetRealTime(benchmark::State& state, double samplesPerIteration, double rate)
{
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * samplesPerIteration / rate,
                           benchmark::Counter::kIsRate);
}

// range(0): the stream rate; 44100 is the core rate, where no converter runs.
void BM_VhpVirtualiser(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    platform::Kernel kernel;
    InstallKitMemoryHooks();
    CVhpProcessor* front = new (NonPagedPoolNx, MakePoolTag('O', 'R', 'V', 'A')) CVhpProcessor();
    front->SetEnable(1);
    front->SetHeadphoneRoom(kRoomCode);
    front->SetHeadphoneAngle(kAngleCode);
    WAVEFORMATEX format = {};
    format.nSamplesPerSec = static_cast<ULONG>(rate);
    format.nChannels = 8;
    front->SetFormat(&format);
    std::vector<std::vector<float>> source(8, std::vector<float>(kChunk)), planes(8, std::vector<float>(kChunk));
    float* p[8];
    for (int c = 0; c < 8; ++c) {
        Noise(source[c], 11u + c);
        p[c] = planes[c].data();
    }
    for (auto _ : state) {
        for (int c = 0; c < 8; ++c) {
            std::memcpy(p[c], source[c].data(), sizeof(float) * kChunk);
        }
        // As the effect node runs it: flush-to-zero and round-to-nearest for the pass.
        ULONG saved = KitEnterProcessingState();
        front->Process(p, kChunk);
        KitLeaveProcessingState(saved);
        benchmark::ClobberMemory();
    }
    SetRealTime(state, kChunk, rate);
    delete front;
    KitSetMemoryHooks(nullptr);
}

// The reference engine: the same partitions and products, with FFTW's single-precision real transforms.
struct FftwPartitioned {
    FftwPartitioned()
    {
        const VhpResponseRow* row = VhpFindResponses(3, 39);
        tailParts = row->tailLen / kBlock;
        time = fftwf_alloc_real(kFft);
        spec = fftwf_alloc_complex(kBins);
        forward = fftwf_plan_dft_r2c_1d(kFft, time, spec, FFTW_MEASURE);
        inverse = fftwf_plan_dft_c2r_1d(kFft, spec, time, FFTW_MEASURE);
        auto transform = [&](const LONG* src, std::vector<float>& dst) {
            std::memset(time, 0, sizeof(float) * kFft);
            for (int i = 0; i < kBlock; ++i) {
                time[i] = VhpTableValue(src[i]);
            }
            fftwf_execute(forward);
            dst.assign(&spec[0][0], &spec[0][0] + 2 * kBins);
        };
        head.resize(20);
        for (int k = 0; k < 10; ++k) {
            for (int j = 0; j < 2; ++j) {
                transform(row->head + k * VHP_HEAD_LEN + j * kBlock, head[k * 2 + j]);
            }
        }
        tail.resize(2 * tailParts);
        for (int ear = 0; ear < 2; ++ear) {
            for (int j = 0; j < tailParts; ++j) {
                transform(row->tail + ear * row->tailLen + j * kBlock, tail[ear * tailParts + j]);
            }
        }
        inputs.assign(5 * 2, std::vector<float>(2 * kBins));
        tailRing.assign(tailParts, std::vector<float>(2 * kBins));
        history.assign(6, std::vector<float>(kBlock, 0.0f));
        acc.assign(2, std::vector<float>(2 * kBins));
    }
    ~FftwPartitioned()
    {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(time);
        fftwf_free(spec);
    }

    // acc += a x b, bin by bin, on interleaved complex spectra.
    static void Mac(const float* a, const float* b, float* acc)
    {
        for (int k = 0; k < 2 * kBins; k += 2) {
            acc[k] += a[k] * b[k] - a[k + 1] * b[k + 1];
            acc[k + 1] += a[k] * b[k + 1] + a[k + 1] * b[k];
        }
    }
    static fftwf_complex* Complex(std::vector<float>& v) { return reinterpret_cast<fftwf_complex*>(v.data()); }

    // One block of L, R, C, LFE, SL, SR (the back pair already folded in) to two ears.
    void Block(float* const* in, float* left, float* right)
    {
        static const int channelOf[5] = {0, 1, 2, 4, 5};
        std::vector<float>& slot = tailRing[s];
        std::fill(slot.begin(), slot.end(), 0.0f);
        for (int spk = 0; spk < 5; ++spk) {
            const std::vector<float>& in2 = inputs[spk * 2 + r];
            for (int k = 0; k < 2 * kBins; ++k) {
                slot[k] += in2[k];
            }
        }
        for (int spk = 0; spk < 5; ++spk) {
            int ch = channelOf[spk];
            std::memcpy(time, history[ch].data(), sizeof(float) * kBlock);
            std::memcpy(time + kBlock, in[ch], sizeof(float) * kBlock);
            if (spk < 2) {
                for (int i = 0; i < kBlock; ++i) {
                    time[i] += history[3][i];
                    time[kBlock + i] += in[3][i];
                }
            }
            std::memcpy(history[ch].data(), in[ch], sizeof(float) * kBlock);
            fftwf_execute_dft_r2c(forward, time, Complex(inputs[spk * 2 + r]));
        }
        std::memcpy(history[3].data(), in[3], sizeof(float) * kBlock);
        for (auto& a : acc) {
            std::fill(a.begin(), a.end(), 0.0f);
        }
        for (int j = 0; j < 2; ++j) {
            int slotIndex = (r + j) % 2;
            for (int spk = 0; spk < 5; ++spk) {
                Mac(inputs[spk * 2 + slotIndex].data(), head[(2 * spk) * 2 + j].data(), acc[0].data());
                Mac(inputs[spk * 2 + slotIndex].data(), head[(2 * spk + 1) * 2 + j].data(), acc[1].data());
            }
        }
        for (int j = 0; j < tailParts; ++j) {
            const float* in2 = tailRing[(s + j) % tailParts].data();
            Mac(in2, tail[j].data(), acc[0].data());
            Mac(in2, tail[tailParts + j].data(), acc[1].data());
        }
        float* outs[2] = {left, right};
        for (int e = 0; e < 2; ++e) {
            fftwf_execute_dft_c2r(inverse, Complex(acc[e]), time);
            for (int i = 0; i < kBlock; ++i) {
                outs[e][i] = time[kBlock + i] * (2.0f / kFft);
            }
        }
        r = (r + 1) % 2;
        s = (s + tailParts - 1) % tailParts;
    }

    int tailParts = 0;
    int r = 0;
    int s = 0;
    float* time = nullptr;
    fftwf_complex* spec = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    std::vector<std::vector<float>> head, tail, inputs, tailRing, acc;
    std::vector<std::vector<float>> history;
};

void BM_FftwPartitionedReference(benchmark::State& state)
{
    FftwPartitioned ref;
    std::vector<std::vector<float>> source(6, std::vector<float>(kBlock));
    float* p[6];
    for (int c = 0; c < 6; ++c) {
        Noise(source[c], 11u + c);
        p[c] = source[c].data();
    }
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        ref.Block(p, left.data(), right.data());
        benchmark::ClobberMemory();
    }
    SetRealTime(state, kBlock, kRate);
}

}  // namespace

BENCHMARK(BM_VhpVirtualiser)->Arg(kRate)->Arg(44100);
BENCHMARK(BM_FftwPartitionedReference);
BENCHMARK_MAIN();
