// Rendering through the USB Audio Class 2.0 render stream on the simulated bus: seconds of 96 kHz 24-bit stereo
// audio per second of CPU, on the high-speed "uac2-dac" device whose clock runs 100 ppm fast, the stream reading
// its feedback endpoint beside every data transfer. The whole render road has the audio engine writing a wave
// pin of the WaveCyclic port, the wave miniport and its stream in front of the 2.0 stream. The reference, in the
// same run, is the bus alone: the same data transfers kept in flight straight from their completion.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "clients/audio_engine.h"
#include "devices/device_profiles.h"
#include "filters/miniport_wave_cyclic.h"
#include "machine/machine.h"
#include "platform/host/ks_filter.h"
#include "platform/host/wave_port.h"
#include "stream/usb20_render_stream.h"
#include "support/bus_clock_node.h"
#include "support/bus_device.h"
#include "usb/usb_physical_device.h"

#include "render_road.h"

namespace {

constexpr ULONG BENCH_TAG = MakePoolTag('B', 'n', 'c', 'h');
constexpr ULONG MS_PER_TRANSFER = 10;
constexpr ULONG TRANSFERS = 3;
constexpr ULONG RATE = 96000;
constexpr ULONG PACKETS_PER_MS = 8;
constexpr ULONG BYTES_PER_PACKET = RATE / 1000 / PACKETS_PER_MS * 6;
constexpr ULONG CLOCK_NODE = 90;
constexpr UCHAR CLOCK_ID = 9;

WAVEFORMATEXTENSIBLE Format()
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = RATE;
    f.Format.wBitsPerSample = 24;
    f.Format.nBlockAlign = 6;
    f.Format.nAvgBytesPerSec = RATE * 6;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 24;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// The built-in 2.0 DAC plugged into a machine with a virtual clock, its clock 100 ppm fast.
struct Bench {
    Bench() { plugged.bus->Iso().SetClockOffset(CLOCK_ID, 100); }
    std::unique_ptr<sim::ProfileDevice> profile = sim::FindProfile("uac2-dac")->make();
    PluggedBench plugged{*profile->usb};
};

using BenchDevice = BusDeviceOf<PluggedBench>;
using BenchClock = BusClockNodeOf<PluggedBench>;


// The whole render road: the audio engine keeps a wave pin fed; the wave stream owns the 2.0 stream, which sizes
// its packets from the device's feedback.
void BM_Usb20WaveRenderRoad(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        Bench bench;
        auto* device = new (NonPagedPoolNx, BENCH_TAG) BenchDevice(bench.plugged);
        device->AddRef();
        auto* clock = new (NonPagedPoolNx, BENCH_TAG) BenchClock(bench.plugged, CLOCK_NODE, CLOCK_ID);
        clock->AddRef();
        device->nodes.push_back(clock);
        auto* stream = new (NonPagedPoolNx, BENCH_TAG) CUsb20RenderStream(NULL, 1, 1, CLOCK_NODE);
        stream->AddRef();
        WAVEFORMATEXTENSIBLE format = Format();
        stream->Init(0, static_cast<IAudioHal*>(device));
        stream->AddFormat(&format, 1);
        stream->AllocScratchBuffers();
        device->engine = stream;
        const double cpu = RunWaveRenderRoad(bench.plugged.machine, static_cast<IAudioHal*>(device),
                                             device->GetDeviceObject(), format, seconds);
        const auto sink = bench.plugged.bus->Iso().SinkState(0x01);
        state.counters["underruns"] = sink.underruns;
        state.counters["overruns"] = sink.overruns;
        stream->Release();
        device->Release();
        clock->Release();
        ReportRate(state, static_cast<double>(seconds), cpu);
    }
}

// The reference: the bus alone, the render setting's data transfers of 10 ms kept in flight by their completion.
void BM_Usb20BusAlone(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        Bench bench;
        BusAlone bus(bench.plugged.pdo, bench.plugged.SelectInterface(1, 1), TRANSFERS,
                     MS_PER_TRANSFER * PACKETS_PER_MS, BYTES_PER_PACKET);
        const double cpu = bus.Run(bench.plugged.machine, seconds);
        ReportRate(state, static_cast<double>(seconds), cpu);
    }
}

}  // namespace

BENCHMARK(BM_Usb20WaveRenderRoad)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Usb20BusAlone)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
