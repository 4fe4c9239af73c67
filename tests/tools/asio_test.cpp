// ASIO from a user process through the whole machine: the ASIO client opens the driver's private interface on the
// asio-interface device, streams a ramp out to the device's OUT endpoint and the device's counter in from its IN
// endpoint through the shared rings; hostile processes that scribble over their views, send requests that do not
// add up, close their file or end without stopping leave the driver running for the next client.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asio_command.h"
#include "clients/asio_client.h"
#include "device_session.h"
#include "machine/user_process.h"

namespace {

// Frames of the layout whose first channel counts up from start (the other channels carry the count negated).
std::vector<uint8_t> Counter(const tool::PcmLayout& layout, size_t frames, int32_t start)
{
    std::vector<uint8_t> pcm(frames * layout.BlockAlign());
    const unsigned bytes = layout.bits / 8;
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned ch = 0; ch < layout.channels; ++ch) {
            int32_t v = static_cast<int32_t>(start + f) * (ch == 0 ? 1 : -1);
            std::memcpy(pcm.data() + f * layout.BlockAlign() + ch * bytes, &v, bytes);
        }
    }
    return pcm;
}

// Where the frames of want start in got, or npos; got holds them whole and in order from there.
size_t FindRun(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, unsigned blockAlign)
{
    for (size_t at = 0; at + want.size() <= got.size(); at += blockAlign) {
        if (std::memcmp(got.data() + at, want.data(), blockAlign) == 0) {
            return std::memcmp(got.data() + at, want.data(), want.size()) == 0 ? at : std::string::npos;
        }
    }
    return std::string::npos;
}

class Asio : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        session = std::make_unique<tool::DeviceSession>(sim::MachineOptions{}, sim::FindProfile("asio-interface")->make());
        ASSERT_TRUE(session->Start(&error)) << error;
        link = sim::AsioClient::FindInterface(session->PhysicalDevice());
        ASSERT_FALSE(link.empty());
    }
    std::unique_ptr<tool::DeviceSession> session;
    std::u16string link;
};

}  // namespace

// A ramp reaches the device whole and in order across many ring wraps, and the device's counter reaches the
// client's input ring intact, for 16 and 24-bit samples and buffers of 480 and 192 frames (the least the driver takes).
TEST_F(Asio, FramesReachTheDeviceAndTheClientInOrder)
{
    struct Case {
        unsigned bits;
        ULONG bufferFrames;
    } cases[] = {{16, 480}, {24, 192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        if (!session) {
            SetUp();
        }
        const tool::PcmLayout layout{2, 48000, c.bits, false, 0};
        const size_t frames = 48000 / 5;  // 200 ms: five times round a 40 ms ring
        const std::vector<uint8_t> ramp = Counter(layout, frames, 1);
        tool::AsioRequest request;
        request.layout = layout;
        request.pcm = ramp;
        request.bufferFrames = c.bufferFrames;
        request.renderEndpoint = 0x01;
        request.captureEndpoint = 0x82;
        request.deviceInput = Counter(layout, frames * 2, 1000);
        request.deviceInputLayout = layout;
        tool::AsioRunResult result;
        tool::AsioFailure failure;
        std::string error;
        ASSERT_TRUE(tool::RunAsio(*session, request, &result, &failure, &error)) << error;
        EXPECT_EQ(result.bufferFrames, c.bufferFrames);
        EXPECT_EQ(result.preferred, 960u);  // 20 ms at 48 kHz
        EXPECT_EQ(result.inputLatency * 2, result.outputLatency);
        EXPECT_NE(FindRun(result.received, ramp, layout.BlockAlign()), std::string::npos)
            << "the device did not receive the ramp whole and in order";
        ASSERT_EQ(result.captured.size(), ramp.size());
        // The captured frames are a stretch of the device's counter, nothing lost or repeated.
        int32_t first = 0;
        std::memcpy(&first, result.captured.data(), layout.bits / 8);
        first = (first << (32 - c.bits)) >> (32 - c.bits);
        EXPECT_EQ(result.captured, Counter(layout, frames, first));
        EXPECT_GT(result.runEvents, 50u);
        session.reset();
    }
}

// Processes that misbehave while they stream: the driver keeps running, and the next client streams as if
// nothing had happened; nothing leaks (checked after every test).
TEST_F(Asio, HostileProcessesLeaveTheDriverRunning)
{
    struct Case {
        const char* what;
        sim::AsioHostility hostility;
        platform::ProcessBits bits;
    } cases[] = {
        {"rewrites its views and sends create requests that do not add up", sim::AsioHostility::RewriteShared,
         platform::ProcessBits::Bits64},
        {"closes its file while streaming", sim::AsioHostility::CloseMidStream, platform::ProcessBits::Bits32},
        {"ends without stopping", sim::AsioHostility::ExitWithoutStop, platform::ProcessBits::Bits64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            sim::UserProcess process(session->Machine().Kernel(), "hostile", c.bits);
            sim::AsioClient client(process);
            ASSERT_EQ(client.Open(link), STATUS_SUCCESS);
            ASSERT_EQ(client.Configure({}), STATUS_SUCCESS);
            ASSERT_EQ(client.CreateBuffers(480), STATUS_SUCCESS);
            ASSERT_EQ(client.Rings().size(), 2u);
            ASSERT_EQ(client.Start(), STATUS_SUCCESS);
            uint64_t seen = 0;
            auto fill = [](size_t, UCHAR* dst, ULONG bytes) { std::memset(dst, 0x33, bytes); };
            auto drain = [](size_t, const UCHAR*, ULONG) {};
            client.Stream(fill, drain, [&] { return ++seen > 40; }, c.hostility);
            if (c.hostility == sim::AsioHostility::RewriteShared) {
                client.Stop();
                client.DisposeBuffers();
            }
            if (c.hostility != sim::AsioHostility::ExitWithoutStop) {
                client.Close();
            }
            // A mapping the driver left in the ending process would be reported here.
            process.Exit();
        }
        // A well-behaved client after it.
        sim::UserProcess process(session->Machine().Kernel(), "next", platform::ProcessBits::Bits64);
        sim::AsioClient client(process);
        ASSERT_EQ(client.Open(link), STATUS_SUCCESS);
        ASSERT_EQ(client.Configure({}), STATUS_SUCCESS);
        ASSERT_EQ(client.CreateBuffers(480), STATUS_SUCCESS);
        ASSERT_EQ(client.Start(), STATUS_SUCCESS);
        uint64_t events = 0;
        EXPECT_EQ(client.Stream([](size_t, UCHAR* dst, ULONG bytes) { std::memset(dst, 0, bytes); },
                                [](size_t, const UCHAR*, ULONG) {}, [&] { return ++events > 20; }),
                  20u);
        EXPECT_EQ(client.Stop(), STATUS_SUCCESS);
        EXPECT_EQ(client.DisposeBuffers(), STATUS_SUCCESS);
        EXPECT_EQ(client.Close(), STATUS_SUCCESS);
        process.Exit();
    }
}
