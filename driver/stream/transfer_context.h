// TransferContext: the record of one isochronous transfer of a USB stream, reused for every transfer its slot
// carries.
#pragma once

#include "platform/io.h"
#include "platform/pool.h"
#include "platform/usb.h"

struct IUsbStreamControl;

struct TransferContext {
    PIRP Irp;                  // the stream's own IRP, reused for every transfer
    PURB Urb;                  // the isochronous URB
    IUsbStreamControl* Owner;  // the stream
    ULONG Bytes;               // data bytes of the submitted transfer
    PUCHAR Data;               // the data buffer
    ULONG Slot;                // index in the stream's context arrays
};
static_assert(sizeof(TransferContext) == 48, "a transfer context is 48 bytes");

inline constexpr ULONG USB_TRANSFER_TAG = MakePoolTag('U', 'R', 'B', ' ');
// The bytes of an isochronous URB of n packets as the streams size and announce it: the 152-byte transfer
// record (which holds the first packet descriptor) and 12 bytes per packet, so one descriptor to spare.
inline constexpr ULONG IsochUrbBytes(ULONG Packets) { return 152 + 12 * Packets; }
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152 && sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12,
              "the isochronous transfer record is 152 bytes, a packet descriptor 12");
