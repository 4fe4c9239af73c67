/*
 * Checks AsioRingCopy, which copies a packet out of or into a ring buffer at a shared position and
 * advances that position, wrapping past the ring's end. Each test fills a Ring whose bytes count
 * up from 0, then checks the new position and which ring bytes the packet saw or changed.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <numeric>
#include <vector>
#include "asio/asio_ring.h"

namespace {

// Rings are heap blocks of exactly their size, so a copy past either end is an AddressSanitizer report.
struct Ring {
    // Stored as UCHAR, byte i holds i mod 256, so an expected byte follows from its ring index.
    explicit Ring(ULONG bytes) : data(bytes) { std::iota(data.begin(), data.end(), 0); }
    std::vector<UCHAR> data;
    ULONG Size() const { return ULONG(data.size()); }
};

TEST(AsioRing, RenderWrapsAtTheRingsEnd)
{
    Ring ring(7680);
    volatile ULONG position = 7000;
    std::vector<UCHAR> packet(1920, 0xEE);
    ASSERT_TRUE(AsioRingCopy(ring.data.data(), ring.Size(), &position, packet.data(), 1920,
                             AsioRingDirection::ToPacket));
    // 7000 + 1920 = 8920, less the 7680-byte ring, gives 1240.
    EXPECT_EQ(position, 1240u);
    for (ULONG i = 0; i < 1920; ++i) {
        // The first 680 bytes (7680 - 7000) come from the ring's end, the rest from its start.
        ULONG from = i < 680 ? 7000 + i : i - 680;
        ASSERT_EQ(packet[i], UCHAR(from)) << i;
    }
    // Landing exactly on the end starts the next copy at the ring's start.
    position = 7680 - 1920;
    ASSERT_TRUE(AsioRingCopy(ring.data.data(), ring.Size(), &position, packet.data(), 1920,
                             AsioRingDirection::ToPacket));
    EXPECT_EQ(position, 0u);
}

TEST(AsioRing, CaptureWrapsIntoTheRing)
{
    Ring ring(1000);
    volatile ULONG position = 900;
    std::vector<UCHAR> packet(300);
    std::iota(packet.begin(), packet.end(), 100);
    ASSERT_TRUE(AsioRingCopy(ring.data.data(), ring.Size(), &position, packet.data(), 300,
                             AsioRingDirection::FromPacket));
    // 900 + 300 = 1200 wraps to 200 in a 1000-byte ring.
    EXPECT_EQ(position, 200u);
    for (ULONG i = 0; i < 300; ++i) {
        ASSERT_EQ(ring.data[(900 + i) % 1000], UCHAR(100 + i)) << i;
    }
    EXPECT_EQ(ring.data[200], UCHAR(200)) << "past the copy the ring is as it was";
}

TEST(AsioRing, PacketsAsLargeAsTheRingAreLeftAlone)
{
    Ring ring(480);
    volatile ULONG position = 10;
    std::vector<UCHAR> packet(480, 0);
    EXPECT_FALSE(AsioRingCopy(ring.data.data(), ring.Size(), &position, packet.data(), 480,
                              AsioRingDirection::ToPacket));
    // A refused copy leaves both the position and the packet untouched.
    EXPECT_EQ(position, 10u);
    EXPECT_EQ(std::count(packet.begin(), packet.end(), 0), 480);
}

TEST(AsioRing, APositionTheProcessWroteOutsideTheRingStartsAtItsStart)
{
    for (ULONG hostile : {480u, 481u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        for (AsioRingDirection direction : {AsioRingDirection::ToPacket, AsioRingDirection::FromPacket}) {
            Ring ring(480);
            volatile ULONG position = hostile;
            std::vector<UCHAR> packet(96, 0xAB);
            ASSERT_TRUE(AsioRingCopy(ring.data.data(), ring.Size(), &position, packet.data(), 96, direction));
            // The position is taken as 0 and then advances by the 96-byte packet.
            EXPECT_EQ(position, 96u) << hostile;
            // Byte 95 was read from, or written to, ring offset 95.
            EXPECT_EQ(direction == AsioRingDirection::ToPacket ? packet[95] : ring.data[95],
                      direction == AsioRingDirection::ToPacket ? UCHAR(95) : UCHAR(0xAB));
        }
    }
}

}  // namespace
