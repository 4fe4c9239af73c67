// One ASIO buffer period's ring copies (8 channels of 24-bit samples at 48 kHz, 20 ms, one transfer per
// millisecond, a double-buffered ring so the period wraps) in both directions, beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "asio/asio_ring.h"

namespace {

constexpr ULONG kChannels = 8;
constexpr ULONG kBytesPerSample = 3;
constexpr ULONG kFramesPerMs = 48;
constexpr ULONG kPeriodMs = 20;
constexpr ULONG kPacketBytes = kFramesPerMs * kChannels * kBytesPerSample;
constexpr ULONG kPeriodBytes = kPacketBytes * kPeriodMs;
constexpr ULONG kRingBytes = 2 * kPeriodBytes;

void RingCopies(benchmark::State& state, AsioRingDirection direction)
{
    std::vector<UCHAR> ring(kRingBytes, 0x5A);
    std::vector<UCHAR> packets(kPeriodBytes, 0xA5);
    volatile ULONG position = kRingBytes - kPeriodBytes / 2;  // the period straddles the ring's end
    for (auto _ : state) {
        position = kRingBytes - kPeriodBytes / 2;
        for (ULONG p = 0; p < kPeriodMs; ++p) {
            AsioRingCopy(ring.data(), kRingBytes, &position, packets.data() + p * kPacketBytes, kPacketBytes,
                         direction);
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::DoNotOptimize(packets.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPeriodBytes);
}

void BM_AsioRenderPeriod(benchmark::State& state) { RingCopies(state, AsioRingDirection::ToPacket); }
void BM_AsioCapturePeriod(benchmark::State& state) { RingCopies(state, AsioRingDirection::FromPacket); }

void BM_MemcpyPeriod(benchmark::State& state)
{
    std::vector<UCHAR> ring(kRingBytes, 0x5A);
    std::vector<UCHAR> packets(kPeriodBytes, 0xA5);
    for (auto _ : state) {
        std::memcpy(packets.data(), ring.data(), kPeriodBytes);
        benchmark::DoNotOptimize(packets.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPeriodBytes);
}

}  // namespace

BENCHMARK(BM_AsioRenderPeriod);
BENCHMARK(BM_AsioCapturePeriod);
BENCHMARK(BM_MemcpyPeriod);
BENCHMARK_MAIN();
