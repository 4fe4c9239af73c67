// The parameter block of a USB Audio Class 2.0 RANGE request: a 16-bit subrange count, then that many subranges
// of MIN, MAX and RES, each field 1, 2 or 4 bytes wide (little-endian).
#pragma once

#include "platform/com.h"

// Bytes of a block of that many subranges.
inline ULONG RangeBlockBytes(ULONG width, ULONG subranges) { return 2 + 3 * width * subranges; }
inline USHORT RangeCount(const UCHAR* block) { return static_cast<USHORT>(block[0] | block[1] << 8); }
// Field 0 (MIN), 1 (MAX) or 2 (RES) of a subrange, as its bytes stand (zero-extended).
ULONG RangeField(const UCHAR* block, ULONG width, ULONG subrange, ULONG field);
// The same field sign-extended (widths 1 and 2).
LONG SignedRangeField(const UCHAR* block, ULONG width, ULONG subrange, ULONG field);

// One RANGE read of the control of an entity holding `subranges` subranges, into a new non-paged block ("UA20")
// that the caller frees. A block longer than a control transfer carries: STATUS_INVALID_PARAMETER; no pool:
// STATUS_INSUFFICIENT_RESOURCES; a failed request is returned with nothing allocated.
NTSTATUS ReadRangeBlock(IUnknown* device, UCHAR entityId, USHORT value, ULONG width, ULONG subranges, UCHAR** block);
