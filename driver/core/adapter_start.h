// Adapter start: StartDevice (the routine PortCls calls when the device starts) and the generic port-and-miniport
// installer it uses for the topology subdevice.
#pragma once

#include "platform/portcls.h"
#include "stream/istream_engine.h"

// The creators start-up uses: the USB device object and the two miniports. The driver's own creators fill this
// table; a NULL entry makes the step that needs it fail.
using PFN_NEW_USB_AUDIO_DEVICE = NTSTATUS (*)(PUNKNOWN* Unknown);
struct AdapterFactories {
    PFN_NEW_USB_AUDIO_DEVICE NewUsbAudioDevice;
    PFNCREATEINSTANCE CreateMiniportTopology;
    PFN_CREATE_WAVE_MINIPORT CreateMiniportWaveCyclic;
};
extern AdapterFactories g_AdapterFactories;

// The oldest PortCls start-up accepts.
inline constexpr DWORD MIN_PORTCLS_VERSION = 11;

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// PcRegisterSubdevice, then, when Kept is given, the port's IUnknown into it (NULL on failure). A subdevice that
// is registered but whose port cannot be kept is unregistered again: nothing could take it down later.
NTSTATUS RegisterSubdeviceKeepingPort(PDEVICE_OBJECT DeviceObject, PWSTR Name, PPORT Port, PUNKNOWN* Kept);

// Creates a port of PortClassId, binds a miniport made by MiniportFactory to it and registers the pair under the
// name the miniport reports. On success the caller owns the miniport (and, when asked, the port's IUnknown).
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId, REFCLSID MiniportClassId,
                          PFNCREATEINSTANCE MiniportFactory, PUNKNOWN UnknownAdapter, PUNKNOWN* OutPortUnknown,
                          PUNKNOWN* OutMiniport);
