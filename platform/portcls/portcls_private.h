// Internals of the simulated PortCls shared by its adapter and port files.
#pragma once

#include <string>
#include <vector>

#include "../kernel/kernel_private.h"
#include "platform/host/portcls_host.h"
#include "platform/portcls.h"

namespace platform::portcls::detail {

// PortCls's record of one adapter device; the first word of the device extension points to it.
struct AdapterDevice {
    PDEVICE_OBJECT functional = nullptr;
    PDEVICE_OBJECT physical = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    struct Registration {
        std::u16string name;
        PUNKNOWN port;  // the port's IUnknown, one reference
    };
    std::vector<Registration> subdevices;
    std::vector<PhysicalConnection> connections;
    IAdapterPowerManagement* power = nullptr;  // one reference
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
};

AdapterDevice* AdapterOf(PDEVICE_OBJECT device);
// The status a failing call must answer, STATUS_SUCCESS when it runs normally.
NTSTATUS Failure(Call call);
// The object's identity: its IUnknown, without a reference kept. NULL when it has none.
PUNKNOWN Identity(PUNKNOWN object);

// Removes a registration: the port's filter goes (and with it the port's hold on its miniport) and PortCls's
// reference on the port is dropped. STATUS_NOT_FOUND for a port not registered on the device.
NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Port);
NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);

}  // namespace platform::portcls::detail
