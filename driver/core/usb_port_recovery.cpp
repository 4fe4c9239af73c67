// CUsbPortRecovery: port status, reset and cycle.
#include "core/usb_port_recovery.h"

namespace {

// Relative time in 100 ns units: -1,000,000 is 100 ms from now.
constexpr LONGLONG PORT_RETRY_PAUSE = -100 * 10000LL;  // 100 ms
constexpr ULONG CYCLE_ARGUMENT_BYTES = 32;

}  // namespace

CUsbPortRecovery::CUsbPortRecovery()
    : m_pLowerDevice(NULL), m_pPowerChange(NULL), m_pPowerContext(NULL), m_bPresent(FALSE), m_bPortCycled(0)
{
}

void CUsbPortRecovery::Init(PDEVICE_OBJECT LowerDevice, PFN_POWER_CHANGE PowerChange, PVOID Context)
{
    m_pLowerDevice = LowerDevice;
    m_pPowerChange = PowerChange;
    m_pPowerContext = Context;
    // Init marks the device present again, but m_bPortCycled is not cleared, so a used cycle stays
    // used.
    SetPresent(TRUE);
}

NTSTATUS CUsbPortRecovery::SendPortRequest(ULONG IoControlCode, PVOID Argument1, BOOLEAN* Built)
{
    KEVENT done;
    IO_STATUS_BLOCK iosb = {};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The request carries no buffers; its one argument travels in Argument1, and the I/O manager
    // fills iosb and sets done when it completes.
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, m_pLowerDevice, NULL, 0, NULL, 0, TRUE, &done, &iosb);
    *Built = irp != NULL;
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;
    NTSTATUS status = IoCallDriver(m_pLowerDevice, irp);
    // Only a pending request needs the wait; otherwise the returned status is already final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    return status;
}

BOOLEAN CUsbPortRecovery::CheckPortStatus()
{
    // A device already counted absent is not asked again.
    if (!IsPresent()) {
        return TRUE;
    }
    // m_PortLock serialises checks, so two callers never reset the port at once.
    m_PortLock.Lock();
    BOOLEAN built = FALSE;
    ULONG port = 0;
    BOOLEAN absent = TRUE;
    NTSTATUS status = SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port, &built);
    if (NT_SUCCESS(status)) {
        absent = (port & USBD_PORT_CONNECTED) == 0;
    } else if (status == STATUS_NO_SUCH_DEVICE) {
        // The hub lost track of the device for a moment: ask again, then reset or cycle the port.
        LARGE_INTEGER pause;
        pause.QuadPart = PORT_RETRY_PAUSE;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        port = 0;
        status = SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port, &built);
        if (!NT_SUCCESS(status)) {
            // A second failed status request ends in a port cycle.
            absent = CyclePort();
        } else if ((port & USBD_PORT_CONNECTED) != 0) {
            SendPortRequest(IOCTL_INTERNAL_USB_RESET_PORT, NULL, &built);
            // The reset's own status is not checked: a request that was built counts as recovered.
            absent = !built;
            if (built && m_pPowerChange != NULL) {
                // The reset device is brought back up with its controls restored.
                m_pPowerChange(m_pPowerContext, PowerDeviceD3);
                m_pPowerChange(m_pPowerContext, PowerDeviceD0);
            }
        }
    }
    if (absent) {
        SetPresent(FALSE);
    }
    m_PortLock.Unlock();
    return absent;
}

BOOLEAN CUsbPortRecovery::CyclePort()
{
    // Only the first call cycles; later calls report the present flag, which the first call
    // cleared.
    if (InterlockedExchange(&m_bPortCycled, 1) != 0) {
        return !IsPresent();
    }
    UCHAR argument[CYCLE_ARGUMENT_BYTES] = {};
    BOOLEAN built = FALSE;
    SendPortRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, argument, &built);
    // The bus enumerates the device anew: this device object's device is gone.
    SetPresent(FALSE);
    return TRUE;
}
