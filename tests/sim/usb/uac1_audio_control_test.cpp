// The simulated USB Audio Class 1.0 AudioControl interface: feature-unit, selector and terminal requests answered
// from the descriptors and the state set on the model, the log of every request, stalls and short answers.
#include <gtest/gtest.h>

#include "usb/uac1_audio_control.h"

namespace {

using sim::ControlSetup;
using AC = sim::Uac1AudioControl;

constexpr uint8_t kClassIn = 0xA1, kClassOut = 0x21, kVendorIn = 0xC1, kVendorOut = 0x41;

AC Model()
{
    return AC({
        {12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0},   // input terminal 1, streaming
        {10, 0x24, 6, 2, 1, 1, 0x03, 0x02, 0x02, 0},            // feature unit 2: mute+volume master, volume L/R
        {7, 0x24, 5, 3, 2, 2, 1},                                // selector 3 with two inputs
        {9, 0x24, 3, 4, 0x01, 0x03, 0, 3, 0},                    // output terminal 4, speaker
    }, 0);
}

std::vector<uint8_t> Send(AC& ac, uint8_t type, uint8_t request, uint16_t value, uint8_t entity,
                          std::vector<uint8_t> data, USBD_STATUS* status = nullptr)
{
    ControlSetup s{type, request, value, static_cast<uint16_t>(entity << 8), static_cast<uint16_t>(data.size())};
    USBD_STATUS st = ac.HandleControl(s, data);
    if (status != nullptr) {
        *status = st;
    }
    return USBD_SUCCESS(st) ? data : std::vector<uint8_t>{};
}

TEST(SimUac1AudioControl, FeatureUnitControlsAndVendorMap)
{
    AC ac = Model();
    ac.Feature(2)->SetCurrent(2, 1, -256);
    EXPECT_EQ(Send(ac, kClassIn, 0x81, 0x0201, 2, {0, 0}), (std::vector<uint8_t>{0x00, 0xFF}));
    Send(ac, kClassOut, 0x01, 0x0202, 2, {0x80, 0xFE});
    EXPECT_EQ(ac.Feature(2)->Current(2, 2), -384);
    USBD_STATUS st;
    Send(ac, kClassIn, 0x81, 0x0101, 2, {0}, &st);  // no mute on channel 1
    EXPECT_EQ(st, USBD_STATUS_STALL_PID);
    // A closing iFeature byte that is not 0 announces no third channel.
    AC named({{10, 0x24, 6, 2, 1, 1, 0x03, 0x02, 0x02, 3}}, 0);
    Send(named, kClassIn, 0x81, 0x0103, 2, {0}, &st);
    EXPECT_EQ(st, USBD_STATUS_STALL_PID);

    // No memory: GET_MEM stalls. With a map: the block from the offset; vendor controls where the map says.
    Send(ac, kClassIn, 0x85, 0x0010, 2, {0, 0}, &st);
    EXPECT_EQ(st, USBD_STATUS_STALL_PID);
    ac.SetMemory(2, AC::VendorControlMap(2, {0x0400, 0x0000}));
    EXPECT_EQ(Send(ac, kClassIn, 0x85, 0x0010, 2, {0, 0}), (std::vector<uint8_t>{23, 0}));
    EXPECT_EQ(Send(ac, kClassIn, 0x85, 0, 2, std::vector<uint8_t>(23)).size(), 23u);
    Send(ac, kVendorOut, 0x01, 0x8B00, 2, {1});
    EXPECT_EQ(ac.VendorCurrent(2, 0x8B, 0), 1);
    Send(ac, kVendorIn, 0x81, 0x8C00, 2, {0}, &st);
    EXPECT_EQ(st, USBD_STATUS_STALL_PID);
}

TEST(SimUac1AudioControl, SelectorBoundsAndTerminalRequests)
{
    AC ac = Model();
    USBD_STATUS st;
    Send(ac, kClassOut, 0x01, 0, 3, {3}, &st);
    EXPECT_EQ(st, USBD_STATUS_STALL_PID);
    Send(ac, kClassOut, 0x01, 0, 3, {2});
    EXPECT_EQ(Send(ac, kClassIn, 0x81, 0, 3, {0}), std::vector<uint8_t>{2});

    ac.SetJacks(4, {{0x3, 0x00013100}});
    ac.SetJacks(4, {{0x3, 0x00023000}, {0xC, 0x00024000}}, 0x0302);
    ac.SetPresence(4, 0x1);
    ac.SetOutputTypes(4, {0x0301, 0x0302});
    EXPECT_EQ(Send(ac, kVendorIn, 0x81, 0x02FF, 4, std::vector<uint8_t>(9)),
              (std::vector<uint8_t>{1, 3, 0, 0, 0, 0x00, 0x31, 0x01, 0x00}));
    EXPECT_EQ(Send(ac, kVendorIn, 0x86, 0x0800, 4, {0, 0}), (std::vector<uint8_t>{2, 0}));
    EXPECT_EQ(Send(ac, kVendorIn, 0x86, 0x0800, 4, std::vector<uint8_t>(14)),
              (std::vector<uint8_t>{2, 0, 0x01, 0x03, 0, 0, 0, 0, 0x02, 0x03, 0, 0, 0, 0}));
    Send(ac, kVendorOut, 0x81, 0x0800, 4, {0x02, 0x03});
    EXPECT_EQ(ac.CurrentOutputType(4), 0x0302);
    EXPECT_EQ(Send(ac, kVendorIn, 0x81, 0x02FF, 4, std::vector<uint8_t>(9))[0], 2);
    Send(ac, kVendorOut, 0x81, 0x0800, 4, {0x05, 0x06}, &st);  // not a listed type
    EXPECT_EQ(st, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Send(ac, kVendorIn, 0x81, 0x0200, 4, std::vector<uint8_t>(6)),
              (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));
    // A class request to a terminal, or one to another interface, is not the terminal's.
    ControlSetup other{kVendorIn, 0x81, 0x0200, static_cast<uint16_t>(4 << 8 | 1), 6};
    std::vector<uint8_t> data(6);
    EXPECT_EQ(ac.HandleControl(other, data), USBD_STATUS_STALL_PID);
}

TEST(SimUac1AudioControl, FaultsAndLog)
{
    AC ac = Model();
    ac.SetPresence(4, 0xFFFFFFFF);
    ac.Stall({0x81, 0x0200, 4, 2}, 1);
    ac.AnswerShort({0x81, 0x0200, 4, 2}, 3);
    USBD_STATUS st;
    Send(ac, kVendorIn, 0x81, 0x0200, 4, std::vector<uint8_t>(6), &st);
    EXPECT_EQ(st, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Send(ac, kVendorIn, 0x81, 0x0200, 4, std::vector<uint8_t>(6)), (std::vector<uint8_t>{0, 0xFF, 0xFF}));
    Send(ac, kClassOut, 0x01, 0, 3, {2});

    ASSERT_EQ(ac.Log().size(), 3u);
    EXPECT_TRUE(ac.Log()[0].stalled);
    EXPECT_EQ(ac.Log()[1].setup.wLength, 6);
    EXPECT_EQ(ac.Log()[1].data.size(), 3u);
    EXPECT_EQ(ac.Log()[2].setup.bmRequestType, kClassOut);
    EXPECT_EQ(ac.Log()[2].data, std::vector<uint8_t>{2});
    EXPECT_EQ(ac.Requests({-1, -1, 3, -1}).size(), 1u);
}

}  // namespace
