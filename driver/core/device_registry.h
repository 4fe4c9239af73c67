// Values on the device's hardware key (its instance key under Enum): the device strings the driver publishes
// ("FriendlyName", "Mfg") and the parameters it reads from "Device Parameters" ("SelectiveSuspendEnabled").
#pragma once

#include "platform/kernel.h"

inline constexpr ULONG USB_DEVICE_TAG = MakePoolTag('U', 'S', 'B', 'd');

// Writes text as REG_SZ (with its terminator) on the instance key of the physical device.
NTSTATUS WriteDeviceHardwareString(PDEVICE_OBJECT PhysicalDevice, PCWSTR ValueName, PCWSTR Text);
// Reads a value of the instance key's "Device Parameters" into the buffer: only when it fits, else
// STATUS_UNSUCCESSFUL.
NTSTATUS ReadDeviceParameter(PDEVICE_OBJECT PhysicalDevice, PCWSTR ValueName, PVOID Buffer, ULONG Length);
