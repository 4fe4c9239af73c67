// The device object's state duties: port checks and cycling, power changes, activity counts and selective
// suspend. What is here is the least the rest of the driver needs today; the recovery with port status requests,
// the idle request and the ASIO stops on power changes arrive with port recovery and selective suspend.
#include "core/usb_audio_device.h"

BOOLEAN CUsbAudioDevice::CheckPortStatus() { return m_PortRecovery.CheckPortStatus(); }

BOOLEAN CUsbAudioDevice::CyclePort() { return m_PortRecovery.CyclePort(); }

// A port reset took the device's state: the device HAL restores its controls through a power cycle.
void CUsbAudioDevice::PortPowerChange(PVOID Context, DEVICE_POWER_STATE State)
{
    auto* self = static_cast<CUsbAudioDevice*>(Context);
    if (self->m_pDeviceHalPower != nullptr) {
        POWER_STATE power;
        power.DeviceState = State;
        self->m_pDeviceHalPower->PowerChangeState(power);
    }
}

ULONG CUsbAudioDevice::AddActivity() { return static_cast<ULONG>(InterlockedIncrement(&m_ActivityCount)); }

ULONG CUsbAudioDevice::ReleaseActivity() { return static_cast<ULONG>(InterlockedDecrement(&m_ActivityCount)); }

NTSTATUS CUsbAudioDevice::CancelIdle()
{
    InterlockedIncrement(&m_BusyCount);
    InterlockedDecrement(&m_BusyCount);
    return STATUS_SUCCESS;
}

void CUsbAudioDevice::IdleTimerDpc(PKDPC, PVOID, PVOID, PVOID) {}

void CUsbAudioDevice::PowerChangeState(POWER_STATE NewState)
{
    if (NewState.DeviceState == m_PowerState) {
        return;
    }
    m_AsioLock.Lock();
    if (NewState.DeviceState == PowerDeviceD0) {
        if (m_pDeviceHalPower != nullptr) {
            m_pDeviceHalPower->PowerChangeState(NewState);
        }
        if (!m_bTimerResolutionHeld) {
            ExSetTimerResolution(10000, TRUE);
            m_bTimerResolutionHeld = TRUE;
        }
    } else {
        if (!CheckPortStatus() && m_pDeviceHalPower != nullptr) {
            m_pDeviceHalPower->PowerChangeState(NewState);
        }
        if (m_bTimerResolutionHeld) {
            ExSetTimerResolution(0, FALSE);
            m_bTimerResolutionHeld = FALSE;
        }
    }
    m_PowerState = NewState.DeviceState;
    m_AsioLock.Unlock();
}
