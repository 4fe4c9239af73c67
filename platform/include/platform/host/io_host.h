// The host's side of the I/O manager: the device interfaces that drivers registered and enabled, and failures
// that tests can ask of the interface calls. Driver code never includes this.
#pragma once

#include <string>
#include <vector>

#include "platform/io.h"

namespace platform {

struct DeviceInterfaceRecord {
    std::u16string link;             // the symbolic link the driver was given
    GUID classGuid;
    std::u16string referenceString;  // empty when none was given
    PDEVICE_OBJECT physicalDevice;
    bool enabled = false;
    unsigned enableCount = 0;   // successful enables since registration
    unsigned disableCount = 0;  // successful disables since registration
};

// Every interface registered since the kernel started, in registration order.
std::vector<DeviceInterfaceRecord> DeviceInterfaces();
// The interface of a class with a reference string, or nullptr-like (empty link) when none is registered.
DeviceInterfaceRecord FindDeviceInterface(const GUID& classGuid, const std::u16string& referenceString);

// Failures on demand: every later call for that interface class answers the status (0 clears it).
void FailDeviceInterfaceRegistration(const GUID& classGuid, NTSTATUS status);
void FailDeviceInterfaceState(const GUID& classGuid, NTSTATUS status);
void ClearDeviceInterfaceFaults();


}  // namespace platform
