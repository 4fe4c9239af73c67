// Internals of the simulated PortCls shared by its adapter and port files.
#pragma once

#include <mutex>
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
        std::vector<UNICODE_STRING> interfaces;  // one per filter category, enabled while registered
    };
    std::vector<Registration> subdevices;
    std::vector<PhysicalConnection> connections;
    IAdapterPowerManagement* power = nullptr;  // one reference
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    bool surpriseRemoved = false;  // no interface of it may be enabled any more
};

AdapterDevice* AdapterOf(PDEVICE_OBJECT device);
// The status a failing call must answer, STATUS_SUCCESS when it runs normally.
NTSTATUS Failure(Call call);
// The object's identity: its IUnknown, without a reference kept. NULL when it has none.
PUNKNOWN Identity(PUNKNOWN object);

// What every port of this PortCls answers beside its own interfaces (a private identifier).
DEFINE_GUID(IID_IPortInternals, 0x5B0C1E7A, 0x3D2F, 0x4C61, 0x9E, 0x11, 0x7A, 0x40, 0x2B, 0x6D, 0x8F, 0x03);
struct PortInternals : public IUnknown {
    virtual GUID PortClass() const = 0;
    virtual PUNKNOWN Miniport() const = 0;
    // Drops the miniport binding: the filter is gone (unregistered or the device removed). While instances of
    // the filter are open the binding stays until the last of them closes.
    virtual void ReleaseMiniport() = 0;
    // An instance of the filter opens (false once the miniport is gone) or closes (platform::ks::FilterInstance).
    virtual bool OpenInstance() = 0;
    virtual void CloseInstance() = 0;
    // The device the port was initialised on.
    virtual PDEVICE_OBJECT DeviceObject() const = 0;
    // The port's own IUnknown, what a query for it answers.
    virtual PUNKNOWN Identity() = 0;

protected:
    ~PortInternals() = default;
};
// Borrowed: the caller holds the port. NULL for an object that is no port of this PortCls.
PortInternals* InternalsOf(PUNKNOWN port);
// The description of a port whose miniport the caller keeps bound (an open instance of its filter, or its
// registration in progress), or NULL.
const PCFILTER_DESCRIPTOR* BoundDescription(PUNKNOWN port);

// Guards every adapter's subdevice list, the interface links of each registration and the connections: the
// driver registers and unregisters subdevices on its own threads while PnP requests, creates and the host's view
// read them. Never held across a call out of PortCls (interface state changes notify clients).
std::mutex& SubdevicesLock();

// The name a port was registered under, empty when it is not registered on the adapter.
std::u16string SubdeviceName(const AdapterDevice& adapter, PUNKNOWN port);

// Removes a registration and drops PortCls's reference on the port (and the port's hold on its miniport).
NTSTATUS UnregisterSubdevice(AdapterDevice& adapter, PUNKNOWN port);

}  // namespace platform::portcls::detail
