// The host's side of the I/O manager: the device interfaces that drivers registered and enabled, and failures
// that tests can ask of the interface calls. Driver code never includes this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/io.h"

namespace platform {

struct DeviceInterfaceRecord {
    std::u16string link;             // the symbolic link the driver was given
    GUID classGuid;
    std::u16string referenceString;  // empty when none was given
    PDEVICE_OBJECT physicalDevice;  // NULL once the device object is deleted (until the instance comes back)
    bool enabled = false;
    unsigned enableCount = 0;   // successful enables since registration
    unsigned disableCount = 0;  // successful disables since registration
};

// Every interface registered since the kernel started, in registration order.
std::vector<DeviceInterfaceRecord> DeviceInterfaces();
// The interface of a class with a reference string, or nullptr-like (empty link) when none is registered.
DeviceInterfaceRecord FindDeviceInterface(const GUID& classGuid, const std::u16string& referenceString);

// The device instance is uninstalled: the interfaces registered for it are forgotten, as Windows deletes their
// keys. Only interfaces of an instance that is not plugged in (no device object, not enabled) go.
void ForgetDeviceInterfaces(const std::u16string& instancePath);

// Failures on demand: every later call for that interface class answers the status (0 clears it).
void FailDeviceInterfaceRegistration(const GUID& classGuid, NTSTATUS status);
void FailDeviceInterfaceState(const GUID& classGuid, NTSTATUS status);
void ClearDeviceInterfaceFaults();

// Interface arrival and removal as a client process learns of it: called after each change of an interface's
// enable state, on the thread that made the change, with the record as it is now. A client only takes note
// there and acts on its own thread, as notifications reach a process later. Unregistering waits for a call in
// progress.
using DeviceInterfaceNotification = std::function<void(const DeviceInterfaceRecord&)>;
int RegisterDeviceInterfaceNotification(DeviceInterfaceNotification notification);
void UnregisterDeviceInterfaceNotification(int id);

// Handles open on a device: a file opened on it (a create that succeeded) holds one until it is closed, counted
// in the device's ReferenceCount as the I/O manager counts them. The PnP manager sends IRP_MN_REMOVE_DEVICE only
// once no device of the stack has one.
void OpenDeviceHandle(PDEVICE_OBJECT device);
void CloseDeviceHandle(PDEVICE_OBJECT device);
// The handles open on every device of the stack above (and on) a physical device.
LONG StackHandles(PDEVICE_OBJECT pdo);
// The PnP manager has begun removing the device: from now the I/O manager refuses every new open on a device of
// its stack with STATUS_DELETE_PENDING (an open counts as a handle before its create is sent, so a removal that
// marks the stack and then finds no handle is sure that none will arrive), until it calls again with false.
void SetRemovePending(PDEVICE_OBJECT pdo, bool pending);

// A client's files, as CreateFile, DeviceIoControl and CloseHandle reach a driver: the create goes to the top
// of the stack of the interface's device with the reference string as the file name, and a file whose create
// succeeded holds a handle on that device until it is closed. Each call waits for its request to complete.
// Closing sends IRP_MJ_CLEANUP (the last handle is gone), then IRP_MJ_CLOSE.
NTSTATUS OpenDeviceInterfaceFile(const std::u16string& link, PFILE_OBJECT* file);
// A file opened relative to an open one (its RelatedFileObject), on the same device: name follows the related
// file's, as a pin is created on its filter's file ("\" KSSTRING_Pin and the connect request's bytes).
NTSTATUS OpenRelatedFile(PFILE_OBJECT related, const std::u16string& name, PFILE_OBJECT* file);
NTSTATUS DeviceIoControlFile(PFILE_OBJECT file, ULONG code, PVOID in, ULONG inSize, PVOID out, ULONG outSize,
                             ULONG* returned);
void CloseFile(PFILE_OBJECT file);

}  // namespace platform
