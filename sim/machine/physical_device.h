// The bus driver's side of one device: what the simulated bus answers on the device's physical device object.
// The PnP manager creates the physical device object and routes every request that reaches the bottom of the
// device's stack here. A bus (the simulated USB bus) derives from it; the defaults serve a device with no bus
// interface and no internal requests.
#pragma once

#include <string>
#include <vector>

#include "platform/io.h"

namespace sim {

class PhysicalDevice {
public:
    virtual ~PhysicalDevice() = default;

    // Identity, as IRP_MN_QUERY_ID answers it; the instance path is DeviceId \ InstanceId.
    virtual std::u16string DeviceId() const = 0;    // USB\VID_0D8C&PID_0102
    virtual std::u16string InstanceId() const = 0;  // 5&1234&0&1
    virtual std::vector<std::u16string> HardwareIds() const { return {DeviceId()}; }
    virtual std::vector<std::u16string> CompatibleIds() const { return {}; }
    virtual std::u16string Description() const { return {}; }
    // The capability record the bus fills on IRP_MN_QUERY_CAPABILITIES (the defaults are set before).
    virtual void QueryCapabilities(DEVICE_CAPABILITIES& capabilities) const {}

    // Requests that reach the physical device object. Each one completes the request, at once or later from
    // another thread (then it marks it pending and returns STATUS_PENDING), and returns its status.
    virtual NTSTATUS DispatchInternalDeviceControl(PIRP irp);  // default: STATUS_NOT_SUPPORTED
    virtual NTSTATUS DispatchQueryInterface(PIRP irp);         // default: the request's status, untouched
    virtual NTSTATUS DispatchPower(PIRP irp);                  // default: success

    // Plug and Play as the bus sees it.
    virtual NTSTATUS OnStart() { return STATUS_SUCCESS; }
    virtual void OnSurpriseRemoval() {}
    virtual void OnRemove() {}

    // The physical device object while the device is plugged in, else NULL.
    PDEVICE_OBJECT Pdo() const { return m_pdo; }

protected:
    // Completes a request with a status and returns that status.
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

private:
    friend class PnpManager;
    PDEVICE_OBJECT m_pdo = nullptr;
};

// A physical device with a fixed identity and nothing more: enough for a function driver's own tests.
class SimplePhysicalDevice : public PhysicalDevice {
public:
    SimplePhysicalDevice(std::u16string deviceId, std::u16string instanceId)
        : m_deviceId(std::move(deviceId)), m_instanceId(std::move(instanceId))
    {
    }
    std::u16string DeviceId() const override { return m_deviceId; }
    std::u16string InstanceId() const override { return m_instanceId; }

private:
    std::u16string m_deviceId;
    std::u16string m_instanceId;
};

}  // namespace sim
