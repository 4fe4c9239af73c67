// PortCls as the driver meets it: the base (registry keys, resources, adapter power management, adapter calls),
// the topology side (filter descriptions, IPort, IMiniport, events), the WaveCyclic port and miniport, the PortCls
// version, subdevices, physical connections and their unregister interfaces.
#pragma once

#include "platform/portcls_base.h"
#include "platform/portcls_topology.h"

// ---------------------------------------------------------------------------------------------------------------
// Ports and miniports: the topology side (filter descriptions, IPort, IMiniport, events) and the WaveCyclic side.

DEFINE_GUID(CLSID_PortWaveCyclic, 0xBA8588E2, 0x4CE5, 0x45E9, 0x90, 0xC7, 0x1F, 0xA7, 0x9E, 0xA7, 0xBD, 0x14);
DEFINE_GUID(IID_IPortWaveCyclic, 0x1871C1AF, 0x8E3A, 0x4449, 0xAC, 0x71, 0x92, 0x30, 0x77, 0xCA, 0x85, 0x02);
DEFINE_GUID(IID_IMiniportWaveCyclic, 0xC3E36DA0, 0xC25A, 0x4B7B, 0x8C, 0x2A, 0xAA, 0x45, 0xF8, 0x44, 0xD0, 0xCE);
DEFINE_GUID(IID_IPortClsVersion, 0x821B1403, 0xA8B0, 0x40D3, 0x9A, 0x25, 0x4F, 0xBC, 0xA0, 0xA8, 0x6F, 0x7F);
DEFINE_GUID(IID_IUnregisterSubdevice, 0x22BA1037, 0x9410, 0x4ED7, 0x9C, 0xF2, 0x55, 0x94, 0x62, 0x27, 0xA1, 0x5C);
DEFINE_GUID(IID_IUnregisterPhysicalConnection, 0x2A311209, 0xC421, 0x426B, 0xB8, 0xDC, 0x04, 0x1D, 0xDD, 0xF1, 0x9B,
            0x47);

struct IPortWaveCyclic : public IPort {};
using PPORTWAVECYCLIC = IPortWaveCyclic*;
struct IMiniportWaveCyclic : public IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) = 0;
};
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;

// The version of the running PortCls; the adapter refuses versions older than it needs.
struct IPortClsVersion : public IUnknown {
    virtual DWORD GetVersion() = 0;
};
using PPORTCLSVERSION = IPortClsVersion*;

// Both are answered by a port: they undo PcRegisterSubdevice and PcRegisterPhysicalConnection.
struct IUnregisterSubdevice : public IUnknown {
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;
struct IUnregisterPhysicalConnection : public IUnknown {
    virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                                  PUNKNOWN ToUnknown, ULONG ToPin) = 0;
    virtual NTSTATUS UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                            ULONG FromPin, PUNICODE_STRING ToString,
                                                            ULONG ToPin) = 0;
    virtual NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING FromString,
                                                              ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) = 0;
};
using PUNREGISTERPHYSICALCONNECTION = IUnregisterPhysicalConnection*;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// Registers a port (with its miniport bound) as a named subdevice of the adapter: a filter clients can open.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
