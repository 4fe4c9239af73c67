// How an entity talks to its device: one control transfer on the default pipe to the AudioControl interface,
// addressed to the entity (its id in the high byte of wIndex), sent synchronously at PASSIVE_LEVEL.
#pragma once

#include "core/iusb_device.h"

// The class requests of the USB Audio Class 1.0 entities.
enum UAC1_REQUEST : UCHAR {
    UAC1_SET_CUR = 0x01,
    UAC1_GET_CUR = 0x81,
    UAC1_GET_MIN = 0x82,
    UAC1_GET_MAX = 0x83,
    UAC1_GET_RES = 0x84,
    UAC1_GET_MEM = 0x85,
};

enum ENTITY_REQUEST_FLAGS : ULONG {
    ENTITY_REQUEST_READ = 0x1,    // device to host; the block starts zeroed, so a short answer leaves zeros
    ENTITY_REQUEST_VENDOR = 0x2,  // a vendor request instead of a class request
};

// The USB access of the device pointer an entity keeps, with a reference.
NTSTATUS QueryEntityUsbDevice(IUnknown* device, IUsbDevice** usb);

// One request through a USB access the caller holds. The bytes the device returned are not compared with length.
NTSTATUS SendEntityRequest(IUsbDevice* usb, UCHAR entityId, ULONG flags, UCHAR request, USHORT value,
                           PVOID buffer, ULONG length);

// The same, asking the device pointer for its USB access first (that failure is the result) and releasing it
// after.
NTSTATUS SendEntityRequest(IUnknown* device, UCHAR entityId, ULONG flags, UCHAR request, USHORT value,
                           PVOID buffer, ULONG length);
