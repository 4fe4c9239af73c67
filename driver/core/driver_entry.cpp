// DriverEntry, AddDevice and the dispatch routines the driver takes over from PortCls.
#include "core/driver_entry.h"

#include "asio/asio_dispatch.h"
#include "core/adapter_start.h"
#include "core/device_context.h"
#include "dsp/kit_memory_hooks.h"
#include "stream/istream_engine.h"

UNICODE_STRING g_AsioReferenceString;
UNICODE_STRING g_EnumReferenceString;
UNICODE_STRING g_AsioFileName;

namespace {

void InitInterfaceStrings()
{
    RtlInitUnicodeString(&g_AsioReferenceString, u"KVASIOPrivateInterface");
    RtlInitUnicodeString(&g_EnumReferenceString, u"KVEnumPrivateInterface");
    RtlInitUnicodeString(&g_AsioFileName, u"\\KVASIOPrivateInterface");
}

// Stops the HAL and unregisters every engine's wave subdevice, the first failure ending the loop.
void StopHalAndEngines(DeviceContext* context, bool reportFailure)
{
    context->m_pHal->Stop();
    PUNKNOWN adapter = NULL;
    if (!NT_SUCCESS(context->m_pHal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&adapter)))) {
        return;
    }
    ULONG count = context->m_pHal->GetStreamEngineCount();
    for (ULONG i = 0; i < count; ++i) {
        IStreamEngine* engine = NULL;
        if (!NT_SUCCESS(context->m_pHal->GetStreamEngine(i, &engine))) {
            break;
        }
        if (!NT_SUCCESS(engine->UnregisterSubdevice(context->m_pFunctionalDevice))) {
            if (reportFailure) {
                DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", i);
            }
            break;
        }
    }
    adapter->Release();
}

void DisableInterface(UNICODE_STRING* link, BOOLEAN* enabled)
{
    if (*enabled) {
        IoSetDeviceInterfaceState(link, FALSE);
        *enabled = FALSE;
    }
}

void FreeInterfaceLink(UNICODE_STRING* link, BOOLEAN* registered)
{
    if (*registered) {
        RtlFreeUnicodeString(link);
        *registered = FALSE;
    }
}

NTSTATUS RemoveDevice(DeviceContext* context, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IAudioHal* hal = context->m_pHal;
    PDEVICE_OBJECT lower = context->m_pLowerDevice;
    DisableInterface(&context->m_AsioInterfaceLink, &context->m_bAsioInterfaceEnabled);
    FreeInterfaceLink(&context->m_AsioInterfaceLink, &context->m_bAsioInterfaceRegistered);
    DisableInterface(&context->m_EnumInterfaceLink, &context->m_bEnumInterfaceEnabled);
    FreeInterfaceLink(&context->m_EnumInterfaceLink, &context->m_bEnumInterfaceRegistered);
    if (hal != NULL) {
        StopHalAndEngines(context, true);
    }
    // PortCls deletes the device (and the context with it) when the removal succeeds.
    NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        if (lower != NULL) {
            ObDereferenceObject(lower);
        }
        if (hal != NULL) {
            hal->Release();
        }
    }
    return status;
}

NTSTATUS SurpriseRemoval(DeviceContext* context, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (context->m_pHal != NULL) {
        StopHalAndEngines(context, false);
    }
    NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    // The links stay registered until the removal; handles still open keep the HAL.
    DisableInterface(&context->m_AsioInterfaceLink, &context->m_bAsioInterfaceEnabled);
    DisableInterface(&context->m_EnumInterfaceLink, &context->m_bEnumInterfaceEnabled);
    return status;
}

// Brings a selectively suspended device back to D0 before a request goes on.
void CancelIdle(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext* context = GetDeviceContext(DeviceObject);
    if (context->m_pHal != NULL) {
        context->m_pHal->CancelIdle();
    }
}

// The HAL that serves a request on a file of the ASIO interface; NULL for every other request, and before the
// device has started.
IAudioHal* AsioHalFor(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IAudioHal* hal = GetDeviceContext(DeviceObject)->m_pHal;
    return hal != NULL && IsAsioFile(Irp) ? hal : NULL;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    if (!RtlIsNtDdiVersionAvailable(NTDDI_WINXP)) {
        return STATUS_UNSUCCESSFUL;
    }
    // The signal kit takes all its own memory from the pool, through our hooks, from the first use on.
    InstallKitMemoryHooks();
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        // Everything else stays with PortCls; the driver has no unload routine of its own.
        DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    }
    InitInterfaceStrings();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();
    // The top of the physical device's stack before our device attaches: the lower device.
    PDEVICE_OBJECT lower = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    NTSTATUS status =
        PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, MAX_SUBDEVICES, DEVICE_EXTENSION_SIZE);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(lower);
        return status;
    }
    PDEVICE_OBJECT functional = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    ObDereferenceObject(functional);

    DeviceContext* context = GetDeviceContext(functional);
    RtlZeroMemory(context, sizeof(*context));
    context->m_pFunctionalDevice = functional;
    context->m_pLowerDevice = lower;
    context->m_pPhysicalDevice = PhysicalDeviceObject;
    KeInitializeMutex(&context->m_DeviceMutex, 0);

    // A failure of the enumeration interface shows later: start-up cannot enable it.
    if (NT_SUCCESS(IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_ENUM_PRIVATE_INTERFACE,
                                             &g_EnumReferenceString, &context->m_EnumInterfaceLink))) {
        context->m_bEnumInterfaceRegistered = TRUE;
    }
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_ASIO_PRIVATE_INTERFACE, &g_AsioReferenceString,
                                       &context->m_AsioInterfaceLink);
    if (NT_SUCCESS(status)) {
        context->m_bAsioInterfaceRegistered = TRUE;
    } else {
        // The device is not added: what this routine took is given back, so that the removal of the
        // half-built stack neither leaks the link nor releases the lower device a second time.
        FreeInterfaceLink(&context->m_EnumInterfaceLink, &context->m_bEnumInterfaceRegistered);
        ObDereferenceObject(lower);
        context->m_pLowerDevice = NULL;
    }
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    DeviceContext* context = GetDeviceContext(DeviceObject);
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (minor != IRP_MN_START_DEVICE) {
        CancelIdle(DeviceObject);
    }
    switch (minor) {
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(context, DeviceObject, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemoval(context, DeviceObject, Irp);
    default:
        return PcDispatchIrp(DeviceObject, Irp);
    }
}

// Create, close and device control: the ASIO service serves requests on its own interface's files; every other
// request, the enumeration interface's among them, goes to PortCls.
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CancelIdle(DeviceObject);
    IAudioHal* hal = AsioHalFor(DeviceObject, Irp);
    return hal != NULL ? AsioDispatchCreate(hal, Irp) : PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CancelIdle(DeviceObject);
    IAudioHal* hal = AsioHalFor(DeviceObject, Irp);
    return hal != NULL ? AsioDispatchClose(hal, Irp) : PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CancelIdle(DeviceObject);
    IAudioHal* hal = AsioHalFor(DeviceObject, Irp);
    return hal != NULL ? AsioDispatchDeviceControl(hal, Irp) : PcDispatchIrp(DeviceObject, Irp);
}
