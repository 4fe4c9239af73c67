// A simulated feature unit answers only the controls its descriptor announces, per selector and channel.
#include <gtest/gtest.h>

#include "usb/feature_unit_controls.h"

namespace {

using Unit = sim::FeatureUnitControls;

TEST(FeatureUnitControls, AnswersPerSelectorAndChannelFromTheDescriptor)
{
    // Unit 9, one-byte bitmaps: mute on the master, volume and bass on channels 1 and 2; iFeature closes it.
    Unit unit({10, 0x24, 6, 9, 1, 1, 0x01, 0x06, 0x06, 0x00});
    EXPECT_TRUE(unit.Has(1, 0));
    EXPECT_FALSE(unit.Has(1, 1));
    EXPECT_TRUE(unit.Has(2, 2));
    EXPECT_FALSE(unit.Has(2, 3)) << "the iFeature byte announces nothing here";
    unit.SetRange(2, {-15360, 0, 128});

    const uint16_t wIndex = 9 << 8;
    uint8_t data[2] = {};
    struct Case {
        uint8_t request;
        uint16_t wValue;
        int32_t answer;
    };
    const Case cases[] = {
        {Unit::GET_MIN, 0x0201, -15360}, {Unit::GET_MAX, 0x0202, 0}, {Unit::GET_RES, 0x0201, 128},
        {Unit::GET_CUR, 0x0201, 0},      {Unit::GET_MIN, 0x0301, -128}, {Unit::GET_MAX, 0x0100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.request) << " " << c.wValue);
        ASSERT_TRUE(unit.HandleClassRequest(c.request, c.wValue, wIndex, data, 2));
        const int32_t got = Unit::Width(c.wValue >> 8) == 2 ? static_cast<int16_t>(data[0] | data[1] << 8)
                                                             : static_cast<int8_t>(data[0]);
        EXPECT_EQ(got, c.answer);
    }

    // SET_CUR keeps the value of that selector and channel only; signed on level controls.
    uint8_t minus10dB[2] = {0x00, 0xF6};
    ASSERT_TRUE(unit.HandleClassRequest(Unit::SET_CUR, 0x0202, wIndex, minus10dB, 2));
    EXPECT_EQ(unit.Current(2, 2), -2560);
    EXPECT_EQ(unit.Current(2, 1), 0);
    uint8_t on = 1;
    ASSERT_TRUE(unit.HandleClassRequest(Unit::SET_CUR, 0x0100, wIndex, &on, 1));
    EXPECT_EQ(unit.Current(1, 0), 1);

    // Stalls: a control the channel lacks, another unit, a short block, and requests made to stall.
    EXPECT_FALSE(unit.HandleClassRequest(Unit::GET_CUR, 0x0101, wIndex, data, 1));
    EXPECT_FALSE(unit.HandleClassRequest(Unit::GET_CUR, 0x0100, 8 << 8, data, 1));
    EXPECT_FALSE(unit.HandleClassRequest(Unit::GET_CUR, 0x0201, wIndex, data, 1));
    unit.StallRequests(Unit::SET_CUR);
    EXPECT_FALSE(unit.HandleClassRequest(Unit::SET_CUR, 0x0100, wIndex, &on, 1));
    EXPECT_TRUE(unit.HandleClassRequest(Unit::GET_CUR, 0x0100, wIndex, data, 1));
    unit.ClearStalls();
    EXPECT_TRUE(unit.HandleClassRequest(Unit::SET_CUR, 0x0100, wIndex, &on, 1));
    EXPECT_EQ(unit.Log().size(), std::size(cases) + 8) << "every request is logged, stalled or not";
}

}  // namespace
