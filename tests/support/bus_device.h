// The USB device object and HAL over the test bus, as far as the USB streams and the wave miniport use them: its
// engine is the one stream a test assembles. Its device object carries the device's DeviceContext for the wave
// miniport's device mutex; the bus's physical device object is the lower device.
#pragma once

#include <cstring>
#include <vector>

#include "core/device_context.h"
#include "core/iaudio_hal.h"
#include "core/iusb_device.h"
#include "function/topo_node.h"
#include "stream/istream_engine.h"
#include "support/iso_bus.h"
#include "usb/frame_clock.h"

// Bus: what the stand-in needs of the bus under it: Pdo(), Process(urb) (a URB answered synchronously),
// Device().ConfigurationBytes() and SelectConfiguration().
template <class Bus>
class BusDeviceOf : public IUsbDevice, public IAudioHal, public CUnknown {
public:
    explicit BusDeviceOf(Bus& bus)
        : CUnknown(nullptr), m_bus(bus), m_config(bus.Device().ConfigurationBytes()), m_handle(bus.SelectConfiguration())
    {
        m_extension.resize(PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceContext));
        std::memset(&m_fdo, 0, sizeof m_fdo);
        m_fdo.DeviceExtension = m_extension.data();
        KeInitializeMutex(&GetDeviceContext(&m_fdo)->m_DeviceMutex, 0);
    }
    DECLARE_STD_UNKNOWN()

    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override
    {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(m_config.data());
    }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return m_handle; }
    UCHAR GetControlInterfaceNumber() override { return 0; }
    NTSTATUS SetPresent(BOOLEAN) override { return STATUS_SUCCESS; }
    NTSTATUS CallDriver(PIRP irp) override { return IoCallDriver(m_bus.Pdo(), irp); }
    NTSTATUS SubmitUrb(PURB urb) override { return m_bus.Process(urb); }
    NTSTATUS GetCurrentFrame(ULONG* frame) override
    {
        *frame = sim::FrameClock::Current();
        return STATUS_SUCCESS;
    }
    PIRP AllocateIrp() override { return IoAllocateIrp(static_cast<CCHAR>(m_bus.Pdo()->StackSize + 1), FALSE); }
    NTSTATUS FreeIrp(PIRP irp) override
    {
        IoFreeIrp(irp);
        return STATUS_SUCCESS;
    }
    BOOLEAN IsHighSpeed() override { return m_bus.Device().HighSpeed(); }
    BOOLEAN CheckPortStatus() override { return FALSE; }
    BOOLEAN CyclePort() override { return TRUE; }
    PDEVICE_OBJECT GetLowerDevice() override { return m_bus.Pdo(); }
    ULONG AddActivity() override { return 1; }
    ULONG ReleaseActivity() override { return 0; }

    NTSTATUS GetStreamEngineCapabilities(ULONG, HalCapabilities*) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_NOT_SUPPORTED; }
    ULONG GetStreamEngineCount() override { return engine != nullptr ? 1 : 0; }
    NTSTATUS GetStreamEngine(ULONG index, IStreamEngine** out) override
    {
        *out = index == 0 ? engine : nullptr;
        return *out != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    ULONG GetNodeCount() override { return static_cast<ULONG>(nodes.size()); }
    NTSTATUS GetNode(ULONG index, ITopoNode** out) override
    {
        *out = index < nodes.size() ? nodes[index] : nullptr;
        return *out != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return &m_fdo; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS CancelIdle() override { return STATUS_SUCCESS; }
    NTSTATUS InitFromDescriptors() override { return STATUS_SUCCESS; }
    NTSTATUS LinkNodes() override { return STATUS_SUCCESS; }
    NTSTATUS GetCapabilities(ULONG, ULONG, HalCapabilities*) override { return STATUS_SUCCESS; }

    IStreamEngine* engine = nullptr;  // borrowed: the test holds the stream
    std::vector<ITopoNode*> nodes;    // borrowed: the HAL's nodes (a 2.0 stream's clock node)

private:
    Bus& m_bus;
    std::vector<uint8_t> m_config;
    USBD_CONFIGURATION_HANDLE m_handle;
    DEVICE_OBJECT m_fdo;
    std::vector<UCHAR> m_extension;
};

template <class Bus>
NTSTATUS BusDeviceOf<Bus>::NonDelegatingQueryInterface(REFIID riid, PVOID* object)
{
    if (IsEqualGUID(riid, IID_IUsbDevice)) {
        *object = static_cast<IUsbDevice*>(this);
    } else if (IsEqualGUID(riid, IID_IAudioHal)) {
        *object = static_cast<IAudioHal*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(riid, object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

using BusDevice = BusDeviceOf<IsoBus>;
