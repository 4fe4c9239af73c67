/*
 * Steps through descriptors by their own bLength; Next is Peek followed by an advance.
 */
#include "hal/descriptor_walk.h"

NTSTATUS CDescriptorWalk::Peek(const UCHAR** descriptor, ULONG* length) const
{
    const ULONG remaining = Remaining();
    if (remaining == 0) {
        return STATUS_NO_MORE_ENTRIES;
    }
    if (remaining < 2) {
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* d = m_start + m_offset;
    // A bLength below 2 could never advance the walk, and one above the bytes left would run past
    // the end; e.g. a bLength of 9 with 5 bytes left fails.
    if (d[0] < 2 || d[0] > remaining) {
        return STATUS_UNSUCCESSFUL;
    }
    *descriptor = d;
    *length = d[0];
    return STATUS_SUCCESS;
}

NTSTATUS CDescriptorWalk::Next(const UCHAR** descriptor, ULONG* length)
{
    NTSTATUS status = Peek(descriptor, length);
    if (NT_SUCCESS(status)) {
        m_offset += *length;
    }
    return status;
}
