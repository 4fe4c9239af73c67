// Content forwarding: the protected content of a stream goes on to the device object below the driver. The
// simulated machine plays no protected content, so forwarding only checks its record.
#include "platform/drmk.h"
#include "platform/kernel.h"

NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward)
{
    PAGED_CODE();
    if (DrmForward == nullptr || DrmForward->CreateFlags != 0 || DrmForward->DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}
