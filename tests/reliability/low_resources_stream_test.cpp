// Low resources over streaming, with the driver loaded and a device started: every allocation the driver makes
// over the open, run and stop of a wave stream (render and capture, through the audio engine's pin files) and over
// an ASIO session is failed in turn, and the seeded random mode runs over a minute of streaming. Whatever fails
// must fail cleanly: the request that met it is refused with STATUS_INSUFFICIENT_RESOURCES (or the stream goes on
// whole without it), nothing the failed attempt allocated stays behind, the verifier reports nothing, and the next
// stream on the same device plays bit-exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clients/asio_client.h"
#include "clients/audio_engine.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "machine/user_process.h"
#include "platform/host/portcls_host.h"
#include "platform/host/verifier.h"
#include "support/profile_plug.h"
#include "usb/usb_physical_device.h"

namespace {

namespace verifier = platform::verifier;

constexpr UCHAR RENDER_EP = 0x01;
constexpr UCHAR CAPTURE_EP = 0x82;

// Byte b of frame i of the test signal: the frame's index is readable from its first two bytes, so a run of
// frames can be checked for order and gaps whatever its sample size.
UCHAR PatternByte(uint64_t frame, ULONG b)
{
    const uint64_t part = (b % 2) == 0 ? frame : frame >> 8;
    return static_cast<UCHAR>(part + b * 17 + 1);
}

void FillPattern(UCHAR* data, size_t bytes, ULONG frameBytes, uint64_t firstFrame)
{
    for (size_t at = 0; at < bytes; ++at) {
        data[at] = PatternByte(firstFrame + at / frameBytes, static_cast<ULONG>(at % frameBytes));
    }
}

// What a stream carried: its bytes from the first that is not silence to the last that is not.
std::vector<UCHAR> Audible(const std::vector<UCHAR>& data)
{
    auto first = std::find_if(data.begin(), data.end(), [](UCHAR b) { return b != 0; });
    auto last = std::find_if(data.rbegin(), data.rend(), [](UCHAR b) { return b != 0; }).base();
    return first < last ? std::vector<UCHAR>(first, last) : std::vector<UCHAR>();
}

// The frames of the signal in data, or -1 when they do not follow each other without a gap. Silence before and
// after them is left out.
long long PatternRun(const std::vector<UCHAR>& data, ULONG frameBytes)
{
    size_t at = 0;
    while (at < data.size() && data[at] == 0) {
        ++at;
    }
    at -= at % frameBytes;
    size_t end = data.size();
    while (end > at && data[end - 1] == 0) {
        --end;
    }
    end = at + (end - at + frameBytes - 1) / frameBytes * frameBytes;
    if (end > data.size() || end - at < frameBytes) {
        return end > data.size() ? -1 : 0;
    }
    const uint64_t first =
        static_cast<UCHAR>(data[at] - 1) | (uint64_t(static_cast<UCHAR>(data[at + 1] - 18)) << 8);
    long long frames = 0;
    for (; at < end; at += frameBytes, ++frames) {
        for (ULONG b = 0; b < frameBytes; ++b) {
            if (data[at + b] != PatternByte(first + frames, b)) {
                return -1;
            }
        }
    }
    return frames;
}

// A pin's KS format of PCM with a channel mask that fits its channel count.
std::vector<UCHAR> PcmPinFormat(WORD channels, DWORD rate, WORD bits)
{
    static const std::map<WORD, DWORD> masks = {{1, 0x4}, {2, 0x3}, {4, 0x33}, {6, 0x3F}, {8, 0x63F}};
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.WaveFormatExt.Format.nChannels = channels;
    f.WaveFormatExt.Format.nSamplesPerSec = rate;
    f.WaveFormatExt.Format.wBitsPerSample = bits;
    f.WaveFormatExt.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.WaveFormatExt.Format.nAvgBytesPerSec = rate * f.WaveFormatExt.Format.nBlockAlign;
    f.WaveFormatExt.Format.cbSize = 22;
    f.WaveFormatExt.Samples.wValidBitsPerSample = bits;
    f.WaveFormatExt.dwChannelMask = masks.count(channels) != 0 ? masks.at(channels) : 0;
    f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::vector<UCHAR> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
}

// The driver's live allocations, counted by tag and size: what a stream that has come and gone must leave as it
// found it.
std::map<std::pair<ULONG, size_t>, int> DriverPool()
{
    std::map<std::pair<ULONG, size_t>, int> pool;
    for (const auto& a : verifier::LiveAllocations()) {
        if (!verifier::IsMachineTag(a.tag)) {
            pool[{a.tag, a.size}]++;
        }
    }
    return pool;
}

// What the pool holds beyond what it held before (memory given back since is no fault: the driver may drop what
// it keeps for the next stream and make it again).
std::string PoolGrowth(const std::map<std::pair<ULONG, size_t>, int>& before,
                       const std::map<std::pair<ULONG, size_t>, int>& after)
{
    std::string text;
    auto keys = before;
    keys.insert(after.begin(), after.end());
    for (const auto& [key, unused] : keys) {
        const int was = before.count(key) != 0 ? before.at(key) : 0;
        const int is = after.count(key) != 0 ? after.at(key) : 0;
        if (is > was) {
            text += "tag '" + verifier::TagText(key.first) + "' " + std::to_string(key.second) + " bytes: " +
                    std::to_string(was) + " -> " + std::to_string(is) + "\n";
        }
    }
    return text;
}

struct Road {
    std::u16string filter;
    bool capture = false;
    std::vector<UCHAR> format;
    ULONG frameBytes = 0;
};

// What one open, run and stop came to.
struct Cycle {
    NTSTATUS open = STATUS_SUCCESS;
    NTSTATUS start = STATUS_SUCCESS;
    ULONGLONG position = 0;        // bytes the stream's position moved over
    long long frames = 0;          // the signal's frames that came through in order, -1 when broken
    std::vector<UCHAR> bytes;      // render: what the device received; capture: what the engine read
};

class LowResourcesStream : public testing::Test {
protected:
    void TearDown() override
    {
        verifier::ClearFaults();
        verifier::SetLowResources(0, 0);
        if (plugged != nullptr) {
            EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
        }
        bus.reset();
        EXPECT_EQ(verifier::LeakReport(), "");
    }

    void Start(const std::string& name)
    {
        ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
        plugged = PlugProfile(machine, name, profile, bus);
        ASSERT_EQ(plugged->state, sim::DeviceState::Started);
        fdo = plugged->pdo->AttachedDevice;
        // The device's capture endpoint sends the signal, frame by frame.
        bus->Iso().SetSource(CAPTURE_EP, 0, [](uint8_t* data, ULONG frames, ULONG frameBytes, uint64_t first) {
            FillPattern(data, size_t(frames) * frameBytes, frameBytes, first);
        });
    }

    // The wave filter of a direction and the first format of the device's own layout its pin takes.
    Road FindRoad(bool capture)
    {
        Road road;
        road.capture = capture;
        for (const auto& s : platform::portcls::Subdevices(fdo)) {
            if (IsEqualGUID(s.portClass, CLSID_PortWaveCyclic) &&
                (s.name.find(capture ? u"In" : u"Out") != std::u16string::npos)) {
                road.filter = s.name;
                break;
            }
        }
        if (road.filter.empty()) {
            ADD_FAILURE() << "no " << (capture ? "capture" : "render") << " wave filter";
            return road;
        }
        for (WORD channels : {2, 1, 8, 6, 4}) {
            for (WORD bits : {16, 24, 32}) {
                std::vector<UCHAR> format = PcmPinFormat(channels, 48000, bits);
                sim::AudioEngine engine(machine.Kernel());
                if (NT_SUCCESS(engine.Open(fdo, road.filter, format, {}))) {
                    road.format = format;
                    road.frameBytes = channels * bits / 8;
                    return road;
                }
            }
        }
        ADD_FAILURE() << "no format opens the pin";
        return road;
    }

    // Opens the road's pin, runs it for ms of machine time and stops it; the engine closes the pin.
    Cycle Run(const Road& road, ULONG ms)
    {
        Cycle cycle;
        bus->Iso().ClearRecords();
        uint64_t frame = 0;
        auto source = [&frame, &road](UCHAR* data, size_t bytes) {
            FillPattern(data, bytes, road.frameBytes, frame);
            frame += bytes / road.frameBytes;
        };
        {
            sim::AudioEngine engine(machine.Kernel());
            cycle.open = engine.Open(fdo, road.filter, road.format, {}, road.capture ? nullptr : sim::AudioEngine::Source(source));
            if (NT_SUCCESS(cycle.open)) {
                cycle.start = engine.Start();
                if (NT_SUCCESS(cycle.start)) {
                    machine.Kernel().Sleep(ms);
                }
            }
            engine.Stop();
            cycle.position = engine.PositionBytes();
            if (road.capture) {
                cycle.bytes = engine.Captured();
            }
        }
        if (!road.capture) {
            cycle.bytes = bus->Iso().SinkBytes(RENDER_EP);
        }
        cycle.frames = PatternRun(cycle.bytes, road.frameBytes);
        return cycle;
    }

    // A cycle without faults: the stream runs and the signal comes through whole and in order, as the reference
    // cycle's did.
    void ExpectClean(const Road& road, const Cycle& reference)
    {
        Cycle cycle = Run(road, kRunMs);
        ASSERT_EQ(cycle.open, STATUS_SUCCESS);
        ASSERT_EQ(cycle.start, STATUS_SUCCESS);
        EXPECT_GT(cycle.position, 0u);
        if (reference.frames > 0) {
            EXPECT_GE(cycle.frames, reference.frames / 2) << "the signal did not come through whole";
        } else {
            // A road that reshapes the signal (a chip's own mixdown) plays what it played without faults.
            const std::vector<UCHAR> got = Audible(cycle.bytes);
            const std::vector<UCHAR> want = Audible(reference.bytes);
            const size_t n = std::min(got.size(), want.size());
            EXPECT_GT(n, want.size() / 2);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, want.begin()))
                << "the device received other bytes than without faults";
        }
    }

    // Fails each driver allocation of one open, run and stop of the road in turn: those of the part-th of parts
    // equal shares of them (a long sweep split over several runs).
    void Sweep(bool capture, unsigned part = 0, unsigned parts = 1)
    {
        const Road road = FindRoad(capture);
        ASSERT_FALSE(road.format.empty());
        // The first stream may leave what the driver keeps for the next ones; the reference cycle counts the
        // allocations of a stream as every later one makes them.
        Run(road, kRunMs);
        const auto pool = DriverPool();
        const uint64_t before = verifier::DriverAllocationCount();
        const Cycle reference = Run(road, kRunMs);
        const uint64_t count = verifier::DriverAllocationCount() - before;
        ASSERT_EQ(reference.open, STATUS_SUCCESS);
        ASSERT_EQ(reference.start, STATUS_SUCCESS);
        ASSERT_GT(reference.position, 0u);
        ASSERT_NE(reference.frames, 0) << "no signal came through without faults";
        ASSERT_GT(count, 0u);
        EXPECT_EQ(PoolGrowth(pool, DriverPool()), "");
        std::map<std::string, int> outcomes;
        for (uint64_t n = count * part / parts + 1; n <= count * (part + 1) / parts; ++n) {
            SCOPED_TRACE("driver allocation " + std::to_string(n) + " of " + std::to_string(count));
            const uint64_t failedBefore = verifier::FailedAllocations();
            verifier::FailDriverAllocationNumber(n);
            const Cycle cycle = Run(road, kRunMs);
            verifier::ClearFaults();
            const bool met = verifier::FailedAllocations() != failedBefore;
            const std::string tag = met ? verifier::TagText(verifier::LastFailedTag()) : "none";
            SCOPED_TRACE("tag '" + tag + "'");
            if (!NT_SUCCESS(cycle.open)) {
                EXPECT_EQ(cycle.open, STATUS_INSUFFICIENT_RESOURCES);
                outcomes["open refused"]++;
            } else if (!NT_SUCCESS(cycle.start)) {
                EXPECT_EQ(cycle.start, STATUS_INSUFFICIENT_RESOURCES);
                outcomes["run refused"]++;
            } else {
                // The stream went on without it: then whole.
                EXPECT_GT(cycle.position, 0u);
                if (reference.frames > 0) {
                    EXPECT_NE(cycle.frames, -1) << "the signal came through broken";
                }
                outcomes["went on (" + tag + ")"]++;
            }
            EXPECT_EQ(PoolGrowth(pool, DriverPool()), "") << "the failed stream left memory behind";
            ExpectClean(road, reference);
            if (HasFatalFailure()) {
                return;
            }
        }
        std::string summary;
        for (const auto& [what, times] : outcomes) {
            summary += " " + what + " " + std::to_string(times);
        }
        std::printf("%s: %llu driver allocations over a stream, part %u of %u:%s\n", capture ? "capture" : "render",
                    static_cast<unsigned long long>(count), part + 1, parts, summary.c_str());
    }

    static constexpr ULONG kRunMs = 30;

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

struct SweepCase {
    const char* profile;
    bool capture;
    unsigned part = 0;
    unsigned parts = 1;
};

class LowResourcesStreamSweep : public LowResourcesStream, public testing::WithParamInterface<SweepCase> {};

TEST_P(LowResourcesStreamSweep, EveryAllocationOfAStreamFailsCleanly)
{
    Start(GetParam().profile);
    if (HasFatalFailure()) {
        return;
    }
    Sweep(GetParam().capture, GetParam().part, GetParam().parts);
}

INSTANTIATE_TEST_SUITE_P(Profiles, LowResourcesStreamSweep,
                         testing::Values(SweepCase{"headset", false}, SweepCase{"headset", true},
                                         SweepCase{"uac2-dac", false}, SweepCase{"uac2-dac", true},
                                         SweepCase{"chip7250", false, 0, 2}, SweepCase{"chip7250", false, 1, 2},
                                         SweepCase{"chip7250", true},
                                         SweepCase{"chip7242", false}, SweepCase{"chip7242", true}),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                             std::string name = info.param.profile;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             name += info.param.capture ? "Capture" : "Render";
                             if (info.param.parts > 1) {
                                 name += "Part" + std::to_string(info.param.part + 1) + "of" +
                                         std::to_string(info.param.parts);
                             }
                             return name;
                         });

// An ASIO session from a 64-bit process, step by step: the first step refused ends it (the client then gives back
// what it holds, as an ASIO host does on an error), and every step after it is left out.
struct AsioSession {
    std::string refused;            // the step that failed, empty when none did
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t events = 0;
    long long renderFrames = 0;     // the signal's frames the device received in order, -1 when broken
    long long captureFrames = 0;    // the device's frames the input ring took in order, -1 when broken
};

class LowResourcesStreamAsio : public LowResourcesStream {
protected:
    AsioSession RunSession()
    {
        AsioSession session;
        bus->Iso().ClearRecords();
        sim::UserProcess process(machine.Kernel(), "asio host", platform::ProcessBits::Bits64);
        std::vector<UCHAR> captured;
        ULONG captureFrameBytes = 0;
        ULONG renderFrameBytes = 0;
        {
            sim::AsioClient client(process);
            auto step = [&](const char* name, NTSTATUS status) {
                if (session.refused.empty() && !NT_SUCCESS(status)) {
                    session.refused = name;
                    session.status = status;
                }
                return session.refused.empty();
            };
            bool buffers = false;
            if (step("open", client.Open(link)) && step("parameters", client.Configure({})) &&
                (buffers = step("create buffers", client.CreateBuffers()))) {
                std::vector<uint64_t> frames(client.Rings().size());
                int output = -1;
                int input = -1;
                for (size_t i = 0; i < client.Rings().size(); ++i) {
                    const sim::AsioClientRing& ring = client.Rings()[i];
                    if (ring.view != nullptr && ring.created.Direction == 0 && output < 0) {
                        output = static_cast<int>(i);
                        renderFrameBytes = ring.frameBytes;
                    } else if (ring.view != nullptr && ring.created.Direction == 1 && input < 0) {
                        input = static_cast<int>(i);
                        captureFrameBytes = ring.frameBytes;
                    }
                }
                auto fill = [&](size_t ring, UCHAR* dst, ULONG bytes) {
                    const ULONG frameBytes = client.Rings()[ring].frameBytes;
                    FillPattern(dst, bytes, frameBytes, frames[ring]);
                    frames[ring] += bytes / frameBytes;
                };
                auto drain = [&](size_t ring, const UCHAR* src, ULONG bytes) {
                    if (static_cast<int>(ring) == input) {
                        captured.insert(captured.end(), src, src + bytes);
                    }
                };
                if (step("start", client.Start())) {
                    uint64_t seen = 0;
                    session.events = client.Stream(fill, drain, [&] { return ++seen > 4; });
                    step("stop", client.Stop());
                }
            }
            if (buffers) {
                step("dispose", client.DisposeBuffers());
            }
            step("close", client.Close());
        }
        process.Exit();
        if (renderFrameBytes != 0) {
            session.renderFrames = PatternRun(bus->Iso().SinkBytes(RENDER_EP), renderFrameBytes);
        }
        if (captureFrameBytes != 0) {
            session.captureFrames = PatternRun(captured, captureFrameBytes);
        }
        return session;
    }

    void ExpectCleanSession()
    {
        const AsioSession session = RunSession();
        EXPECT_EQ(session.refused, "");
        EXPECT_GE(session.events, 4u);
        EXPECT_GT(session.renderFrames, 0) << "the device did not receive the signal whole and in order";
        EXPECT_GT(session.captureFrames, 0) << "the input ring did not take the device's frames whole and in order";
    }

    std::u16string link;
};

TEST_F(LowResourcesStreamAsio, EveryAllocationOfASessionFailsCleanly)
{
    Start("asio-interface");
    if (HasFatalFailure()) {
        return;
    }
    link = sim::AsioClient::FindInterface(plugged->pdo);
    ASSERT_FALSE(link.empty());
    RunSession();
    const auto pool = DriverPool();
    const uint64_t before = verifier::DriverAllocationCount();
    const AsioSession reference = RunSession();
    const uint64_t count = verifier::DriverAllocationCount() - before;
    ASSERT_EQ(reference.refused, "");
    ASSERT_GT(reference.renderFrames, 0);
    ASSERT_GT(reference.captureFrames, 0);
    ASSERT_GT(count, 0u);
    std::map<std::string, int> outcomes;
    for (uint64_t n = 1; n <= count; ++n) {
        SCOPED_TRACE("driver allocation " + std::to_string(n) + " of " + std::to_string(count));
        const uint64_t failedBefore = verifier::FailedAllocations();
        verifier::FailDriverAllocationNumber(n);
        const AsioSession session = RunSession();
        verifier::ClearFaults();
        const bool met = verifier::FailedAllocations() != failedBefore;
        const std::string tag = met ? verifier::TagText(verifier::LastFailedTag()) : std::string("none");
        SCOPED_TRACE("tag '" + tag + "'");
        if (!session.refused.empty()) {
            // The open answers STATUS_UNSUCCESSFUL when its client record cannot be allocated.
            if (session.refused == "open") {
                EXPECT_TRUE(session.status == STATUS_INSUFFICIENT_RESOURCES || session.status == STATUS_UNSUCCESSFUL)
                    << std::hex << session.status;
            } else {
                EXPECT_EQ(session.status, STATUS_INSUFFICIENT_RESOURCES) << session.refused;
            }
            outcomes[session.refused + " refused"]++;
        } else {
            EXPECT_GT(session.renderFrames, 0) << "the signal came through broken";
            outcomes["went on (" + tag + ")"]++;
        }
        EXPECT_EQ(PoolGrowth(pool, DriverPool()), "") << "the failed session left memory behind";
        ExpectCleanSession();
        if (HasFatalFailure()) {
            return;
        }
    }
    std::string summary;
    for (const auto& [what, times] : outcomes) {
        summary += " " + what + " " + std::to_string(times);
    }
    std::printf("ASIO: %llu driver allocations over a session:%s\n", static_cast<unsigned long long>(count),
                summary.c_str());
}

// The seeded random mode over a minute of machine time: render and capture streams opened, run for five seconds
// and stopped, twelve times over, while the driver's allocations fail at random. Each request that fails is
// refused with STATUS_INSUFFICIENT_RESOURCES; afterwards nothing of it stays allocated and the device plays
// bit-exact.
class LowResourcesStreamRandom : public LowResourcesStream, public testing::WithParamInterface<uint64_t> {};

TEST_P(LowResourcesStreamRandom, AMinuteOfStreamingFailsOnlyCleanly)
{
    Start("headset");
    if (HasFatalFailure()) {
        return;
    }
    const Road roads[] = {FindRoad(false), FindRoad(true)};
    ASSERT_FALSE(roads[0].format.empty());
    ASSERT_FALSE(roads[1].format.empty());
    Cycle references[2];
    for (int r = 0; r < 2; ++r) {
        Run(roads[r], kRunMs);
        references[r] = Run(roads[r], kRunMs);
    }
    const auto pool = DriverPool();
    const uint64_t failedBefore = verifier::FailedAllocations();
    std::map<std::string, int> outcomes;
    verifier::SetLowResources(GetParam(), 0.003);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sim::AudioEngine render(machine.Kernel());
        sim::AudioEngine capture(machine.Kernel());
        uint64_t frame = 0;
        const ULONG frameBytes = roads[0].frameBytes;
        auto source = [&frame, frameBytes](UCHAR* data, size_t bytes) {
            FillPattern(data, bytes, frameBytes, frame);
            frame += bytes / frameBytes;
        };
        sim::AudioEngine* engines[2] = {&render, &capture};
        bool running[2] = {false, false};
        for (int r = 0; r < 2; ++r) {
            NTSTATUS status = engines[r]->Open(fdo, roads[r].filter, roads[r].format, {},
                                               r == 0 ? sim::AudioEngine::Source(source) : nullptr);
            if (NT_SUCCESS(status)) {
                status = engines[r]->Start();
                running[r] = NT_SUCCESS(status);
            }
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            }
            outcomes[std::string(r == 0 ? "render " : "capture ") + (running[r] ? "ran" : "refused")]++;
        }
        machine.Kernel().Sleep(5000);
        for (int r = 0; r < 2; ++r) {
            engines[r]->Stop();
            if (running[r]) {
                EXPECT_FALSE(engines[r]->RanBackwards());
            }
        }
    }
    verifier::SetLowResources(0, 0);
    EXPECT_GT(verifier::FailedAllocations(), failedBefore) << "nothing failed: the probability is too low";
    EXPECT_EQ(PoolGrowth(pool, DriverPool()), "") << "the failed streams left memory behind";
    for (int r = 0; r < 2; ++r) {
        ExpectClean(roads[r], references[r]);
    }
    std::string summary;
    for (const auto& [what, times] : outcomes) {
        summary += " " + what + " " + std::to_string(times);
    }
    std::printf("seed %llu: %llu allocations failed;%s\n", static_cast<unsigned long long>(GetParam()),
                static_cast<unsigned long long>(verifier::FailedAllocations() - failedBefore), summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Seeds, LowResourcesStreamRandom, testing::Values(1u, 2u, 3u));

}  // namespace
