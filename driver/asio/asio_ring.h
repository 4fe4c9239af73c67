// Moving audio between a stream's transfers and a ring shared with the ASIO driver. The ring's size is the
// driver's own; the position lives in the ring's header, which the user process can rewrite at any time, so it is
// read once and a position outside the ring starts over at the ring's start.
#pragma once

#include "platform/kernel.h"

enum class AsioRingDirection {
    ToPacket,    // render: ring -> packet
    FromPacket,  // capture: packet -> ring
};

// Copies length bytes between the packet and the ring (dataBytes long) at *position, wrapping at the ring's end
// (two copies at most), and stores the advanced position. A packet not smaller than the ring is left alone and
// the position unchanged. Answers whether anything was copied.
bool AsioRingCopy(UCHAR* ring, ULONG dataBytes, volatile ULONG* position, UCHAR* packet, ULONG length,
                  AsioRingDirection direction);
