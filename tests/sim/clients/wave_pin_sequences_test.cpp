// The WaveCyclic port's wave pin under the sequences its clients make, through the real wave miniport and its
// stream, over a device that takes the USB stream's transfers as the bus does, in each order of the port's
// service and the stream's next transfer. A client acts on whole milliseconds and reads the pin's position on
// every one.
// - Render: every frame the client writes (a counting pattern) is heard once, in order, with only silence
//   between; a pause (a stop passes through one) may repeat at most the three transfers then in flight.
// - Capture: every frame the device sent reaches the client once and in order, none missing anywhere.
// - The position never runs back while the pin runs or pauses, and is 0 once it has stopped; at a pause with the
//   client's data still flowing it stands the stream's lead ahead of the end of the last frame heard, in every run.
// - The bytes moved through the buffer count each of the client's bytes once: they never run back, never pass what
//   the client wrote, and end equal to it.
// A sweep pauses or stops a run at every millisecond of its first 60 and runs again, on render and capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filters/miniport_wave_cyclic_stream.h"
#include "platform/host/kernel_host.h"
#include "platform/host/wave_pin.h"
#include "support/kernel_fixture.h"
#include "transfer_device.h"
#include "wave_port_rig.h"

using namespace wave_fakes;

namespace {

constexpr ULONG FRAME = 4;  // 16-bit stereo

enum class Do { Write, WriteBytes, Run, Pause, Stop, Read };

struct Step {
    ULONG ms;
    Do what;
    ULONG frames = 0;  // Write: frames written; WriteBytes: bytes; Read: frames asked for (0: all there is)
};

struct Sequence {
    std::string name;
    bool capture;
    std::vector<Step> steps;
    ULONG endMs;
    ULONG rate = 48000;
    bool flowsThroughPauses = false;  // render: the client's data never runs dry before the last pause
};

// The frames of the three transfers a stream has in flight, at most.
ULONG InFlightFrames(ULONG rate) { return 3 * ((rate * 5 + 999) / 1000); }

// Steps of one kind at a start time and a period until an end, each `frames` long.
std::vector<Step> Every(ULONG from, ULONG period, ULONG until, Do what, ULONG frames)
{
    std::vector<Step> steps;
    for (ULONG t = from; t < until; t += period) {
        steps.push_back({t, what, frames});
    }
    return steps;
}

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes of odd sizes at odd times, round and round, the first before the run: whole frames, or bytes that end
// inside a frame.
std::vector<Step> OddWrites(ULONG until, Do what = Do::Write)
{
    static const ULONG sizes[] = {317, 491, 203, 677, 151, 389, 263, 541, 97, 433};
    static const ULONG gaps[] = {7, 12, 12, 13, 8, 15, 4, 17, 9, 11};
    std::vector<Step> steps;
    ULONG t = 0;
    ULONG bytes = 0;
    for (size_t i = 0; t < until; t += gaps[i % 10], ++i) {
        const ULONG size = what == Do::WriteBytes ? sizes[i % 10] * FRAME + 1 + static_cast<ULONG>(i % 3) : sizes[i % 10];
        steps.push_back({t, what, size});
        bytes += steps.back().frames;
    }
    if (what == Do::WriteBytes && bytes % FRAME != 0) {
        steps.push_back({t, what, FRAME - bytes % FRAME});  // the last frame whole
    }
    return steps;
}

std::vector<Sequence> Sequences()
{
    const std::vector<Step> longWrite = {{0, Do::Write, 9600}, {0, Do::Run}};
    return {
        // More than a turn of the buffer, ending inside a transfer; dry for long; then more.
        {"UnderrunAfterMoreThanATurn", false, {{0, Do::Write, 3020}, {0, Do::Run}, {200, Do::Write, 500}}, 320},
        // Four transfers, then four more each 26 ms: dry for a moment each time, on a transfer boundary.
        {"ShortUnderrunsOnABoundary", false, Join({{0, Do::Run}}, Every(0, 26, 80, Do::Write, 960)), 200},
        {"RunThenWriteShort", false, {{0, Do::Run}, {23, Do::Write, 480}}, 120},
        {"RunThenWriteLong", false, {{0, Do::Run}, {37, Do::Write, 9600}}, 320},
        // A transfer and a half every 10 ms: the client never catches up.
        {"ATransferAndAHalfEvery10Ms", false, Join({{0, Do::Run}}, Every(0, 10, 200, Do::Write, 360)), 330},
        {"OddSizesAtOddTimes", false, Join({{3, Do::Run}}, OddWrites(200)), 330},
        {"PartFramesAtOddTimes", false, Join({{3, Do::Run}}, OddWrites(200, Do::WriteBytes)), 330},
        {"PauseAt60", false, Join(longWrite, {{60, Do::Pause}, {80, Do::Run}}), 320, 48000, true},
        {"PauseAt73", false, Join(longWrite, {{73, Do::Pause}, {93, Do::Run}}), 320, 48000, true},
        {"PauseAt87", false, Join(longWrite, {{87, Do::Pause}, {107, Do::Run}}), 320, 48000, true},
        {"WriteWhilePaused", false,
         {{0, Do::Write, 4800}, {0, Do::Run}, {60, Do::Pause}, {70, Do::Write, 2400}, {80, Do::Run}}, 300, 48000,
         true},
        {"TwoPauses", false, Join(longWrite, {{60, Do::Pause}, {80, Do::Run}, {120, Do::Pause}, {140, Do::Run}}),
         340, 48000, true},
        {"StopWithDataQueuedThenWriteAndRun", false,
         Join(longWrite, {{73, Do::Stop}, {80, Do::Write, 960}, {90, Do::Run}}), 400},
        // Stopped as the last of more than a turn has been read: its end still lies in the buffer after it.
        {"StopAfterPlayingOutThenShortWriteAndRun", false,
         {{0, Do::Write, 3020}, {0, Do::Run}, {72, Do::Stop}, {80, Do::Write, 260}, {90, Do::Run}}, 250},
        {"CapturePausedAtTwoPoints", true,
         Join({{0, Do::Run}, {60, Do::Pause}, {80, Do::Run}, {133, Do::Pause}, {150, Do::Run}},
              Every(0, 5, 250, Do::Read, 0)),
         250},
        {"CaptureReadLateInOddSizes", true, Join({{0, Do::Run}}, Every(40, 13, 300, Do::Read, 317)), 300},
        // At 44.1 kHz a transfer carries 220 or 221 frames, the stream's reads run up to two frames ahead of its
        // position, and the position is not always on a frame.
        {"RunThenWriteShortAt44100", false, {{0, Do::Run}, {23, Do::Write, 441}}, 120, 44100},
        {"ATransferAndAHalfEvery10MsAt44100", false, Join({{0, Do::Run}}, Every(0, 10, 200, Do::Write, 331)), 330,
         44100},
        {"OddSizesAtOddTimesAt44100", false, Join({{3, Do::Run}}, OddWrites(200)), 330, 44100},
        {"PauseAt75At44100", false, Join(longWrite, {{75, Do::Pause}, {95, Do::Run}}), 320, 44100, true},
        {"CapturePausedAtTwoPointsAt44100", true,
         Join({{0, Do::Run}, {60, Do::Pause}, {80, Do::Run}, {133, Do::Pause}, {150, Do::Run}},
              Every(0, 5, 250, Do::Read, 0)),
         250, 44100},
    };
}

// A run paused (or stopped, which passes through a pause) at each millisecond of its first 60, run again 10 ms later,
// paused again 30 ms on and run once more. The render client's 100 ms of data flow through both pauses.
std::vector<Sequence> Sweep()
{
    std::vector<Sequence> sweep;
    for (const bool capture : {false, true}) {
        for (const Do halt : {Do::Pause, Do::Stop}) {
            for (ULONG t = 1; t <= 60; ++t) {
                std::vector<Step> steps = {{0, Do::Run}, {t, halt}, {t + 10, Do::Run}, {t + 40, Do::Pause},
                                           {t + 50, Do::Run}};
                const ULONG end = capture ? t + 80 : t + 160;
                steps = capture ? Join(steps, Every(0, 5, end, Do::Read, 0)) : Join({{0, Do::Write, 4800}}, steps);
                const std::string name = std::string(capture ? "Capture" : "Render") +
                                         (halt == Do::Pause ? "Paused" : "Stopped") + "At" + std::to_string(t) + "Ms";
                // A stop starts the position again at 0 while the client's data goes on.
                sweep.push_back({name, capture, steps, end, 48000, !capture && halt == Do::Pause});
            }
        }
    }
    return sweep;
}

void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }

ULONG FrameValue(const UCHAR* p)
{
    ULONG v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string Mismatch(size_t frame, ULONG value, ULONG expected)
{
    std::ostringstream out;
    out << "frame " << frame << " holds " << value << " where " << expected << " was due";
    return out.str();
}

std::string Short(ULONG reached, ULONG last)
{
    std::ostringstream out;
    out << "it ends after frame " << reached << " of " << last;
    return out.str();
}

// What the device heard against the counting pattern 1 .. last: each frame once and in order, silence between. Only
// the first frame that a run after a pause plays (the device's bytes from `runStarts` on; the first run's aside)
// may go back, by at most `allowed` frames: what was in flight at the pause, heard again.
std::string CheckHeard(const std::vector<UCHAR>& bytes, ULONG last, const std::vector<size_t>& runStarts,
                       ULONG allowed)
{
    ULONG expected = 1;
    size_t nextRun = 1;
    bool mayRepeat = false;
    for (size_t i = 0; i + FRAME <= bytes.size(); i += FRAME) {
        for (; nextRun < runStarts.size() && runStarts[nextRun] <= i; ++nextRun) {
            mayRepeat = true;
        }
        const ULONG v = FrameValue(bytes.data() + i);
        if (v == 0) {
            continue;
        }
        const bool repeat = mayRepeat && v < expected && expected - v <= allowed;
        mayRepeat = false;
        if (v != expected && !repeat) {
            return Mismatch(i / FRAME, v, expected);
        }
        expected = v + 1;
    }
    return expected == last + 1 ? std::string() : Short(expected - 1, last);
}

// What the client read against the device's frames 1 .. last: each once and in order, none missing, none made up.
std::string CheckRead(const std::vector<UCHAR>& bytes, ULONG last)
{
    ULONG expected = 1;
    for (size_t i = 0; i + FRAME <= bytes.size(); i += FRAME, ++expected) {
        const ULONG v = FrameValue(bytes.data() + i);
        if (v != expected) {
            return Mismatch(i / FRAME, v, expected);
        }
    }
    return expected == last + 1 ? std::string() : Short(expected - 1, last);
}

// Where the position stood at a pause, and how many bytes the device had heard by then.
struct PauseMark {
    ULONGLONG position;
    size_t heard;
};

// At a pause the stream has played out every transfer, and its position counts them all: the lead of silence each run
// starts with (what the stream reads before it reaches the start of the buffer), then the client's data from where
// the run took it up. With the data flowing, the position at every pause is therefore the end of the last frame heard
// plus that lead, in the client's bytes, whichever run it ends.
std::string CheckPauses(const std::vector<UCHAR>& heard, const std::vector<PauseMark>& pauses, ULONG lead)
{
    for (size_t k = 0; k < pauses.size(); ++k) {
        ULONG last = 0;
        for (size_t i = 0; i + FRAME <= pauses[k].heard; i += FRAME) {
            const ULONG v = FrameValue(heard.data() + i);
            last = v != 0 ? v : last;
        }
        const ULONGLONG due = static_cast<ULONGLONG>(last) * FRAME + lead;
        if (pauses[k].position != due) {
            std::ostringstream out;
            out << "at pause " << k + 1 << " the position is " << pauses[k].position << " where " << due
                << " was due (frame " << last << " heard last)";
            return out.str();
        }
    }
    return std::string();
}

class WavePinSequences : public KernelTest,
                         protected WavePortRig,
                         public testing::WithParamInterface<std::tuple<Sequence, Service>> {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        const Sequence& s = std::get<0>(GetParam());
        Build(s.capture ? 1 : 0, s.rate);
        device = std::make_unique<TransferDevice>(*kernel, usb, s.rate, FRAME, std::get<1>(GetParam()));
    }
    void TearDown() override
    {
        // Nothing releases the stream's lock any more once the device has gone and its last services have run.
        if (device != nullptr) {
            device->Stop();
        }
        KeFlushQueuedDpcs();
        platform::SetSpinLockReleaseHook(nullptr, {});
        pin.reset();
        device.reset();
        ReleaseRig();
        KernelTest::TearDown();
    }

    NTSTATUS Property(ULONG set, PVOID value, ULONG size, const GUID& propertySet, ULONG id)
    {
        KSPROPERTY p{propertySet, id, set};
        ULONG returned = 0;
        return pin->Request(IOCTL_KS_PROPERTY, &p, sizeof p, value, size, &returned);
    }
    NTSTATUS SetState(KSSTATE state)
    {
        return Property(KSPROPERTY_TYPE_SET, &state, sizeof state, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE);
    }
    KSSTATE State()
    {
        KSSTATE state = KSSTATE_STOP;
        Property(KSPROPERTY_TYPE_GET, &state, sizeof state, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE);
        return state;
    }
    KSAUDIO_POSITION Position()
    {
        KSAUDIO_POSITION at{};
        EXPECT_EQ(Property(KSPROPERTY_TYPE_GET, &at, sizeof at, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION),
                  STATUS_SUCCESS);
        return at;
    }
    // The counting pattern's next bytes: frame k holds k + 1.
    void Write(ULONG bytes)
    {
        std::vector<UCHAR> data(bytes);
        for (UCHAR& b : data) {
            const ULONG v = static_cast<ULONG>(writtenBytes / FRAME + 1);
            b = static_cast<UCHAR>(v >> (8 * (writtenBytes++ % FRAME)));
        }
        ULONG queued = 0;
        ASSERT_EQ(pin->Request(IOCTL_KS_WRITE_STREAM, data.data(), static_cast<ULONG>(data.size()), nullptr, 0, &queued),
                  STATUS_SUCCESS);
    }
    // `frames` frames at most, or all there is.
    void Read(ULONG frames)
    {
        std::vector<UCHAR> data(frames != 0 ? frames * FRAME : 1u << 16);
        ULONG got = 0;
        do {
            ASSERT_EQ(pin->Request(IOCTL_KS_READ_STREAM, nullptr, 0, data.data(), static_cast<ULONG>(data.size()), &got),
                      STATUS_SUCCESS);
            read.insert(read.end(), data.begin(), data.begin() + got);
        } while (frames == 0 && got != 0);
    }
    // Each time the client's thread leaves the stream's spin lock for PASSIVE_LEVEL (only a state change does), the
    // port's service runs there and then, as its DPC may on another processor between two steps of the change.
    static void ServiceBetweenStateSteps(CMiniportWaveCyclicStream* stream)
    {
        const std::thread::id client = std::this_thread::get_id();
        platform::SetSpinLockReleaseHook(stream->GetSpinLock(), [stream, client] {
            if (std::this_thread::get_id() == client && KeGetCurrentIrql() == PASSIVE_LEVEL) {
                KIRQL irql;
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                stream->GetServiceGroup()->RequestService();
                KeLowerIrql(irql);
            }
        });
    }
    // Down to STOP through PAUSE and ACQUIRE, or up to RUN from wherever the pin is.
    void Move(KSSTATE to)
    {
        ASSERT_EQ(SetState(to), STATUS_SUCCESS);
        ASSERT_EQ(State(), to);
    }

    // The client's steps on each millisecond, the position read after them; then it stops and, on capture,
    // reads what is left.
    void Play(const Sequence& s)
    {
        std::vector<UCHAR> format = KsPinFormat(2, s.rate, 16);
        ASSERT_EQ(platform::ks::WavePin::Open(port, 0, reinterpret_cast<KSDATAFORMAT*>(format.data()), &pin),
                  STATUS_SUCCESS);
        if (std::get<1>(GetParam()) == Service::BetweenStateSteps) {
            ServiceBetweenStateSteps(static_cast<CMiniportWaveCyclicStream*>(pin->Stream()));
        }
        device->Start();
        ULONGLONG last = 0;
        for (ULONG t = 0; t <= s.endMs; ++t) {
            bool paused = false;
            for (const Step& step : s.steps) {
                if (step.ms != t) {
                    continue;
                }
                switch (step.what) {
                case Do::Write:
                    Write(step.frames * FRAME);
                    break;
                case Do::WriteBytes:
                    Write(step.frames);
                    break;
                case Do::Read:
                    Read(step.frames);
                    break;
                case Do::Run:
                    Move(KSSTATE_RUN);
                    break;
                case Do::Pause:
                    Move(KSSTATE_PAUSE);
                    paused = true;
                    break;
                case Do::Stop:
                    Move(KSSTATE_STOP);
                    break;
                }
            }
            const KSSTATE state = State();
            const KSAUDIO_POSITION at = Position();
            if (state == KSSTATE_STOP) {
                EXPECT_EQ(at.PlayOffset, 0u) << "at " << t << " ms, stopped";
                last = 0;
            } else {
                EXPECT_GE(at.PlayOffset, last) << "at " << t << " ms the position ran back";
                last = at.PlayOffset;
            }
            if (paused) {
                pauses.push_back({at.PlayOffset, device->HeardBytes()});
            }
            EXPECT_GE(at.WriteOffset, moved) << "at " << t << " ms the bytes moved ran back";
            if (!s.capture) {
                EXPECT_LE(at.WriteOffset, writtenBytes) << "at " << t << " ms more bytes moved than written";
            }
            moved = at.WriteOffset;
            highest = std::max(highest, at.PlayOffset);
            kernel->Sleep(1);
        }
        Move(KSSTATE_STOP);
        EXPECT_EQ(Position().PlayOffset, 0u);
        if (s.capture) {
            Read(0);
        }
        device->Stop();
    }

    std::unique_ptr<TransferDevice> device;
    std::unique_ptr<platform::ks::WavePin> pin;
    ULONGLONG writtenBytes = 0;
    std::vector<UCHAR> read;
    ULONGLONG highest = 0;
    ULONGLONG moved = 0;  // the bytes the position's WriteOffset last gave
    std::vector<PauseMark> pauses;
};

TEST_P(WavePinSequences, EachFrameOnceInOrderAndAPositionThatNeverRunsBack)
{
    const Sequence& s = std::get<0>(GetParam());
    Play(s);
    EXPECT_GT(highest, 0u) << "the position moved";
    if (!s.capture) {
        ASSERT_EQ(writtenBytes % FRAME, 0u) << "the sequence writes whole frames in all";
        const ULONG written = static_cast<ULONG>(writtenBytes / FRAME);
        ASSERT_GT(written, 0u);
        EXPECT_EQ(CheckHeard(device->Heard(), written, device->RunStarts(), InFlightFrames(s.rate)), "")
            << "what the device heard";
        EXPECT_EQ(moved, writtenBytes) << "the bytes moved, each of the client's once";
    } else {
        ASSERT_GT(device->Sent(), 0u);
        EXPECT_EQ(CheckRead(read, device->Sent()), "") << "what the client read";
    }
    if (s.flowsThroughPauses) {
        const ULONG lead = s.rate / 1000 * FRAME * WAVE_STREAM_MS_PER_TRANSFER * WAVE_STREAM_TRANSFERS;
        EXPECT_EQ(CheckPauses(device->Heard(), pauses, lead), "") << "the position at each pause";
    }
}

std::string Name(const testing::TestParamInfo<std::tuple<Sequence, Service>>& info)
{
    return std::get<0>(info.param).name + "_" + ServiceName(std::get<1>(info.param));
}

// Every order the device makes, and the service between the steps of a state change.
std::vector<Service> Orders()
{
    std::vector<Service> orders = SERVICE_ORDERS;
    orders.push_back(Service::BetweenStateSteps);
    return orders;
}

INSTANTIATE_TEST_SUITE_P(Table, WavePinSequences,
                         testing::Combine(testing::ValuesIn(Sequences()), testing::ValuesIn(Orders())), Name);

// The sweep with the service whenever its DPC comes, and between the steps of a state change.
INSTANTIATE_TEST_SUITE_P(Sweep, WavePinSequences,
                         testing::Combine(testing::ValuesIn(Sweep()),
                                          testing::Values(Service::Any, Service::BetweenStateSteps)),
                         Name);

}  // namespace
