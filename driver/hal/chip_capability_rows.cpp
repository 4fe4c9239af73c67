/*
 * Returns a device's capability words from a first-match scan of a table, all zero when no row
 * matches; the product range includes both ends.
 */
#include "hal/chip_capability_rows.h"

HalCapabilities ChipCapabilities(const ChipCapabilityRow* rows, ULONG count, USHORT idVendor, USHORT idProduct)
{
    HalCapabilities caps = {};
    for (ULONG i = 0; i < count; ++i) {
        const ChipCapabilityRow& row = rows[i];
        // A vendor-0 row stops the scan wherever it sits, so any rows after it are never reached.
        if (row.idVendor == 0 ||
            (row.idVendor == idVendor && idProduct >= row.firstProduct && idProduct <= row.lastProduct)) {
            caps.FeatureMask = row.featureMask;
            caps.Value = row.value;
            caps.Flags = row.flags;
            break;
        }
    }
    return caps;
}
