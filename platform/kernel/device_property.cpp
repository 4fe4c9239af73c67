// IoGetDeviceProperty: what the bus reported for a physical device, read from its device node.
#include "kernel_private.h"

using namespace platform;

namespace {

// The strings as one REG_MULTI_SZ: each terminated, and one more terminator at the end.
std::u16string MultiSz(const std::vector<std::u16string>& strings)
{
    std::u16string out;
    for (const auto& s : strings) {
        out += s;
        out.push_back(u'\0');
    }
    out.push_back(u'\0');
    return out;
}

}  // namespace

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    if (ResultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    const DeviceNode* node = GetDeviceNode(DeviceObject);
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string value;
    switch (DeviceProperty) {
    case DevicePropertyHardwareID:
        value = MultiSz(node->hardwareIds);
        break;
    case DevicePropertyCompatibleIDs:
        value = MultiSz(node->compatibleIds);
        break;
    default:
        return STATUS_INVALID_PARAMETER_2;
    }
    ULONG bytes = static_cast<ULONG>(value.size() * sizeof(WCHAR));
    *ResultLength = bytes;
    if (BufferLength < bytes || PropertyBuffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(PropertyBuffer, value.data(), bytes);
    return STATUS_SUCCESS;
}
