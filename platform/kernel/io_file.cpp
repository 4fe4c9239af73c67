// A client's files on device interfaces: create, device control, cleanup and close requests as the I/O manager
// sends them for a process that opened the interface's symbolic link.
#include <memory>
#include <string>

#include "kernel_private.h"
#include "platform/host/io_host.h"

namespace platform {

using namespace detail;

namespace {

// The file object with the storage of its name; the object comes first so that the two convert. It is a
// kernel object: handles and requests in flight hold references, and the last reference sends the close.
struct ClientFile {
    FILE_OBJECT object{};
    std::u16string name;
    std::atomic<int> handles{0};
};

// Sends one request of the file's own and waits for it. Create, cleanup and close carry no buffers: the request
// is built as a device control without any and then given its major function.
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
    irp->Tail.Overlay.OriginalFileObject = file;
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

// The file's last reference is gone: the driver hears the close, and the device loses the file's handle.
void CloseClientFile(ClientFile* f)
{
    PDEVICE_OBJECT device = f->object.DeviceObject;
    Send(&f->object, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0, nullptr);
    CloseDeviceHandle(device);
    ObDereferenceObject(device);
    delete f;
}

// Sends the create of a new file on top (whose reference the file takes over). Its handle counts on the device
// from before the create is sent; a device whose removal has begun takes no new file. The check and the count
// are one step under the stacks' lock, as the I/O manager's are under its database lock: a removal that marked
// the stack and then found no handle never sees one come and go.
NTSTATUS Create(PDEVICE_OBJECT top, const std::u16string& name, PFILE_OBJECT related, PFILE_OBJECT* file)
{
    bool refused = false;
    {
        std::lock_guard<std::mutex> l(StackLock());
        DeviceRecord* record = RecordOf(top);
        refused = record != nullptr && record->removePending.load();
        if (!refused) {
            OpenDeviceHandle(top);
        }
    }
    if (refused) {
        ObDereferenceObject(top);
        return STATUS_DELETE_PENDING;
    }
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
        CloseDeviceHandle(top);
        ObDereferenceObject(top);
        return status;
    }
    ClientFile* f = opened.release();
    f->handles.store(1);
    RegisterObject(&f->object, ObjectKind::File, 1, [f] { CloseClientFile(f); });
    *file = &f->object;
    return STATUS_SUCCESS;
}

}  // namespace

namespace detail {

void FileHandleOpened(PFILE_OBJECT file) { reinterpret_cast<ClientFile*>(file)->handles.fetch_add(1); }

void FileHandleClosed(PFILE_OBJECT file)
{
    if (reinterpret_cast<ClientFile*>(file)->handles.fetch_sub(1) == 1) {
        Send(file, IRP_MJ_CLEANUP, 0, nullptr, 0, nullptr, 0, nullptr);
    }
}

}  // namespace detail

NTSTATUS OpenDeviceInterfaceFile(const std::u16string& link, PFILE_OBJECT* file)
{
    if (file == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *file = nullptr;
    // A disabled interface has no symbolic link a client could open. The link is looked up and its device
    // referenced in one step, as the object manager does, so that the device cannot go in between.
    std::u16string referenceString;
    PDEVICE_OBJECT top = ReferenceInterfaceDevice(link, &referenceString);
    if (top == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return Create(top, referenceString.empty() ? u"" : u"\\" + referenceString, nullptr, file);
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
    ObReferenceObject(file);
    NTSTATUS status = Send(file, IRP_MJ_DEVICE_CONTROL, code, in, inSize, out, outSize, returned);
    ObDereferenceObject(file);
    return status;
}

void CloseFile(PFILE_OBJECT file)
{
    if (file == nullptr) {
        return;
    }
    detail::FileHandleClosed(file);
    ObDereferenceObject(file);
}

}  // namespace platform
