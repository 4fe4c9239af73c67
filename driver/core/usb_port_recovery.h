// CUsbPortRecovery: the port side of the USB device object. It asks the bus whether the device is still on its
// port, resets a port that answers oddly (and has the device HAL restore the hardware), and cycles the port,
// once per device object, when nothing else helps. After a disconnect, a failed check or a cycle the device
// counts as absent for good.
#pragma once

#include "core/mutex_lock.h"
#include "platform/io.h"
#include "platform/usb.h"

class CUsbPortRecovery {
public:
    // Tells the device HAL about a power change (D3 then D0 after a port reset).
    using PFN_POWER_CHANGE = void (*)(PVOID Context, DEVICE_POWER_STATE State);

    CUsbPortRecovery();

    void Init(PDEVICE_OBJECT LowerDevice, PFN_POWER_CHANGE PowerChange, PVOID Context);
    // Read and written from every context that talks to the device (requests, workers of several streams, power),
    // so always interlocked.
    BOOLEAN IsPresent() const { return ReadLongAcquire(&m_bPresent) != 0; }
    void SetPresent(BOOLEAN Present) { InterlockedExchange(&m_bPresent, Present ? 1 : 0); }

    // TRUE when the device is gone. PASSIVE_LEVEL.
    BOOLEAN CheckPortStatus();
    // TRUE: the device is treated as gone from now on. PASSIVE_LEVEL.
    BOOLEAN CyclePort();

private:
    // Sends an internal port request to the lower device and waits for it. Built is FALSE when the request
    // could not be built.
    NTSTATUS SendPortRequest(ULONG IoControlCode, PVOID Argument1, BOOLEAN* Built);

    PDEVICE_OBJECT m_pLowerDevice;
    PFN_POWER_CHANGE m_pPowerChange;
    PVOID m_pPowerContext;
    mutable volatile LONG m_bPresent;
    volatile LONG m_bPortCycled;
    CKMutexLock m_PortLock;
};
