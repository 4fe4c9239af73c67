// The host's side of the simulated PortCls: its version, failures on demand, and what adapters registered
// (subdevices, physical connections, adapter power management). Driver code never includes this.
#pragma once

#include <string>
#include <vector>

#include "platform/portcls.h"

namespace platform::portcls {

// The version IPortClsVersion::GetVersion reports until the kernel stops.
inline constexpr ULONG kDefaultVersion = 11;
void SetVersion(ULONG version);
ULONG Version();

enum class Call {
    InitializeAdapterDriver,
    AddAdapterDevice,
    NewPort,
    PortInit,
    RegisterSubdevice,
    RegisterPhysicalConnection,
    RegisterAdapterPowerManagement,
    UnregisterSubdevice,
    UnregisterPhysicalConnection,
    // A port's answer to a query for IUnknown (the handle through which a driver keeps a registered port). Windows'
    // ports never refuse it; failing it shows what a driver does when it does. PortCls's own bookkeeping is not
    // affected.
    QueryPortUnknown,
};
// Every later call of that kind answers the status, without effect, until cleared (STATUS_SUCCESS clears), or
// only the next `times` calls of it.
inline constexpr unsigned kEveryCall = ~0u;
void FailCall(Call call, NTSTATUS status, unsigned times = kEveryCall);
void ClearFailures();

struct Subdevice {
    std::u16string name;
    PUNKNOWN port;     // the registered port (PortCls holds a reference)
    GUID portClass;    // CLSID_PortTopology or CLSID_PortWaveCyclic
    std::vector<std::u16string> interfaces;  // the symbolic links of its device interfaces, one per category
};
struct PhysicalConnection {
    std::u16string from;
    ULONG fromPin;
    std::u16string to;
    ULONG toPin;
};

// What an adapter device has registered now; empty for a device PortCls does not know.
std::vector<Subdevice> Subdevices(PDEVICE_OBJECT functionalDevice);
std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT functionalDevice);
bool HasAdapterPowerManagement(PDEVICE_OBJECT functionalDevice);
// The device interfaces of the subdevice a port is registered as, on any adapter; empty when it is not.
std::vector<std::u16string> SubdeviceInterfaces(PUNKNOWN port);
// The port whose filter a file opened on a subdevice's interface holds; borrowed, and its description valid, while
// the file is open (the open instance keeps the miniport even when the subdevice goes meanwhile). NULL for any
// other file.
PUNKNOWN FilterPortOf(PFILE_OBJECT filterFile);
// Counts since the kernel started, over every adapter device.
unsigned SubdevicesRegistered();
unsigned SubdevicesUnregistered();

}  // namespace platform::portcls
