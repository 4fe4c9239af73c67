// The simulated USB Audio Class 2.0 AudioControl: what its descriptors declare answers, in the layout of each
// parameter width, and everything else stalls; changes the device makes itself post interrupt messages.
#include <gtest/gtest.h>

#include "usb/uac2_audio_control.h"

namespace {

using sim::Uac2AudioControl;
using Block = std::vector<uint8_t>;

// Each constant is the entity ID in the fourth byte of one block in kDescriptors. Requests reach a
// block by putting this ID in the high byte of wIndex.
constexpr uint8_t kClock = 5, kIn = 1, kUnit = 3, kSelector = 7;

// Clock: frequency read-write, validity read-only. Input terminal: connector read-only, cluster read-only.
// Feature unit: master mute read-write, volume read-only on the master, bass read-write on channel 1.
// Selector unit of two inputs, read-write.
const std::vector<Block> kDescriptors = {
    {8, 0x24, 0x0A, kClock, 0x03, 0x07, 0, 0},
    {17, 0x24, 2, kIn, 0x03, 0x06, 0, kClock, 2, 3, 0, 0, 0, 0, 0x44, 0, 0},
    {14, 0x24, 6, kUnit, kIn, 0x07, 0, 0, 0, 0x30, 0, 0, 0, 0},
    {9, 0x24, 5, kSelector, 2, kIn, kUnit, 0x03, 0},
};

// One control transfer as the test writes it. Send turns it into a ControlSetup, so the test names
// only the fields that change from case to case.
struct Request {
    uint8_t type;  // bmRequestType
    uint8_t request;
    uint16_t value;
    uint8_t entity;
    Block data;  // out: what is sent; in: its size is the room
};

class SimUac2AudioControl : public ::testing::Test {
protected:
    // The answer's bytes, or nullopt when the device stalled.
    std::optional<Block> Send(Request r)
    {
        // The entity goes in the high byte of wIndex and the low byte (the interface number) stays
        // 0. wLength is the block's size, so an IN request's Block(n) offers n bytes of room.
        sim::ControlSetup setup{r.type, r.request, r.value, static_cast<uint16_t>(r.entity << 8),
                                static_cast<uint16_t>(r.data.size())};
        const USBD_STATUS status = ac.HandleControl(setup, r.data);
        // The model can resize r.data to its answer, so a short answer comes back short. For
        // example, the clock range asked with Block(50) returns only 26 bytes.
        return USBD_SUCCESS(status) ? std::optional<Block>(r.data) : std::nullopt;
    }
    // Each TEST_F builds a fresh model from kDescriptors, so state such as the selector input does
    // not carry between tests.
    Uac2AudioControl ac{kDescriptors};
};

// These are the USB class-request, interface-recipient request types: 0xA1 is device-to-host (GET)
// and 0x21 is host-to-device (SET).
constexpr uint8_t kGet = 0xA1, kSet = 0x21;

TEST_F(SimUac2AudioControl, AnswersWhatTheDescriptorsDeclareAndStallsTheRest)
{
    // There are two subranges. The first is a single rate, 44100 with resolution 0. The second is
    // 48000 to 96000 in steps of 48000. Each subrange becomes three 4-byte values in the range
    // answer.
    ac.SetClockRange(kClock, {{44100, 44100, 0}, {48000, 96000, 48000}});
    // An answer of nullopt means the case expects a stall, not an empty block.
    struct Case {
        const char* name;
        Request request;
        std::optional<Block> answer;
    };
    // The cases run in order against one model and each one is logged. So the selector set by "the
    // selector set" stays set, and a case's index in this array is its index in Log(). The range
    // answers follow from the layout: count + 3 × width. That gives 2 + 2×12 = 26 bytes for the
    // clock, 2 + 3×2 = 8 for volume and 2 + 3×1 = 5 for bass. The rejected rate {0x40, 0x1F, 0, 0}
    // reads little-endian as 8000, which lies in neither subrange.
    const Case cases[] = {
        {"clock range, layout 4", {kGet, 0x02, 0x0100, kClock, Block(50)},
         Block{2, 0, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 0x80, 0xBB, 0, 0, 0x00, 0x77, 1, 0, 0x80, 0xBB,
               0, 0}},
        {"clock range cut to the room", {kGet, 0x02, 0x0100, kClock, Block(2)}, Block{2, 0}},
        {"clock frequency", {kGet, 0x01, 0x0100, kClock, Block(4)}, Block{0x80, 0xBB, 0, 0}},
        {"validity", {kGet, 0x01, 0x0200, kClock, Block(1)}, Block{1}},
        {"validity is read-only", {kSet, 0x01, 0x0200, kClock, Block{0}}, std::nullopt},
        {"validity has no range", {kGet, 0x02, 0x0200, kClock, Block(14)}, std::nullopt},
        {"a rate outside the range", {kSet, 0x01, 0x0100, kClock, Block{0x40, 0x1F, 0, 0}}, std::nullopt},
        {"volume range, layout 2", {kGet, 0x02, 0x0200, kUnit, Block(8)}, Block{1, 0, 0x00, 0x9C, 0, 0, 0, 1}},
        {"bass range, layout 1", {kGet, 0x02, 0x0301, kUnit, Block(5)}, Block{1, 0, 0xD0, 0x30, 1}},
        {"volume is read-only", {kSet, 0x01, 0x0200, kUnit, Block{0, 0}}, std::nullopt},
        {"bass on the master is no control", {kGet, 0x01, 0x0300, kUnit, Block(1)}, std::nullopt},
        {"mute has no range", {kGet, 0x02, 0x0100, kUnit, Block(5)}, std::nullopt},
        {"no memory space", {kGet, 0x03, 0x0010, kUnit, Block(2)}, std::nullopt},
        {"connector block", {kGet, 0x01, 0x0200, kIn, Block(6)}, Block{0, 0, 0, 0, 0, 0}},
        {"cluster from the descriptor", {kGet, 0x01, 0x0400, kIn, Block(6)}, Block{2, 3, 0, 0, 0, 0}},
        {"no jack table given", {kGet, 0x01, 0x02FF, kIn, Block(9)}, std::nullopt},
        {"no output types given", {kGet, 0x01, 0x0800, kIn, Block(2)}, std::nullopt},
        {"overload not declared", {kGet, 0x01, 0x0300, kIn, Block(1)}, std::nullopt},
        {"selector", {kGet, 0x01, 0x0100, kSelector, Block(1)}, Block{1}},
        {"the selector set", {kSet, 0x01, 0x0100, kSelector, Block{2}}, Block{2}},
        {"an input the selector lacks", {kSet, 0x01, 0x0100, kSelector, Block{3}}, std::nullopt},
        {"a vendor request", {0xC1, 0x01, 0x0100, kSelector, Block(1)}, std::nullopt},
        {"an entity that does not exist", {kGet, 0x01, 0x0100, 42, Block(1)}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(c.request), c.answer) << c.name;
    }
    // The rejected SET to input 3 left the earlier value 2 in place.
    EXPECT_EQ(ac.SelectorInput(kSelector), 2);
    // Each request logged with its setup and bytes.
    EXPECT_EQ(ac.Log().size(), std::size(cases));
    // Stalled requests are logged too. Entry 4 is "validity is read-only" and entry 2 is "clock
    // frequency".
    EXPECT_TRUE(ac.Log()[4].stalled);
    EXPECT_EQ(ac.Log()[4].setup.wValue, 0x0200);
    EXPECT_EQ(ac.Log()[2].data, (Block{0x80, 0xBB, 0, 0}));
}

TEST_F(SimUac2AudioControl, DeviceChangesPostInterruptsHostChangesDoNot)
{
    // A SET from the host succeeds but queues no interrupt message, so nothing is pending before
    // any sink exists.
    EXPECT_TRUE(Send({kSet, 0x01, 0x0100, kUnit, Block{1}}).has_value());
    EXPECT_EQ(ac.PendingInterrupts(), 0u);
    int heard = 0;
    // The sink runs once per device-side change, so four changes below give heard == 4.
    ac.SetInterruptSink([&] { ++heard; });
    ac.SetCurrent(kUnit, 1, 0, 0);
    ac.SetPlugged(kIn, 0x3);
    ac.SetClockValid(kClock, false);
    ac.SetRange(kUnit, 2, {{-100, 0, 1}});
    EXPECT_EQ(heard, 4);
    Uac2AudioControl::Interrupt m;
    // The messages come out in the same order as the four calls above. The SetRange message
    // differs from the others in its second field.
    const Uac2AudioControl::Interrupt expected[] = {
        {0, 0x01, 0, 1, 0, kUnit}, {0, 0x01, 0, 2, 0, kIn}, {0, 0x01, 0, 2, 0, kClock}, {0, 0x02, 0, 2, 0, kUnit}};
    for (const auto& e : expected) {
        ASSERT_TRUE(ac.TakeInterrupt(&m));
        EXPECT_EQ(m, e);
    }
    EXPECT_FALSE(ac.TakeInterrupt(&m));
    // The connector control answered all zeros in the first test, before SetPlugged(kIn, 0x3). It
    // now answers a non-zero block.
    EXPECT_EQ(Send({kGet, 0x01, 0x0200, kIn, Block(6)}), (Block{2, 3, 0, 0, 0, 0}));
    // A fault on demand: the next request stalls once.
    ac.Stall({0x01, 0x0100, kSelector, 1}, 1);
    EXPECT_FALSE(Send({kGet, 0x01, 0x0100, kSelector, Block(1)}).has_value());
    EXPECT_TRUE(Send({kGet, 0x01, 0x0100, kSelector, Block(1)}).has_value());
}

}  // namespace
