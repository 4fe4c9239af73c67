// The USB Audio Class 2.0 render and capture streams on the simulated bus, against a device whose clock runs off
// nominal: the render stream follows the feedback for a minute without the device's FIFO running dry or
// overflowing, both report forms with the rounded values and the window, no feedback without a feedback pipe, a
// stall's recovery by pipe resets, a clock that refuses the rate, and capture bit-exact.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "devices/device_profiles.h"
#include "stream/usb20_capture_stream.h"
#include "stream/usb20_feedback.h"
#include "stream/usb20_render_stream.h"
#include "support/bus_clock_node.h"
#include "support/iso_bus.h"
#include "support/kernel_fixture.h"
#include "support/wave_format_builders.h"
#include "usb_device_double.h"

namespace {

constexpr UCHAR OUT_EP = 0x01;
constexpr UCHAR FEEDBACK_EP = 0x81;
constexpr UCHAR IN_EP = 0x82;
constexpr uint8_t CLOCK_ID = 9;
constexpr ULONG CLOCK_NODE = 90;

WAVEFORMATEXTENSIBLE Pcm24(DWORD rate) { return ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, rate, 24, 24); }

// A 2.0 device with one clock: render on interface 1 (asynchronous with a feedback endpoint, or adaptive without
// one, served at feedbackInterval), capture on interface 2; stereo 24-bit in 3-byte subslots.
sim::DescriptorBuilder Uac2Device(bool feedback, uint16_t outMax, uint16_t inMax, uint8_t feedbackInterval)
{
    sim::DescriptorBuilder b;
    b.Device(0x1209, 0x7A21, 0, 0, 0, 0x0200).DeviceClass(0xEF, 2, 1);
    b.Interface(0, 0, 0, 1, 1, 0x20)
        .Descriptor({0x24, 1, 0x00, 0x02, 0x01, 0, 0, 0})
        .Descriptor({0x24, 10, CLOCK_ID, 0x03, 0x07, 0, 0})
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, CLOCK_ID, 2, 0x03, 0, 0, 0, 0, 0, 0, 0})
        .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 1, CLOCK_ID, 0, 0, 0})
        .Descriptor({0x24, 2, 4, 0x03, 0x06, 0, CLOCK_ID, 2, 0x03, 0, 0, 0, 0, 0, 0, 0})
        .Descriptor({0x24, 3, 5, 0x01, 0x01, 0, 4, CLOCK_ID, 0, 0, 0});
    b.Interface(1, 0, 0, 1, 2, 0x20)
        .Interface(1, 1, feedback ? 2 : 1, 1, 2, 0x20)
        .Descriptor({0x24, 1, 1, 0x04, 1, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0})
        .Descriptor({0x24, 2, 1, 3, 24})
        .Endpoint(OUT_EP, feedback ? 0x05 : 0x09, outMax, 1)
        .Descriptor({0x25, 1, 0, 0, 0, 0, 0});
    if (feedback) {
        b.Endpoint(FEEDBACK_EP, 0x11, 4, feedbackInterval);
    }
    b.Interface(2, 0, 0, 1, 2, 0x20)
        .Interface(2, 1, 1, 1, 2, 0x20)
        .Descriptor({0x24, 1, 5, 0x04, 1, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0})
        .Descriptor({0x24, 2, 1, 3, 24})
        .Endpoint(IN_EP, 0x05, inMax, 1)
        .Descriptor({0x25, 1, 0, 0, 0, 0, 0});
    return b;
}

using BusClockNode = BusClockNodeOf<IsoBus>;

// The USB device double whose HAL lists the clock node (or none).
class Uac2DeviceDouble : public UsbDeviceDouble {
public:
    Uac2DeviceDouble(IsoBus& bus, bool withClock) : UsbDeviceDouble(bus)
    {
        if (withClock) {
            m_Clock = new (NonPagedPoolNx, TEST_TAG) BusClockNode(bus, CLOCK_NODE, CLOCK_ID);
            m_Clock->AddRef();
        }
    }
    ~Uac2DeviceDouble() override
    {
        if (m_Clock != nullptr) {
            m_Clock->Release();
        }
    }
    ULONG GetNodeCount() override { return m_Clock != nullptr ? 1 : 0; }
    NTSTATUS GetNode(ULONG index, ITopoNode** node) override
    {
        if (index != 0 || m_Clock == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *node = m_Clock;
        return STATUS_SUCCESS;
    }

private:
    BusClockNode* m_Clock = nullptr;
};

// A client as the wave stream is one: it fills every render packet with a byte count running on from packet to
// packet and keeps what capture hands on.
struct Client {
    static void OnMessage(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<Client*>(context);
        auto* m = static_cast<StreamEngineMessage*>(argument1);
        std::lock_guard<std::mutex> g(self->lock);
        if (m->Type == STREAM_ENGINE_MSG_RENDER) {
            for (ULONG i = 0; i < m->Buffer.Length; ++i) {
                m->Buffer.Data[i] = self->next++;
            }
        } else if (m->Type == STREAM_ENGINE_MSG_CAPTURE) {
            self->captured.insert(self->captured.end(), m->Buffer.Data, m->Buffer.Data + m->Buffer.Length);
        } else if (m->Type == STREAM_ENGINE_MSG_PACKET_DONE) {
            self->done += m->PacketDone.Bytes;
        } else if (m->Type == STREAM_ENGINE_MSG_FORMAT && (m->Format.MsPerTransfer & STREAM_FORMAT_CHANGED) != 0) {
            ++self->restarts;
        }
    }
    std::mutex lock;
    StreamClient* record = nullptr;
    uint8_t next = 0;
    uint64_t done = 0;
    unsigned restarts = 0;  // format messages with the changed flag: the start, then each restart
    std::vector<uint8_t> captured;
};

// What reached the device's sink: whether every byte followed the last by one, and how many there were.
struct CountingSink {
    void Take(const uint8_t* data, ULONG bytes)
    {
        for (ULONG i = 0; i < bytes; ++i) {
            broken = broken || (total != 0 && data[i] != static_cast<uint8_t>(last + 1));
            last = data[i];
            ++total;
        }
    }
    uint8_t last = 0;
    uint64_t total = 0;
    bool broken = false;
};

class Usb20Stream : public KernelTest {
protected:
    void Make(bool capture, bool highSpeed = true, bool feedback = true, bool withClock = true,
              uint16_t outMax = 156, uint16_t inMax = 156, uint8_t feedbackInterval = 4)
    {
        bus = std::make_unique<IsoBus>(Uac2Device(feedback, outMax, inMax, feedbackInterval), highSpeed);
        control = sim::InstallUac2Control(bus->Device(), {}, {});
        device = new (NonPagedPoolNx, TEST_TAG) Uac2DeviceDouble(*bus, withClock);
        device->AddRef();
        if (capture) {
            stream = new (NonPagedPoolNx, TEST_TAG) CUsb20CaptureStream(NULL, 2, 5, CLOCK_NODE);
        } else {
            render = new (NonPagedPoolNx, TEST_TAG) CUsb20RenderStream(NULL, 1, 1, CLOCK_NODE);
            stream = render;
        }
        stream->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, stream->Init(capture ? 1 : 0, device->Hal()));
        for (DWORD rate : {44100u, 48000u, 96000u, 192000u}) {
            const WAVEFORMATEXTENSIBLE f = Pcm24(rate);
            ASSERT_EQ(STATUS_SUCCESS, stream->AddFormat(&f, 1));
        }
        ASSERT_EQ(STATUS_SUCCESS, stream->AllocScratchBuffers());
    }
    NTSTATUS Start(DWORD rate, ULONG ms = 10, ULONG transfers = 3)
    {
        WAVEFORMATEXTENSIBLE format = Pcm24(rate);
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
    void TearDown() override
    {
        if (client.record != nullptr && stream != nullptr) {
            PVOID handle = client.record->Registration;
            if (running) {
                EXPECT_EQ(STATUS_SUCCESS, stream->StopClient(handle, NULL));
            }
            if (opened) {
                EXPECT_EQ(STATUS_SUCCESS, stream->CloseClient(handle));
            }
            EXPECT_EQ(STATUS_SUCCESS, stream->UnregisterClient(handle));
        }
        if (stream != nullptr) {
            stream->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
        bus.reset();
        control.reset();
        KernelTest::TearDown();
    }
    // A fresh machine for the next case of a table.
    void Restart()
    {
        TearDown();
        client.record = nullptr;
        client.next = 0;
        client.done = 0;
        client.restarts = 0;
        client.captured.clear();
        stream = nullptr;
        render = nullptr;
        device = nullptr;
        opened = running = false;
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

    std::unique_ptr<IsoBus> bus;
    std::shared_ptr<sim::Uac2AudioControl> control;
    Uac2DeviceDouble* device = nullptr;
    CUsbAudioStream* stream = nullptr;
    CUsb20RenderStream* render = nullptr;
    Client client;
    bool opened = false;
    bool running = false;
};

TEST(Usb20Feedback, ReportFormsRoundedValuesAndTheWindow)
{
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
        ULONG packetsPerMs;
        ULONG hertz;
    };
    const Case cases[] = {
        // 10.14 per frame: 44.1 kHz reported rounded to 0x0B0640 stands for 44100, not 44097.
        {"full speed 44.1 kHz rounded", {0x40, 0x06, 0x0B}, 1, 44100},
        {"full speed 48 kHz", {0x00, 0x00, 0x0C}, 1, 48000},
        {"full speed 88.2 kHz rounded", {0xC0, 0x0C, 0x16}, 1, 88200},
        // 16.16 per microframe.
        {"high speed 96 kHz", {0x00, 0x00, 0x0C, 0x00}, 8, 96000},
        {"high speed 44.1 kHz rounded", {0x80, 0x83, 0x05, 0x00}, 8, 44100},
        {"high speed 176.4 kHz + 500 Hz rounded", {0x60, 0x1C, 0x16, 0x00}, 8, 176900},
        {"high speed 96 kHz + 100 ppm", {0x4E, 0x00, 0x0C, 0x00}, 8, 96009},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.hertz, FeedbackHertz(FeedbackValue(c.bytes.data(), static_cast<ULONG>(c.bytes.size())),
                                         c.packetsPerMs))
            << c.name;
    }

    struct Average {
        const char* name;
        ULONG nominal;
        ULONG ms;
        std::vector<ULONG> hertz;  // each reported at 1 packet per ms
        BOOLEAN believed;
        LONG rate;
    };
    const Average averages[] = {
        {"the mean, truncated", 48000, 10, {48001, 48002}, TRUE, 48001},
        {"far reports left out", 44100, 10, {46000, 44105, 43000}, TRUE, 44105},
        {"nothing within the window", 44100, 10, {46000, 43099}, FALSE, 0},
        {"the window's edges", 44100, 10, {45100, 43100}, TRUE, 44100},
        {"500 / 5 ms off counts twice", 48000, 5, {48100}, TRUE, 48200},
        {"one hertz less does not", 48000, 5, {48099}, TRUE, 48099},
        {"below as well", 48000, 10, {47950}, TRUE, 47900},
    };
    for (const Average& a : averages) {
        CFeedbackAverage average(a.nominal, 1, 1);
        for (ULONG hz : a.hertz) {
            average.Add(static_cast<ULONG>((static_cast<ULONGLONG>(hz) << 16) / 1000 + 1));
        }
        LONG rate = 0;
        EXPECT_EQ(a.believed, average.Result(a.ms, &rate)) << a.name;
        if (a.believed) {
            EXPECT_EQ(a.rate, rate) << a.name;
        }
    }

    // A high-speed report is samples per microframe, also for a data stream of one packet per millisecond: 6.0
    // is 48 kHz there, not 6 kHz; the full-speed form has no such second reading.
    struct Interval {
        const char* name;
        ULONG packetsPerMs;
        ULONG reportPacketsPerMs;
        ULONG value;
        BOOLEAN believed;
        LONG rate;
    };
    const Interval intervals[] = {
        {"high speed, data every microframe", 8, 8, 6u << 16, TRUE, 48000},
        {"high speed, data every millisecond", 1, 8, 6u << 16, TRUE, 48000},
        {"high speed, reported per data packet", 1, 8, 48u << 16, TRUE, 48000},
        {"full speed, 6 per frame is 6 kHz", 1, 1, 6u << 16, FALSE, 0},
    };
    for (const Interval& i : intervals) {
        CFeedbackAverage average(48000, i.packetsPerMs, i.reportPacketsPerMs);
        average.Add(i.value);
        LONG rate = 0;
        EXPECT_EQ(i.believed, average.Result(10, &rate)) << i.name;
        if (i.believed) {
            EXPECT_EQ(i.rate, rate) << i.name;
        }
    }
}

// A minute of machine time against a device clock 100 ppm fast, 100 ppm slow, and one drifting from one to the
// other, and 100 ppm fast with a feedback endpoint served every microframe (read in whole frames of 8 reports):
// the stream follows the feedback, the FIFO never runs dry or overflows once it plays, and the device takes every
// byte once, in order.
TEST_F(Usb20Stream, RenderFollowsADeviceClockOffNominalForAMinute)
{
    struct Case {
        double ppm;
        double drift;  // ppm per second
        LONG lowest;   // the measured rate at the end within [lowest, highest]
        LONG highest;
        uint8_t feedbackInterval;
        ULONG feedbackPackets;  // of every feedback read of 10 ms
    };
    const Case cases[] = {
        {100, 0, 96008, 96010, 4, 10},
        {-100, 0, 95989, 95991, 4, 10},
        {-100, 200.0 / 60, 96008, 96010, 4, 10},
        {100, 0, 96008, 96010, 1, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, feedback bInterval " << int(c.feedbackInterval));
        Make(false, true, true, true, 156, 156, c.feedbackInterval);
        bus->Scheduler().SetClockOffset(CLOCK_ID, c.ppm, c.drift);
        CountingSink sink;
        bus->Scheduler().SetSink(OUT_EP, [&sink](const uint8_t* data, ULONG bytes) { sink.Take(data, bytes); });
        ASSERT_EQ(STATUS_SUCCESS, Start(96000));
        kernel->Sleep(60000);
        const auto state = bus->Scheduler().SinkState(OUT_EP);
        EXPECT_TRUE(state.playing);
        EXPECT_EQ(0u, state.underruns) << "missing " << state.missing << ", lowest " << state.lowest;
        EXPECT_EQ(0u, state.overruns) << "dropped " << state.dropped << ", highest " << state.highest;
        EXPECT_FALSE(sink.broken);
        EXPECT_EQ(0u, sink.total % 6);
        EXPECT_NEAR(static_cast<double>(sink.total) / 6, 96000.0 * 60 * (1 + (c.ppm + c.drift * 30) * 1e-6), 1000);
        EXPECT_GE(render->GetMeasuredRate(), c.lowest);
        EXPECT_LE(render->GetMeasuredRate(), c.highest);
        EXPECT_EQ(0u, Recoveries());
        const auto reads = bus->Scheduler().Transfers(FEEDBACK_EP);
        EXPECT_GT(reads.size(), 5000u);
        for (const auto& read : reads) {
            ASSERT_EQ(c.feedbackPackets, read.packets);
        }
        Restart();
    }
}

// A full-speed device reporting 10.14 values: the rounded 44.1 kHz report drives 44100 Hz; a report far outside
// the window leaves the rate as it was; a report at the top of the window makes packets longer than the nominal
// rate's, which still fit the stream's buffers. On an endpoint sized for the nominal rate and one frame more (45
// frames), the same report keeps the packets at what the endpoint takes: 45 frames each, none refused.
TEST_F(Usb20Stream, FullSpeedFeedbackDrivesThePacketSizes)
{
    struct Case {
        const char* name;
        uint32_t raw;  // 10.14 as the device sends it
        LONG rate;
        ULONG framesPer10Ms;  // most frames in one transfer
        uint16_t endpointBytes = 300;
    };
    const Case cases[] = {
        {"rounded 44.1 kHz", 0x0B0640, 44100, 441},
        {"46 kHz is ignored", 0x0B8000, 44100, 441},
        {"the window's top", 738918, 45099, 451},
        {"the window's top on 45 frames", 738918, 45099, 450, 270},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(false, false, true, true, c.endpointBytes);
        bus->Scheduler().SetFeedbackValue(FEEDBACK_EP, c.raw);
        ASSERT_EQ(STATUS_SUCCESS, Start(44100));
        kernel->Sleep(500);
        EXPECT_EQ(c.rate, render->GetMeasuredRate());
        ULONG most = 0;
        ULONG frames = 0;
        ULONG packets = 0;
        for (const auto& p : bus->Scheduler().Packets(OUT_EP)) {
            frames += p.audioFrames;
            if (++packets % 10 == 0) {
                most = std::max(most, frames);
                frames = 0;
            }
        }
        EXPECT_EQ(c.framesPer10Ms, most);
        EXPECT_GT(bus->Scheduler().Submitted(FEEDBACK_EP), 0u);
        EXPECT_EQ(0u, Recoveries());
        Restart();
    }
}

// An adaptive endpoint without a feedback pipe: no feedback read, the nominal rate throughout.
TEST_F(Usb20Stream, NoFeedbackPipeNoFeedbackRead)
{
    Make(false, true, false);
    ASSERT_EQ(STATUS_SUCCESS, Start(48000));
    kernel->Sleep(300);
    EXPECT_EQ(0u, bus->Scheduler().Submitted(FEEDBACK_EP));
    EXPECT_EQ(48000, render->GetMeasuredRate());
    EXPECT_GT(bus->Scheduler().SinkSize(OUT_EP), 0u);
    EXPECT_EQ(0u, bus->Scheduler().SinkSize(OUT_EP) % 6);
}

// A stalled feedback endpoint: once every transfer is back, both pipes are reset and streaming restarts with
// three transfers, feedback and all.
TEST_F(Usb20Stream, StallResetsBothPipesAndRestartsWithThreeTransfers)
{
    Make(false);
    ASSERT_EQ(STATUS_SUCCESS, Start(96000, 10, 5));
    kernel->Sleep(100);
    EXPECT_EQ(5u, bus->Scheduler().MaxInFlight(OUT_EP));
    bus->Scheduler().Halt(FEEDBACK_EP);
    kernel->Sleep(300);
    EXPECT_EQ(1u, Recoveries());
    EXPECT_TRUE(kernel->DebugLogContains("Error_ErrorOccur ntStatus = 0"));
    EXPECT_EQ(1u, bus->Scheduler().PipeResets(OUT_EP));
    EXPECT_EQ(1u, bus->Scheduler().PipeResets(FEEDBACK_EP));
    EXPECT_FALSE(bus->Scheduler().Halted(FEEDBACK_EP));
    bus->Scheduler().ClearRecords();
    kernel->Sleep(200);
    EXPECT_EQ(3u, bus->Scheduler().MaxInFlight(OUT_EP));
    EXPECT_EQ(3u, bus->Scheduler().InFlight(FEEDBACK_EP));
    EXPECT_GT(bus->Scheduler().SinkSize(OUT_EP), 0u);
}

// The bus's plan halts the data endpoint of a running stream once, and the device answers no clear of a halt: the
// render stream's pipe reset fails. Neither stream stops with nothing in flight: both recover through the
// zero-bandwidth setting (the capture stream's own way), the owner hears the restart, and data moves again with
// every transfer in flight. When the zero-bandwidth setting cannot be selected either, the port is cycled and the
// worker ends.
TEST_F(Usb20Stream, AHaltThatNoPipeResetClearsRecoversThroughZeroBandwidthOrCyclesThePort)
{
    const struct {
        bool capture;
        bool selectFails;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.capture ? "capture" : "render")
                                        << (c.selectFails ? ", no setting can be selected" : ""));
        Make(c.capture);
        const UCHAR endpoint = c.capture ? IN_EP : OUT_EP;
        ASSERT_EQ(STATUS_SUCCESS, Start(96000, 10, 5));
        kernel->Sleep(50);
        if (c.selectFails) {
            bus->Device().InjectFault(sim::UsbFault::Stall, sim::UsbDevice::Function(URB_FUNCTION_SELECT_INTERFACE), 1);
        }
        bus->Scheduler().SetFaultPlan({7, 0, 20 * 10000, {endpoint}, 1.0});
        ASSERT_TRUE(kernel->WaitFor([&] { return bus->Scheduler().Injected(endpoint).stalls == 1; }, 100));
        bus->Scheduler().SetFaultPlan({7, 0, 0, {}, 1.0});
        ASSERT_TRUE(kernel->WaitFor([&] { return kernel->DebugLogContains("Error_ErrorOccur ntStatus"); }, 1000));
        kernel->Sleep(50);
        EXPECT_EQ(1u, Recoveries());
        EXPECT_EQ(0u, bus->Scheduler().PipeResets(endpoint));
        EXPECT_EQ(c.capture ? 0u : 1u, bus->Scheduler().Injected(endpoint).failedResets);
        if (c.selectFails) {
            EXPECT_TRUE(kernel->DebugLogContains("Error_ErrorOccur ntStatus = c000009d"));
            EXPECT_EQ(1u, bus->PortCycles());
            EXPECT_EQ(0u, bus->Scheduler().InFlight(endpoint));
        } else {
            EXPECT_TRUE(kernel->DebugLogContains("Error_ErrorOccur ntStatus = 0"));
            EXPECT_EQ(0u, bus->PortCycles());
            EXPECT_FALSE(bus->Scheduler().Halted(endpoint));
            {
                std::lock_guard<std::mutex> g(client.lock);
                EXPECT_EQ(2u, client.restarts);
            }
            bus->Scheduler().ClearRecords();
            kernel->Sleep(200);
            EXPECT_EQ(5u, bus->Scheduler().MaxInFlight(endpoint));
            EXPECT_GT(bus->Scheduler().Packets(endpoint).size(), 0u);
            if (!c.capture) {
                EXPECT_EQ(5u, bus->Scheduler().MaxInFlight(FEEDBACK_EP));
            }
        }
        Restart();
    }
}

// Open fails, and leaves the stream closed, when the clock refuses the rate or the HAL has no clock node; the
// valid-alternate-settings control answers what the device says.
TEST_F(Usb20Stream, ClockRefusingTheRateFailsOpen)
{
    for (bool withClock : {true, false}) {
        SCOPED_TRACE(withClock);
        Make(false, true, true, withClock);
        if (withClock) {
            control->Stall({0x01, 0x0100, CLOCK_ID, 1});
        }
        EXPECT_FALSE(NT_SUCCESS(Start(96000)));
        EXPECT_FALSE(opened);
        EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->Run(0, TRUE));
        EXPECT_EQ(0, device->Activity());
        EXPECT_EQ(0u, bus->Scheduler().Submitted(OUT_EP));
        Restart();
    }
    Make(false);
    EXPECT_TRUE(stream->IsAlternateSettingValid(0));
    EXPECT_TRUE(stream->IsAlternateSettingValid(1));
    bus->Scheduler().SetValidAlternates(1, [](uint8_t alternate, ULONG rate) { return alternate != 1 || rate == 96000; });
    EXPECT_FALSE(stream->IsAlternateSettingValid(1));
    EXPECT_FALSE(stream->IsAlternateSettingValid(2));
    EXPECT_EQ(STATUS_SUCCESS, Start(96000));
    EXPECT_TRUE(stream->IsAlternateSettingValid(1));
}

// Capture at 96 kHz, 24 bits, high speed, from a device clock 100 ppm fast: every byte the device produced
// arrives, bit-exact and in order, for the whole recording.
TEST_F(Usb20Stream, CaptureIsBitExactForTheWholeRecording)
{
    Make(true);
    bus->Scheduler().SetClockOffset(CLOCK_ID, 100);
    ASSERT_EQ(STATUS_SUCCESS, Start(96000));
    kernel->Sleep(5000);
    std::vector<uint8_t> got;
    {
        std::lock_guard<std::mutex> g(client.lock);
        got = client.captured;
    }
    ASSERT_GT(got.size(), 96000u * 6 * 49 / 10);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(i), got[i]) << "at byte " << i;
    }
    EXPECT_EQ(got.size(), client.done);
}

// A device that sends far more than the ring holds in one transfer: it is handed on in pieces, every byte once
// and in order, none copied past the ring.
TEST_F(Usb20Stream, CaptureTransferLongerThanTheRingGoesOnInPieces)
{
    Make(true, true, true, true, 156, 1024);
    ASSERT_EQ(STATUS_SUCCESS, Start(96000));
    bus->Scheduler().ClockRate(CLOCK_ID, 768000);
    kernel->Sleep(200);
    std::vector<uint8_t> got;
    {
        std::lock_guard<std::mutex> g(client.lock);
        got = client.captured;
    }
    ASSERT_GT(got.size(), 2u * 23040);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(i), got[i]) << "at byte " << i;
    }
}

}  // namespace
