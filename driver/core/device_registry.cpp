// The device's hardware key. The instance key is found from the device's hardware IDs and the name of its
// instance: every hardware ID is tried in turn, and the one that equals the device ID opens the key.
#include "core/device_registry.h"

namespace {

// This is the capacity, in wide characters, of both the instance name and the built key path.
constexpr SIZE_T kPathChars = 512;

enum class HardwareKeyOperation { Write, Read };

struct HardwareKeyRequest {
    HardwareKeyOperation operation;
    PCWSTR subKey;  // NULL: the instance key itself
    PCWSTR valueName;
    PVOID buffer;   // the text to write, or the read buffer
    ULONG length;   // bytes
};

// The device's hardware IDs as a REG_MULTI_SZ in paged pool; the caller frees it.
NTSTATUS QueryHardwareIds(PDEVICE_OBJECT physicalDevice, PWSTR* ids)
{
    *ids = nullptr;
    ULONG needed = 0;
    NTSTATUS status = IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, 0, nullptr, &needed);
    // A first call with no buffer is expected to fail with STATUS_BUFFER_TOO_SMALL and report the
    // size. A success, or a size of zero, gives STATUS_UNSUCCESSFUL.
    if (status != STATUS_BUFFER_TOO_SMALL || needed == 0) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // Two spare characters keep the list terminated whatever the property holds.
    ULONG bytes = needed + 2 * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, USB_DEVICE_TAG));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The buffer is zeroed, so the two spare characters stay zero after the second query. That
    // keeps the REG_MULTI_SZ ending in an empty string.
    RtlZeroMemory(buffer, bytes);
    status = IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, needed, buffer, &needed);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, USB_DEVICE_TAG);
        return status;
    }
    // The first ID ends at its first comma, if any.
    for (PWSTR p = buffer; *p != 0; ++p) {
        if (*p == u',') {
            *p = 0;
            break;
        }
    }
    *ids = buffer;
    return STATUS_SUCCESS;
}

// The last component of the name of the device's instance key, into name (kPathChars characters).
NTSTATUS QueryInstanceName(PDEVICE_OBJECT physicalDevice, PWSTR name)
{
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice,
                                              PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                              KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG needed = 0;
    status = ZwQueryKey(key, KeyBasicInformation, nullptr, 0, &needed);
    // A size too small to reach the name fails. If the sizing query succeeded, STATUS_UNSUCCESSFUL
    // is returned; otherwise its own status is.
    if (needed < offsetof(KEY_BASIC_INFORMATION, Name)) {
        ZwClose(key);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto* info = static_cast<KEY_BASIC_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, needed, USB_DEVICE_TAG));
    if (info == nullptr) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ZwQueryKey(key, KeyBasicInformation, info, needed, &needed);
    ZwClose(key);
    if (NT_SUCCESS(status)) {
        ULONG chars = info->NameLength / sizeof(WCHAR);
        ULONG start = 0;
        // start ends just after the last backslash. A key named "...\\Enum\\X\\Y" yields "Y".
        for (ULONG i = 0; i < chars; ++i) {
            if (info->Name[i] == u'\\') {
                start = i + 1;
            }
        }
        // The name must leave room for its terminator within kPathChars, and it must not be empty.
        if (chars - start >= kPathChars || chars == start) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            RtlCopyMemory(name, info->Name + start, (chars - start) * sizeof(WCHAR));
            name[chars - start] = 0;
        }
    }
    ExFreePoolWithTag(info, USB_DEVICE_TAG);
    return status;
}

NTSTATUS OpenKey(PWSTR path, PHANDLE key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(key, KEY_ALL_ACCESS, &oa);
}

// Opens the instance key of one hardware ID, under the current control set first and the old Enum root second.
// A path that does not fit is not tried: a cut path would name another key.
NTSTATUS OpenHardwareKey(PCWSTR hardwareId, PCWSTR instance, PCWSTR subKey, PWSTR path, PHANDLE key)
{
    static const PCWSTR kRoots[2][2] = {
        {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s",
         u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\%s\\%s\\%s"},
        {u"\\Registry\\Machine\\Enum\\%s\\%s", u"\\Registry\\Machine\\Enum\\%s\\%s\\%s"},
    };
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Each root is tried in turn. A path that overflows fails the formatting and skips that root,
    // and the status of the last attempt is returned.
    for (const auto& root : kRoots) {
        status = subKey == nullptr ? RtlStringCchPrintfW(path, kPathChars, root[0], hardwareId, instance)
                                   : RtlStringCchPrintfW(path, kPathChars, root[1], hardwareId, instance, subKey);
        if (!NT_SUCCESS(status)) {
            continue;
        }
        status = OpenKey(path, key);
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    return status;
}

NTSTATUS ApplyToKey(HANDLE key, const HardwareKeyRequest& request)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, request.valueName);
    if (request.operation == HardwareKeyOperation::Write) {
        // A write stores request.length bytes as REG_SZ; the callers count the terminator in that
        // length.
        return ZwSetValueKey(key, &name, 0, REG_SZ, request.buffer, request.length);
    }
    // The query buffer holds the header plus request.length bytes. A stored value longer than that
    // fails.
    ULONG size = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + request.length;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, USB_DEVICE_TAG));
    if (info == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG result = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, &result);
    if (NT_SUCCESS(status)) {
        if (info->DataLength <= request.length) {
            RtlCopyMemory(request.buffer, info->Data, info->DataLength);
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    } else if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        status = STATUS_UNSUCCESSFUL;
    }
    ExFreePoolWithTag(info, USB_DEVICE_TAG);
    return status;
}

NTSTATUS AccessHardwareKey(PDEVICE_OBJECT physicalDevice, const HardwareKeyRequest& request)
{
    PWSTR ids = nullptr;
    NTSTATUS status = QueryHardwareIds(physicalDevice, &ids);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* instance = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kPathChars * sizeof(WCHAR), USB_DEVICE_TAG));
    auto* path = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kPathChars * sizeof(WCHAR), USB_DEVICE_TAG));
    if (instance == nullptr || path == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = QueryInstanceName(physicalDevice, instance);
    }
    if (NT_SUCCESS(status)) {
        // With no hardware ID in the list, the result stays STATUS_UNSUCCESSFUL.
        status = STATUS_UNSUCCESSFUL;
        // The loop does not stop at a success. Every ID whose key opens gets the request, and the
        // status returned is that of the last ID in the list.
        for (PWSTR id = ids; *id != 0; id += RtlWideLength(id) + 1) {
            HANDLE key = nullptr;
            status = OpenHardwareKey(id, instance, request.subKey, path, &key);
            if (NT_SUCCESS(status)) {
                status = ApplyToKey(key, request);
                ZwClose(key);
            }
        }
    }
    if (path != nullptr) {
        ExFreePoolWithTag(path, USB_DEVICE_TAG);
    }
    if (instance != nullptr) {
        ExFreePoolWithTag(instance, USB_DEVICE_TAG);
    }
    ExFreePoolWithTag(ids, USB_DEVICE_TAG);
    return status;
}

}  // namespace

NTSTATUS WriteDeviceHardwareString(PDEVICE_OBJECT PhysicalDevice, PCWSTR ValueName, PCWSTR Text)
{
    if (PhysicalDevice == nullptr || ValueName == nullptr || Text == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The byte count includes the terminator: "ab" gives 3 × 2 = 6 bytes.
    ULONG bytes = static_cast<ULONG>((RtlWideLength(Text) + 1) * sizeof(WCHAR));
    return AccessHardwareKey(PhysicalDevice, {HardwareKeyOperation::Write, nullptr, ValueName,
                                              const_cast<PWSTR>(Text), bytes});
}

NTSTATUS ReadDeviceParameter(PDEVICE_OBJECT PhysicalDevice, PCWSTR ValueName, PVOID Buffer, ULONG Length)
{
    if (PhysicalDevice == nullptr || ValueName == nullptr || Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Reads come from the "Device Parameters" subkey of the instance key, not the key itself.
    // Length is the most bytes the value may hold.
    return AccessHardwareKey(PhysicalDevice,
                             {HardwareKeyOperation::Read, u"Device Parameters", ValueName, Buffer, Length});
}
