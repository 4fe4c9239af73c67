// A bounded walk over a run of USB descriptors. Each step checks that the descriptor's bLength covers at least its
// own two header bytes and stays inside what remains, so a zero length cannot stall a walk and a long one cannot
// lead a parser past the end of the configuration.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

class CDescriptorWalk {
public:
    CDescriptorWalk(const UCHAR* start, ULONG length) : m_start(start), m_length(start ? length : 0) {}

    // STATUS_SUCCESS with the next descriptor and its bLength, STATUS_NO_MORE_ENTRIES when nothing remains, and
    // STATUS_UNSUCCESSFUL for a bLength below 2 or beyond the remaining bytes (the walk stays where it is).
    NTSTATUS Next(const UCHAR** descriptor, ULONG* length);
    // Looks at the next descriptor without moving on; same results as Next.
    NTSTATUS Peek(const UCHAR** descriptor, ULONG* length) const;
    ULONG Offset() const { return m_offset; }
    ULONG Remaining() const { return m_length - m_offset; }

private:
    const UCHAR* m_start;
    ULONG m_length;
    ULONG m_offset = 0;
};

// Little-endian fields of a descriptor whose length the caller has checked.
inline USHORT DescriptorWord(const UCHAR* d, ULONG offset)
{
    return static_cast<USHORT>(d[offset] | (d[offset + 1] << 8));
}
inline ULONG DescriptorTriple(const UCHAR* d, ULONG offset)
{
    return static_cast<ULONG>(d[offset]) | (static_cast<ULONG>(d[offset + 1]) << 8) |
           (static_cast<ULONG>(d[offset + 2]) << 16);
}
