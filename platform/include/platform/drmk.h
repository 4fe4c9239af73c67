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
