// The USB device object and HAL over the test bus, as far as the USB streams and the wave miniport use them: its
// engine is the one stream a test assembles. Its device object carries the device's DeviceContext for the wave
// miniport's device mutex; the bus's physical device object is the lower device.
#pragma once

#include <cstring>
#include <vector>

#include "core/device_context.h"
#include "core/iaudio_hal.h"
#include "core/iusb_device.h"
#include "stream/istream_engine.h"
#include "support/bus_usb_device.h"
#include "support/iso_bus.h"
#include "support/stub_audio_hal.h"

template <class Bus>
class BusDeviceOf : public BusUsbDevice<Bus>, public StubAudioHal, public CUnknown {
public:
    explicit BusDeviceOf(Bus& bus) : BusUsbDevice<Bus>(bus), CUnknown(nullptr)
    {
        m_extension.resize(PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceContext));
        std::memset(&m_fdo, 0, sizeof m_fdo);
        m_fdo.DeviceExtension = m_extension.data();
        KeInitializeMutex(&GetDeviceContext(&m_fdo)->m_DeviceMutex, 0);
    }
    DECLARE_STD_UNKNOWN()

    NTSTATUS GetStreamEngineCapabilities(ULONG, HalCapabilities*) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_NOT_SUPPORTED; }
    ULONG GetStreamEngineCount() override { return engine != nullptr ? 1 : 0; }
    NTSTATUS GetStreamEngine(ULONG index, IStreamEngine** out) override
    {
        *out = index == 0 ? engine : nullptr;
        return *out != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return &m_fdo; }
    NTSTATUS GetCapabilities(ULONG, ULONG, HalCapabilities*) override { return STATUS_SUCCESS; }

    IStreamEngine* engine = nullptr;  // borrowed: the test holds the stream

private:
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
