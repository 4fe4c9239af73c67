// StartDevice and InstallSubdevice.
#include "core/adapter_start.h"

#include "core/audio_hal.h"
#include "core/device_context.h"
#include "core/usb_audio_device.h"
#include "filters/isubdevice_info.h"
#include "filters/miniport_topology.h"
#include "filters/miniport_wave_cyclic.h"
#include "function/node_kinds.h"

// Each entry is the driver's own creator. StartDevice calls NewUsbAudioDevice and
// CreateMiniportTopology, and SetUpEngine hands CreateMiniportWaveCyclic to every engine.
AdapterFactories g_AdapterFactories = {NewUsbAudioDevice, CreateMiniportTopology, CreateMiniportWaveCyclic};

namespace {

// PortCls must be recent enough: its version comes with every port.
NTSTATUS CheckPortClsVersion()
{
    // The wave-cyclic port is created only to reach IPortClsVersion, and it is released before
    // returning.
    PPORT port = NULL;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PPORTCLSVERSION version = NULL;
    status = port->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID*>(&version));
    if (NT_SUCCESS(status)) {
        // The check is against MIN_PORTCLS_VERSION (11). A port that reports 10 fails with
        // STATUS_UNSUCCESSFUL, and so does a port that lacks the interface.
        status = version->GetVersion() >= MIN_PORTCLS_VERSION ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        version->Release();
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    port->Release();
    return status;
}

// Names the engine after its direction and endpoint kind ("HPOut00", "MicIn01") from the device's counters,
// hands it the wave miniport's factory and the topology, and lets it register its wave subdevice.
NTSTATUS SetUpEngine(DeviceContext* context, IStreamEngine* engine, PWSTR name, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                     PUNKNOWN deviceUnknown, IPort* topologyPort, PUNKNOWN topologyMiniport)
{
    BOOLEAN capture = engine->IsCapture() != 0;
    ULONG kind = engine->GetEndpointKind();
    // kind indexes both the counter arrays and g_EndpointKindLabels, so it is checked before
    // either is touched.
    if (kind >= ENDPOINT_KIND_COUNT) {
        return STATUS_INVALID_PARAMETER;  // no label, and beyond the counters
    }
    UCHAR* counters = capture ? context->m_CaptureNameCounter : context->m_RenderNameCounter;
    // The counter is read and then incremented. The first headphone render engine gets 00, the
    // next one of that kind gets 01, and capture engines count separately.
    UCHAR number = counters[kind]++;
    // name is StartDevice's single buffer of TEMP_NAME_CHARS characters, rewritten for each
    // engine.
    RtlStringCchPrintfW(name, TEMP_NAME_CHARS, capture ? u"%sIn%02d" : u"%sOut%02d", g_EndpointKindLabels[kind],
                        static_cast<ULONG>(number));
    // The steps run in this order and stop at the first failure. The subdevice is registered last,
    // once the name, factory and topology are in place.
    NTSTATUS status = engine->SetName(name);
    if (NT_SUCCESS(status)) {
        status = engine->SetMiniportFactory(g_AdapterFactories.CreateMiniportWaveCyclic, &CLSID_PortWaveCyclic);
    }
    if (NT_SUCCESS(status)) {
        status = engine->SetTopology(topologyPort, topologyMiniport);
    }
    if (NT_SUCCESS(status)) {
        status = engine->UpdateSubdevice(DeviceObject, Irp, deviceUnknown);
    }
    return status;
}

}  // namespace

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    // The context sits after PortCls's part of the extension and outlives this call. It carries
    // the lower and physical devices, the name counters and the interface links.
    DeviceContext* context = GetDeviceContext(DeviceObject);
    PUNKNOWN deviceUnknown = NULL;
    IAudioHal* hal = NULL;
    PWSTR name = NULL;
    PUNKNOWN topologyPortUnknown = NULL;
    IPort* topologyPort = NULL;
    PUNKNOWN topologyMiniport = NULL;
    // This becomes TRUE when any engine reports HAL_CAPABILITY_ASIO. Only then is the ASIO
    // interface enabled.
    BOOLEAN asioCapable = FALSE;

    // Each step runs only if every earlier one succeeded. The cleanup at the end releases whatever
    // the failed run managed to obtain.
    NTSTATUS status = CheckPortClsVersion();
    if (NT_SUCCESS(status)) {
        // A NULL creator fails the start with STATUS_NOT_IMPLEMENTED.
        status = g_AdapterFactories.NewUsbAudioDevice != NULL ? g_AdapterFactories.NewUsbAudioDevice(&deviceUnknown)
                                                              : STATUS_NOT_IMPLEMENTED;
    }
    if (NT_SUCCESS(status)) {
        // deviceUnknown's own reference is dropped at the end. From here on the HAL is held
        // through this interface pointer.
        status = deviceUnknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    }
    if (NT_SUCCESS(status)) {
        status = hal->Init(ResourceList, DeviceObject, context->m_pLowerDevice, context->m_pPhysicalDevice);
    }
    if (NT_SUCCESS(status)) {
        // The HAL itself is the power-management object; CAudioHal answers IAdapterPowerManagement
        // in its query.
        status = PcRegisterAdapterPowerManagement(hal, DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        // One name buffer is allocated for all engines. It is freed at the end whether or not the
        // start succeeds.
        name = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, TEMP_NAME_CHARS * sizeof(WCHAR), TEMP_NAME_TAG));
        status = name != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // The topology port and miniport both come back with references owned here. Every engine's
        // SetTopology receives them before they are released.
        status = InstallSubdevice(DeviceObject, Irp, CLSID_PortTopology, CLSID_PortTopology,
                                  g_AdapterFactories.CreateMiniportTopology, deviceUnknown, &topologyPortUnknown,
                                  &topologyMiniport);
    }
    if (NT_SUCCESS(status)) {
        status = topologyPortUnknown->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&topologyPort));
    }
    // The count is read on every pass. The loop ends at the first engine that fails to be fetched
    // or set up.
    for (ULONG i = 0; NT_SUCCESS(status) && i < hal->GetStreamEngineCount(); ++i) {
        IStreamEngine* engine = NULL;
        // The engine is not released here, because CAudioHal's GetStreamEngine hands out the
        // list's pointer without adding a reference.
        status = hal->GetStreamEngine(i, &engine);
        if (NT_SUCCESS(status)) {
            status = SetUpEngine(context, engine, name, DeviceObject, Irp, deviceUnknown, topologyPort,
                                 topologyMiniport);
        }
        if (NT_SUCCESS(status)) {
            HalCapabilities capabilities;
            // The capability call's result is ignored. The zeroing means a call that writes
            // nothing reports no ASIO capability.
            RtlZeroMemory(&capabilities, sizeof(capabilities));
            hal->GetStreamEngineCapabilities(i, &capabilities);
            if ((capabilities.Flags & HAL_CAPABILITY_ASIO) != 0) {
                asioCapable = TRUE;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        // Every engine is named and registered before the HAL's first event can arrive.
        status = hal->Start();
        if (NT_SUCCESS(status)) {
            // A failure to enable the ASIO interface does not fail the start. Only the enumeration
            // interface is required.
            if (asioCapable && NT_SUCCESS(IoSetDeviceInterfaceState(&context->m_AsioInterfaceLink, TRUE))) {
                context->m_bAsioInterfaceEnabled = TRUE;
            }
            status = IoSetDeviceInterfaceState(&context->m_EnumInterfaceLink, TRUE);
            if (NT_SUCCESS(status)) {
                context->m_bEnumInterfaceEnabled = TRUE;
                // A start after IRP_MN_STOP_DEVICE replaces the HAL of the earlier start, which is stopped and
                // given up (its subdevices went with the stop).
                IAudioHal* previous = context->m_pHal;
                context->m_pHal = hal;
                // This is the context's own reference. The local one taken by the query is
                // released below in either case.
                hal->AddRef();
                if (previous != NULL) {
                    previous->Stop();
                    previous->Release();
                }
            } else {
                // The start fails with the HAL running and no m_pHal for a removal to stop it: stop it here.
                hal->Stop();
            }
        }
    }

    // These releases run on success and failure alike. On success the context keeps the HAL
    // through its own reference.
    if (hal != NULL) {
        hal->Release();
    }
    if (deviceUnknown != NULL) {
        deviceUnknown->Release();
    }
    if (topologyPort != NULL) {
        topologyPort->Release();
    }
    if (topologyPortUnknown != NULL) {
        topologyPortUnknown->Release();
    }
    if (topologyMiniport != NULL) {
        topologyMiniport->Release();
    }
    if (name != NULL) {
        ExFreePoolWithTag(name, TEMP_NAME_TAG);
    }
    return status;
}

NTSTATUS RegisterSubdeviceKeepingPort(PDEVICE_OBJECT DeviceObject, PWSTR Name, PPORT Port, PUNKNOWN* Kept)
{
    PAGED_CODE();
    NTSTATUS status = PcRegisterSubdevice(DeviceObject, Name, Port);
    // Without Kept, a successful registration is returned as it stands.
    if (!NT_SUCCESS(status) || Kept == NULL) {
        return status;
    }
    // Kept receives a reference of its own through this query.
    status = Port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(Kept));
    if (NT_SUCCESS(status)) {
        return status;
    }
    *Kept = NULL;
    IUnregisterSubdevice* subdevice = NULL;
    // The subdevice is unregistered only if the port answers IUnregisterSubdevice. The query's
    // failure status is returned either way.
    if (NT_SUCCESS(Port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&subdevice)))) {
        subdevice->UnregisterSubdevice(DeviceObject, Port);
        subdevice->Release();
    }
    return status;
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId, REFCLSID MiniportClassId,
                          PFNCREATEINSTANCE MiniportFactory, PUNKNOWN UnknownAdapter, PUNKNOWN* OutPortUnknown,
                          PUNKNOWN* OutMiniport)
{
    PAGED_CODE();
    // OutPortUnknown may be NULL; it is passed on as RegisterSubdeviceKeepingPort's Kept.
    // OutMiniport may not be NULL.
    if (OutMiniport == NULL || UnknownAdapter == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    IAudioHal* hal = NULL;
    // The query only confirms that the adapter is a HAL. The reference is released at the end.
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PPORT port = NULL;
    PUNKNOWN miniport = NULL;
    ISubdeviceInfo* info = NULL;
    status = PcNewPort(&port, PortClassId);
    // The factory is checked after the port is created, so the port's release below covers this
    // failure too.
    if (NT_SUCCESS(status) && MiniportFactory == NULL) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        status = MiniportFactory(&miniport, MiniportClassId, NULL, NonPagedPoolNx);
    }
    BOOLEAN bound = FALSE;
    if (NT_SUCCESS(status)) {
        status = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, NULL);
        // bound records a successful Init. The unbinding step after a later failure depends on it.
        bound = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        status = miniport->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID*>(&info));
    }
    PWSTR subdeviceName = NULL;
    if (NT_SUCCESS(status)) {
        status = info->GetName(&subdeviceName);
    }
    if (NT_SUCCESS(status)) {
        status = RegisterSubdeviceKeepingPort(DeviceObject, subdeviceName, port, OutPortUnknown);
    }
    if (!NT_SUCCESS(status) && bound && info != NULL) {
        // Bound to each other by the port's Init and not registered: the miniport lets the port go, so that both
        // are freed with the references released below.
        info->ReleasePort();
    }
    // The miniport's reference passes to the caller only on success. The local port reference is
    // always released.
    if (NT_SUCCESS(status)) {
        *OutMiniport = miniport;
    } else if (miniport != NULL) {
        miniport->Release();
    }
    if (info != NULL) {
        info->Release();
    }
    if (port != NULL) {
        port->Release();
    }
    hal->Release();
    return status;
}
