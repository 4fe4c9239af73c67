// The base of PortCls as the driver meets it: registry keys, resource lists, adapter power management and the
// adapter driver calls (driver and device set-up, IRP dispatch). platform/portcls.h gathers all of PortCls.
#pragma once

#include "platform/com.h"
#include "platform/io.h"
#include "platform/registry.h"

enum PC_REGISTRY_KEY_TYPE : ULONG {
    DeviceRegistryKey = 0,
    DriverRegistryKey = 1,
    HwProfileRegistryKey = 2,
    DeviceInterfaceRegistryKey = 3,
    GeneralRegistryKey = 4,
};

DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0x8B, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

struct RTL_QUERY_REGISTRY_TABLE;

struct IRegistryKey : public IUnknown {
    virtual NTSTATUS QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                              PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                  ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS QueryValueKey(PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                       PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) = 0;
    virtual NTSTATUS QueryRegistryValues(RTL_QUERY_REGISTRY_TABLE* QueryTable, PVOID Context) = 0;
    virtual NTSTATUS NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
                               PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) = 0;
    virtual NTSTATUS DeleteKey() = 0;
};
using PREGISTRYKEY = IRegistryKey*;

NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition);

// ---------------------------------------------------------------------------------------------------------------
// Resources, power management and the adapter calls.

DEFINE_GUID(IID_IResourceList, 0xED3FFD91, 0x6AF8, 0x41DE, 0x94, 0x76, 0x1F, 0x51, 0xD4, 0x60, 0xFA, 0x76);
// The hardware resources of a start request (a USB function has none).
struct IResourceList : public IUnknown {
    virtual ULONG NumberOfEntries() = 0;
};
using PRESOURCELIST = IResourceList*;

DEFINE_GUID(IID_IAdapterPowerManagement, 0xE6A1019C, 0x868C, 0x4134, 0xB8, 0x7F, 0x6E, 0xB6, 0x93, 0x15, 0x86,
            0x32);
struct IAdapterPowerManagement : public IUnknown {
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

// The part of a device extension that PortCls keeps for itself; the adapter's own record follows it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Takes over the driver object: every major function goes to PortCls, AddDevice is the adapter's.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates the functional device, attaches it to the physical device's stack and keeps StartDevice for the start
// request. MaxObjects bounds the subdevices; DeviceExtensionSize 0 means PORT_CLASS_DEVICE_EXTENSION_SIZE.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// PortCls's handling of every request of an adapter device.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);

