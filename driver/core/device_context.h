// DeviceContext: the driver's record of one device, in the device extension behind PortCls's part, and the
// identities of the two private device interfaces.
#pragma once

#include "core/iaudio_hal.h"

// The ASIO driver's channel and the control panel's enumeration of the device's filters.
DEFINE_GUID(GUID_ASIO_PRIVATE_INTERFACE, 0xD141DC27, 0x126D, 0x4222, 0xB5, 0x6F, 0x01, 0xF2, 0x9C, 0x4D, 0x9B, 0xBC);
DEFINE_GUID(GUID_ENUM_PRIVATE_INTERFACE, 0xBDF95D27, 0xB92C, 0x4A93, 0xB3, 0x82, 0x2E, 0xFF, 0xB5, 0x4B, 0x9A, 0xD1);

// Room for the endpoint-name counters: one per endpoint kind, with space beyond the kinds in use.
inline constexpr ULONG NAME_COUNTER_KINDS = 22;
// The most subdevices one adapter device registers.
inline constexpr ULONG MAX_SUBDEVICES = 20;

struct DeviceContext {
    IAudioHal* m_pHal;                  // one reference; NULL until start-up has succeeded
    PDEVICE_OBJECT m_pFunctionalDevice;
    PDEVICE_OBJECT m_pLowerDevice;      // referenced: the top of the physical device's stack before we attached
    PDEVICE_OBJECT m_pPhysicalDevice;
    UCHAR m_RenderNameCounter[NAME_COUNTER_KINDS];
    UCHAR m_CaptureNameCounter[NAME_COUNTER_KINDS];
    BOOLEAN m_bAsioInterfaceRegistered;  // the link string must be freed
    UNICODE_STRING m_AsioInterfaceLink;
    BOOLEAN m_bAsioInterfaceEnabled;
    BOOLEAN m_bEnumInterfaceRegistered;
    UNICODE_STRING m_EnumInterfaceLink;
    BOOLEAN m_bEnumInterfaceEnabled;
    KMUTEX m_DeviceMutex;                // held by the wave miniport while it tears itself down
};

// The device extension an adapter device asks PortCls for.
inline constexpr ULONG DEVICE_EXTENSION_SIZE = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceContext);

inline DeviceContext* GetDeviceContext(PDEVICE_OBJECT DeviceObject)
{
    return reinterpret_cast<DeviceContext*>(static_cast<PUCHAR>(DeviceObject->DeviceExtension) +
                                            PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// The reference strings of the two interfaces and the file name a create on the ASIO interface carries; built
// once by DriverEntry for all devices.
extern UNICODE_STRING g_AsioReferenceString;
extern UNICODE_STRING g_EnumReferenceString;
extern UNICODE_STRING g_AsioFileName;
