// Rendering through a USB Audio Class 1.0 stream on the simulated bus: seconds of 48 kHz 24-bit stereo audio per
// second of CPU, with the machine's clock running as fast as the work allows. The reference is the bus alone:
// the same transfers submitted and resubmitted straight from their completion, without the stream, its client
// messages or its processing chain. The whole render road adds the audio engine writing a wave pin of the
// WaveCyclic port, the wave miniport and its stream in front of the 1.0 stream.
#include <benchmark/benchmark.h>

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

// A device on the simulated bus, plugged into a machine with a virtual clock.
std::unique_ptr<sim::UsbDevice> MakeModel()
{
    sim::DescriptorBuilder b;
    b.Device(0x0D8C, 0x0102)
        .Interface(0, 0, 0, 1, 1, 0)
        .Interface(1, 0, 0, 1, 2, 0)
        .Interface(1, 1, 1, 1, 2, 0)
        .Endpoint(OUT_EP, 0x09, 300, 1);
    return std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                            std::map<uint8_t, std::u16string>{}, false);
}
struct Bench {
    std::unique_ptr<sim::UsbDevice> model = MakeModel();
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
CUsb10RenderStream* NewRenderStream(BenchDevice* device)
{
    auto* stream = new (NonPagedPoolNx, BENCH_TAG) CUsb10RenderStream(NULL, 1, 4);
    stream->AddRef();
    WAVEFORMATEXTENSIBLE format = Format();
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

// The reference: the bus alone, ten transfers of 10 ms kept in flight by their completion routine.
void BM_BusAlone(benchmark::State& state)
{
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        Bench bench;
        BusAlone bus(bench.plugged.pdo, bench.plugged.SelectInterface(1, 1), TRANSFERS, MS_PER_TRANSFER, BYTES_PER_MS);
        const double cpu = bus.Run(bench.plugged.machine, seconds);
        ReportRate(state, static_cast<double>(seconds), cpu);
    }
}

}  // namespace


BENCHMARK(BM_Usb10RenderStream)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveRenderRoad)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusAlone)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
