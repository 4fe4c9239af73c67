// Content protection: forwarding a stream's protected content to the device object below the driver.
#pragma once

#include "platform/io.h"

struct DRMFORWARD {
    DWORD CreateFlags;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID Context;
};
using PDRMFORWARD = DRMFORWARD*;
using PCDRMFORWARD = const DRMFORWARD*;

NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward);

// The rights a client asks for its protected content.
struct DRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
};
using PDRMRIGHTS = DRMRIGHTS*;
using PCDRMRIGHTS = const DRMRIGHTS*;
static_assert(sizeof(DRMRIGHTS) == 12, "DRMRIGHTS is 12 bytes");
