// DeviceContext: the driver's record of one adapter device, in the device extension directly behind the part
// that PortCls keeps for itself.
#pragma once

#include "platform/portcls.h"

struct IAudioHal;

// Endpoint kinds the name counters have room for.
inline constexpr ULONG DEVICE_NAME_COUNTERS = 22;

struct DeviceContext {
    IAudioHal* m_pHal;
    PDEVICE_OBJECT m_pFunctionalDevice;
    PDEVICE_OBJECT m_pLowerDevice;
    PDEVICE_OBJECT m_pPhysicalDevice;
    UCHAR m_RenderNameCounter[DEVICE_NAME_COUNTERS];
    UCHAR m_CaptureNameCounter[DEVICE_NAME_COUNTERS];
    BOOLEAN m_bAsioInterfaceRegistered;
    UNICODE_STRING m_AsioInterfaceLink;
    BOOLEAN m_bAsioInterfaceEnabled;
    BOOLEAN m_bEnumInterfaceRegistered;
    UNICODE_STRING m_EnumInterfaceLink;
    BOOLEAN m_bEnumInterfaceEnabled;
    KMUTEX m_DeviceMutex;
};

inline DeviceContext* GetDeviceContext(PDEVICE_OBJECT DeviceObject)
{
    return reinterpret_cast<DeviceContext*>(static_cast<UCHAR*>(DeviceObject->DeviceExtension) +
                                            PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
