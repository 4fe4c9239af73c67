// A minute of machine time streaming both ways through the driver while the bus fails 1 % of the isochronous
// packets and halts one of the device's streaming endpoints every 3 s, on the 1.0 headset and the 2.0 DAC (whose
// feedback endpoint halts in turn with its data endpoints). The streams recover from every fault without cycling
// the port, audio reaches the device again after each stall and in order (what arrives is what the engine wrote,
// apart from the gaps), the recording keeps in order as well, nothing leaks. The gaps are printed.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/host/verifier.h"
#include "reliability/stream_faults_run.h"

namespace {

// A device, and the share of the minute's render audio that must reach it: the 1.0 render stream takes a failed
// packet for a failed transfer and recovers through the zero-bandwidth setting with its 100 ms pause, so at 1 %
// of packets failing it spends about half the minute recovering; the 2.0 stream only loses the failed packets.
struct Case {
    const stream_faults::Setup* setup;
    double renderShare;
};

class StreamFaults : public testing::TestWithParam<Case> {};

TEST_P(StreamFaults, RecoverFromFailedPacketsAndStallsForAMinute)
{
    const stream_faults::Setup& setup = *GetParam().setup;
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    const stream_faults::Options options;
    const stream_faults::Report r = stream_faults::Run(machine, setup, options);
    std::printf("%s", stream_faults::Describe(setup, r).c_str());
    ASSERT_EQ(r.renderOpen, STATUS_SUCCESS);
    ASSERT_EQ(r.captureOpen, STATUS_SUCCESS);
    ASSERT_EQ(r.renderStart, STATUS_SUCCESS);
    ASSERT_EQ(r.captureStart, STATUS_SUCCESS);

    // The faults happened: about 1 % of the packets, a stall on each endpoint in turn every 3 s.
    EXPECT_GT(r.failedPackets, 0u);
    // The last stall falls due at the very instant the plan ends: whether the bus takes it before the plan is
    // cleared depends on which thread the machine runs first at that instant.
    const unsigned planned = static_cast<unsigned>(options.ms / options.stallEveryMs);
    EXPECT_GE(r.stalls, planned - 1);
    EXPECT_LE(r.stalls, planned);
    for (unsigned stalls : r.stallsPerEndpoint) {
        EXPECT_GE(stalls, r.stalls / setup.stalled.size());
    }
    // Each was recovered from where it happened, never by cycling the port (the device would start over).
    EXPECT_GE(r.recoveries, r.stalls);
    EXPECT_TRUE(r.failedRecoveries.empty()) << r.failedRecoveries.front();
    EXPECT_EQ(r.portCycles, 0u);

    // Audio keeps arriving in order; no stall stops it for long, and it was arriving at the end.
    EXPECT_EQ(r.renderOutOfOrder, 0u);
    EXPECT_EQ(r.captureOutOfOrder, 0u);
    EXPECT_LT(r.renderOutages.longestMs, 500.0);
    EXPECT_LT(r.renderQuietAtEndMs, 100);
    EXPECT_LT(r.captureLost.longestMs, 500.0);
    const double frames = static_cast<double>(options.ms + options.tailMs) * setup.rate / 1000;
    EXPECT_GT(static_cast<double>(r.renderFrames), GetParam().renderShare * frames);
    // The recording runs to the end, missing only what the faults took.
    EXPECT_GT(static_cast<double>(r.captureSpanned), frames - 0.2 * setup.rate);
    EXPECT_GT(static_cast<double>(r.captureFrames), 0.95 * frames);
    EXPECT_FALSE(r.renderRanBackwards);
    EXPECT_FALSE(r.captureRanBackwards);

    EXPECT_EQ(r.unplug, STATUS_SUCCESS);
    EXPECT_EQ(platform::verifier::LeakReport(), "");
}

INSTANTIATE_TEST_SUITE_P(Devices, StreamFaults,
                         testing::Values(Case{&stream_faults::Headset(), 0.4}, Case{&stream_faults::Uac2Dac(), 0.95}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return info.param.setup->profile == "headset" ? std::string("Headset")
                                                                           : std::string("Uac2Dac");
                         });

}  // namespace
