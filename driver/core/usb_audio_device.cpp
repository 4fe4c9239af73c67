// CUsbAudioDevice: construction, the interface answers, the HAL forwarding, start-up from the descriptors, the
// synchronous URB path and the USB operations the HALs and streams call.
#include "core/usb_audio_device.h"
#include "asio/asio_parameters.h"

#include "core/device_registry.h"
#include "core/settings_registry.h"
#include "hal/iuac_hal.h"
#include "platform/ks.h"

namespace {

constexpr USHORT LANGUAGE_ENGLISH_US = 0x0409;
constexpr ULONG STRING_REQUEST_BYTES = 256;
constexpr ULONG STRING_BUFFER_BYTES = 260;
constexpr USHORT VENDOR_OWN = 0x1A7E;

// Completion routine for the synchronous IRPs. It wakes the waiting thread and returns
// STATUS_MORE_PROCESSING_REQUIRED, so completion stops and the waiter can still read IoStatus and
// free the IRP.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The sample type a device needs when nothing is stored yet; 0 for every device without a quirk.
ULONG AsioSampleTypeQuirk(USHORT vendorId, USHORT productId)
{
    // InitAsioSettings uses these values only on an ASIO-capable device whose ASIOMLDataBitDepth
    // value is absent, and then stores them there.
    if (vendorId == 0x0B05 && productId == 0x17F3) {
        return 17;
    }
    if ((vendorId == 0x0B05 && (productId == 0x17A8 || productId == 0x17CD)) ||
        (vendorId == 0x1043 && (productId == 0x8593 || productId == 0x8592))) {
        return 27;
    }
    return 0;
}

}  // namespace

void* CUsbAudioDevice::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    // Zero-filling gives every member the constructor does not set a zero start, which the
    // destructor's null-pointer and flag checks rely on.
    void* p = ExAllocatePoolWithTag(poolType, size, tag);
    if (p != nullptr) {
        RtlZeroMemory(p, size);
    }
    return p;
}

CUsbAudioDevice::CUsbAudioDevice(PUNKNOWN pUnknownOuter) : CAudioHal(pUnknownOuter)
{
    KeInitializeSpinLock(&m_RingLock);
    InitializeListHead(&m_AsioClients);
    // Asks for a system timer resolution of 10000 × 100 ns = 1 ms while the object lives. The
    // destructor gives it back when m_bTimerResolutionHeld is set.
    ExSetTimerResolution(10000, TRUE);
    m_bTimerResolutionHeld = TRUE;
}

CUsbAudioDevice::~CUsbAudioDevice()
{
    // The idle objects exist only once Init set m_bIdleInitialised. The stopping flag is set under
    // the idle lock before the timer is cancelled and queued DPCs are flushed, so a DPC running
    // during this sees it.
    if (m_bIdleInitialised) {
        KIRQL irql;
        KeAcquireSpinLock(&m_IdleLock, &irql);
        m_bIdleStopping = TRUE;
        KeReleaseSpinLock(&m_IdleLock, irql);
        KeCancelTimer(&m_IdleTimer);
        KeRemoveQueueDpc(&m_IdleDpc);
        KeFlushQueuedDpcs();
        // An idle request still with the bus would keep the wait below from ever ending.
        KeWaitForSingleObject(&m_IdleWorkDone, Executive, KernelMode, FALSE, nullptr);
        CancelIdleRequest();
    }
    // The HAL pointers are cleared before the last reference goes, so the forwarding methods and
    // NonDelegatingQueryInterface see no HAL while it is torn down.
    if (m_pHalUnknown != nullptr) {
        PUNKNOWN hal = m_pHalUnknown;
        m_pHalUnknown = nullptr;
        m_pDeviceHal = nullptr;
        m_pDeviceHalPower = nullptr;
        m_pUacHal = nullptr;
        hal->Release();
    }
    FreeInterfaceInfo();
    if (m_pConfigurationDescriptor != nullptr) {
        ExFreePoolWithTag(m_pConfigurationDescriptor, USB_DESCRIPTOR_TAG);
        m_pConfigurationDescriptor = nullptr;
    }
    FreeAsioSlots();
    // Each event was created signalled in Init, so a wait returns at once when no work of that
    // kind is outstanding.
    if (m_bIdleInitialised) {
        KeWaitForSingleObject(&m_IdleWorkDone, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&m_IdleIrpDone, Executive, KernelMode, FALSE, nullptr);
        // A D0 request that the idle request's completion sent reports back to this object.
        KeWaitForSingleObject(&m_PowerUpDone, Executive, KernelMode, FALSE, nullptr);
    }
    if (m_bTimerResolutionHeld) {
        ExSetTimerResolution(0, FALSE);
        m_bTimerResolutionHeld = FALSE;
    }
}

NTSTATUS NewUsbAudioDevice(PUNKNOWN* Unknown)
{
    if (Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The class operator new zero-fills the object; a null result means the pool had no room.
    auto* device = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) CUsbAudioDevice(nullptr);
    if (device == nullptr) {
        *Unknown = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = static_cast<IAudioHal*>(device);
    // The reference returned to the caller is the one taken here.
    device->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Each answer is this object cast to the requested interface, followed by one AddRef at the
    // end. An unknown IID, or IID_IUacHal before a HAL exists, gives STATUS_INVALID_PARAMETER and
    // a null pointer.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioHal)) {
        *ppvObject = static_cast<IAudioHal*>(this);
    } else if (IsEqualGUID(riid, IID_IAdapterPowerManagement)) {
        *ppvObject = static_cast<IAdapterPowerManagement*>(this);
    } else if (IsEqualGUID(riid, IID_IUsbDevice)) {
        *ppvObject = static_cast<IUsbDevice*>(this);
    } else if (IsEqualGUID(riid, IID_IAsioDevice)) {
        *ppvObject = static_cast<IAsioDevice*>(this);
    } else if (IsEqualGUID(riid, IID_IUacHal) && m_pUacHal != nullptr) {
        // The device HAL's interface; its reference lands on this object, the HAL's outer unknown.
        *ppvObject = m_pUacHal;
        m_pUacHal->AddRef();
        return STATUS_SUCCESS;
    } else {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// IAudioHal: forwarded to the device HAL once there is one.

NTSTATUS CUsbAudioDevice::GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities)
{
    // Before a device HAL exists, the base class answers.
    if (m_pDeviceHal == nullptr) {
        return CAudioHal::GetStreamEngineCapabilities(EngineIndex, Capabilities);
    }
    return m_pDeviceHal->GetStreamEngineCapabilities(EngineIndex, Capabilities);
}

ULONG CUsbAudioDevice::GetStreamEngineCount()
{
    // No HAL means no engines, so a caller looping up to this count does nothing.
    return m_pDeviceHal != nullptr ? m_pDeviceHal->GetStreamEngineCount() : 0;
}

NTSTATUS CUsbAudioDevice::GetStreamEngine(ULONG Index, IStreamEngine** Engine)
{
    if (m_pDeviceHal == nullptr) {
        // The out pointer is cleared so a caller never sees a stale engine on failure.
        if (Engine != nullptr) {
            *Engine = nullptr;
        }
        return STATUS_UNSUCCESSFUL;
    }
    return m_pDeviceHal->GetStreamEngine(Index, Engine);
}

ULONG CUsbAudioDevice::GetNodeCount() { return m_pDeviceHal != nullptr ? m_pDeviceHal->GetNodeCount() : 0; }

NTSTATUS CUsbAudioDevice::GetNode(ULONG Index, ITopoNode** Node)
{
    if (m_pDeviceHal == nullptr) {
        if (Node != nullptr) {
            *Node = nullptr;
        }
        return STATUS_UNSUCCESSFUL;
    }
    return m_pDeviceHal->GetNode(Index, Node);
}

// Without a HAL there is nothing to start, and success is returned.
NTSTATUS CUsbAudioDevice::Start() { return m_pDeviceHal != nullptr ? m_pDeviceHal->Start() : STATUS_SUCCESS; }

NTSTATUS CUsbAudioDevice::Stop()
{
    // A device that stops (it is being removed) does not come back to D0 for an ASIO stop parked below it.
    m_AsioLock.Lock();
    // The parked IRP is taken out under the ASIO lock so only one path can complete it. It is then
    // completed outside the lock.
    PIRP parked = m_pParkedStopIrp;
    m_pParkedStopIrp = nullptr;
    m_AsioLock.Unlock();
    if (parked != nullptr) {
        parked->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        parked->IoStatus.Information = 0;
        IoCompleteRequest(parked, IO_NO_INCREMENT);
    }
    return m_pDeviceHal != nullptr ? m_pDeviceHal->Stop() : STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration)
{
    if (m_pDeviceHal == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_pDeviceHal->RegisterCallback(Callback, Context, Registration);
}

NTSTATUS CUsbAudioDevice::UnregisterCallback(PVOID Registration)
{
    if (m_pDeviceHal == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_pDeviceHal->UnregisterCallback(Registration);
}

NTSTATUS CUsbAudioDevice::GetComponentId(KSCOMPONENTID* ComponentId)
{
    if (ComponentId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The manufacturer and product GUIDs come from the vendor and product IDs that ReadDescriptors
    // stored; they are zero before that.
    INIT_USBAUDIO_MID(&ComponentId->Manufacturer, m_VendorId);
    INIT_USBAUDIO_PID(&ComponentId->Product, m_ProductId);
    ComponentId->Component = KSCOMPONENTID_USBAUDIO;
    ComponentId->Name = GUID{};
    ComponentId->Version = 0;
    ComponentId->Revision = 0;
    return STATUS_SUCCESS;
}

// The device HAL links its own nodes.
NTSTATUS CUsbAudioDevice::LinkNodes() { return STATUS_SUCCESS; }

// ---------------------------------------------------------------------------------------------------------------
// Start-up.

NTSTATUS CUsbAudioDevice::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT FunctionalDevice,
                               PDEVICE_OBJECT LowerDevice, PDEVICE_OBJECT PhysicalDevice)
{
    // SubmitUrb refuses every URB while m_PortRecovery reports the device absent, so this is set
    // up before any URB is sent.
    m_PortRecovery.Init(LowerDevice, &CUsbAudioDevice::PortPowerChange, this);

    // Only a pool failure stops the start; any other result of the settings import is ignored.
    NTSTATUS status = ImportSettingsFile(FunctionalDevice);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return status;
    }

    KeInitializeSpinLock(&m_IdleLock);
    KeInitializeDpc(&m_IdleDpc, IdleTimerDpc, this);
    KeInitializeTimerEx(&m_IdleTimer, NotificationTimer);
    // These events are created signalled, so the destructor's waits pass at once when no idle or
    // power-up work is outstanding.
    KeInitializeEvent(&m_IdleIrpDone, NotificationEvent, TRUE);
    KeInitializeEvent(&m_PowerUpDone, NotificationEvent, TRUE);
    KeInitializeEvent(&m_IdleWorkDone, NotificationEvent, TRUE);
    // From here on the destructor runs the idle teardown, so every idle object must be initialised
    // before this flag is set.
    m_bIdleInitialised = TRUE;

    // The idle parameter below is read whatever the base Init returned, but the idle timer is
    // armed only when it succeeded.
    status = CAudioHal::Init(ResourceList, FunctionalDevice, LowerDevice, PhysicalDevice);

    ULONG selectiveSuspend = 0;
    ReadDeviceParameter(PhysicalDevice, u"SelectiveSuspendEnabled", &selectiveSuspend, sizeof(selectiveSuspend));
    m_bSelectiveSuspend = selectiveSuspend != 0;
    // The busy count starts at 1; SubmitUrb raises and lowers it around each URB.
    InterlockedExchange(&m_BusyCount, 1);
    InterlockedExchange(&m_ActivityCount, 0);

    if (NT_SUCCESS(status) && m_bSelectiveSuspend) {
        ArmIdleTimer();
    }
    return status;
}

NTSTATUS CUsbAudioDevice::InitFromDescriptors()
{
    // One extra stack location is added because SubmitUrb keeps the first location for this object
    // and hands the next to the lower driver.
    m_IrpStackSize = static_cast<CCHAR>(m_pDeviceObject->StackSize + 1);

    // Each step runs only if all earlier ones succeeded: descriptors, configuration, bus
    // interface, HAL. The first failure is returned.
    NTSTATUS status = ReadDescriptors();
    if (NT_SUCCESS(status)) {
        status = SelectConfiguration();
    }
    if (NT_SUCCESS(status)) {
        status = QueryBusInterface();
    }
    if (NT_SUCCESS(status)) {
        status = CreateHal();
    }
    // A success from CreateHal with no HAL set still fails, since every later step dereferences
    // m_pDeviceHal.
    if (NT_SUCCESS(status) && m_pDeviceHal == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        status = m_pDeviceHal->Init(nullptr, m_pDeviceObject, m_pLowerDevice, m_pPhysicalDevice);
    }
    if (NT_SUCCESS(status)) {
        // String publication reports no status; the ASIO settings' result decides the outcome.
        PublishDeviceStrings();
        status = InitAsioSettings();
    }
    return status;
}

NTSTATUS CUsbAudioDevice::ReadDescriptors()
{
    // If any of the three allocations fails, status stays STATUS_INSUFFICIENT_RESOURCES, no
    // request is sent, and every buffer that was allocated is freed at the end.
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DESCRIPTOR_TAG));
    auto* device = static_cast<PUSB_DEVICE_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(USB_DEVICE_DESCRIPTOR), USB_DESCRIPTOR_TAG));
    auto* header = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(USB_CONFIGURATION_DESCRIPTOR), USB_DESCRIPTOR_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb != nullptr && device != nullptr && header != nullptr) {
        RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        RtlZeroMemory(device, sizeof(*device));
        RtlZeroMemory(header, sizeof(*header));
        // Index 0 and language 0 ask for the device descriptor itself.
        UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     device, nullptr, sizeof(*device), nullptr);
        status = SubmitUrb(urb);
        // A short answer leaves fields the device never sent: an unexpected answer.
        if (NT_SUCCESS(status) && urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof(*device)) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        m_VendorId = device->idVendor;
        m_ProductId = device->idProduct;
        m_iManufacturer = device->iManufacturer;
        m_iProduct = device->iProduct;
        // The configuration descriptor is read twice: first only its 9-byte header to learn
        // wTotalLength, then the whole block with its interfaces and endpoints.
        UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                     0, 0, header, nullptr, sizeof(*header), nullptr);
        status = SubmitUrb(urb);
        if (NT_SUCCESS(status) && (urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof(*header) ||
                                   header->wTotalLength < sizeof(*header))) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        // wTotalLength was checked to be at least 9 above, so this allocation is never smaller
        // than the header.
        ULONG total = header->wTotalLength;
        auto* config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
            ExAllocatePoolWithTag(NonPagedPoolNx, total, USB_DESCRIPTOR_TAG));
        if (config == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(config, total);
            UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                         USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, nullptr, total, nullptr);
            status = SubmitUrb(urb);
            ULONG received = urb->UrbControlDescriptorRequest.TransferBufferLength;
            // The header checks repeat on the full read, because the second answer is a separate
            // transfer with its own length and contents.
            if (NT_SUCCESS(status) && (received < sizeof(*header) || config->wTotalLength < sizeof(*header))) {
                status = STATUS_UNSUCCESSFUL;
            }
            if (NT_SUCCESS(status)) {
                // Every walk of the descriptor stops at its total length: never beyond what arrived.
                if (config->wTotalLength > received) {
                    // Example: wTotalLength 200 with 180 bytes received becomes 180, so parsing
                    // with USBD_ParseConfigurationDescriptorEx stays inside the received bytes.
                    config->wTotalLength = static_cast<USHORT>(received);
                }
                // A previous descriptor is freed only once the new one is complete, so a failed
                // re-read keeps the old one.
                if (m_pConfigurationDescriptor != nullptr) {
                    ExFreePoolWithTag(m_pConfigurationDescriptor, USB_DESCRIPTOR_TAG);
                }
                m_pConfigurationDescriptor = config;
            } else {
                ExFreePoolWithTag(config, USB_DESCRIPTOR_TAG);
            }
        }
    }
    if (header != nullptr) {
        ExFreePoolWithTag(header, USB_DESCRIPTOR_TAG);
    }
    if (device != nullptr) {
        ExFreePoolWithTag(device, USB_DESCRIPTOR_TAG);
    }
    if (urb != nullptr) {
        ExFreePoolWithTag(urb, USB_DESCRIPTOR_TAG);
    }
    return status;
}

void CUsbAudioDevice::FreeInterfaceInfo()
{
    if (m_ppInterfaceInfo == nullptr) {
        return;
    }
    // Each slot holds a separate copy made by SelectConfiguration. m_InterfaceCount is the array's
    // slot count, and null slots are skipped.
    for (ULONG i = 0; i < m_InterfaceCount; ++i) {
        if (m_ppInterfaceInfo[i] != nullptr) {
            ExFreePoolWithTag(m_ppInterfaceInfo[i], USB_DESCRIPTOR_TAG);
        }
    }
    ExFreePoolWithTag(m_ppInterfaceInfo, USB_DESCRIPTOR_TAG);
    m_ppInterfaceInfo = nullptr;
    m_InterfaceCount = 0;
}

NTSTATUS CUsbAudioDevice::SelectConfiguration()
{
    PUSB_CONFIGURATION_DESCRIPTOR config = m_pConfigurationDescriptor;
    if (config == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // One extra zeroed entry ends the list, which is how USBD_CreateConfigurationRequestEx finds
    // the list's end.
    ULONG wanted = config->bNumInterfaces;
    SIZE_T listBytes = (wanted + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    auto* list =
        static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPoolNx, listBytes, USB_DESCRIPTOR_TAG));
    if (list == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(list, listBytes);
    // Interface numbers need not be dense: look for each number in turn until all are found.
    ULONG found = 0;
    // Example: bNumInterfaces 3 with numbers 0, 1 and 3 stops after number 3. A descriptor with
    // fewer interfaces than it claims scans all 256 numbers and selects only those found.
    for (LONG number = 0; number <= 255 && found < wanted; ++number) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
        if (d != nullptr) {
            list[found++].InterfaceDescriptor = d;
        }
    }

    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    if (urb == nullptr) {
        ExFreePoolWithTag(list, USB_DESCRIPTOR_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With no interface found, the URB holds no interface entry whose pipes could be set.
    if (found != 0) {
        PUSBD_INTERFACE_INFORMATION first = &urb->UrbSelectConfiguration.Interface;
        for (ULONG i = 0; i < first->NumberOfPipes; ++i) {
            first->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            first->Pipes[i].PipeFlags = 0;
            first->Pipes[i].PipeHandle = nullptr;
        }
    }

    NTSTATUS status = SubmitUrb(urb);
    // After success, list[i].Interface points into the URB, which carries the pipe handles. Each
    // entry is copied out because the URB is freed below.
    if (NT_SUCCESS(status)) {
        // The old copies are freed first, and any failure below frees the new ones too, so no mix
        // of old and new is left.
        FreeInterfaceInfo();
        if (found != 0) {
            m_ppInterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION*>(
                ExAllocatePoolWithTag(NonPagedPoolNx, found * sizeof(PUSBD_INTERFACE_INFORMATION), USB_DESCRIPTOR_TAG));
            if (m_ppInterfaceInfo == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlZeroMemory(m_ppInterfaceInfo, found * sizeof(PUSBD_INTERFACE_INFORMATION));
                m_InterfaceCount = found;
            }
        }
        for (ULONG i = 0; NT_SUCCESS(status) && i < found; ++i) {
            PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
            m_ppInterfaceInfo[i] = static_cast<PUSBD_INTERFACE_INFORMATION>(
                ExAllocatePoolWithTag(NonPagedPoolNx, info->Length, USB_DESCRIPTOR_TAG));
            if (m_ppInterfaceInfo[i] == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlCopyMemory(m_ppInterfaceInfo[i], info, info->Length);
            }
        }
        if (NT_SUCCESS(status)) {
            // The configuration handle is kept only when every interface copy succeeded.
            m_hConfiguration = urb->UrbSelectConfiguration.ConfigurationHandle;
        } else {
            FreeInterfaceInfo();
        }
    }
    // The URB came from USBD_CreateConfigurationRequestEx, so it is freed with ExFreePool rather
    // than with this object's tag.
    ExFreePool(urb);
    ExFreePoolWithTag(list, USB_DESCRIPTOR_TAG);
    return status;
}

NTSTATUS CUsbAudioDevice::QueryBusInterface()
{
    PIRP irp = IoAllocateIrp(m_IrpStackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // PnP requires STATUS_NOT_SUPPORTED as the starting status of a PnP IRP, so a query no driver
    // answers reads as failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    // The bus writes its function table and context directly into m_BusInterface.
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&m_BusInterface);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // On STATUS_PENDING the wait ends when SignalEvent runs. Otherwise the completion routine has
    // already run and the status is in place.
    if (CallDriver(irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);

    // A success without a bus context counts as failure. The context is cleared so GetCurrentFrame
    // reports no frame.
    if (NT_SUCCESS(status) && m_BusInterface.BusContext != nullptr) {
        m_bHighSpeed = m_BusInterface.IsDeviceHighSpeed != nullptr &&
                       m_BusInterface.IsDeviceHighSpeed(m_BusInterface.BusContext);
        return STATUS_SUCCESS;
    }
    m_BusInterface.BusContext = nullptr;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUsbAudioDevice::ReadDeviceString(UCHAR index, ULONG tag, PWSTR* text)
{
    *text = nullptr;
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, STRING_BUFFER_BYTES, tag));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), tag));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (buffer != nullptr && urb != nullptr) {
        RtlZeroMemory(buffer, STRING_BUFFER_BYTES);
        RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        // At most 256 bytes are requested, in US English.
        UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, index,
                                     LANGUAGE_ENGLISH_US, buffer, nullptr, STRING_REQUEST_BYTES, nullptr);
        status = SubmitUrb(urb);
    }
    if (NT_SUCCESS(status)) {
        // The text is what both the descriptor's length and the transfer cover, behind the two-byte header: a
        // descriptor shorter than its header, or a transfer shorter than the descriptor claims, never gives a
        // negative or over-long length.
        ULONG bytes = buffer[0];
        ULONG received = urb->UrbControlDescriptorRequest.TransferBufferLength;
        if (received < bytes) {
            bytes = received;
        }
        if (bytes > STRING_REQUEST_BYTES) {
            bytes = STRING_REQUEST_BYTES;
        }
        // Example: bLength 20 with 20 bytes received gives (20 − 2) / 2 = 9 characters; bLength 1
        // gives none.
        ULONG chars = bytes >= 2 ? (bytes - 2) / 2 : 0;
        auto* s = reinterpret_cast<PWSTR>(buffer);
        // The text moves to the buffer's start over the header; RtlMoveMemory allows the overlap.
        RtlMoveMemory(s, buffer + 2, chars * sizeof(WCHAR));
        s[chars] = 0;
        // Trailing spaces are dropped, so a name made only of blanks becomes empty.
        while (chars > 0 && s[chars - 1] == u' ') {
            s[--chars] = 0;
        }
        *text = s;
        // Clearing the local hands the buffer to the caller and keeps it from being freed below.
        buffer = nullptr;
    }
    if (urb != nullptr) {
        ExFreePoolWithTag(urb, tag);
    }
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, tag);
    }
    return status;
}

void CUsbAudioDevice::PublishDeviceStrings()
{
    PWSTR text = nullptr;
    // String index 0 means the device has no such string, so no request is sent.
    if (m_iProduct != 0 && NT_SUCCESS(ReadDeviceString(m_iProduct, USB_DESCRIPTOR_TAG, &text))) {
        WriteDeviceHardwareString(m_pPhysicalDevice, u"FriendlyName", text);
        ExFreePoolWithTag(text, USB_DESCRIPTOR_TAG);
    }
    if (m_iManufacturer != 0 && NT_SUCCESS(ReadDeviceString(m_iManufacturer, MANUFACTURER_STRING_TAG, &text))) {
        // The maker's own devices carry "Mfg" only on these products.
        bool write = m_VendorId != VENDOR_OWN || m_ProductId == 0x0067 || m_ProductId == 0x0068 ||
                     m_ProductId == 0x0161;
        if (write) {
            WriteDeviceHardwareString(m_pPhysicalDevice, u"Mfg", text);
        }
        ExFreePoolWithTag(text, MANUFACTURER_STRING_TAG);
    }
}

NTSTATUS CUsbAudioDevice::InitAsioSettings()
{
    // Reached only after the HAL's Init succeeded, so m_pDeviceHal is set.
    ULONG engines = m_pDeviceHal->GetStreamEngineCount();
    FreeAsioSlots();
    if (engines != 0) {
        // Each stream engine gets one slot and one ring header; both arrays start zeroed.
        SIZE_T bytes = engines * sizeof(AsioStreamSlot);
        m_AsioSlots = static_cast<AsioStreamSlot*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, USB_DESCRIPTOR_TAG));
        SIZE_T ringBytes = engines * sizeof(AsioBufferHeader);
        m_pAsioRings =
            static_cast<AsioBufferHeader*>(ExAllocatePoolWithTag(NonPagedPoolNx, ringBytes, USB_DESCRIPTOR_TAG));
        if (m_AsioSlots == nullptr || m_pAsioRings == nullptr) {
            FreeAsioSlots();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(m_AsioSlots, bytes);
        RtlZeroMemory(m_pAsioRings, ringBytes);
    }
    // With no engines, both arrays stay unallocated and the count is 0.
    m_AsioSlotCount = engines;

    // Defaults come first, so each unreadable or unusable stored value simply leaves them.
    m_AsioSampleType = ASIO_SAMPLE_TYPE_DEFAULT;
    m_AsioRequestedSampleType = ASIO_SAMPLE_TYPE_DEFAULT;
    m_AsioLatencyIndex = ASIO_LATENCY_INDEX_DEFAULT;
    m_AsioSampleRate = ASIO_SAMPLE_RATE_DEFAULT;
    // The same variable serves every read. A failed read skips its check, so a leftover value from
    // an earlier read is never applied.
    ULONG value = 0;
    NTSTATUS bitDepthRead =
        RegistryAccessSettings(m_pDeviceObject, REGISTRY_READ, &value, sizeof(value), u"ASIOMLDataBitDepth");
    // The stored settings are anyone's with access to the key: a value the service cannot use (a sample type it
    // does not know, a latency index past the table, a rate below 1000 Hz) leaves the default in place.
    if (NT_SUCCESS(bitDepthRead) && IsUsableAsioSampleType(value)) {
        m_AsioSampleType = value;
        m_AsioRequestedSampleType = value;
    }
    // Only a value that is not there takes the device's quirk; one that is there but cannot be read is the user's
    // and is neither replaced nor overwritten.
    const bool bitDepthAbsent = bitDepthRead == STATUS_OBJECT_NAME_NOT_FOUND;
    if (NT_SUCCESS(RegistryAccessSettings(m_pDeviceObject, REGISTRY_READ, &value, sizeof(value), u"ASIOMLDataLatency")) &&
        IsUsableAsioLatencyIndex(value)) {
        m_AsioLatencyIndex = value;
    }
    if (NT_SUCCESS(RegistryAccessSettings(m_pDeviceObject, REGISTRY_READ, &value, sizeof(value), u"ASIOMLSampleRate")) &&
        IsUsableAsioSampleRate(value)) {
        m_AsioSampleRate = value;
    }

    bool asioCapable = false;
    // The scan stops at the first engine reporting HAL_CAPABILITY_ASIO.
    for (ULONG i = 0; i < engines && !asioCapable; ++i) {
        HalCapabilities caps;
        RtlZeroMemory(&caps, sizeof(caps));
        if (NT_SUCCESS(m_pDeviceHal->GetStreamEngineCapabilities(i, &caps)) && (caps.Flags & HAL_CAPABILITY_ASIO) != 0) {
            asioCapable = true;
        }
    }
    // The quirk is written back so later starts find it as a stored value; a failed write is
    // ignored.
    if (asioCapable && bitDepthAbsent) {
        ULONG quirk = AsioSampleTypeQuirk(m_VendorId, m_ProductId);
        if (quirk != 0) {
            m_AsioSampleType = quirk;
            m_AsioRequestedSampleType = quirk;
            RegistryAccessSettings(m_pDeviceObject, REGISTRY_WRITE, &quirk, sizeof(quirk), u"ASIOMLDataBitDepth");
        }
    }
    // Registry problems never fail the start; only the pool failure above does.
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// IUsbDevice.

PUSB_CONFIGURATION_DESCRIPTOR CUsbAudioDevice::GetConfigurationDescriptor() { return m_pConfigurationDescriptor; }

USBD_CONFIGURATION_HANDLE CUsbAudioDevice::GetConfigurationHandle() { return m_hConfiguration; }

UCHAR CUsbAudioDevice::GetControlInterfaceNumber() { return m_ControlInterface; }

NTSTATUS CUsbAudioDevice::SetPresent(BOOLEAN present)
{
    // Presence lives in the port recovery object; SubmitUrb refuses URBs while it reports the
    // device absent.
    m_PortRecovery.SetPresent(present);
    return STATUS_SUCCESS;
}

// No stack location or completion routine is set here; the caller prepares the IRP completely.
NTSTATUS CUsbAudioDevice::CallDriver(PIRP irp) { return IoCallDriver(m_pLowerDevice, irp); }

PDEVICE_OBJECT CUsbAudioDevice::GetLowerDevice() { return m_pLowerDevice; }

// The stack size includes the extra location set in InitFromDescriptors, and is zero before that
// runs.
PIRP CUsbAudioDevice::AllocateIrp() { return IoAllocateIrp(m_IrpStackSize, FALSE); }

NTSTATUS CUsbAudioDevice::FreeIrp(PIRP irp)
{
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
}

// Set by QueryBusInterface; FALSE before it runs or when the bus gives no answer.
BOOLEAN CUsbAudioDevice::IsHighSpeed() { return m_bHighSpeed; }

NTSTATUS CUsbAudioDevice::GetCurrentFrame(ULONG* frame)
{
    if (frame == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without a bus interface the frame is reported as 0.
    if (m_BusInterface.BusContext == nullptr || m_BusInterface.QueryBusTime == nullptr) {
        *frame = 0;
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = m_BusInterface.QueryBusTime(m_BusInterface.BusContext, frame);
    if (!NT_SUCCESS(status)) {
        *frame = 0;
    }
    return status;
}

NTSTATUS CUsbAudioDevice::SubmitUrb(PURB urb)
{
    // PAGED_CODE and the waits below require PASSIVE_LEVEL.
    PAGED_CODE();
    // An absent device fails at once, without allocating an IRP.
    if (!m_PortRecovery.IsPresent()) {
        return STATUS_UNSUCCESSFUL;
    }
    PIRP irp = IoAllocateIrp(m_IrpStackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The first location is this object's own; the bus gets the next one.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);

    // The busy count covers the whole request, from sending it to freeing its IRP.
    InterlockedIncrement(&m_BusyCount);
    if (IoCallDriver(m_pLowerDevice, irp) == STATUS_PENDING) {
        // After a timeout the IRP is cancelled and the second wait has no limit, because the IRP
        // cannot be freed before SignalEvent has run.
        LARGE_INTEGER timeout = RelativeMs(USB_SYNC_REQUEST_TIMEOUT_MS);
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    NTSTATUS status = irp->IoStatus.Status;
    // A not-connected status marks the device absent, so later URBs fail at once until SetPresent
    // marks it present again.
    if (status == STATUS_DEVICE_NOT_CONNECTED) {
        m_PortRecovery.SetPresent(FALSE);
    }
    // Only the IRP is freed; the URB stays the caller's and holds the bus's answer.
    IoFreeIrp(irp);
    InterlockedDecrement(&m_BusyCount);
    return status;
}
