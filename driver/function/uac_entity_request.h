// How an entity talks to its device: one control transfer on the default pipe to the AudioControl interface,
// addressed to the entity (its id in the high byte of wIndex), sent synchronously at PASSIVE_LEVEL.
#pragma once

#include "core/iusb_device.h"
#include "function/node_kinds.h"

// The class requests of the USB Audio Class 1.0 entities.
enum UAC1_REQUEST : UCHAR {
    UAC1_SET_CUR = 0x01,
    UAC1_GET_CUR = 0x81,
    UAC1_GET_MIN = 0x82,
    UAC1_GET_MAX = 0x83,
    UAC1_GET_RES = 0x84,
    UAC1_GET_MEM = 0x85,
};

// The class requests of the USB Audio Class 2.0 entities; the direction comes from the transfer, not the code.
enum UAC2_REQUEST : UCHAR {
    UAC2_CUR = 0x01,
    UAC2_RANGE = 0x02,
    UAC2_MEM = 0x03,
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

// A level control's parameter on the wire and as a level value (16.16 dB): a signed byte in 1/4 dB (length 1) or
// a signed word in 1/256 dB (length 2), the word 0x8000 standing for silence when it is sent.
inline LONG LevelFromWire(const UCHAR* block, ULONG length)
{
    if (length == 1) {
        return static_cast<LONG>(static_cast<int8_t>(block[0])) * 16384;
    }
    return static_cast<LONG>(static_cast<int16_t>(block[0] | block[1] << 8)) * 256;
}

inline void LevelToWire(LONG level, UCHAR* block, ULONG length)
{
    if (length == 1) {
        block[0] = static_cast<UCHAR>(level >> 14);
        return;
    }
    const USHORT word = level == LEVEL_SILENCE ? 0x8000 : static_cast<USHORT>(level >> 8);
    block[0] = static_cast<UCHAR>(word);
    block[1] = static_cast<UCHAR>(word >> 8);
}
