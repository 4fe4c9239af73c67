/*
 * Opens the device's driver key through PortCls, then its "Settings" subkey and, when one is
 * named, a subkey below that. It then reads or writes one value in the innermost key opened. The
 * two wrappers fix the value type to REG_BINARY, and the indexed form builds the value name from a
 * prefix and a number. Every key that was opened is released before returning, whatever the
 * outcome.
 */
#include "core/settings_registry.h"

#include "platform/portcls.h"

namespace {

constexpr ULONG HELPER_TAG = MakePoolTag('h', 'l', 'e', 'p');
constexpr ULONG INDEXED_NAME_CHARS = 50;

}  // namespace

NTSTATUS RegistryAccess(PDEVICE_OBJECT DeviceObject, ULONG Operation, PCWSTR SubKeyName, PCWSTR ValueName,
                        ULONG ValueType, PVOID Buffer, ULONG Length)
{
    PAGED_CODE();

    // Only these three types pass; any other fails before a key is opened.
    if (ValueType != REG_SZ && ValueType != REG_BINARY && ValueType != REG_DWORD) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Operation != REGISTRY_READ && Operation != REGISTRY_WRITE) {
        return STATUS_INVALID_PARAMETER;
    }

    PREGISTRYKEY driverKey = nullptr;
    NTSTATUS status = PcNewRegistryKey(&driverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, DeviceObject, nullptr,
                                       nullptr, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PREGISTRYKEY settingsKey = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Settings");
    // A missing "Settings" key leaves status failed, so neither the subkey nor the value step runs
    // and the releases below skip the null keys.
    status = driverKey->NewSubKey(&settingsKey, nullptr, KEY_QUERY_VALUE, &name, 0, nullptr);

    PREGISTRYKEY subKey = nullptr;
    if (NT_SUCCESS(status) && SubKeyName != nullptr) {
        RtlInitUnicodeString(&name, SubKeyName);
        status = settingsKey->NewSubKey(&subKey, nullptr, KEY_QUERY_VALUE, &name, 0, nullptr);
    }
    // With no subkey name the value goes to "Settings". A failed subkey open also picks
    // "Settings", but its failed status still blocks the value step.
    PREGISTRYKEY target = subKey != nullptr ? subKey : settingsKey;

    PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
    if (NT_SUCCESS(status)) {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, ValueName);
        if (Operation == REGISTRY_READ) {
            // KEY_VALUE_PARTIAL_INFORMATION has a 12-byte header (TitleIndex, Type, DataLength)
            // before Data, so 16 extra bytes hold the header plus slack. For example, Length 4
            // gives a 20-byte query buffer.
            ULONG infoLength = Length + 16;
            info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, infoLength, HELPER_TAG));
            if (info == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                ULONG resultLength = 0;
                status = target->QueryValueKey(&valueName, KeyValuePartialInformation, info, infoLength, &resultLength);
                if (NT_SUCCESS(status)) {
                    // A value that fit the query buffer's slack but not the caller's buffer fails
                    // here instead of overrunning Buffer.
                    if (info->DataLength > Length) {
                        status = STATUS_UNSUCCESSFUL;
                    } else {
                        RtlCopyMemory(Buffer, info->Data, info->DataLength);
                    }
                } else if (status == STATUS_BUFFER_OVERFLOW) {
                    // The stored value does not fit even the slack of the query buffer.
                    status = STATUS_UNSUCCESSFUL;
                }
            }
        } else {
            // A write stores exactly Length bytes from Buffer with the requested type.
            status = target->SetValueKey(&valueName, ValueType, Buffer, Length);
        }
    }

    if (subKey != nullptr) {
        subKey->Release();
    }
    if (settingsKey != nullptr) {
        settingsKey->Release();
    }
    driverKey->Release();
    if (info != nullptr) {
        ExFreePoolWithTag(info, HELPER_TAG);
    }
    return status;
}

NTSTATUS RegistryAccessSettings(PDEVICE_OBJECT DeviceObject, ULONG Operation, PVOID Buffer, ULONG Length,
                                PCWSTR ValueName)
{
    return RegistryAccess(DeviceObject, Operation, nullptr, ValueName, REG_BINARY, Buffer, Length);
}

NTSTATUS RegistryAccessSettingsIndexed(PDEVICE_OBJECT DeviceObject, ULONG Operation, PVOID Buffer, ULONG Length,
                                       PCWSTR Name, ULONG Index)
{
    WCHAR valueName[INDEXED_NAME_CHARS];
    // Name "Gain" with Index 3 gives "Gain3". A name longer than 49 characters returns a
    // truncation status, which is not NT_SUCCESS, so the registry is never touched.
    NTSTATUS status = RtlStringCchPrintfW(valueName, INDEXED_NAME_CHARS, u"%s%d", Name, Index);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return RegistryAccessSettings(DeviceObject, Operation, Buffer, Length, valueName);
}
