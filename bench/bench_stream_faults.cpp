// The gaps a minute of streaming leaves when the bus fails 1 % of the isochronous packets and halts one of the
// device's streaming endpoints every 3 s: render and capture at once through the audio engine on the 1.0 headset
// and the 2.0 DAC, on the virtual clock (so the figures repeat from run to run). Render gaps are the runs of bus
// frames in which the device received no audio; capture gaps are the audio the recording lost. Each is counted,
// with its total and longest length in ms, beside the recoveries the streams made. No goal: the figures show
// what a listener would hear.
#include <benchmark/benchmark.h>

#include "reliability/stream_faults_run.h"

namespace {

void BM_StreamFaults(benchmark::State& state, const stream_faults::Setup* setup)
{
    stream_faults::Report r;
    for (auto _ : state) {
        sim::Machine machine;
        if (!NT_SUCCESS(machine.LoadDriver(u"usbaudio", DriverEntry))) {
            state.SkipWithError("the driver did not load");
            return;
        }
        r = stream_faults::Run(machine, *setup, stream_faults::Options{});
        if (!NT_SUCCESS(r.renderStart) || !NT_SUCCESS(r.captureStart)) {
            state.SkipWithError("the streams did not start");
            return;
        }
    }
    state.counters["render_gaps"] = r.renderOutages.count;
    state.counters["render_gap_ms"] = r.renderOutages.totalMs;
    state.counters["render_longest_gap_ms"] = r.renderOutages.longestMs;
    state.counters["render_lost_ms"] = r.renderLost.totalMs;
    state.counters["capture_gaps"] = r.captureLost.count + r.captureSilence.count;
    state.counters["capture_gap_ms"] = r.captureLost.totalMs + r.captureSilence.totalMs;
    state.counters["capture_longest_gap_ms"] = std::max(r.captureLost.longestMs, r.captureSilence.longestMs);
    state.counters["recoveries"] = r.recoveries;
    state.counters["stalls"] = r.stalls;
    state.counters["failed_packets"] = static_cast<double>(r.failedPackets);
}

}  // namespace

BENCHMARK_CAPTURE(BM_StreamFaults, headset, &stream_faults::Headset())->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamFaults, uac2_dac, &stream_faults::Uac2Dac())->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
