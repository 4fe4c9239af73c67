/*
 * Status-interrupt support shared by the HALs. SelectControlInterface selects the AudioControl
 * interface to obtain its pipe information. CStatusRead is one IN transfer on a pipe, used in the
 * order Init, Submit, wait on its event, read Status, Data and Length, Submit again, and finally
 * CancelAndWait and Free. Its m_Done event starts signalled, is cleared by each Submit and is set
 * by the completion routine. RenameChangedStreams unregisters, renames and re-registers each
 * engine whose output-type selector changed, and clears the change only after all of those steps
 * succeed.
 */
#include "hal/status_interrupts.h"

#include "core/device_context.h"
#include "core/audio_hal.h"
#include "function/node_interfaces.h"
#include "function/node_kinds.h"

// Selects alternate setting 0 of the interface and returns a pool copy of its interface
// information under Tag. An interface that is absent or has no endpoints gives STATUS_SUCCESS with
// *Info NULL, so the status alone does not show that a copy exists.
NTSTATUS SelectControlInterface(IUsbDevice* Usb, UCHAR InterfaceNumber, ULONG Tag, PUSBD_INTERFACE_INFORMATION* Info)
{
    *Info = NULL;
    PUSB_CONFIGURATION_DESCRIPTOR config = Usb->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR iface =
        config == NULL ? NULL
                       : USBD_ParseConfigurationDescriptorEx(config, config, InterfaceNumber, 0, -1, -1, -1);
    if (iface == NULL || iface->bNumEndpoints == 0) {
        return STATUS_SUCCESS;
    }
    // The select URB is sized for the interface's endpoint count, for example room for three pipe
    // entries when bNumEndpoints is 3.
    const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(iface->bNumEndpoints);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, SELECT_INTERFACE_URB_TAG));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, size);
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(size), Usb->GetConfigurationHandle(), InterfaceNumber, 0);
    NTSTATUS status = Usb->SubmitUrb(urb);
    if (NT_SUCCESS(status)) {
        // The information is copied at the length the bus filled in, because the URB itself is
        // freed below.
        const USHORT length = urb->UrbSelectInterface.Interface.Length;
        *Info = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, length, Tag));
        if (*Info == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(*Info, &urb->UrbSelectInterface.Interface, length);
        }
    }
    ExFreePoolWithTag(urb, SELECT_INTERFACE_URB_TAG);
    return status;
}

CStatusRead::CStatusRead()
    : m_pUsb(NULL), m_Pipe(NULL), m_Bytes(0), m_Tag(0), m_pUrb(NULL), m_pData(NULL), m_pIrp(NULL),
      m_bSubmitted(FALSE)
{
    // Because the event starts signalled, CancelAndWait and Free on a read that was never
    // submitted do not block.
    KeInitializeEvent(&m_Done, NotificationEvent, TRUE);
}

NTSTATUS CStatusRead::Init(IUsbDevice* Usb, USBD_PIPE_HANDLE Pipe, ULONG Bytes, ULONG Tag)
{
    m_pUsb = Usb;
    m_Pipe = Pipe;
    m_Bytes = Bytes;
    m_Tag = Tag;
    m_pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), Tag));
    m_pData = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, Bytes, Tag));
    m_pIrp = Usb->AllocateIrp();
    // All three allocations are tried even when an earlier one fails; Free releases whatever was
    // obtained.
    return m_pUrb != NULL && m_pData != NULL && m_pIrp != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CStatusRead::Submit()
{
    if (m_bSubmitted) {
        // An IRP that has already been sent once is reset before it goes out again.
        IoReuseIrp(m_pIrp, STATUS_NOT_SUPPORTED);
    }
    m_bSubmitted = TRUE;
    RtlZeroMemory(m_pUrb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    RtlZeroMemory(m_pData, m_Bytes);
    auto& t = m_pUrb->UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = m_Pipe;
    // Short transfers are accepted, so Length can be below m_Bytes; callers check it.
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    t.TransferBufferLength = m_Bytes;
    t.TransferBuffer = m_pData;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(m_pIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = m_pUrb;
    // The routine runs on success, error and cancel, so the event is set however the request ends.
    IoSetCompletionRoutine(m_pIrp, Completion, this, TRUE, TRUE, TRUE);
    KeClearEvent(&m_Done);
    NTSTATUS status = m_pUsb->CallDriver(m_pIrp);
    // A request the bus refused at once has completed already; one it took reports through the event.
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

// After completion the URB holds the number of bytes actually transferred.
ULONG CStatusRead::Length() const { return m_pUrb->UrbBulkOrInterruptTransfer.TransferBufferLength; }

NTSTATUS CStatusRead::Completion(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(&static_cast<CStatusRead*>(Context)->m_Done, IO_NO_INCREMENT, FALSE);
    // STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with this object for reuse and freeing instead
    // of letting the I/O manager finish it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CStatusRead::CancelAndWait()
{
    // Cancel is requested only while a request is out; the wait then covers both a cancelled
    // request and one that has already completed.
    if (m_pIrp != NULL && Pending()) {
        IoCancelIrp(m_pIrp);
    }
    KeWaitForSingleObject(&m_Done, Executive, KernelMode, FALSE, NULL);
}

void CStatusRead::Free()
{
    // Waiting first means the IRP, data and URB are never freed while a request could still
    // complete into them. Nulling the pointers makes a second Free release nothing.
    KeWaitForSingleObject(&m_Done, Executive, KernelMode, FALSE, NULL);
    if (m_pIrp != NULL) {
        m_pUsb->FreeIrp(m_pIrp);
        m_pIrp = NULL;
    }
    if (m_pData != NULL) {
        ExFreePoolWithTag(m_pData, m_Tag);
        m_pData = NULL;
    }
    if (m_pUrb != NULL) {
        ExFreePoolWithTag(m_pUrb, m_Tag);
        m_pUrb = NULL;
    }
}

NTSTATUS UpdateEngineSubdevices(IAudioHal* Hal)
{
    // Each engine re-registers its subdevice with this HAL as its unknown. The first failure ends
    // the loop and is returned, and later engines are left as they were.
    for (ULONG i = 0; i < Hal->GetStreamEngineCount(); ++i) {
        IStreamEngine* engine = NULL;
        NTSTATUS status = Hal->GetStreamEngine(i, &engine);
        if (NT_SUCCESS(status)) {
            status = engine->UpdateSubdevice(Hal->GetDeviceObject(), NULL, static_cast<PUNKNOWN>(Hal));
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

namespace {

IOutputTypeSelector* EngineOutputTypeSelector(IStreamEngine* Engine)
{
    for (ULONG i = 0; i < Engine->GetUnitCount(); ++i) {
        ITopoNode* unit = NULL;
        // A failed or null unit lookup ends the search with NULL rather than skipping that unit; a
        // selector that is found comes back with a reference the caller releases.
        if (!NT_SUCCESS(Engine->GetUnit(i, &unit)) || unit == NULL) {
            return NULL;
        }
        if (unit->GetKind() == NODE_KIND_OUTPUT_TYPE_SELECTOR) {
            IOutputTypeSelector* selector = NULL;
            if (!NT_SUCCESS(unit->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)))) {
                return NULL;
            }
            return selector;
        }
    }
    return NULL;
}

// Whether another engine of the same direction already carries the name.
BOOLEAN NameTaken(IAudioHal* Hal, IStreamEngine* Engine, PCWSTR Name, PWSTR Scratch)
{
    for (ULONG i = 0; i < Hal->GetStreamEngineCount(); ++i) {
        IStreamEngine* other = NULL;
        if (!NT_SUCCESS(Hal->GetStreamEngine(i, &other)) || other == Engine ||
            other->IsCapture() != Engine->IsCapture() || !NT_SUCCESS(other->GetName(Scratch))) {
            continue;
        }
        ULONG c = 0;
        // Wide-string equality: the scan stops at the end of Name or at the first difference, and
        // the strings match only if Scratch ends at the same place.
        while (Name[c] != 0 && Name[c] == Scratch[c]) {
            ++c;
        }
        if (Name[c] == Scratch[c]) {
            return TRUE;
        }
    }
    return FALSE;
}

// The engine's name from its current endpoint kind and the device's name counter of that kind: the number the
// last engine of the kind got at start-up, or the next free one when another engine carries that name (any number
// a counter holds: a device started often without removal names its endpoints past 99).
NTSTATUS BuildEngineName(IAudioHal* Hal, IStreamEngine* Engine, PWSTR Name)
{
    const ULONG kind = Engine->GetEndpointKind();
    const BOOLEAN capture = Engine->IsCapture() != 0;
    PDEVICE_OBJECT fdo = Hal->GetDeviceObject();
    if (kind >= ENDPOINT_KIND_COUNT) {
        return STATUS_INVALID_PARAMETER;  // no label
    }
    // The counter is the adapter's; a HAL without a device context names from 0.
    UCHAR counter = 0;
    if (fdo != NULL && fdo->DeviceExtension != NULL) {
        DeviceContext* context = GetDeviceContext(fdo);
        counter = capture ? context->m_CaptureNameCounter[kind] : context->m_RenderNameCounter[kind];
    }
    WCHAR scratch[STREAM_ENGINE_NAME_CHARS];
    // Every number a counter holds, from the counter's own on and round.
    constexpr ULONG numbers = 1u << (8 * sizeof(counter));
    // Example: a counter of 3 starts at number 2 and tries 3, 4 and so on up to 255, then 0 and 1.
    // A counter of 0 starts at 0.
    const ULONG first = counter != 0 ? counter - 1u : 0u;
    for (ULONG n = 0; n < numbers; ++n) {
        const ULONG number = (first + n) % numbers;
        // The kind's label, then In or Out, then the number with at least two digits: number 2
        // prints as In02 and 100 as In100.
        NTSTATUS status = RtlStringCchPrintfW(Name, TEMP_NAME_CHARS, capture ? u"%sIn%02d" : u"%sOut%02d",
                                              g_EndpointKindLabels[kind], number);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!NameTaken(Hal, Engine, Name, scratch)) {
            return STATUS_SUCCESS;
        }
    }
    // Reached only when all 256 numbers are carried by other engines of the same direction.
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

BOOLEAN IsOutputTypeChanged(IStreamEngine* Engine, BOOLEAN Clear)
{
    // An engine without a selector reports FALSE. With Clear, a change is reset after it has been
    // read, and the selector reference is released either way.
    IOutputTypeSelector* selector = EngineOutputTypeSelector(Engine);
    if (selector == NULL) {
        return FALSE;
    }
    const BOOLEAN changed = selector->IsChanged() != 0;
    if (changed && Clear) {
        selector->ClearChanged();
    }
    selector->Release();
    return changed;
}

NTSTATUS RenameChangedStreams(IAudioHal* Hal, const StreamRenaming& Steps)
{
    const ULONG count = Hal->GetStreamEngineCount();
    // Having no engines at all counts as a failure. Unchanged engines are skipped, and the first
    // failure returns at once, so later engines are not renamed.
    if (count == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        IStreamEngine* engine = NULL;
        status = Hal->GetStreamEngine(i, &engine);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The change is taken only once the engine carries its new name, so that a renaming that fails is
        // tried again by the next call.
        if (!IsOutputTypeChanged(engine, FALSE)) {
            continue;
        }
        auto* name = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, TEMP_NAME_CHARS * sizeof(WCHAR), TEMP_NAME_TAG));
        if (name == NULL) {
            // A failed name allocation reports STATUS_UNSUCCESSFUL, and the after-rename step
            // still runs.
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = engine->UnregisterSubdevice(Hal->GetDeviceObject());
            if (NT_SUCCESS(status)) {
                status = BuildEngineName(Hal, engine, name);
            }
            if (NT_SUCCESS(status)) {
                status = engine->SetName(name);
            }
        }
        // Runs whether or not unregistering and renaming succeeded, before any failure is
        // returned.
        if (Steps.AfterRename != NULL) {
            Steps.AfterRename(Steps.Context);
        }
        if (name != NULL) {
            ExFreePoolWithTag(name, TEMP_NAME_TAG);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A Register step, when one is given, replaces the default re-registration with this HAL
        // as the subdevice's unknown.
        status = Steps.Register != NULL
                     ? Steps.Register(Steps.Context, engine)
                     : engine->UpdateSubdevice(Hal->GetDeviceObject(), NULL, static_cast<PUNKNOWN>(Hal));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        IsOutputTypeChanged(engine, TRUE);
    }
    // With changed engines this is the last re-registration status; otherwise it is the last
    // GetStreamEngine status.
    return status;
}
