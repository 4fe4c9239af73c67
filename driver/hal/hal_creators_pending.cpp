// The device HALs not built yet: their creators refuse, so a device that needs one does not start, and say why
// on the debugger. Each leaves this file when its HAL arrives.
#include "hal/hal_creators.h"

#include "platform/debug.h"

namespace {

NTSTATUS NotAvailable(PUNKNOWN* unknown, const char* name)
{
    if (unknown) {
        *unknown = nullptr;
    }
    DbgPrint("usbaudio: the %s device HAL is not available; the device is not started\n", name);
    return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

NTSTATUS CreateHalUAC20(PUNKNOWN* unknown, PUNKNOWN, USHORT, USHORT) { return NotAvailable(unknown, "CHalUAC20"); }
