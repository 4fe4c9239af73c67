// Rendering through a USB Audio Class 1.0 stream on the simulated bus: seconds of 48 kHz 24-bit stereo audio per
// second of CPU, with the machine's clock running as fast as the work allows. The reference is the bus alone:
// the same transfers submitted and resubmitted straight from their completion, without the stream, its client
// messages or its processing chain. The whole render road adds the audio engine writing a wave pin of the
// WaveCyclic port, the wave miniport and its stream in front of the 1.0 stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "clients/audio_engine.h"
#include "core/device_context.h"
#include "core/iaudio_hal.h"
#include "core/iusb_device.h"
#include "filters/miniport_wave_cyclic.h"
#include "machine/machine.h"
#include "pass_through_unit.h"
#include "platform/kit.h"
#include "platform/host/ks_filter.h"
#include "platform/host/wave_port.h"
#include "platform/drmk.h"
#include "stream/usb10_render_stream.h"
#include "support/bus_device.h"
#include "usb/descriptor_builder.h"
#include "usb/frame_clock.h"
#include "usb/usb_physical_device.h"

#include "render_road.h"

namespace {

constexpr ULONG BENCH_TAG = MakePoolTag('B', 'n', 'c', 'h');
constexpr UCHAR OUT_EP = 0x01;
constexpr ULONG MS_PER_TRANSFER = 10;
constexpr ULONG TRANSFERS = 10;
constexpr ULONG BYTES_PER_MS = 48 * 6;

WAVEFORMATEXTENSIBLE Format()
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.wBitsPerSample = 24;
    f.Format.nBlockAlign = 6;
    f.Format.nAvgBytesPerSec = 48000 * 6;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 24;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// A device on the simulated bus, plugged into a machine with a virtual clock: full speed with a packet every
// frame, or high speed with one every microframe.
std::unique_ptr<sim::UsbDevice> MakeModel(bool highSpeed, USHORT maxPacket)
{
    sim::DescriptorBuilder b;
    b.Device(0x0D8C, 0x0102)
        .Interface(0, 0, 0, 1, 1, 0)
        .Interface(1, 0, 0, 1, 2, 0)
        .Interface(1, 1, 1, 1, 2, 0)
        .Endpoint(OUT_EP, 0x09, maxPacket, 1);
    return std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                            std::map<uint8_t, std::u16string>{}, highSpeed);
}
// The device plays what arrives and keeps no recording of it (the tests' record of every packet is not a cost
// of the road or of the bus): the same for every benchmark here, the reference included.
struct Bench {
    explicit Bench(bool highSpeed = false, USHORT maxPacket = 300) : model(MakeModel(highSpeed, maxPacket))
    {
        plugged.bus->Iso().SetSink(OUT_EP, [](const uint8_t*, ULONG) {});
    }
    std::unique_ptr<sim::UsbDevice> model;
    PluggedBench plugged{*model};
};

// The USB device object as the stream sees it, reduced to what streaming uses: the tests' stand-in over the
// bench's plugged device.
using BenchDevice = BusDeviceOf<PluggedBench>;

// The wave client's part: a ramp written into every render packet.
void FillPacket(PVOID, PVOID argument1, PVOID)
{
    auto* m = static_cast<StreamEngineMessage*>(argument1);
    if (m->Type == STREAM_ENGINE_MSG_RENDER) {
        for (ULONG i = 0; i < m->Buffer.Length; ++i) {
            m->Buffer.Data[i] = static_cast<UCHAR>(i);
        }
    }
}


// The 1.0 render stream over the device, with one reference, offering the bench's format.
template <class Stream = CUsb10RenderStream>
Stream* NewRenderStream(BenchDevice* device, WAVEFORMATEXTENSIBLE format = Format())
{
    auto* stream = new (NonPagedPoolNx, BENCH_TAG) Stream(NULL, 1, 4);
    stream->AddRef();
    stream->Init(0, static_cast<IAudioHal*>(device));
    stream->AddFormat(&format, 1);
    stream->AllocScratchBuffers();
    return stream;
}

void BM_Usb10RenderStream(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        Bench bench;
        auto* device = new (NonPagedPoolNx, BENCH_TAG) BenchDevice(bench.plugged);
        device->AddRef();
        CUsb10RenderStream* stream = NewRenderStream(device);
        WAVEFORMATEXTENSIBLE format = Format();
        StreamClient* client = nullptr;
        stream->RegisterClient(3, &format, MS_PER_TRANSFER, TRANSFERS, FillPacket, nullptr, &client);
        PVOID handle = client->Registration;
        ULONG ms = 0, frame = 0;
        const std::clock_t start = std::clock();
        stream->OpenClient(handle, &ms, &frame);
        stream->RunClient(handle, frame + 2, &ms, NULL);
        bench.plugged.machine.Kernel().Sleep(seconds * 1000);
        stream->StopClient(handle, NULL);
        const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        stream->CloseClient(handle);
        stream->UnregisterClient(handle);
        stream->Release();
        device->Release();
        ReportRate(state, static_cast<double>(seconds), cpu);
    }
}

// The whole render road: the audio engine keeps a wave pin fed; the wave stream owns the 1.0 stream and copies
// every packet out of its cyclic buffer.
void BM_WaveRenderRoad(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        Bench bench;
        auto* device = new (NonPagedPoolNx, BENCH_TAG) BenchDevice(bench.plugged);
        device->AddRef();
        CUsb10RenderStream* stream = NewRenderStream(device);
        WAVEFORMATEXTENSIBLE format = Format();
        device->engine = stream;
        const double cpu = RunWaveRenderRoad(bench.plugged.machine, static_cast<IAudioHal*>(device),
                                             device->GetDeviceObject(), format, seconds);
        stream->Release();
        device->Release();
        ReportRate(state, static_cast<double>(seconds), cpu);
    }
}

// One completed transfer's work at DISPATCH_LEVEL: the stream's completion routine for a 5 ms transfer of 8
// channels, 48 kHz, 24 bit on a high-speed endpoint (a packet per microframe), which publishes the finished
// bytes, has the client fill the next packet, runs the processing chain over it (one node that leaves the planes
// as they are) and resubmits it to the bus. Timed in the bus thread's CPU time around the routine; 3 transfers in
// flight, as the wave stream keeps. Goal: 20 us or less.
class TimedRenderStream : public CUsb10RenderStream {
public:
    using CUsb10RenderStream::CUsb10RenderStream;
    NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context) override
    {
        const bool counted = IsRunning();
        const int64_t before = ThreadCpuNs();
        const NTSTATUS status = CUsb10RenderStream::TransferComplete(DeviceObject, Irp, Context);
        if (counted) {
            ns += ThreadCpuNs() - before;
            ++count;
        }
        return status;
    }
    static int64_t ThreadCpuNs()
    {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    std::atomic<int64_t> ns{0};
    std::atomic<int64_t> count{0};
};

class HighSpeedBenchDevice : public BenchDevice {
public:
    using BenchDevice::BenchDevice;
    BOOLEAN IsHighSpeed() override { return TRUE; }
};

void BM_CompletedTransfer(benchmark::State& state)
{
    constexpr ULONG kTransferMs = 5;
    constexpr ULONG kInFlight = 3;
    constexpr WORD kChannels = 8;
    WAVEFORMATEXTENSIBLE format = Format();
    format.Format.nChannels = kChannels;
    format.Format.nBlockAlign = kChannels * 3;
    format.Format.nAvgBytesPerSec = 48000 * kChannels * 3;
    format.dwChannelMask = 0x63F;
    // What the wave stream copies out of its cyclic buffer.
    static std::vector<UCHAR> source(kTransferMs * 48 * kChannels * 3);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<UCHAR>(i * 131u);
    }
    auto fill = [](PVOID, PVOID argument1, PVOID) {
        auto* m = static_cast<StreamEngineMessage*>(argument1);
        if (m->Type == STREAM_ENGINE_MSG_RENDER) {
            std::memcpy(m->Buffer.Data, source.data(), std::min<size_t>(m->Buffer.Length, source.size()));
        }
    };
    int64_t ns = 0;
    int64_t count = 0;
    for (auto _ : state) {
        Bench bench(true, 200);
        auto* device = new (NonPagedPoolNx, BENCH_TAG) HighSpeedBenchDevice(bench.plugged);
        device->AddRef();
        auto* stream = NewRenderStream<TimedRenderStream>(device, format);
        auto* unit = new (NonPagedPoolNx, BENCH_TAG) PassThroughUnit();
        unit->AddRef();
        stream->AddDspUnit(unit);
        unit->Release();
        StreamClient* client = nullptr;
        stream->RegisterClient(3, &format, kTransferMs, kInFlight, fill, nullptr, &client);
        PVOID handle = client->Registration;
        ULONG ms = 0, frame = 0;
        stream->OpenClient(handle, &ms, &frame);
        stream->RunClient(handle, frame + 2, &ms, NULL);
        bench.plugged.machine.Kernel().Sleep(2000);
        stream->StopClient(handle, NULL);
        stream->CloseClient(handle);
        stream->UnregisterClient(handle);
        const int64_t runNs = stream->ns;
        ns += runNs;
        count += stream->count;
        stream->Release();
        device->Release();
        state.SetIterationTime(static_cast<double>(runNs) * 1e-9);
    }
    if (count < 100) {
        state.SkipWithError("the stream completed too few transfers");
        return;
    }
    state.counters["dispatch_ns"] = static_cast<double>(ns) / static_cast<double>(count);
    state.counters["transfers"] = static_cast<double>(count);
    state.SetLabel(KitConversionPath());
}

// The reference: the bus alone, ten transfers of 10 ms kept in flight by their completion routine.
// (seconds, ms per transfer, transfers in flight): the 1.0 stream's transfers (10 ms x 10) or the wave stream's
// (5 ms x 3), the reference of the road.
void BM_BusAlone(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    const ULONG ms = static_cast<ULONG>(state.range(1));
    const ULONG transfers = static_cast<ULONG>(state.range(2));
    for (auto _ : state) {
        Bench bench;
        BusAlone bus(bench.plugged.pdo, bench.plugged.SelectInterface(1, 1), transfers, ms, BYTES_PER_MS);
        const double cpu = bus.Run(bench.plugged.machine, seconds);
        ReportRate(state, static_cast<double>(seconds), cpu);
    }
}

}  // namespace


BENCHMARK(BM_Usb10RenderStream)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompletedTransfer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveRenderRoad)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusAlone)
    ->Args({10, MS_PER_TRANSFER, TRANSFERS})
    ->Args({10, 5, 3})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
