// Capability words of the chips whose HALs know them by device id: rows of a vendor and a product range, the
// first matching row counting; vendor 0 matches every device.
#pragma once

#include "core/iaudio_hal.h"

struct ChipCapabilityRow {
    USHORT idVendor;  // 0: any device
    USHORT firstProduct;
    USHORT lastProduct;
    ULONG featureMask;
    ULONGLONG value;
    ULONGLONG flags;
};

// The words of the first row that matches the device; all zero when none does.
HalCapabilities ChipCapabilities(const ChipCapabilityRow* rows, ULONG count, USHORT idVendor, USHORT idProduct);
