// The USB Audio Class 2.0 clock source: its rates from the device's RANGE answer, the rate set and read back on
// the wire, its validity, and a clock whose range is not a list of single rates.
#include "driver/function/uac2/uac2_fixture.h"
#include "function/node_kinds.h"
#include "function/uac2/uac2_clock_entity.h"

namespace {

constexpr uint8_t kClock = 5;
using Range = std::vector<sim::Uac2AudioControl::Subrange>;
using Uac2Clock = Uac2EntityTest;

TEST_F(Uac2Clock, RatesFromDiscreteSubrangesWithinTheRoomGiven)
{
    Plug({ClockSource(kClock)}).SetClockRange(kClock, {{44100, 44100, 0}, {48000, 48000, 0}});
    auto* clock = Build<CUac2ClockEntity>(ClockSource(kClock));
    EXPECT_EQ(clock->GetId(), kClock);
    EXPECT_EQ(clock->GetKind(), 0x0Au);
    EXPECT_TRUE(Sources(clock).empty());
    ASSERT_EQ(hal->GetNodeCount(), 1u);
    EXPECT_EQ(HalNode(0)->GetKind(), static_cast<ULONG>(NODE_KIND_CLOCK));
    EXPECT_EQ(NodeRates(HalNode(0)), (std::vector<ULONG>{44100, 48000}));

    ULONG count = 0;
    EXPECT_EQ(clock->GetSampleRateCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    std::vector<ULONG> rates(30, 7);
    count = 30;
    EXPECT_EQ(clock->GetSampleRates(&count, rates.data()), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(rates[0], 44100u);
    EXPECT_EQ(rates[1], 48000u);
    EXPECT_EQ(rates[2], 7u);

    // Room for one: the second request asks for one subrange, 14 bytes, of the sampling-frequency control.
    ac->ClearLog();
    count = 1;
    EXPECT_EQ(clock->GetSampleRates(&count, rates.data()), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(rates[0], 44100u);
    const auto ranges = ac->Requests({sim::Uac2AudioControl::RANGE, 0x0100, kClock, 1});
    ASSERT_EQ(ranges.size(), 2u);
    for (const auto& r : ranges) {
        EXPECT_EQ(r.setup.bmRequestType, 0xA1);
        EXPECT_EQ(r.setup.wIndex, kClock << 8 | kControlInterface);
        EXPECT_EQ(r.setup.wLength, 14);
    }
    EXPECT_EQ(clock->GetSampleRates(nullptr, rates.data()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(clock->GetSampleRateCount(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Uac2Clock, RateSetAndReadBackOnTheWireAndValidity)
{
    Plug({ClockSource(kClock)}).SetClockRange(kClock, {{44100, 44100, 0}, {96000, 96000, 0}});
    auto* clock = Build<CUac2ClockEntity>(ClockSource(kClock));
    ac->ClearLog();
    EXPECT_EQ(clock->SetSampleRate(96000), STATUS_SUCCESS);
    ASSERT_EQ(ac->Log().size(), 1u);
    const auto& set = ac->Log()[0];
    EXPECT_EQ(set.setup.bmRequestType, 0x21);
    EXPECT_EQ(set.setup.bRequest, 0x01);
    EXPECT_EQ(set.setup.wValue, 0x0100);
    EXPECT_EQ(set.data, (Block{0x00, 0x77, 0x01, 0x00}));
    EXPECT_EQ(ac->Frequency(kClock), 96000u);
    ULONG hertz = 0;
    EXPECT_EQ(clock->GetSampleRate(&hertz), STATUS_SUCCESS);
    EXPECT_EQ(hertz, 96000u);

    // A rate the clock does not offer: the device stalls, and the clock keeps its rate.
    EXPECT_EQ(clock->SetSampleRate(48000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ac->Frequency(kClock), 96000u);
    // Through the clock node, as the streams set it: only a rate the device took is kept.
    IClockNode* node = nullptr;
    ASSERT_EQ(HalNode(0)->QueryInterface(IID_IClockNode, reinterpret_cast<PVOID*>(&node)), STATUS_SUCCESS);
    EXPECT_EQ(node->SetSampleRate(44100), STATUS_SUCCESS);
    EXPECT_EQ(node->SetSampleRate(48000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node->GetSampleRate(&hertz), STATUS_SUCCESS);
    EXPECT_EQ(hertz, 44100u);

    BYTE valid = 9;
    EXPECT_EQ(node->GetClockValid(&valid), STATUS_SUCCESS);
    EXPECT_EQ(valid, 1);
    ac->SetClockValid(kClock, false);
    EXPECT_EQ(clock->GetClockValid(&valid), STATUS_SUCCESS);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(ac->Requests({0x01, 0x0200, kClock, 1}).back().setup.wLength, 1);
    node->Release();

    // A failed read writes nothing.
    ac->Stall({0x01, -1, kClock, 1});
    hertz = 5;
    valid = 5;
    EXPECT_EQ(clock->GetSampleRate(&hertz), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(clock->GetClockValid(&valid), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hertz, 5u);
    EXPECT_EQ(valid, 5);
    EXPECT_EQ(clock->GetSampleRate(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(clock->GetClockValid(nullptr), STATUS_INVALID_PARAMETER);
}

// Ranges that are not lists of single rates: the entity reports them as the interface asks, and the clock still
// starts with the common rates its range holds, or with the range's bounds when it holds none.
TEST_F(Uac2Clock, ContinuousSubrangesStillStart)
{
    struct Case {
        const char* name;
        Range range;
        std::vector<ULONG> offered;
    };
    const Case cases[] = {
        {"continuous among discrete",
         {{44100, 44100, 0}, {8000, 192000, 1}, {96000, 96000, 0}},
         {44100, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 48000, 64000, 88200, 96000, 176400, 192000}},
        {"continuous with a step", {{48000, 192000, 48000}}, {48000, 96000, 192000}},
        {"several continuous", {{44100, 48000, 3900}, {88200, 96000, 7800}}, {44100, 48000, 88200, 96000}},
        // No common rate inside: the bounds, lower first, as a 1.0 range between two standard rates offers them.
        {"between two common rates", {{45000, 47000, 1}}, {45000, 47000}},
        {"between two common rates, bounds reversed, beside a single rate",
         {{44100, 44100, 0}, {47000, 45000, 0}},
         {44100, 45000, 47000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug({ClockSource(kClock)}).SetClockRange(kClock, c.range);
        ASSERT_NE(Build<CUac2ClockEntity>(ClockSource(kClock)), nullptr);
        ASSERT_EQ(hal->GetNodeCount(), 1u);
        EXPECT_EQ(NodeRates(HalNode(0)), c.offered);
        TearDownEntities();
    }

    // Discrete rates at their own positions; the continuous subrange's position is left as it was.
    Plug({ClockSource(kClock)}).SetClockRange(kClock, cases[0].range);
    auto* clock = Build<CUac2ClockEntity>(ClockSource(kClock));
    std::vector<ULONG> rates(3, 0xDEAD);
    ULONG count = 30;
    EXPECT_EQ(clock->GetSampleRates(&count, rates.data()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(rates, (std::vector<ULONG>{44100, 0xDEAD, 96000}));
    // The device runs at a rate within the continuous subrange.
    EXPECT_EQ(clock->SetSampleRate(32000), STATUS_SUCCESS);
}

TEST_F(Uac2Clock, ARangeTheDeviceDoesNotAnswerFailsTheClock)
{
    Plug({ClockSource(kClock)}).Stall({0x02, 0x0100, kClock, 1});
    Build<CUac2ClockEntity>(ClockSource(kClock), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hal->GetNodeCount(), 0u);
    // A clock selector's descriptor is not a clock source's.
    Build<CUac2ClockEntity>({8, 0x24, 0x0B, kClock, 1, 4, 3, 0}, STATUS_INVALID_PARAMETER);
}

}  // namespace
