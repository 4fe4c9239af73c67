// The USB Audio Class 1.0 render and capture streams on the simulated bus: packet sizes, the bytes that reach the
// device, transfers in flight, error recovery through the zero-bandwidth setting, unplugging, cancellation, and
// the capture ring's hand-on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/wave_format_builders.h"
#include "stream/usb10_capture_stream.h"
#include "stream/usb10_render_stream.h"
#include "support/iso_bus.h"
#include "support/kernel_fixture.h"
#include "usb/frame_clock.h"
#include "usb_device_double.h"

namespace {

constexpr ULONG TEST_TAG = MakePoolTag('T', 'e', 's', 't');
constexpr UCHAR OUT_EP = 0x01;
constexpr UCHAR IN_EP = 0x82;

WAVEFORMATEXTENSIBLE Pcm(WORD channels, DWORD rate, WORD bits)
{
    return ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, channels, rate, bits, bits);
}

// A client as the wave stream is one: it fills render packets with a byte count that runs on from packet to
// packet, and keeps what capture hands on.
struct Client {
    struct Heard {
        ULONG type;
        ULONG value;  // bytes (types 1, 3, 4) or ms per transfer (type 2)
    };
    static void OnMessage(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<Client*>(context);
        auto* m = static_cast<StreamEngineMessage*>(argument1);
        std::lock_guard<std::mutex> g(self->lock);
        switch (m->Type) {
        case STREAM_ENGINE_MSG_RENDER:
            for (ULONG i = 0; i < m->Buffer.Length; ++i) {
                m->Buffer.Data[i] = self->next++;
            }
            self->heard.push_back({m->Type, m->Buffer.Length});
            break;
        case STREAM_ENGINE_MSG_CAPTURE:
            self->captured.insert(self->captured.end(), m->Buffer.Data, m->Buffer.Data + m->Buffer.Length);
            self->heard.push_back({m->Type, m->Buffer.Length});
            break;
        case STREAM_ENGINE_MSG_PACKET_DONE:
            self->heard.push_back({m->Type, m->PacketDone.Bytes});
            break;
        default:
            self->heard.push_back({m->Type, m->Format.MsPerTransfer});
            break;
        }
    }
    std::vector<Heard> Heard_() {
        std::lock_guard<std::mutex> g(lock);
        return heard;
    }
    std::vector<uint8_t> Captured()
    {
        std::lock_guard<std::mutex> g(lock);
        return captured;
    }

    std::mutex lock;
    StreamClient* record = nullptr;
    uint8_t next = 0;
    std::vector<Heard> heard;
    std::vector<uint8_t> captured;
};

// Whether bytes count up by one from their first value.
bool Counting(const std::vector<uint8_t>& bytes, size_t from = 0)
{
    for (size_t i = from + 1; i < bytes.size(); ++i) {
        if (static_cast<uint8_t>(bytes[i - 1] + 1) != bytes[i]) {
            return false;
        }
    }
    return true;
}

// The render stream with its 40 ms buffer in view, and the fewest transfers it had in flight when it submitted
// another (while probing).
class ProbedRenderStream : public CUsb10RenderStream {
public:
    ProbedRenderStream() : CUsb10RenderStream(NULL, 1, 4) {}
    using CUsbAudioStream::m_BufferSize;
    NTSTATUS SubmitTransfer() override
    {
        if (probing) {
            LONG now = ReadLongAcquire(&m_TransfersInFlight);
            for (LONG seen = fewest; now < seen && !fewest.compare_exchange_weak(seen, now);) {
            }
        }
        return CUsb10RenderStream::SubmitTransfer();
    }
    std::atomic<bool> probing{false};
    std::atomic<LONG> fewest{MAX_STREAM_TRANSFERS};
};

class Usb10Stream : public KernelTest {
protected:
    void Make(bool capture, bool highSpeed = false, uint8_t interval = 1,
              std::vector<WAVEFORMATEXTENSIBLE> formats = {Pcm(2, 48000, 16), Pcm(2, 44100, 16), Pcm(2, 48000, 24)})
    {
        bus = std::make_unique<IsoBus>(IsoBus::AudioDevice(interval, 300, 192, samplingControl), highSpeed);
        device = new (NonPagedPoolNx, TEST_TAG) UsbDeviceDouble(*bus);
        device->AddRef();
        if (capture) {
            stream = new (NonPagedPoolNx, TEST_TAG) CUsb10CaptureStream(NULL, 2, 5);
        } else {
            stream = new (NonPagedPoolNx, TEST_TAG) ProbedRenderStream();
        }
        stream->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, stream->Init(capture ? 1 : 0, device->Hal()));
        for (const WAVEFORMATEXTENSIBLE& f : formats) {
            ASSERT_EQ(STATUS_SUCCESS, stream->AddFormat(&f, 1));
        }
        ASSERT_EQ(STATUS_SUCCESS, stream->AllocScratchBuffers());
    }
    NTSTATUS Start(WAVEFORMATEXTENSIBLE format, ULONG ms, ULONG transfers)
    {
        NTSTATUS status = stream->RegisterClient(3, &format, ms, transfers, Client::OnMessage, &client, &client.record);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG frame = 0;
        status = stream->OpenClient(client.record->Registration, &ms, &frame);
        if (NT_SUCCESS(status)) {
            opened = true;
            status = stream->RunClient(client.record->Registration, frame + 2, &ms, NULL);
            running = NT_SUCCESS(status);
        }
        return status;
    }
    void Finish()
    {
        if (client.record != nullptr) {
            PVOID handle = client.record->Registration;
            if (running) {
                EXPECT_EQ(STATUS_SUCCESS, stream->StopClient(handle, NULL));
            }
            if (opened) {
                EXPECT_EQ(STATUS_SUCCESS, stream->CloseClient(handle));
            }
            EXPECT_EQ(STATUS_SUCCESS, stream->UnregisterClient(handle));
            client.record = nullptr;
        }
        running = opened = false;
    }
    void TearDown() override
    {
        Finish();
        if (stream != nullptr) {
            stream->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
        bus.reset();
        KernelTest::TearDown();
    }
    // A fresh machine for the next case of a table.
    void Restart()
    {
        TearDown();
        client.heard.clear();
        stream = nullptr;
        device = nullptr;
        KernelTest::SetUp();
    }
    unsigned Recoveries() const
    {
        unsigned n = 0;
        for (const std::string& line : kernel->DebugLog()) {
            n += line.find("Error_ErrorOccur, m_StreamState") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    bool samplingControl = true;  // whether the device's endpoints have one
    std::unique_ptr<IsoBus> bus;
    UsbDeviceDouble* device = nullptr;
    CUsbAudioStream* stream = nullptr;
    Client client;
    bool opened = false;
    bool running = false;
};

TEST_F(Usb10Stream, RenderSendsTheClientsBytesExactlyWithTheTransfersItAskedFor)
{
    Make(false);
    // Nothing runs before the stream is open.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->Run(0, TRUE));
    ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 48000, 16), 10, 3));
    EXPECT_EQ(bus->Scheduler().SamplingRate(OUT_EP), 48000u);
    EXPECT_EQ(device->Activity(), 1);
    kernel->Sleep(200);
    // A running stream cannot close.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->Close());
    Finish();
    EXPECT_EQ(device->Activity(), 0);
    EXPECT_EQ(bus->Device().AlternateSetting(1), 0);

    EXPECT_EQ(bus->Scheduler().MaxInFlight(OUT_EP), 3u);
    auto packets = bus->Scheduler().Packets(OUT_EP);
    ASSERT_GE(packets.size(), 150u);
    for (const auto& p : packets) {
        ASSERT_EQ(p.bytes.size(), 192u);
    }
    auto sink = bus->Scheduler().SinkBytes(OUT_EP);
    EXPECT_EQ(sink[0], 0);
    EXPECT_TRUE(Counting(sink));
    // Transfers follow one another frame by frame from the start frame.
    auto transfers = bus->Scheduler().Transfers(OUT_EP);
    for (size_t i = 1; i < transfers.size(); ++i) {
        ASSERT_EQ(transfers[i].startFrame, transfers[0].startFrame + 10 * i);
        ASSERT_FALSE(transfers[i].asap);
    }
    // Every finished transfer reports its 1920 bytes.
    unsigned done = 0;
    for (const auto& h : client.Heard_()) {
        if (h.type == STREAM_ENGINE_MSG_PACKET_DONE) {
            EXPECT_EQ(h.value, 1920u);
            ++done;
        }
    }
    EXPECT_EQ(done, transfers.size());
}

TEST_F(Usb10Stream, Render44100HzCarriesAFrameMoreEveryTenthPacket)
{
    Make(false);
    ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 44100, 16), 10, 4));
    kernel->Sleep(100);
    Finish();
    auto packets = bus->Scheduler().Packets(OUT_EP);
    ASSERT_GE(packets.size(), 50u);
    for (size_t k = 0; k < packets.size(); ++k) {
        ASSERT_EQ(packets[k].bytes.size(), k % 10 == 9 ? 180u : 176u) << k;
    }
    EXPECT_TRUE(Counting(bus->Scheduler().SinkBytes(OUT_EP)));
}

TEST_F(Usb10Stream, FortyMillisecondBufferHoldsWholeFrames)
{
    struct Case {
        WAVEFORMATEXTENSIBLE format;
        ULONG bytes;
    } cases[] = {{Pcm(2, 44100, 24), 10584}, {Pcm(2, 44056, 16), 1763 * 4}};
    for (const Case& c : cases) {
        Make(false, false, 1, {c.format});
        WAVEFORMATEXTENSIBLE format = c.format;
        ASSERT_EQ(STATUS_SUCCESS, stream->RegisterClient(3, &format, 10, 2, Client::OnMessage, &client, &client.record));
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(STATUS_SUCCESS, stream->OpenClient(client.record->Registration, &ms, &frame));
        opened = true;
        EXPECT_EQ(static_cast<ProbedRenderStream*>(stream)->m_BufferSize, c.bytes);
        Restart();
    }
}

TEST_F(Usb10Stream, PacketsPerMillisecondFollowSpeedAndInterval)
{
    struct Case {
        bool highSpeed;
        uint8_t interval;
        ULONG packets;  // per 2 ms transfer; 0: the stream cannot run on the endpoint and offers no format there
    } cases[] = {{false, 1, 2}, {true, 1, 16}, {true, 4, 2}, {true, 5, 0}};
    for (const Case& c : cases) {
        Make(false, c.highSpeed, c.interval);
        NTSTATUS status = Start(Pcm(2, 48000, 16), 2, 2);
        if (c.packets == 0) {
            EXPECT_EQ(stream->GetFormatCount(), 0u);
            EXPECT_FALSE(NT_SUCCESS(status));
        } else {
            ASSERT_EQ(status, STATUS_SUCCESS);
            kernel->Sleep(10);
            auto transfers = bus->Scheduler().Transfers(OUT_EP);
            ASSERT_FALSE(transfers.empty());
            EXPECT_EQ(transfers[0].packets, c.packets) << c.highSpeed << int(c.interval);
            // 48 frames a millisecond, spread over its packets.
            EXPECT_EQ(bus->Scheduler().Packets(OUT_EP)[0].bytes.size(), 192u * 2 / c.packets);
        }
        Restart();
    }
}

TEST_F(Usb10Stream, FailedTransfersInOneBurstRecoverOnceThroughZeroBandwidth)
{
    struct Case {
        const char* name;
        int packet;  // -1: the whole transfer fails
        int failures;
    } cases[] = {{"two failed transfers", -1, 2}, {"one failed packet", 4, 1}};
    for (const Case& c : cases) {
        Make(false);
        ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 48000, 16), 10, 3));
        kernel->Sleep(50);
        unsigned next = bus->Scheduler().Submitted(OUT_EP) + 1;
        for (int i = 0; i < c.failures; ++i) {
            bus->Scheduler().InjectFault({OUT_EP, next + i, c.packet, STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR});
        }
        kernel->Sleep(400);
        EXPECT_EQ(Recoveries(), 1u) << c.name;
        EXPECT_TRUE(kernel->DebugLogContains("Error_ErrorOccur ntStatus = 0"));
        // The owner heard the restart, with the format flag set.
        bool restarted = false;
        for (const auto& h : client.Heard_()) {
            restarted |= h.type == STREAM_ENGINE_MSG_FORMAT && (h.value & STREAM_FORMAT_CHANGED) != 0;
        }
        EXPECT_TRUE(restarted) << c.name;
        // The restart selected the setting again and streams on with full transfers in flight.
        size_t before = bus->Scheduler().Packets(OUT_EP).size();
        kernel->Sleep(100);
        EXPECT_GE(bus->Scheduler().Packets(OUT_EP).size(), before + 90) << c.name;
        EXPECT_EQ(bus->Scheduler().InFlight(OUT_EP), 3u);
        EXPECT_EQ(bus->Device().AlternateSetting(1), 1);
        EXPECT_EQ(device->Activity(), 1);
        Restart();
    }
}

TEST_F(Usb10Stream, RecoveryThatCannotSelectZeroBandwidthCyclesThePortOnceAndEnds)
{
    Make(false);
    ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 48000, 16), 10, 3));
    kernel->Sleep(30);
    bus->Device().InjectFault(sim::UsbFault::Stall, sim::UsbDevice::Function(URB_FUNCTION_SELECT_INTERFACE), 1);
    bus->Scheduler().InjectFault({OUT_EP, bus->Scheduler().Submitted(OUT_EP) + 1, -1});
    // The cycled port leaves the device gone for this stream: the worker ends instead of reporting success.
    ASSERT_TRUE(kernel->WaitFor([&] { return kernel->DebugLogContains("Error_ErrorOccur ntStatus = c000009d"); }, 1000));
    EXPECT_EQ(bus->PortCycles(), 1u);
    kernel->Sleep(50);
    EXPECT_EQ(bus->Scheduler().InFlight(OUT_EP), 0u);
    EXPECT_EQ(Recoveries(), 1u);
}

TEST_F(Usb10Stream, UnplugWhileRunningEndsTheWorkerAndStillStopsAndCloses)
{
    Make(false);
    ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 48000, 16), 10, 3));
    kernel->Sleep(30);
    bus->Unplug();
    ASSERT_TRUE(kernel->WaitFor([&] { return kernel->DebugLogContains("Error_ErrorOccur ntStatus = c000009d"); }, 1000));
    EXPECT_EQ(bus->Scheduler().InFlight(OUT_EP), 0u);
    // Stop, close and release still complete (the destructor waits for the worker, which has ended).
}

TEST_F(Usb10Stream, CancelledTransfersAreReplacedWithoutRecovery)
{
    Make(false);
    ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 48000, 16), 10, 3));
    kernel->Sleep(25);
    auto* probed = static_cast<ProbedRenderStream*>(stream);
    probed->probing = true;
    bus->Scheduler().Abort(OUT_EP);
    kernel->Sleep(50);
    EXPECT_EQ(bus->Scheduler().InFlight(OUT_EP), 3u);
    EXPECT_EQ(Recoveries(), 0u);
    // Each replacement went out while the transfer it replaces still counted: the count never passed through 0,
    // where the all-done event would let Stop and Close free a context that is on its way.
    EXPECT_GE(probed->fewest.load(), 1);
}

// The rate request of a capture start: an endpoint with the sampling frequency control must take it (its refusal
// fails the start); one without it refuses the request, as such a device does, and records at its setting's rate.
TEST_F(Usb10Stream, CaptureRateRequestCountsWhereTheEndpointHasTheControl)
{
    struct Case {
        bool control;
        bool refused;
        NTSTATUS start;
    } cases[] = {{true, false, STATUS_SUCCESS}, {true, true, STATUS_UNSUCCESSFUL}, {false, true, STATUS_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "control " << c.control << ", refused " << c.refused);
        samplingControl = c.control;
        Make(true);
        if (c.control && c.refused) {
            bus->Device().InjectFault(sim::UsbFault::Stall, [](const sim::UsbRequest& r) {
                return r.function == URB_FUNCTION_CLASS_ENDPOINT;
            });
        }
        bus->Scheduler().SetSource(IN_EP, 4);
        ASSERT_EQ(c.start, Start(Pcm(2, 48000, 16), 10, 3));
        EXPECT_EQ(bus->Scheduler().SamplingRate(IN_EP), c.refused ? 0u : 48000u);
        if (c.start == STATUS_SUCCESS) {
            kernel->Sleep(100);
            Finish();
            const auto captured = client.Captured();
            EXPECT_GE(captured.size(), 48u * 4 * 50);
            EXPECT_TRUE(Counting(captured));
        }
        Restart();
        client.captured.clear();
    }
}

TEST_F(Usb10Stream, CaptureHandsOnTheRingInOneOrTwoPiecesAndTheirSum)
{
    Make(true);
    bus->Scheduler().SetSource(IN_EP, 4);
    // 3 ms transfers do not divide the 40 ms ring; 2 of them are too little time in flight and become 4.
    ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 48000, 16), 3, 2));
    EXPECT_EQ(client.record->Transfers, 4u);
    EXPECT_EQ(bus->Scheduler().SamplingRate(IN_EP), 48000u);
    kernel->Sleep(300);
    Finish();

    auto captured = client.Captured();
    ASSERT_GE(captured.size(), 48000u * 4 / 5);
    EXPECT_EQ(captured[0], 0);
    EXPECT_TRUE(Counting(captured));
    // Each type-1 message counts the pieces before it; at least one transfer wrapped the ring.
    ULONG pieces = 0, sum = 0;
    bool wrapped = false;
    for (const auto& h : client.Heard_()) {
        if (h.type == STREAM_ENGINE_MSG_CAPTURE) {
            ++pieces;
            sum += h.value;
        } else if (h.type == STREAM_ENGINE_MSG_PACKET_DONE) {
            ASSERT_TRUE(pieces == 1 || pieces == 2);
            EXPECT_EQ(h.value, sum);
            wrapped |= pieces == 2;
            pieces = sum = 0;
        }
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(Usb10Stream, EmptyCapturePacketBecomesSilenceWithinItsSlot)
{
    Make(true);
    bus->Scheduler().SetSource(IN_EP, 4);
    bus->Scheduler().InjectFault({IN_EP, 12, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, true});
    // A client asking for 2 transfers of 1 ms runs with 10, and its record says so.
    ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 48000, 16), 1, 2));
    EXPECT_EQ(client.record->Transfers, 10u);
    kernel->Sleep(100);
    Finish();
    auto captured = client.Captured();
    // The twelfth transfer's one packet, after 11 packets of 192 bytes.
    const size_t hole = 11 * 192;
    ASSERT_GE(captured.size(), hole + 2 * 192);
    EXPECT_TRUE(Counting(std::vector<uint8_t>(captured.begin(), captured.begin() + hole)));
    // One slot of silence (49 frames would not fit the 48-frame slot), then the signal without the lost packet.
    EXPECT_EQ(std::vector<uint8_t>(captured.begin() + hole, captured.begin() + hole + 192), std::vector<uint8_t>(192, 0));
    EXPECT_EQ(captured[hole + 192], static_cast<uint8_t>(captured[hole - 1] + 1 + 192));
    EXPECT_TRUE(Counting(captured, hole + 192));
}

TEST_F(Usb10Stream, CaptureTransferLongerThanTheRingLosesNothing)
{
    Make(true);
    bus->Scheduler().SetSource(IN_EP, 4);
    // Two in flight: with one, each resubmission comes after its frame has begun and a frame is lost each time.
    ASSERT_EQ(STATUS_SUCCESS, Start(Pcm(2, 48000, 16), 50, 2));
    kernel->Sleep(200);
    Finish();
    auto captured = client.Captured();
    ASSERT_GE(captured.size(), 3u * 9600);
    EXPECT_TRUE(Counting(captured));
}

}  // namespace
