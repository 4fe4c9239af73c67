// The Plug and Play manager of the simulated machine: loads the function driver, and for each device that the
// bus reports builds its device node, calls the driver's AddDevice and sends the requests Windows sends, in
// Windows's order, through the I/O manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/physical_device.h"
#include "platform/host/kernel_host.h"
#include "platform/host/registry_hive.h"

namespace sim {

enum class DeviceState {
    NoDriver,         // plugged in, no function driver loaded or AddDevice failed
    Started,          // AddDevice and IRP_MN_START_DEVICE succeeded
    StartFailed,      // the start failed; the stack was sent IRP_MN_REMOVE_DEVICE
    SurpriseRemoved,  // IRP_MN_SURPRISE_REMOVAL sent; IRP_MN_REMOVE_DEVICE follows at Unplug
    Removed,          // IRP_MN_REMOVE_DEVICE sent
};

// One device the bus reported, from its arrival until it is unplugged.
struct PluggedDevice {
    PhysicalDevice* physical = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    platform::DeviceNode node;
    DeviceState state = DeviceState::NoDriver;
    NTSTATUS addStatus = STATUS_SUCCESS;
    NTSTATUS startStatus = STATUS_SUCCESS;
};

class PnpManager {
public:
    explicit PnpManager(platform::RegistryHive& hive);
    // Unplugs every device still present and unloads the driver.
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Creates the driver object of a service and calls its entry point; on failure the object is deleted again.
    NTSTATUS LoadDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE driverEntry);
    // Calls the driver's unload routine (when it set one) and deletes the driver object. Devices go first, and, as on
    // Windows, the unload waits until none of the driver's device objects is held any more.
    void UnloadDriver();
    PDRIVER_OBJECT Driver() const { return m_driver; }

    // The bus reports a new device: IRP_MN_QUERY_ID and IRP_MN_QUERY_CAPABILITIES to the physical device, the
    // device node with its registry keys, AddDevice, then IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
    // IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_PNP_DEVICE_STATE and IRP_MN_QUERY_DEVICE_RELATIONS
    // (bus relations). A failed start is followed by IRP_MN_REMOVE_DEVICE. The device object stays valid until
    // Unplug.
    PluggedDevice* Plug(PhysicalDevice& device);
    // Resources are rebalanced: IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE and IRP_MN_START_DEVICE again (or
    // IRP_MN_CANCEL_STOP_DEVICE when the query is refused). The status of the new start.
    NTSTATUS Rebalance(PluggedDevice* device);
    // The device vanished from the bus: IRP_MN_SURPRISE_REMOVAL.
    NTSTATUS SurpriseRemove(PluggedDevice* device);
    // The device leaves: after a surprise removal IRP_MN_REMOVE_DEVICE, sent only once every handle open on the
    // device's stack is closed (the clients were told by their interfaces going away; this waits for them on the
    // machine's clock); on a started device without open handles the orderly removal (IRP_MN_QUERY_REMOVE_DEVICE,
    // then IRP_MN_REMOVE_DEVICE, or IRP_MN_CANCEL_REMOVE_DEVICE when the query is refused, which keeps the
    // device), and with handles open a surprise removal first. Then the bus deletes the physical device object, and
    // the call returns once the driver's deleted device objects are freed: a power request the driver asked for
    // can still hold the functional device for a moment after its removal.
    NTSTATUS Unplug(PluggedDevice* device);

    // Sends one PnP request to the top of the device's stack and waits for it.
    NTSTATUS SendPnp(PluggedDevice* device, UCHAR minor,
                     const std::function<void(IO_STACK_LOCATION&)>& parameters = {},
                     ULONG_PTR* information = nullptr);
    // Every PnP request sent, as "START_DEVICE 0x00000000" (minor function name and final status).
    const std::vector<std::string>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }

private:
    NTSTATUS SendToStack(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& parameters,
                         ULONG_PTR* information);
    DEVICE_CAPABILITIES QueryCapabilities(PDEVICE_OBJECT pdo);
    std::vector<std::u16string> QueryIds(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type);
    void BuildNode(PluggedDevice& device);
    void Forget(PluggedDevice* device);
    void WaitForHandles(PluggedDevice* device);
    void WaitForDeletedDevices();

    platform::RegistryHive& m_hive;
    PDRIVER_OBJECT m_busDriver = nullptr;
    PDRIVER_OBJECT m_driver = nullptr;
    std::u16string m_registryPath;
    std::vector<std::unique_ptr<PluggedDevice>> m_devices;
    std::vector<std::string> m_log;
};

}  // namespace sim
