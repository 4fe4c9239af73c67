// The USB access a HAL hands to its entities, for tests: every URB goes to a simulated device and is answered at
// once (a request the device leaves pending comes back cancelled, as the real wait would end it).
#pragma once

#include "core/iusb_device.h"
#include "usb/usb_device.h"

// Holds the simulated device by reference, so that device must outlive this object. The control
// interface number is fixed at construction and fills the low byte of wIndex in the unit requests.
class CTestUsbDevice : public IUsbDevice, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CTestUsbDevice(sim::UsbDevice& device, UCHAR controlInterface)
        : CUnknown(nullptr), m_device(device), m_controlInterface(controlInterface)
    {
    }

    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override { return nullptr; }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return nullptr; }
    UCHAR GetControlInterfaceNumber() override { return m_controlInterface; }
    NTSTATUS SetPresent(BOOLEAN) override { return STATUS_SUCCESS; }
    NTSTATUS CallDriver(PIRP) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SubmitUrb(PURB urb) override
    {
        // Counted before processing, so Submitted() also includes URBs that the device fails or
        // leaves pending.
        ++m_submitted;
        sim::UsbAnswer answer = m_device.Process(urb, 0);
        // A pending answer becomes STATUS_CANCELLED at once, so no caller ever waits on this
        // device.
        return answer.pending ? STATUS_CANCELLED : answer.status;
    }
    // Reports frame 0 on every call.
    NTSTATUS GetCurrentFrame(ULONG* frame) override
    {
        *frame = 0;
        return STATUS_SUCCESS;
    }
    PIRP AllocateIrp() override { return nullptr; }
    NTSTATUS FreeIrp(PIRP) override { return STATUS_SUCCESS; }
    BOOLEAN IsHighSpeed() override { return m_device.HighSpeed(); }
    BOOLEAN CheckPortStatus() override { return FALSE; }
    BOOLEAN CyclePort() override { return FALSE; }
    PDEVICE_OBJECT GetLowerDevice() override { return nullptr; }
    ULONG AddActivity() override { return 1; }
    ULONG ReleaseActivity() override { return 0; }

    // Lets a test check how many URBs reached the device, for instance that a request was skipped.
    ULONG Submitted() const { return m_submitted; }

private:
    sim::UsbDevice& m_device;
    UCHAR m_controlInterface;
    ULONG m_submitted = 0;
};

inline NTSTATUS CTestUsbDevice::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // IUnknown and IUsbDevice share one pointer, and each answer adds a reference that the caller
    // must release. Any other interface clears *ppvObject and fails.
    if (IsEqualGUIDAligned(riid, IID_IUsbDevice) || IsEqualGUIDAligned(riid, IID_IUnknown)) {
        *ppvObject = static_cast<IUsbDevice*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppvObject = nullptr;
    return STATUS_INVALID_PARAMETER;
}
