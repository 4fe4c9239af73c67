// Access to the "Settings" subkey of the device's driver key, where every persistent setting lives.
#pragma once

#include "platform/kernel.h"

enum REGISTRY_ACCESS_OPERATION : ULONG {
    REGISTRY_READ = 1,
    REGISTRY_WRITE = 2,
};

// Reads (operation 1) or writes (operation 2) one value in "Settings", or in the named subkey below it. A read
// copies the stored bytes to the start of the buffer and leaves the rest as it was; a value longer than the
// buffer fails with STATUS_UNSUCCESSFUL, an absent one with STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RegistryAccess(PDEVICE_OBJECT DeviceObject, ULONG Operation, PCWSTR SubKeyName, PCWSTR ValueName,
                        ULONG ValueType, PVOID Buffer, ULONG Length);
// The same in "Settings" itself with type REG_BINARY.
NTSTATUS RegistryAccessSettings(PDEVICE_OBJECT DeviceObject, ULONG Operation, PVOID Buffer, ULONG Length,
                                PCWSTR ValueName);
// The same with the value name "%s%d" (name, index).
NTSTATUS RegistryAccessSettingsIndexed(PDEVICE_OBJECT DeviceObject, ULONG Operation, PVOID Buffer, ULONG Length,
                                       PCWSTR Name, ULONG Index);
