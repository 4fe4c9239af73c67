// The whole render and capture road on the simulated machine: the default headset started by the driver, the
// audio engine on a pin of its wave filter through files, the wave miniport and its stream, the device's USB Audio
// Class 1.0 streams, and the bus's isochronous schedule. A counting pattern reaches the device sink byte-exact, a
// device source is recorded without a gap, and the position never runs back nor passes the data really moved by
// more than one transfer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clients/audio_engine.h"
#include "core/device_context.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "stream/istream_engine.h"
#include "stream/iusb_stream_control.h"
#include "support/profile_plug.h"
#include "support/wave_format_builders.h"
#include "usb/usb_physical_device.h"

namespace {

constexpr UCHAR OUT_EP = 0x01;
constexpr UCHAR IN_EP = 0x82;
constexpr ULONG FRAME = 4;              // render: 16-bit stereo
constexpr ULONG TRANSFER = 48 * 4 * 5;  // the wave client's 5 ms

class WaveOverBus : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
        plugged = PlugProfile(machine, "headset", profile, bus);
        ASSERT_EQ(plugged->state, sim::DeviceState::Started);
        fdo = plugged->pdo->AttachedDevice;
        for (const auto& s : platform::portcls::Subdevices(fdo)) {
            if (IsEqualGUID(s.portClass, CLSID_PortWaveCyclic)) {
                (s.name.find(u"In") != std::u16string::npos ? capture : render) = s.name;
            }
        }
        ASSERT_FALSE(render.empty());
        ASSERT_FALSE(capture.empty());
        engine = std::make_unique<sim::AudioEngine>(machine.Kernel());
    }
    void TearDown() override
    {
        engine.reset();
        if (renderStream != nullptr) {
            renderStream->Release();
        }
        if (plugged != nullptr) {
            EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
        }
        bus.reset();
    }
    // The started device's own render stream, as its HAL holds it.
    IUsbStreamControl* RenderStream()
    {
        IAudioHal* hal = GetDeviceContext(fdo)->m_pHal;
        for (ULONG i = 0; renderStream == nullptr && i < hal->GetStreamEngineCount(); ++i) {
            IStreamEngine* e = nullptr;
            if (NT_SUCCESS(hal->GetStreamEngine(i, &e)) && e->IsCapture() == 0) {
                EXPECT_EQ(e->QueryInterface(IID_IUsbStreamControl, reinterpret_cast<PVOID*>(&renderStream)),
                          STATUS_SUCCESS);
            }
        }
        return renderStream;
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::u16string render;
    std::u16string capture;
    IUsbStreamControl* renderStream = nullptr;
    std::unique_ptr<sim::AudioEngine> engine;
};

}  // namespace

TEST_F(WaveOverBus, PlaysACountingPatternToTheDeviceByteExact)
{
    ULONG next = 1;  // frame values count from 1, so that no frame of the pattern is silence
    auto source = [&](UCHAR* data, size_t bytes) {
        for (size_t i = 0; i + FRAME <= bytes; i += FRAME, ++next) {
            std::memcpy(data + i, &next, FRAME);
        }
    };
    ASSERT_EQ(engine->Open(fdo, render, KsPinFormat(2, 48000, 16), {}, source), STATUS_SUCCESS);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    machine.Kernel().Sleep(1000);
    const ULONGLONG positionBytes = engine->PositionBytes();
    const std::vector<uint8_t> sink = bus->Iso().SinkBytes(OUT_EP);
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
    bus->Iso().SetSource(IN_EP, 0);  // the microphone's 16-bit mono frames, bytes counting up
    ASSERT_EQ(engine->Open(fdo, capture, KsPinFormat(1, 48000, 16), {}), STATUS_SUCCESS);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    machine.Kernel().Sleep(1000);
    EXPECT_FALSE(engine->RanBackwards());
    engine->Stop();
    const std::vector<UCHAR> captured = engine->Captured();
    ASSERT_GT(captured.size(), 90000u) << "most of a second of audio";
    for (size_t i = 1; i < captured.size(); ++i) {
        ASSERT_EQ(static_cast<UCHAR>(captured[i - 1] + 1), captured[i]) << "gap at byte " << i;
    }
}

TEST_F(WaveOverBus, StartsOnTimeWhenAHigherClientHoldsTheStreamOpen)
{
    // A higher-priority client has the device's render stream open without running: the wave client's open does
    // not reopen it, so it learns no current frame, and still its transfers must start at a frame that is yet to
    // come. No client of the driver holds the stream so (its low-latency service opens and runs at once), so the
    // holder registers on the stream itself.
    IUsbStreamControl* stream = RenderStream();
    ASSERT_NE(stream, nullptr);
    WAVEFORMATEXTENSIBLE format = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 16, 16);
    StreamClient* holder = nullptr;
    ASSERT_EQ(stream->RegisterClient(STREAM_CLIENT_PRIORITY_ASIO, &format, 5, 3, [](PVOID, PVOID, PVOID) {}, nullptr,
                                     &holder),
              STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(stream->OpenClient(holder->Registration, &ms, &frame), STATUS_SUCCESS);
    machine.Kernel().Sleep(100);
    ASSERT_EQ(engine->Open(fdo, render, KsPinFormat(2, 48000, 16), {},
                           [](UCHAR* d, size_t n) { std::memset(d, 0x11, n); }),
              STATUS_SUCCESS);
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    machine.Kernel().Sleep(200);
    engine->Stop();
    EXPECT_EQ(stream->CloseClient(holder->Registration), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(holder->Registration), STATUS_SUCCESS);
    for (const std::string& line : machine.Kernel().DebugLog()) {
        EXPECT_EQ(line.find("Error_ErrorOccur"), std::string::npos) << line;
    }
    EXPECT_GT(bus->Iso().SinkBytes(OUT_EP).size(), 150u * 192);
}
