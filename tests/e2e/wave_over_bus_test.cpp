// The whole render and capture road on the simulated machine: the audio engine on a wave pin of the WaveCyclic
// port, the wave miniport and its stream, a USB Audio Class 1.0 stream, and the bus's isochronous schedule. A
// counting pattern reaches the device sink byte-exact, a device source is recorded without a gap, and the position
// never runs back nor passes the data really moved by more than one transfer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "clients/audio_engine.h"
#include "filters/miniport_wave_cyclic.h"
#include "platform/host/ks_filter.h"
#include "platform/host/wave_port.h"
#include "stream/usb10_capture_stream.h"
#include "stream/usb10_render_stream.h"
#include "support/bus_device.h"
#include "support/kernel_fixture.h"
#include "support/wave_format_builders.h"

namespace {

constexpr ULONG E2E_TAG = MakePoolTag('E', '2', 'E', ' ');
constexpr UCHAR OUT_EP = 0x01;
constexpr UCHAR IN_EP = 0x82;
constexpr ULONG FRAME = 4;              // 16-bit stereo
constexpr ULONG TRANSFER = 48 * 4 * 5;  // the wave client's 5 ms

class WaveOverBus : public KernelTest {
protected:
    void Build(bool capture)
    {
        bus = std::make_unique<IsoBus>(IsoBus::AudioDevice(1, 300, 192));
        device = new (NonPagedPoolNx, E2E_TAG) BusDevice(*bus);
        device->AddRef();
        if (capture) {
            stream = new (NonPagedPoolNx, E2E_TAG) CUsb10CaptureStream(nullptr, 2, 5);
        } else {
            stream = new (NonPagedPoolNx, E2E_TAG) CUsb10RenderStream(nullptr, 1, 4);
        }
        stream->AddRef();
        ASSERT_EQ(stream->Init(capture ? 1 : 0, static_cast<IAudioHal*>(device)), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE format = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 16, 16);
        ASSERT_EQ(stream->AddFormat(&format, 1), STATUS_SUCCESS);
        ASSERT_EQ(stream->AllocScratchBuffers(), STATUS_SUCCESS);
        device->engine = stream;

        PUNKNOWN miniport = nullptr;
        ASSERT_EQ(CreateMiniportWaveCyclic(&miniport, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx, 0), STATUS_SUCCESS);
        ASSERT_EQ(platform::ks::NewPortWaveCyclic(&port), STATUS_SUCCESS);
        ASSERT_EQ(port->Init(device->GetDeviceObject(), nullptr, miniport, static_cast<IAudioHal*>(device), nullptr),
                  STATUS_SUCCESS);
        miniport->Release();
        engine = std::make_unique<sim::AudioEngine>(*kernel);
    }
    void TearDown() override
    {
        engine.reset();
        if (port != nullptr) {
            platform::ks::ReleaseMiniport(port);
            port->Release();
        }
        if (stream != nullptr) {
            stream->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
        bus.reset();
        KernelTest::TearDown();
    }

    std::unique_ptr<IsoBus> bus;
    BusDevice* device = nullptr;
    CUsbAudioStream* stream = nullptr;
    PPORT port = nullptr;
    std::unique_ptr<sim::AudioEngine> engine;
};

}  // namespace

TEST_F(WaveOverBus, PlaysACountingPatternToTheDeviceByteExact)
{
    Build(false);
    ULONG next = 1;  // frame values count from 1, so that no frame of the pattern is silence
    auto source = [&](UCHAR* data, size_t bytes) {
        for (size_t i = 0; i + FRAME <= bytes; i += FRAME, ++next) {
            std::memcpy(data + i, &next, FRAME);
        }
    };
    ASSERT_EQ(engine->Open(port, KsPinFormat(2, 48000, 16), {}, source), STATUS_SUCCESS);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    kernel->Sleep(1000);
    const ULONGLONG positionBytes = engine->PositionBytes();
    const std::vector<uint8_t> sink = bus->Scheduler().SinkBytes(OUT_EP);
    engine->Stop();

    // Silence (the stream's lead read from the buffer's end) until frame 1, then every frame in order.
    size_t start = 0;
    while (start + FRAME <= sink.size() && std::memcmp(sink.data() + start, "\0\0\0\0", FRAME) == 0) {
        start += FRAME;
    }
    ASSERT_LT(start, sink.size());
    ULONG expected = 1;
    size_t at = start;
    for (; at + FRAME <= sink.size(); at += FRAME, ++expected) {
        ULONG v;
        std::memcpy(&v, sink.data() + at, FRAME);
        if (v != expected) {
            break;
        }
    }
    EXPECT_EQ(at, sink.size() - sink.size() % FRAME) << "frame " << expected << " broke the pattern";
    EXPECT_GT(sink.size() - start, 180000u) << "most of a second of audio";
    EXPECT_LE(start, 3 * TRANSFER + TRANSFER) << "no more silence than the lead";
    EXPECT_FALSE(engine->RanBackwards());
    EXPECT_LE(positionBytes, sink.size() + TRANSFER);
}

TEST_F(WaveOverBus, RecordsTheDeviceSourceWithoutAGap)
{
    Build(true);
    bus->Scheduler().SetSource(IN_EP, FRAME);
    ASSERT_EQ(engine->Open(port, KsPinFormat(2, 48000, 16), {}), STATUS_SUCCESS);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    kernel->Sleep(1000);
    EXPECT_FALSE(engine->RanBackwards());
    engine->Stop();
    const std::vector<UCHAR> captured = engine->Captured();
    ASSERT_GT(captured.size(), 180000u);
    for (size_t i = 1; i < captured.size(); ++i) {
        ASSERT_EQ(static_cast<UCHAR>(captured[i - 1] + 1), captured[i]) << "gap at byte " << i;
    }
}

TEST_F(WaveOverBus, StartsOnTimeWhenAHigherClientHoldsTheStreamOpen)
{
    Build(false);
    // A higher-priority client has the stream open without running: the wave client's open does not reopen it,
    // so it learns no current frame, and still its transfers must start at a frame that is yet to come.
    WAVEFORMATEXTENSIBLE format = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 16, 16);
    StreamClient* holder = nullptr;
    ASSERT_EQ(stream->RegisterClient(STREAM_CLIENT_PRIORITY_ASIO, &format, 5, 3, [](PVOID, PVOID, PVOID) {}, nullptr,
                                     &holder),
              STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(stream->OpenClient(holder->Registration, &ms, &frame), STATUS_SUCCESS);
    kernel->Sleep(100);
    ASSERT_EQ(engine->Open(port, KsPinFormat(2, 48000, 16), {}, [](UCHAR* d, size_t n) { std::memset(d, 0x11, n); }),
              STATUS_SUCCESS);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    kernel->Sleep(200);
    engine->Stop();
    EXPECT_EQ(stream->CloseClient(holder->Registration), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(holder->Registration), STATUS_SUCCESS);
    for (const std::string& line : kernel->DebugLog()) {
        EXPECT_EQ(line.find("Error_ErrorOccur"), std::string::npos) << line;
    }
    EXPECT_GT(bus->Scheduler().SinkBytes(OUT_EP).size(), 150u * 192);
}
