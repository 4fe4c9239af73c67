// A client's files on device interfaces: create, device control and close requests as the I/O manager sends
// them for a process that opened the interface's symbolic link.
#include <memory>
#include <string>

#include "kernel_private.h"
#include "platform/host/io_host.h"

namespace platform {

namespace {

// The file object with the storage of its name; the object comes first so that the two convert.
struct ClientFile {
    FILE_OBJECT object{};
    std::u16string name;
};

// Sends one request of the file's own and waits for it. Create and close carry no buffers: the request is
// built as a device control without any and then given its major function.
NTSTATUS Send(PFILE_OBJECT file, UCHAR major, ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize,
              ULONG* returned)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, file->DeviceObject, in, inSize, out, outSize, FALSE, &done, &iosb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->FileObject = file;
    irp->RequestorMode = UserMode;
    NTSTATUS status = IoCallDriver(file->DeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // The status block is written on completion, also for a request that completed before returning.
    status = iosb.Status;
    if (returned != nullptr) {
        *returned = static_cast<ULONG>(iosb.Information);
    }
    return status;
}

// Sends the create of a new file on top (whose reference the file takes over) and, when it succeeds, counts
// its handle on the device.
NTSTATUS Create(PDEVICE_OBJECT top, const std::u16string& name, PFILE_OBJECT related, PFILE_OBJECT* file)
{
    auto opened = std::make_unique<ClientFile>();
    opened->name = name;
    opened->object.Type = 5;  // IO_TYPE_FILE
    opened->object.Size = sizeof(FILE_OBJECT);
    opened->object.DeviceObject = top;
    opened->object.RelatedFileObject = related;
    opened->object.FileName.Buffer = opened->name.data();
    opened->object.FileName.Length = static_cast<USHORT>(opened->name.size() * sizeof(WCHAR));
    opened->object.FileName.MaximumLength = opened->object.FileName.Length;
    NTSTATUS status = Send(&opened->object, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(top);
        return status;
    }
    OpenDeviceHandle(top);
    *file = &opened.release()->object;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OpenDeviceInterfaceFile(const std::u16string& link, PFILE_OBJECT* file)
{
    if (file == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *file = nullptr;
    DeviceInterfaceRecord record{};
    bool found = false;
    for (const auto& r : DeviceInterfaces()) {
        if (r.link == link) {
            record = r;
            found = true;
        }
    }
    // A disabled interface has no symbolic link a client could open.
    if (!found || !record.enabled || record.physicalDevice == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(record.physicalDevice);
    return Create(top, record.referenceString.empty() ? u"" : u"\\" + record.referenceString, nullptr, file);
}

NTSTATUS OpenRelatedFile(PFILE_OBJECT related, const std::u16string& name, PFILE_OBJECT* file)
{
    if (file == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *file = nullptr;
    if (related == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    ObReferenceObject(related->DeviceObject);
    return Create(related->DeviceObject, name, related, file);
}

NTSTATUS DeviceIoControlFile(PFILE_OBJECT file, ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize,
                             ULONG* returned)
{
    if (returned != nullptr) {
        *returned = 0;
    }
    if (file == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    return Send(file, IRP_MJ_DEVICE_CONTROL, code, in, inSize, out, outSize, returned);
}

void CloseFile(PFILE_OBJECT file)
{
    if (file == nullptr) {
        return;
    }
    std::unique_ptr<ClientFile> closing(reinterpret_cast<ClientFile*>(file));
    PDEVICE_OBJECT device = file->DeviceObject;
    // The last handle goes (cleanup), then the last reference to the file (close).
    Send(file, IRP_MJ_CLEANUP, 0, nullptr, 0, nullptr, 0, nullptr);
    Send(file, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0, nullptr);
    CloseDeviceHandle(device);
    ObDereferenceObject(device);
}

}  // namespace platform
