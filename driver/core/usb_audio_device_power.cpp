// The device object's state duties: port checks and cycling, power changes, activity counts and selective
// suspend (the idle timer, the bus's idle notification and its callback, and the way back to D0 that every
// request takes).
#include "core/usb_audio_device.h"

// Both calls hand off to the port-recovery member, which answers TRUE once the device counts as
// gone for good.
BOOLEAN CUsbAudioDevice::CheckPortStatus() { return m_PortRecovery.CheckPortStatus(); }

BOOLEAN CUsbAudioDevice::CyclePort() { return m_PortRecovery.CyclePort(); }

// A port reset took the device's state: the device HAL restores its controls through a power cycle.
void CUsbAudioDevice::PortPowerChange(PVOID Context, DEVICE_POWER_STATE State)
{
    // The context is taken as this device object. Without a device HAL power interface the change
    // is dropped. m_PowerState is not touched here, so the D3 and D0 pair after a port reset only
    // reaches the hardware side.
    auto* self = static_cast<CUsbAudioDevice*>(Context);
    if (self->m_pDeviceHalPower != nullptr) {
        POWER_STATE power;
        power.DeviceState = State;
        self->m_pDeviceHalPower->PowerChangeState(power);
    }
}

// Both return the count after the interlocked change, so a caller of ReleaseActivity that gets 0
// dropped the last activity.
ULONG CUsbAudioDevice::AddActivity() { return static_cast<ULONG>(InterlockedIncrement(&m_ActivityCount)); }

ULONG CUsbAudioDevice::ReleaseActivity() { return static_cast<ULONG>(InterlockedDecrement(&m_ActivityCount)); }

void CUsbAudioDevice::PowerChangeState(POWER_STATE NewState)
{
    // A request for the current state does nothing, so neither the HAL nor the timer resolution
    // flag is changed twice.
    if (NewState.DeviceState == m_PowerState) {
        return;
    }
    // m_AsioLock covers the HAL change, the timer resolution flag, the ASIO stop or restart and
    // the stored state as one step.
    m_AsioLock.Lock();
    if (NewState.DeviceState == PowerDeviceD0) {
        if (m_pDeviceHalPower != nullptr) {
            m_pDeviceHalPower->PowerChangeState(NewState);
        }
        if (!m_bTimerResolutionHeld) {
            // 10000 in 100 ns units asks for a 1 ms system timer; the flag keeps sets and clears
            // paired, one clear for each set.
            ExSetTimerResolution(10000, TRUE);
            m_bTimerResolutionHeld = TRUE;
        }
        RestartAsioAfterPowerUp();
    } else {
        // A device that CheckPortStatus reports gone gets no HAL power change; that check can
        // itself reset or cycle the port first.
        if (!CheckPortStatus() && m_pDeviceHalPower != nullptr) {
            m_pDeviceHalPower->PowerChangeState(NewState);
        }
        StopAsioForPowerDown();
        if (m_bTimerResolutionHeld) {
            ExSetTimerResolution(0, FALSE);
            m_bTimerResolutionHeld = FALSE;
        }
    }
    // m_PowerState becomes the new state only after the HAL and ASIO work, and SubmitIdleRequest
    // refuses anything but D0.
    m_PowerState = NewState.DeviceState;
    m_AsioLock.Unlock();
    if (NewState.DeviceState == PowerDeviceD0) {
        CompleteParkedAsioStop();
    }
}

namespace {

constexpr ULONG IDLE_WORK_TAG = USB_DESCRIPTOR_TAG;  // "USBd"
// Each of CancelIdle's two waits ends after 500 ms, so together they hold it up for at most about
// one second.
constexpr LONG IDLE_WAIT_MS = 500;

// The idle timer's work record.
struct IdleWork {
    // The item and its device travel together so the worker can free both the record and the item
    // itself.
    PIO_WORKITEM Item;
    CUsbAudioDevice* Device;
};
// Two pointers at 8 bytes each.
static_assert(sizeof(IdleWork) == 16, "the idle work record is 16 bytes");

// What the idle callback's D2 request completes into.
struct PowerWait {
    // Done points at an event on IdleCallback's stack; Status receives the D2 request's result.
    PKEVENT Done;
    NTSTATUS Status;
};
// An 8-byte pointer, a 4-byte status and 4 bytes of padding.
static_assert(sizeof(PowerWait) == 16, "the power wait record is 16 bytes");

void PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    auto* wait = static_cast<PowerWait*>(Context);
    // The event pointer is copied out first because the record is freed before the event is set.
    PKEVENT done = wait->Done;
    wait->Status = IoStatus->Status;
    ExFreePool(wait);
    // Setting the event is the last step: once it is set, IdleCallback may return and the event on
    // its stack is gone.
    KeSetEvent(done, IO_NO_INCREMENT, FALSE);
}

}  // namespace

void CUsbAudioDevice::ArmIdleTimer()
{
    KIRQL irql;
    // Under m_IdleLock, a set m_bIdleStopping is always seen, and from then on the periodic timer
    // is not armed again.
    KeAcquireSpinLock(&m_IdleLock, &irql);
    if (!m_bIdleStopping) {
        KeSetTimerEx(&m_IdleTimer, RelativeMs(USB_IDLE_PERIOD_MS), USB_IDLE_PERIOD_MS, &m_IdleDpc);
    }
    KeReleaseSpinLock(&m_IdleLock, irql);
}

void CUsbAudioDevice::IdleTimerDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto* self = static_cast<CUsbAudioDevice*>(Context);
    // A work item still on its way covers this tick too: two would share the one event the destructor waits on.
    if (InterlockedExchange(&self->m_bIdleWorkQueued, 1) != 0) {
        return;
    }
    // m_IdleWorkDone is clear only while the flag is held; every path that gives the flag back
    // sets it again.
    KeClearEvent(&self->m_IdleWorkDone);
    auto* work = static_cast<IdleWork*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IdleWork), IDLE_WORK_TAG));
    // Idleness is checked here and again in the worker, since activity can start between the tick
    // and the worker's run.
    if (work != nullptr && self->IsIdle()) {
        work->Device = self;
        work->Item = IoAllocateWorkItem(self->m_pDeviceObject);
        if (work->Item != nullptr) {
            IoQueueWorkItem(work->Item, IdleWorkRoutine, DelayedWorkQueue, work);
            return;
        }
    }
    // Without a record, while busy, or without a work item, the tick is dropped and the flag and
    // event restored, so the next tick tries again.
    if (work != nullptr) {
        ExFreePoolWithTag(work, IDLE_WORK_TAG);
    }
    InterlockedExchange(&self->m_bIdleWorkQueued, 0);
    KeSetEvent(&self->m_IdleWorkDone, IO_NO_INCREMENT, FALSE);
}

void CUsbAudioDevice::IdleWorkRoutine(PDEVICE_OBJECT, PVOID Context)
{
    auto* work = static_cast<IdleWork*>(Context);
    CUsbAudioDevice* self = work->Device;
    if (self->IsIdle()) {
        self->SubmitIdleRequest();
    }
    // The item is read out before the record that holds it is freed.
    PIO_WORKITEM item = work->Item;
    ExFreePoolWithTag(work, IDLE_WORK_TAG);
    InterlockedExchange(&self->m_bIdleWorkQueued, 0);
    KeSetEvent(&self->m_IdleWorkDone, IO_NO_INCREMENT, FALSE);
    IoFreeWorkItem(item);
}

NTSTATUS CUsbAudioDevice::SubmitIdleRequest()
{
    if (m_PowerState != PowerDeviceD0) {
        return STATUS_POWER_STATE_INVALID;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    // One idle IRP at a time: a second caller gets STATUS_DEVICE_BUSY and leaves the IRP slot
    // alone.
    if (InterlockedExchange(&m_bIdleRequestPending, 1) != 0) {
        KeReleaseSpinLock(&m_IdleLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    // m_IdleIrpDone stays clear from here until ReleaseIdleIrp frees the IRP or this call's
    // failure path sets it.
    KeClearEvent(&m_IdleIrpDone);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(ExAllocatePool(NonPagedPoolNx, sizeof(USB_IDLE_CALLBACK_INFO)));
    // One extra stack location for this driver's completion routine, taken by
    // IoSetNextIrpStackLocation below.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(m_pLowerDevice->StackSize + 1), FALSE);
    if (info == nullptr || irp == nullptr) {
        KeSetEvent(&m_IdleIrpDone, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&m_bIdleRequestPending, 0);
        KeReleaseSpinLock(&m_IdleLock, irql);
        if (info != nullptr) {
            ExFreePool(info);
        }
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = IdleCallback;
    info->IdleContext = this;
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    // The completion routine runs on success, error and cancel alike.
    IoSetCompletionRoutine(irp, IdleRequestCompletion, this, TRUE, TRUE, TRUE);
    m_pIdleInfo = info;
    m_pIdleIrp = irp;
    // Two references only count once CancelIdleRequest has taken the IRP from its slot: then it
    // and the completion each drop one, and the second drop frees it. Whoever finds the IRP still
    // in its slot is its only user and frees it at once.
    InterlockedExchange(&m_IdleIrpRefs, 2);
    KeReleaseSpinLock(&m_IdleLock, irql);

    // Checked again after the IRP is published, because activity or a power change may have come
    // in since the first check.
    if (!IsIdle() || m_PowerState != PowerDeviceD0) {
        // The request never goes out, so its completion's reference is this undo's. A canceller may have taken
        // the IRP from its slot in the meantime and still be cancelling it.
        KeAcquireSpinLock(&m_IdleLock, &irql);
        PIRP stored = m_pIdleIrp;
        m_pIdleInfo = nullptr;
        m_pIdleIrp = nullptr;
        KeReleaseSpinLock(&m_IdleLock, irql);
        ExFreePool(info);
        ReleaseIdleIrp(irp, stored != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    // The periodic timer stops while the request is out; the completion arms it again.
    KeCancelTimer(&m_IdleTimer);
    IoCallDriver(m_pLowerDevice, irp);
    return STATUS_SUCCESS;
}

void CUsbAudioDevice::IdleCallback(PVOID Context)
{
    auto* self = static_cast<CUsbAudioDevice*>(Context);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    auto* wait = static_cast<PowerWait*>(ExAllocatePool(NonPagedPoolNx, sizeof(PowerWait)));
    // Without the record, no D2 is asked for.
    if (wait == nullptr) {
        return;
    }
    wait->Done = &done;
    wait->Status = STATUS_PENDING;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    NTSTATUS status = PoRequestPowerIrp(self->m_pPhysicalDevice, IRP_MN_SET_POWER, state, PowerRequestDone, wait, nullptr);
    // Only STATUS_PENDING means PowerRequestDone will run and free the record; on any other status
    // it is freed here.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    } else {
        ExFreePool(wait);
    }
}

void CUsbAudioDevice::PowerUpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK)
{
    KeSetEvent(&static_cast<CUsbAudioDevice*>(Context)->m_PowerUpDone, IO_NO_INCREMENT, FALSE);
}

void CUsbAudioDevice::ReleaseIdleIrp(PIRP Irp, BOOLEAN OnlyUser)
{
    // With OnlyUser the count is ignored and the IRP is freed at once.
    if (!OnlyUser && InterlockedDecrement(&m_IdleIrpRefs) != 0) {
        return;
    }
    IoFreeIrp(Irp);
    // Only now may the next request go out: one submitted while a canceller still held this IRP would have its
    // reference count reset under the canceller's drop.
    InterlockedExchange(&m_bIdleRequestPending, 0);
    KeSetEvent(&m_IdleIrpDone, IO_NO_INCREMENT, FALSE);
}

NTSTATUS CUsbAudioDevice::IdleRequestCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* self = static_cast<CUsbAudioDevice*>(Context);
    const NTSTATUS status = Irp->IoStatus.Status;
    // A failed or cancelled idle request while out of D0 asks for D0 again; STATUS_NOT_SUPPORTED
    // leaves power as it is.
    if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED && self->m_PowerState != PowerDeviceD0) {
        KeClearEvent(&self->m_PowerUpDone);
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        if (PoRequestPowerIrp(self->m_pPhysicalDevice, IRP_MN_SET_POWER, state, PowerUpDone, self, nullptr) !=
            STATUS_PENDING) {
            // When no completion will come, the event is set here, so CancelIdle does not wait on
            // a power-up that was never sent.
            KeSetEvent(&self->m_PowerUpDone, IO_NO_INCREMENT, FALSE);
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&self->m_IdleLock, &irql);
    // A null slot means CancelIdleRequest has taken the IRP and will drop its own reference.
    PUSB_IDLE_CALLBACK_INFO info = self->m_pIdleInfo;
    PIRP stored = self->m_pIdleIrp;
    self->m_pIdleInfo = nullptr;
    self->m_pIdleIrp = nullptr;
    KeReleaseSpinLock(&self->m_IdleLock, irql);
    if (info != nullptr) {
        ExFreePool(info);
    }
    // The timer goes back up before the request counts as done, so that the destructor's wait also covers it.
    self->ArmIdleTimer();
    self->ReleaseIdleIrp(Irp, stored != nullptr);
    // The IRP was allocated here, so the I/O manager must not complete it further.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUsbAudioDevice::CancelIdleRequest()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    // Taking the IRP from its slot under the lock decides which side holds the second reference.
    PIRP irp = m_pIdleIrp;
    m_pIdleIrp = nullptr;
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (irp != nullptr) {
        IoCancelIrp(irp);
        ReleaseIdleIrp(irp, FALSE);
    }
}

NTSTATUS CUsbAudioDevice::CancelIdle()
{
    InterlockedIncrement(&m_BusyCount);
    if (m_bIdleInitialised) {
        if (!IsIdle()) {
            CancelIdleRequest();
        }
        LARGE_INTEGER timeout = RelativeMs(IDLE_WAIT_MS);
        // A timed-out wait is not reported; the call still returns success.
        KeWaitForSingleObject(&m_IdleIrpDone, Executive, KernelMode, FALSE, &timeout);
        timeout = RelativeMs(IDLE_WAIT_MS);
        KeWaitForSingleObject(&m_PowerUpDone, Executive, KernelMode, FALSE, &timeout);
    }
    InterlockedDecrement(&m_BusyCount);
    return STATUS_SUCCESS;
}
