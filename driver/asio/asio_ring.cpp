/*
 * Moves one packet's bytes between a stream transfer and the shared ring, wrapping at the ring's
 * end and advancing the shared position.
 */
#include "asio/asio_ring.h"

bool AsioRingCopy(UCHAR* ring, ULONG dataBytes, volatile ULONG* position, UCHAR* packet, ULONG length,
                  AsioRingDirection direction)
{
    if (ring == nullptr || packet == nullptr || length >= dataBytes) {
        return false;
    }
    ULONG at = *position;  // once: the process may change it under us
    if (at >= dataBytes) {
        at = 0;
    }
    // With dataBytes 100, at 90 and length 30, 10 bytes go at 90 and 20 at the ring's start, and
    // the position becomes 20.
    const ULONG first = dataBytes - at < length ? dataBytes - at : length;
    const ULONG second = length - first;
    if (direction == AsioRingDirection::ToPacket) {
        RtlCopyMemory(packet, ring + at, first);
        RtlCopyMemory(packet + first, ring, second);
    } else {
        RtlCopyMemory(ring + at, packet, first);
        RtlCopyMemory(ring, packet + first, second);
    }
    const ULONG next = at + length;
    *position = next >= dataBytes ? next - dataBytes : next;
    return true;
}
