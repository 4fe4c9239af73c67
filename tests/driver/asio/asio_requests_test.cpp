#include <gtest/gtest.h>
#include "asio/asio_requests.h"

namespace {

using V = AsioLengthVerdict;

// Each code's verdicts for a too short, an exact and an oversized buffer, on the side its check looks at (input or
// output), from a 64-bit and from a 32-bit caller; the other side's length is left 0.
TEST(AsioRequests, EveryCodeJudgesShortExactAndOversizedBuffers)
{
    struct Case {
        ULONG code;
        bool input;    // the length varied is the input one
        ULONG exact;   // the length the check wants (for the 64-bit caller)
        V shortV, exactV, overV;
        ULONG exact32;  // the length a 32-bit caller must send (0: as the 64-bit one)
    } cases[] = {
        {IOCTL_ASIO_GET_DRIVER_NAME, false, 1, V::Run, V::Run, V::Run, 0},
        {IOCTL_ASIO_GET_CHANNELS, false, 16, V::Run, V::Run, V::Run, 0},
        {IOCTL_ASIO_GET_CHANNEL_INFO, false, 52, V::Run, V::Run, V::Run, 0},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, false, 8, V::Run, V::Run, V::Run, 0},
        {IOCTL_ASIO_GET_LATENCY_TABLE, false, 40, V::Run, V::Run, V::Run, 0},
        {IOCTL_ASIO_SET_NOTIFY_EVENT, true, 8, V::NoData, V::Run, V::NoData, 4},
        {IOCTL_ASIO_GET_BUFFERS_CREATED, false, 4, V::TooSmall, V::Run, V::Run, 0},
        {IOCTL_ASIO_SET_SAMPLE_TYPE, true, 4, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_SET_LATENCY_INDEX, true, 4, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_GET_LATENCIES, false, 8, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_GET_SAMPLE_RATE, false, 4, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_CAN_SAMPLE_RATE, true, 4, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_SET_SAMPLE_RATE, true, 4, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_GET_BUFFER_SIZE, false, 16, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_CREATE_BUFFERS, true, 1, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_DISPOSE_BUFFERS, true, 1, V::Run, V::Run, V::Run, 0},
        {IOCTL_ASIO_START, true, 8, V::NoData, V::Run, V::NoData, 4},
        {IOCTL_ASIO_CAN_IO_FORMAT, true, 4, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_SET_IO_FORMAT, true, 4, V::NoData, V::Run, V::Run, 0},
        {IOCTL_ASIO_GET_IO_FORMAT, false, 4, V::NoData, V::Run, V::Run, 0},
    };
    for (const Case& c : cases) {
        const AsioRequestRow* row = FindAsioRequest(c.code);
        ASSERT_NE(row, nullptr) << std::hex << c.code;
        for (bool wow : {false, true}) {
            ULONG exact = wow && c.exact32 != 0 ? c.exact32 : c.exact;
            auto judge = [&](ULONG length) {
                return c.input ? CheckAsioRequestLengths(*row, length, 0, true, wow)
                               : CheckAsioRequestLengths(*row, 0, length, true, wow);
            };
            EXPECT_EQ(judge(exact - 1), c.shortV) << std::hex << c.code << " short, 32-bit " << wow;
            EXPECT_EQ(judge(exact), c.exactV) << std::hex << c.code << " exact, 32-bit " << wow;
            EXPECT_EQ(judge(exact + 1), c.overV) << std::hex << c.code << " oversized, 32-bit " << wow;
        }
    }
    // A 64-bit handle from a 32-bit caller is as wrong as a 32-bit one from a 64-bit caller.
    const AsioRequestRow* notify = FindAsioRequest(IOCTL_ASIO_SET_NOTIFY_EVENT);
    EXPECT_EQ(CheckAsioRequestLengths(*notify, 8, 0, true, true), V::NoData);
    EXPECT_EQ(CheckAsioRequestLengths(*notify, 4, 0, true, false), V::NoData);
}

TEST(AsioRequests, StopAndReleaseTakeNoInputAndLengthsNeedABuffer)
{
    for (ULONG code : {IOCTL_ASIO_STOP, IOCTL_ASIO_RELEASE_NOTIFY_EVENT}) {
        const AsioRequestRow* row = FindAsioRequest(code);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(CheckAsioRequestLengths(*row, 0, 0, false, false), V::Run);
        EXPECT_EQ(CheckAsioRequestLengths(*row, 4, 0, true, false), V::NoData);
        EXPECT_EQ(CheckAsioRequestLengths(*row, 4, 0, false, false), V::Run);
    }
    // A length without a system buffer behind it never reaches the operation.
    for (ULONG code : {IOCTL_ASIO_SET_SAMPLE_RATE, IOCTL_ASIO_GET_BUFFER_SIZE, IOCTL_ASIO_CREATE_BUFFERS,
                       IOCTL_ASIO_START}) {
        EXPECT_EQ(CheckAsioRequestLengths(*FindAsioRequest(code), 8, 16, false, false), V::NoData) << std::hex << code;
    }
    // The count of created buffers answers its length to an empty output.
    const AsioRequestRow* created = FindAsioRequest(IOCTL_ASIO_GET_BUFFERS_CREATED);
    EXPECT_EQ(CheckAsioRequestLengths(*created, 0, 0, false, false), V::NeedsLength);
    EXPECT_EQ(CheckAsioRequestLengths(*created, 0, 2, true, false), V::TooSmall);
}

TEST(AsioRequests, UnknownCodesAreNotServed)
{
    // The gap in the functions, a known function with other access, and another device type.
    for (ULONG code : {0x1DA048u, 0x1D6014u, 0x1DA000u, 0x226014u, 0u}) {
        EXPECT_EQ(FindAsioRequest(code), nullptr) << std::hex << code;
    }
}

}  // namespace
