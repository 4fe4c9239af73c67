// The simulated USB bus's physical device object.
#include "usb/usb_physical_device.h"

#include <algorithm>
#include <cstdio>

#include "platform/host/kernel_host.h"

namespace sim {

namespace {

// Zero-pads to at least digits uppercase hex digits and never truncates: 0x4D8 with 4 gives
// "04D8", while 0x12345 with 4 stays "12345".
std::u16string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", digits, value);
    return platform::ToU16(text);
}

}  // namespace

// The interrupt listener is called outside the device's lock, so it only queues the interrupt DPC;
// the held transfers are answered there.
UsbPhysicalDevice::UsbPhysicalDevice(UsbDevice& device, unsigned port)
    : m_device(device), m_iso(std::make_unique<IsoScheduler>(device)), m_port(port)
{
    KeInitializeDpc(&m_dpc, BusDpc, this);
    KeInitializeDpc(&m_interruptDpc, InterruptDpc, this);
    KeInitializeEvent(&m_idleWorkDone, NotificationEvent, TRUE);
    m_device.SetInterruptListener([this] { KeInsertQueueDpc(&m_interruptDpc, nullptr, nullptr); });
}

// Teardown order matters: the listener is dropped first so no new interrupt DPC can be queued,
// queued DPCs are removed and running ones flushed, then every parked request is completed. The
// final wait returns at once when no idle work item is outstanding, because the event starts
// signalled and is cleared only while one is queued.
UsbPhysicalDevice::~UsbPhysicalDevice()
{
    m_device.SetInterruptListener({});
    KeRemoveQueueDpc(&m_dpc);
    KeRemoveQueueDpc(&m_interruptDpc);
    KeFlushQueuedDpcs();
    DeliverLate();
    ReleaseHeld(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    FinishIdle(STATUS_DEVICE_NOT_CONNECTED);
    KeWaitForSingleObject(&m_idleWorkDone, Executive, KernelMode, FALSE, nullptr);
}

// Builds the id from the device descriptor's vendor and product, e.g. idVendor 0x4D8 and idProduct
// 0x1 give USB\VID_04D8&PID_0001.
std::u16string UsbPhysicalDevice::DeviceId() const
{
    const USB_DEVICE_DESCRIPTOR& d = m_device.DeviceDescriptor();
    return u"USB\\VID_" + Hex(d.idVendor, 4) + u"&PID_" + Hex(d.idProduct, 4);
}

// Only the port number varies between instances; the prefix is fixed.
std::u16string UsbPhysicalDevice::InstanceId() const
{
    return u"5&1A2B3C4D&0&" + platform::ToU16(std::to_string(m_port));
}

// Most specific first: the id with the bcdDevice revision, then the bare vendor and product id.
std::vector<std::u16string> UsbPhysicalDevice::HardwareIds() const
{
    return {DeviceId() + u"&REV_" + Hex(m_device.DeviceDescriptor().bcdDevice, 4), DeviceId()};
}

// Returns nothing when the buffer is shorter than a configuration descriptor or wTotalLength
// claims more bytes than it holds, so the parser never reads past the vector. With every field -1
// the parser returns the first interface descriptor, whose class, subclass and protocol give three
// ids from most to least specific.
std::vector<std::u16string> UsbPhysicalDevice::CompatibleIds() const
{
    const auto& bytes = m_device.ConfigurationBytes();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(bytes.data()));
    if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) || config->wTotalLength > bytes.size()) {
        return {};
    }
    PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
    if (first == nullptr) {
        return {};
    }
    std::u16string cls = u"USB\\Class_" + Hex(first->bInterfaceClass, 2);
    std::u16string sub = cls + u"&SubClass_" + Hex(first->bInterfaceSubClass, 2);
    return {sub + u"&Prot_" + Hex(first->bInterfaceProtocol, 2), sub, cls};
}

// Interrupt time counts 100 ns units, so dividing by 10000 yields 1 ms frames: 25,000,000 units
// give frame 2500.
ULONG UsbPhysicalDevice::CurrentFrame() { return static_cast<ULONG>(KeQueryInterruptTime() / 10000); }

// Only the four USB codes are queued for the bus DPC; the idle notification is handled at once and
// anything else is refused. DriverContext[0] lets the static cancel routines find this object, and
// the IRP is marked pending before it is queued because the DPC may complete it as soon as it is
// in the queue.
NTSTATUS UsbPhysicalDevice::DispatchInternalDeviceControl(PIRP irp)
{
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        break;
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return SubmitIdle(irp);
    default:
        return Complete(irp, STATUS_NOT_SUPPORTED);
    }
    // The bus answers later, on its own DPC.
    irp->Tail.Overlay.DriverContext[0] = this;
    IoMarkIrpPending(irp);
    {
        platform::MachineLockGuard g(m_lock);
        m_queue.push_back(irp);
    }
    KeInsertQueueDpc(&m_dpc, nullptr, nullptr);
    return STATUS_PENDING;
}

// Drains the whole queue, since a DPC already queued is not queued again for later submissions.
// Each IRP is taken under the lock but served outside it, because Serve reaches Hold, HoldLate and
// AbortHeld, which take the same lock.
void UsbPhysicalDevice::BusDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* self = static_cast<UsbPhysicalDevice*>(context);
    for (;;) {
        PIRP irp = nullptr;
        {
            platform::MachineLockGuard g(self->m_lock);
            if (self->m_queue.empty()) {
                return;
            }
            irp = self->m_queue.front();
            self->m_queue.pop_front();
        }
        self->Serve(irp);
    }
}

// Information is always 0; the transfer lengths travel in the URB itself.
void UsbPhysicalDevice::Finish(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The gone flag is read once, so the whole request is judged against one connection state.
void UsbPhysicalDevice::Serve(PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    bool gone = m_gone.load();
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        auto* urb = static_cast<PURB>(sp->Parameters.Others.Argument1);
        if (urb == nullptr) {
            Finish(irp, STATUS_INVALID_PARAMETER);
            return;
        }
        if (gone) {
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            Finish(irp, STATUS_DEVICE_NOT_CONNECTED);
            return;
        }
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            m_iso->Submit(irp);  // completes on the bus thread at the end of its frames
            return;
        }
        // Interrupt transfers parked on the pipe are completed as cancelled before the device
        // handles the abort itself.
        if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
            AbortHeld(urb->UrbPipeRequest.PipeHandle);
        }
        // A late answer is not pending and its status is already fixed, so a successful late
        // sampling-rate request still paces the schedule at once.
        UsbAnswer answer = m_device.Process(urb, CurrentFrame());
        if (!answer.pending && NT_SUCCESS(answer.status)) {
            NoteSamplingRate(urb);
        }
        if (answer.pending) {
            Hold(irp);
        } else if (answer.late) {
            HoldLate(irp, answer.status);
        } else {
            Finish(irp, answer.status);
        }
        return;
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* status = static_cast<PULONG>(sp->Parameters.Others.Argument1);
        if (status != nullptr) {
            *status = gone ? 0 : (USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
        }
        Finish(irp, status != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        return;
    }
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        ++m_portCycles;
        m_iso->Abort();
        Finish(irp, gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS);
        return;
    // Only IOCTL_INTERNAL_USB_RESET_PORT reaches here; the other codes were filtered out before
    // queueing.
    default:  // reset port: the schedule of the port's endpoints is dropped
        m_iso->Abort();
        Finish(irp, gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS);
        return;
    }
}

// The URB goes into the next stack location, which becomes the bus's current one inside
// IoCallDriver. The I/O manager fills iosb and signals done on completion; the wait is skipped
// when the request finished synchronously.
NTSTATUS UsbPhysicalDevice::SubmitUrbAndWait(PDEVICE_OBJECT pdo, PURB urb)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    if (IoCallDriver(pdo, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return iosb.Status;
}

void UsbPhysicalDevice::NoteSamplingRate(PURB urb)
{
    // An endpoint's SET_CUR of the sampling frequency that the device accepted paces its isochronous packets.
    const auto& r = urb->UrbControlVendorClassRequest;
    // The three data bytes are little-endian: 0x44, 0xAC, 0x00 give 44100 Hz. The low byte of
    // Index names the endpoint, so Index 0x0081 sets endpoint 0x81.
    if (urb->UrbHeader.Function == URB_FUNCTION_CLASS_ENDPOINT && r.Request == 0x01 && r.Value == 0x0100 &&
        (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0 && r.TransferBufferLength >= 3 && r.TransferBuffer != nullptr) {
        const auto* data = static_cast<const uint8_t*>(r.TransferBuffer);
        m_iso->SetSamplingRate(static_cast<UCHAR>(r.Index & 0xFF),
                               static_cast<ULONG>(data[0] | (data[1] << 8) | (data[2] << 16)));
    }
}

// Called with the lock held, so a cancel routine, which needs the lock, can only look for the IRP
// after the caller has listed it. When a cancel already arrived and the routine is taken back
// here, the IRP is completed as cancelled outside the lock and the caller must not list it; when
// the routine cannot be taken back, the cancel routine owns it.
bool UsbPhysicalDevice::Park(std::unique_lock<platform::MachineMutex>& g, PIRP irp)
{
    IoSetCancelRoutine(irp, CancelHeld);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before it could wait.
        g.unlock();
        FinishCancelled(irp);
        return false;
    }
    return true;
}

void UsbPhysicalDevice::Hold(PIRP irp)
{
    std::unique_lock<platform::MachineMutex> g(m_lock);
    if (!Park(g, irp)) {
        return;
    }
    m_held.push_back(irp);
    // A report posted while the request was on its way is answered now.
    KeInsertQueueDpc(&m_interruptDpc, nullptr, nullptr);
}

// The status fixed now is what DeliverLate later completes the IRP with.
void UsbPhysicalDevice::HoldLate(PIRP irp, NTSTATUS status)
{
    std::unique_lock<platform::MachineMutex> g(m_lock);
    if (Park(g, irp)) {
        m_late.emplace_back(irp, status);
    }
}

// The cancel spin lock is released first so the device lock is never taken under it. The IRP is
// removed from whichever list holds it; if ReleaseHeld or DeliverLate already cleared the lists,
// nothing is found and the IRP is still finished here.
void UsbPhysicalDevice::CancelHeld(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<UsbPhysicalDevice*>(irp->Tail.Overlay.DriverContext[0]);
    {
        platform::MachineLockGuard g(self->m_lock);
        std::erase(self->m_held, irp);
        std::erase_if(self->m_late, [irp](const auto& late) { return late.first == irp; });
    }
    FinishCancelled(irp);
}

void UsbPhysicalDevice::FinishCancelled(PIRP irp)
{
    static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)->UrbHeader.Status =
        USBD_STATUS_CANCELED;
    Finish(irp, STATUS_CANCELLED);
}

// Completions run outside the lock. m_held is emptied even of IRPs whose cancel routine owns them;
// that routine still finishes them.
void UsbPhysicalDevice::ReleaseHeld(NTSTATUS status, USBD_STATUS usbdStatus)
{
    std::vector<PIRP> answer;
    {
        platform::MachineLockGuard g(m_lock);
        for (PIRP irp : m_held) {
            // A request whose cancel routine already ran (or is running) is the cancel routine's to finish.
            if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
                answer.push_back(irp);
            }
        }
        m_held.clear();
    }
    for (PIRP irp : answer) {
        static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)->UrbHeader.Status =
            usbdStatus;
        Finish(irp, status);
    }
}

// The device's own lock is taken inside this object's lock here. A held request is answered only
// if it is a bulk or interrupt transfer, its endpoint has a queued report and its cancel routine
// can be taken back; otherwise it stays held. Completion happens after the lock is dropped.
void UsbPhysicalDevice::InterruptDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* self = static_cast<UsbPhysicalDevice*>(context);
    std::vector<std::pair<PIRP, NTSTATUS>> answer;
    {
        platform::MachineLockGuard g(self->m_lock);
        for (auto it = self->m_held.begin(); it != self->m_held.end();) {
            PIRP irp = *it;
            auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
            NTSTATUS status = STATUS_SUCCESS;
            // A request being cancelled keeps its cancel routine's answer and leaves the report for the next one.
            if (urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
                self->m_device.PendingInterrupts(
                    static_cast<uint8_t>(self->m_device.EndpointOfPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle))) ==
                    0 ||
                IoSetCancelRoutine(irp, nullptr) == nullptr) {
                ++it;
                continue;
            }
            self->m_device.TakeInterrupt(urb, &status);
            answer.emplace_back(irp, status);
            it = self->m_held.erase(it);
        }
    }
    for (auto& [irp, status] : answer) {
        Finish(irp, status);
    }
}

// Only bulk or interrupt transfers on that exact handle are taken, each completed with
// USBD_STATUS_CANCELED.
void UsbPhysicalDevice::AbortHeld(USBD_PIPE_HANDLE pipe)
{
    std::vector<PIRP> answer;
    {
        platform::MachineLockGuard g(m_lock);
        for (auto it = m_held.begin(); it != m_held.end();) {
            auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(*it)->Parameters.Others.Argument1);
            if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
                urb->UrbBulkOrInterruptTransfer.PipeHandle == pipe && IoSetCancelRoutine(*it, nullptr) != nullptr) {
                answer.push_back(*it);
                it = m_held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PIRP irp : answer) {
        FinishCancelled(irp);
    }
}

size_t UsbPhysicalDevice::HeldRequests() const
{
    platform::MachineLockGuard g(m_lock);
    return m_held.size();
}

size_t UsbPhysicalDevice::LateAnswers() const
{
    platform::MachineLockGuard g(m_lock);
    return m_late.size();
}

// Each late IRP is completed with the status the device fixed when it processed it, not with a
// disconnect status.
void UsbPhysicalDevice::DeliverLate()
{
    std::vector<std::pair<PIRP, NTSTATUS>> answer;
    {
        platform::MachineLockGuard g(m_lock);
        for (const auto& late : m_late) {
            // A request whose cancel routine already ran (or is running) is the cancel routine's to finish.
            if (IoSetCancelRoutine(late.first, nullptr) != nullptr) {
                answer.push_back(late);
            }
        }
        m_late.clear();
    }
    for (const auto& [irp, status] : answer) {
        Finish(irp, status);
    }
}

// m_gone is set first so Serve, SubmitIdle and BusQueryBusTime refuse new work while the parked
// requests are being completed.
void UsbPhysicalDevice::Disconnect()
{
    m_gone = true;
    m_iso->Disconnect();
    DeliverLate();
    ReleaseHeld(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    FinishIdle(STATUS_DEVICE_NOT_CONNECTED);
}

void UsbPhysicalDevice::OnSurpriseRemoval() { Disconnect(); }

// Unlike Disconnect, the gone flag and the isochronous schedule are left as they are.
void UsbPhysicalDevice::OnRemove()
{
    DeliverLate();
    ReleaseHeld(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    FinishIdle(STATUS_DEVICE_NOT_CONNECTED);
}

bool UsbPhysicalDevice::IdleRequestHeld() const
{
    platform::MachineLockGuard g(m_lock);
    return m_idleIrp != nullptr;
}

// The work item is allocated before the lock is taken and freed again on the busy and cancelled
// paths. Once IoMarkIrpPending has run, the cancelled-early path must still return STATUS_PENDING.
// Clearing m_idleWorkDone makes the destructor wait for IdleWork to free the work item.
NTSTATUS UsbPhysicalDevice::SubmitIdle(PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
    if (info == nullptr || sp->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
        info->IdleCallback == nullptr) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    if (m_gone.load()) {
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    PIO_WORKITEM work = IoAllocateWorkItem(sp->DeviceObject);
    if (work == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    {
        std::unique_lock<platform::MachineMutex> g(m_lock);
        if (m_idleIrp != nullptr) {
            // One idle request per device at a time.
            g.unlock();
            IoFreeWorkItem(work);
            return Complete(irp, STATUS_DEVICE_BUSY);
        }
        irp->Tail.Overlay.DriverContext[0] = this;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelIdle);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            g.unlock();
            IoFreeWorkItem(work);
            Finish(irp, STATUS_CANCELLED);
            return STATUS_PENDING;
        }
        m_idleIrp = irp;
        m_idleInfo = *info;
        m_idleFinish = STATUS_SUCCESS;
        m_idleWork = work;
        KeClearEvent(&m_idleWorkDone);
    }
    // Nothing else of the hub keeps the port busy: it is ready to suspend it at once.
    IoQueueWorkItem(work, IdleWork, DelayedWorkQueue, this);
    return STATUS_PENDING;
}

// If the idle IRP was completed before the work ran, the callback is skipped and only the work
// item is freed. While the callback runs outside the lock, m_idleCallbackRunning makes CancelIdle
// and FinishIdle store their status in m_idleFinish instead of completing.
void UsbPhysicalDevice::IdleWork(PDEVICE_OBJECT, PVOID context)
{
    auto* self = static_cast<UsbPhysicalDevice*>(context);
    USB_IDLE_CALLBACK_INFO info{};
    PIO_WORKITEM work = nullptr;
    {
        platform::MachineLockGuard g(self->m_lock);
        work = self->m_idleWork;
        self->m_idleWork = nullptr;
        if (self->m_idleIrp != nullptr) {
            info = self->m_idleInfo;
            self->m_idleCallbackRunning = true;
        }
    }
    if (info.IdleCallback != nullptr) {
        info.IdleCallback(info.IdleContext);
        NTSTATUS finish = STATUS_SUCCESS;
        {
            platform::MachineLockGuard g(self->m_lock);
            self->m_idleCallbackRunning = false;
            finish = self->m_idleFinish;
            // The port counts as suspended only if no cancel or departure arrived during the
            // callback and the request is still held.
            if (NT_SUCCESS(finish) && self->m_idleIrp != nullptr) {
                self->m_suspended = true;
                ++self->m_suspends;
            }
        }
        // A cancel or a departure that came while the callback ran completes the request now.
        if (!NT_SUCCESS(finish)) {
            self->FinishIdle(finish);
        }
    }
    IoFreeWorkItem(work);
    KeSetEvent(&self->m_idleWorkDone, IO_NO_INCREMENT, FALSE);
}

// When the callback is still running, the completion is left to IdleWork, which passes
// STATUS_CANCELLED to FinishIdle.
void UsbPhysicalDevice::CancelIdle(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<UsbPhysicalDevice*>(irp->Tail.Overlay.DriverContext[0]);
    {
        platform::MachineLockGuard g(self->m_lock);
        if (self->m_idleCallbackRunning) {
            // The callback is still in the driver: the request completes when it returns.
            self->m_idleFinish = STATUS_CANCELLED;
            return;
        }
        self->m_idleIrp = nullptr;
    }
    self->m_suspended = false;  // the hub resumes the port
    Finish(irp, STATUS_CANCELLED);
}

// A STATUS_CANCELLED here comes from a deferred cancel whose routine returned without completing,
// so the IRP is taken without reclaiming the routine. For any other status the routine must be
// taken back first.
void UsbPhysicalDevice::FinishIdle(NTSTATUS status)
{
    PIRP irp = nullptr;
    {
        platform::MachineLockGuard g(m_lock);
        if (m_idleIrp == nullptr) {
            return;
        }
        if (m_idleCallbackRunning) {
            m_idleFinish = status;
            return;
        }
        // A request whose cancel routine was taken by a cancel is that routine's to finish; otherwise ours.
        if (status == STATUS_CANCELLED || IoSetCancelRoutine(m_idleIrp, nullptr) != nullptr) {
            irp = m_idleIrp;
            m_idleIrp = nullptr;
        }
    }
    if (irp != nullptr) {
        m_suspended = false;
        Finish(irp, status);
    }
}

// Other interfaces, or any interface while m_refuseBusInterface is set, go to the base class.
// Version 0 copies only the fields before IsDeviceHighSpeed, so a caller's smaller structure is
// never overrun.
NTSTATUS UsbPhysicalDevice::DispatchQueryInterface(PIRP irp)
{
    auto& q = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
    if (m_refuseBusInterface || q.InterfaceType == nullptr || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID)) {
        return PhysicalDevice::DispatchQueryInterface(irp);
    }
    if (q.Version > USB_BUSIF_USBDI_VERSION_1) {
        return Complete(irp, STATUS_NOT_SUPPORTED);
    }
    ULONG needed = q.Version == USB_BUSIF_USBDI_VERSION_1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1)
                                                          : offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed);
    if (q.Interface == nullptr || q.Size < needed) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    bus.Size = static_cast<USHORT>(needed);
    bus.Version = q.Version;
    bus.BusContext = this;
    bus.InterfaceReference = BusReference;
    bus.InterfaceDereference = BusDereference;
    bus.GetUSBDIVersion = BusGetUsbdiVersion;
    bus.QueryBusTime = BusQueryBusTime;
    bus.SubmitIsoOutUrb = BusSubmitIsoOutUrb;
    bus.QueryBusInformation = BusQueryBusInformation;
    bus.IsDeviceHighSpeed = BusIsDeviceHighSpeed;
    std::memcpy(q.Interface, &bus, needed);
    // The caller receives the interface referenced.
    BusReference(this);
    return Complete(irp, STATUS_SUCCESS);
}

// The count is plain arithmetic on a member; callers balance each reference, including the one
// taken in DispatchQueryInterface.
void UsbPhysicalDevice::BusReference(PVOID context) { ++static_cast<UsbPhysicalDevice*>(context)->m_busInterfaceRefs; }

void UsbPhysicalDevice::BusDereference(PVOID context)
{
    --static_cast<UsbPhysicalDevice*>(context)->m_busInterfaceRefs;
}

// Fixed values; either pointer may be null and is then skipped.
void UsbPhysicalDevice::BusGetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities)
{
    if (version != nullptr) {
        version->USBDI_Version = 0x600;
        version->Supported_USB_Version = 0x200;
    }
    if (capabilities != nullptr) {
        *capabilities = 0;
    }
}

// Uses the same 1 ms frame clock as the frames passed to the device's Process, and reports frame 0
// once the device is gone.
NTSTATUS UsbPhysicalDevice::BusQueryBusTime(PVOID context, PULONG frame)
{
    if (frame == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (static_cast<UsbPhysicalDevice*>(context)->m_gone.load()) {
        *frame = 0;
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    *frame = CurrentFrame();
    return STATUS_SUCCESS;
}

NTSTATUS UsbPhysicalDevice::BusSubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS UsbPhysicalDevice::BusQueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG)
{
    return STATUS_NOT_SUPPORTED;
}

// Reads the device's speed at each call, so SetHighSpeed takes effect for later queries.
BOOLEAN UsbPhysicalDevice::BusIsDeviceHighSpeed(PVOID context)
{
    return static_cast<UsbPhysicalDevice*>(context)->m_device.HighSpeed() ? TRUE : FALSE;
}

}  // namespace sim
