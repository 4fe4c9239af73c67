// The creators of the six device HALs. Each makes its HAL aggregated by the outer unknown (the USB device object)
// and answers its non-delegating unknown with one reference.
#pragma once

#include "platform/com.h"
#include "platform/ntstatus.h"

NTSTATUS CreateHalUAC10(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
NTSTATUS CreateHalUAC20(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
NTSTATUS CreateHal7242(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
NTSTATUS CreateHal7241(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
NTSTATUS CreateHal7243(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
NTSTATUS CreateHal7250(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
