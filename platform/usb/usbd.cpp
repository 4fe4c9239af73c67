// The USBD helper calls: descriptor walks and the SELECT_CONFIGURATION request.
#include "platform/kernel.h"
#include "platform/usb.h"

namespace {

constexpr ULONG kUsbdTag = MakePoolTag('U', 's', 'b', 'D');

// The next well-formed descriptor of the walk, or NULL at the end or at a malformed one.
PUSB_COMMON_DESCRIPTOR NextDescriptor(PUCHAR position, PUCHAR end)
{
    // The two-byte header must fit before bLength is read; a bLength under that size also ends the
    // walk, so a zero-length descriptor cannot make the caller's loop stall in place.
    if (position + sizeof(USB_COMMON_DESCRIPTOR) > end) {
        return nullptr;
    }
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(position);
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || position + d->bLength > end) {
        return nullptr;
    }
    return d;
}

}  // namespace

// Returns the first descriptor at or after StartPosition (the buffer start when null) whose type
// matches, with -1 matching any type; the start itself is examined, so callers continue a search
// by passing the address just past the previous hit.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    if (DescriptorBuffer == nullptr) {
        return nullptr;
    }
    auto* begin = static_cast<PUCHAR>(DescriptorBuffer);
    PUCHAR end = begin + TotalLength;
    auto* p = StartPosition != nullptr ? static_cast<PUCHAR>(StartPosition) : begin;
    // A start beyond the end needs no check here: NextDescriptor then returns NULL.
    if (p < begin) {
        return nullptr;
    }
    while (PUSB_COMMON_DESCRIPTOR d = NextDescriptor(p, end)) {
        if (DescriptorType == -1 || d->bDescriptorType == DescriptorType) {
            return d;
        }
        p += d->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == nullptr) {
        return nullptr;
    }
    // wTotalLength bounds the walk to the whole configuration, so interface descriptors are found
    // among the endpoint and class descriptors that follow them.
    ULONG total = ConfigurationDescriptor->wTotalLength;
    PVOID position = StartPosition;
    for (;;) {
        auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(USBD_ParseDescriptors(
            ConfigurationDescriptor, total, position, USB_INTERFACE_DESCRIPTOR_TYPE));
        if (d == nullptr) {
            return nullptr;
        }
        // An interface descriptor shorter than its structure is skipped rather than read past its
        // length; each -1 argument is a wildcard for that field.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            (InterfaceNumber == -1 || d->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || d->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || d->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || d->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || d->bInterfaceProtocol == InterfaceProtocol)) {
            return d;
        }
        // Resuming past this descriptor guarantees progress, so the loop ends when
        // USBD_ParseDescriptors runs out.
        position = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) {
        return nullptr;
    }
    // The fixed part without its built-in record, plus one variable-length record per list entry
    // sized by that interface's endpoint count; the list ends at the first entry with a null
    // InterfaceDescriptor.
    SIZE_T size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    }
    // Room for at least one record, so that the URB is never shorter than its own structure.
    if (size < sizeof(_URB_SELECT_CONFIGURATION)) {
        size = sizeof(_URB_SELECT_CONFIGURATION);
    }
    // UrbHeader.Length is a USHORT, so a request larger than that cannot be described.
    if (size > MAXUSHORT) {
        return nullptr;
    }
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
    if (urb == nullptr) {
        return nullptr;
    }
    // Zeroing leaves every pipe field except MaximumTransferSize at zero.
    RtlZeroMemory(urb, size);
    auto* record = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
        record->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        record->InterfaceNumber = d->bInterfaceNumber;
        record->AlternateSetting = d->bAlternateSetting;
        record->NumberOfPipes = d->bNumEndpoints;
        for (ULONG i = 0; i < d->bNumEndpoints; ++i) {
            record->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // Each list entry is pointed at its own record inside the URB.
        e->Interface = record;
        // Records are packed back to back, each advancing by its own Length, the same sizes the
        // sizing loop added up.
        record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(record) + record->Length);
    }
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // Only the pointer is stored, so the descriptor must stay valid while the URB is in use.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    return urb;
}
