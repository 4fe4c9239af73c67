// The USB Audio Class 1.0 render stream as the device's own HAL builds it, inside the real USB device object, on
// the simulated bus: recovery from failed transfers, unplugging while running, and a hand-over between two clients
// while transfers are in flight. Every request the stream makes (the port check, the alternate settings, the rate,
// the transfers) goes through the USB device object to the bus's physical device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/usb_audio_device.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "stream/istream_engine.h"
#include "stream/iusb_stream_control.h"
#include "support/function_stack.h"
#include "support/wave_format_builders.h"

namespace {

constexpr UCHAR OUT_EP = 0x01;
constexpr UCHAR RENDER_INTERFACE = 1;

// A client of the stream: fills render packets with its own byte, and keeps the format messages it hears.
struct Client {
    static void OnMessage(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<Client*>(context);
        auto* m = static_cast<StreamEngineMessage*>(argument1);
        std::lock_guard<std::mutex> g(self->lock);
        if (m->Type == STREAM_ENGINE_MSG_RENDER && m->Owner == self->record) {
            std::memset(m->Buffer.Data, self->fill, m->Buffer.Length);
        } else if (m->Type == STREAM_ENGINE_MSG_FORMAT && m->Owner == self->record) {
            self->formats.push_back(m->Format.MsPerTransfer);
        }
    }
    std::vector<ULONG> Formats()
    {
        std::lock_guard<std::mutex> g(lock);
        return formats;
    }

    explicit Client(UCHAR f) : fill(f) {}
    std::mutex lock;
    StreamClient* record = nullptr;
    UCHAR fill;
    std::vector<ULONG> formats;
    bool opened = false;
    bool running = false;
};

class StreamOverDevice : public testing::Test {
protected:
    void SetUp() override
    {
        profile = sim::FindProfile("headset")->make();
        stack.Plug(machine, *profile->usb);
        sim::IsoScheduler* iso = &stack.bus->Iso();
        profile->endpointRequests = [iso](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
            return iso->EndpointRequest(setup, data);
        };
        object = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) CUsbAudioDevice(nullptr);
        object->AddRef();
        ASSERT_EQ(object->Init(nullptr, stack.fdo, stack.lower, stack.plugged->pdo), STATUS_SUCCESS);
        IStreamEngine* engine = nullptr;
        ASSERT_EQ(object->GetStreamEngine(0, &engine), STATUS_SUCCESS);
        ASSERT_EQ(engine->IsCapture(), 0u);
        ASSERT_EQ(engine->QueryInterface(IID_IUsbStreamControl, reinterpret_cast<PVOID*>(&stream)), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        for (Client* c : {&asio, &wave}) {
            Leave(*c);
        }
        if (stream != nullptr) {
            stream->Release();
        }
        if (object != nullptr) {
            EXPECT_EQ(object->Release(), 0u);
        }
        stack.Unplug();
        profile.reset();
    }

    NTSTATUS Open(Client& c, ULONG priority, ULONG ms, ULONG transfers, ULONG* frame)
    {
        WAVEFORMATEXTENSIBLE format = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 16, 16);
        NTSTATUS status = stream->RegisterClient(priority, &format, ms, transfers, Client::OnMessage, &c, &c.record);
        if (NT_SUCCESS(status)) {
            ULONG given = 0;
            status = stream->OpenClient(c.record->Registration, &given, frame);
            c.opened = NT_SUCCESS(status);
        }
        return status;
    }
    NTSTATUS Run(Client& c, ULONG frame)
    {
        ULONG ms = 0;
        NTSTATUS status = stream->RunClient(c.record->Registration, frame, &ms, nullptr);
        c.running = NT_SUCCESS(status);
        return status;
    }
    // The wave client's way in: open, then run two frames on.
    NTSTATUS Start(Client& c, ULONG priority, ULONG ms, ULONG transfers)
    {
        ULONG frame = 0;
        NTSTATUS status = Open(c, priority, ms, transfers, &frame);
        return NT_SUCCESS(status) ? Run(c, frame + 2) : status;
    }
    void Stop(Client& c)
    {
        if (c.running) {
            EXPECT_EQ(stream->StopClient(c.record->Registration, nullptr), STATUS_SUCCESS);
            c.running = false;
        }
    }
    void Leave(Client& c)
    {
        if (c.record == nullptr) {
            return;
        }
        Stop(c);
        if (c.opened) {
            EXPECT_EQ(stream->CloseClient(c.record->Registration), STATUS_SUCCESS);
            c.opened = false;
        }
        EXPECT_EQ(stream->UnregisterClient(c.record->Registration), STATUS_SUCCESS);
        c.record = nullptr;
    }
    platform::Kernel& Kernel() { return machine.Kernel(); }
    // Whether the bus holds n transfers of the endpoint within a millisecond (a resubmitted transfer reaches the
    // schedule through the bus's DPC, so a look at one instant may fall between the two).
    bool InFlightSettlesAt(unsigned n)
    {
        return Kernel().WaitFor([&] { return Iso().InFlight(OUT_EP) == n; }, 1);
    }
    sim::IsoScheduler& Iso() { return stack.bus->Iso(); }
    unsigned Lines(const std::string& text)
    {
        unsigned n = 0;
        for (const std::string& line : Kernel().DebugLog()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The bytes of the sink's packets from packet `from` on, each packet whole: its byte, or 0 for a mixed one.
    std::vector<UCHAR> PacketBytes(size_t from = 0)
    {
        std::vector<UCHAR> out;
        auto packets = Iso().Packets(OUT_EP);
        for (size_t k = from; k < packets.size(); ++k) {
            const auto& bytes = packets[k].bytes;
            bool same = !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == bytes[0]; });
            out.push_back(same ? bytes[0] : 0);
        }
        return out;
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    FunctionStack stack;
    CUsbAudioDevice* object = nullptr;
    IUsbStreamControl* stream = nullptr;
    Client wave{0x33};
    Client asio{0x55};
};

TEST_F(StreamOverDevice, FailedTransfersRecoverOnceThroughTheDeviceAndStreamOn)
{
    ASSERT_EQ(Start(wave, STREAM_CLIENT_PRIORITY_WAVE, 5, 3), STATUS_SUCCESS);
    Kernel().Sleep(50);
    const unsigned next = Iso().Submitted(OUT_EP) + 1;
    Iso().InjectFault({OUT_EP, next, -1, STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR});
    Iso().InjectFault({OUT_EP, next + 1, 3, STATUS_SUCCESS, USBD_STATUS_XACT_ERROR});
    ASSERT_TRUE(Kernel().WaitFor([&] { return Lines("Error_ErrorOccur ntStatus") == 1; }, 1000));
    const size_t after = Iso().Packets(OUT_EP).size();
    Kernel().Sleep(200);

    EXPECT_EQ(Lines("Error_ErrorOccur, m_StreamState = 2"), 1u);
    EXPECT_TRUE(Kernel().DebugLogContains("Error_ErrorOccur ntStatus = 0"));
    // The owner heard the restart with the format flag; the setting and the rate were sent again.
    auto formats = wave.Formats();
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_NE(formats[1] & STREAM_FORMAT_CHANGED, 0u);
    EXPECT_EQ(profile->usb->AlternateSetting(RENDER_INTERFACE), 1);
    EXPECT_EQ(Iso().SamplingRate(OUT_EP), 48000u);
    // The stream runs on at full strength: a packet a millisecond, all the client's.
    auto bytes = PacketBytes(after);
    EXPECT_GE(bytes.size(), 190u);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), wave.fill), static_cast<long>(bytes.size()));
    EXPECT_TRUE(InFlightSettlesAt(3));
}

TEST_F(StreamOverDevice, UnplugWhileRunningEndsTheWorkerAndTheClientsStillLeave)
{
    ASSERT_EQ(Start(wave, STREAM_CLIENT_PRIORITY_WAVE, 5, 3), STATUS_SUCCESS);
    Kernel().Sleep(30);
    stack.bus->Disconnect();
    // The port check through the device object finds the device gone: the worker ends without a restart.
    ASSERT_TRUE(Kernel().WaitFor([&] { return Kernel().DebugLogContains("Error_ErrorOccur ntStatus = c000009d"); },
                                 1000));
    Kernel().Sleep(50);
    EXPECT_EQ(Iso().InFlight(OUT_EP), 0u);
    EXPECT_EQ(Lines("Error_ErrorOccur, m_StreamState"), 1u);
    EXPECT_EQ(wave.Formats().size(), 1u);
    // Stop, close and unregister succeed on the gone device (TearDown), and the device object goes to 0.
}

TEST_F(StreamOverDevice, HandOverBetweenTwoClientsWithTransfersInFlight)
{
    ASSERT_EQ(Start(wave, STREAM_CLIENT_PRIORITY_WAVE, 5, 3), STATUS_SUCCESS);
    Kernel().Sleep(40);
    // The higher client opens while the wave client's transfers are out: the stream is stopped, closed and opened
    // again for it; it runs and owns the stream.
    ULONG frame = 0;
    ASSERT_EQ(Open(asio, STREAM_CLIENT_PRIORITY_ASIO, 2, 4, &frame), STATUS_SUCCESS);
    EXPECT_NE(frame, 0u);
    ASSERT_EQ(Run(asio, frame + 5), STATUS_SUCCESS);
    Kernel().Sleep(40);
    EXPECT_TRUE(InFlightSettlesAt(4));
    const size_t handBack = Iso().Packets(OUT_EP).size();
    // It stops while the wave client still runs: the wave client gets the stream back, restarted at frame + 5.
    Stop(asio);
    Kernel().Sleep(60);
    EXPECT_TRUE(InFlightSettlesAt(3));

    EXPECT_EQ(Lines("Error_ErrorOccur"), 0u);
    auto waveFormats = wave.Formats();
    ASSERT_EQ(waveFormats.size(), 2u);
    EXPECT_NE(waveFormats[1] & STREAM_FORMAT_CHANGED, 0u);
    ASSERT_EQ(asio.Formats().size(), 1u);
    EXPECT_NE(asio.Formats()[0] & STREAM_FORMAT_CHANGED, 0u);
    // On the bus: the wave client's packets, then only the higher client's, then the wave client's again; the
    // transfers of each owner follow one another without a gap.
    auto bytes = PacketBytes();
    auto firstAsio = std::find(bytes.begin(), bytes.end(), asio.fill);
    ASSERT_NE(firstAsio, bytes.end());
    EXPECT_TRUE(std::all_of(bytes.begin(), firstAsio, [&](UCHAR b) { return b == wave.fill; }));
    EXPECT_TRUE(std::all_of(firstAsio, bytes.begin() + handBack, [&](UCHAR b) { return b == asio.fill; }));
    auto lastAsio = std::find(bytes.rbegin(), bytes.rend(), asio.fill).base();
    EXPECT_GE(bytes.end() - lastAsio, 50);
    EXPECT_TRUE(std::all_of(lastAsio, bytes.end(), [&](UCHAR b) { return b == wave.fill; }));
    auto transfers = Iso().Transfers(OUT_EP);
    unsigned restarts = 0;
    for (size_t i = 1; i < transfers.size(); ++i) {
        const ULONG step = transfers[i].startFrame - transfers[i - 1].startFrame;
        ASSERT_GE(step, transfers[i - 1].packets) << "transfer " << i << " overlaps the one before";
        restarts += step != transfers[i - 1].packets ? 1 : 0;
    }
    EXPECT_LE(restarts, 2u);
}

}  // namespace
