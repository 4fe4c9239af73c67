// RANGE parameter blocks of the USB Audio Class 2.0 entities.
#include "function/uac2/uac2_range.h"

#include "function/entity_node_builder.h"
#include "function/uac_entity_request.h"

namespace {

// The most a control transfer's wLength names.
constexpr ULONG MAX_CONTROL_TRANSFER = 0xFFFF;

}  // namespace

ULONG RangeField(const UCHAR* block, ULONG width, ULONG subrange, ULONG field)
{
    // A subrange is three fields of width bytes after the 2-byte count. Example: width 4, subrange
    // 1, RES (field 2) sits at 2 + (3 + 2) * 4 = 22.
    const UCHAR* at = block + 2 + (3 * subrange + field) * width;
    ULONG value = 0;
    for (ULONG i = 0; i < width; ++i) {
        value |= static_cast<ULONG>(at[i]) << (8 * i);
    }
    return value;
}

LONG SignedRangeField(const UCHAR* block, ULONG width, ULONG subrange, ULONG field)
{
    const ULONG raw = RangeField(block, width, subrange, field);
    // Width 1 is sign-extended from a byte, any other width from 16 bits. Example: width 2, 0xFF80
    // gives -128.
    return width == 1 ? static_cast<int8_t>(raw) : static_cast<int16_t>(raw);
}

NTSTATUS ReadRangeBlock(IUnknown* device, UCHAR entityId, USHORT value, ULONG width, ULONG subranges, UCHAR** block)
{
    *block = nullptr;
    // Divides instead of multiplying, so the size can't overflow and stays within one control
    // transfer. Example: width 4 allows (65535 - 2) / 12 = 5461 subranges, or 65534 bytes.
    if (subranges > (MAX_CONTROL_TRANSFER - 2) / (3 * width)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG bytes = RangeBlockBytes(width, subranges);
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, UAC2_ENTITY_TAG));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SendEntityRequest(device, entityId, ENTITY_REQUEST_READ, UAC2_RANGE, value, buffer, bytes);
    if (!NT_SUCCESS(status)) {
        // On failure the buffer is freed and *block stays null, so the caller has nothing to free.
        ExFreePool(buffer);
        return status;
    }
    *block = buffer;
    return STATUS_SUCCESS;
}
