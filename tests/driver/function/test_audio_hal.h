// A HAL that entities can be given: it names the device object and, like the USB
// device object that aggregates a real HAL, answers IUsbDevice when it was given one.
#pragma once

#include "core/iaudio_hal.h"
#include "core/iusb_device.h"
#include "support/stub_audio_hal.h"

// The HAL holds a reference on the IUsbDevice from construction to destruction. Either pointer may
// be null.
class CTestAudioHal : public StubAudioHal, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CTestAudioHal(PDEVICE_OBJECT deviceObject, IUsbDevice* usb)
        : CUnknown(nullptr), m_pDeviceObject(deviceObject), m_pUsb(usb)
    {
        if (m_pUsb != nullptr) {
            m_pUsb->AddRef();
        }
    }
    ~CTestAudioHal() override
    {
        if (m_pUsb != nullptr) {
            m_pUsb->Release();
        }
    }

    NTSTATUS GetStreamEngine(ULONG, IStreamEngine** engine) override
    {
        // The out pointer is cleared when one is given, so a caller does not read a leftover value
        // from this always-failing call.
        if (engine != nullptr) {
            *engine = nullptr;
        }
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS GetNode(ULONG, ITopoNode** node) override
    {
        if (node != nullptr) {
            *node = nullptr;
        }
        return STATUS_UNSUCCESSFUL;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return m_pDeviceObject; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS InitFromDescriptors() override { return STATUS_NOT_IMPLEMENTED; }

private:
    PDEVICE_OBJECT m_pDeviceObject;
    IUsbDevice* m_pUsb;
};

inline NTSTATUS CTestAudioHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // IAudioHal and IUnknown resolve to this object, with a reference taken here.
    if (ppvObject != nullptr && (IsEqualGUIDAligned(riid, IID_IAudioHal) || IsEqualGUIDAligned(riid, IID_IUnknown))) {
        *ppvObject = static_cast<IAudioHal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (ppvObject != nullptr && m_pUsb != nullptr && IsEqualGUIDAligned(riid, IID_IUsbDevice)) {
        // IUsbDevice is delegated to the held device. The pointer returned, and its reference,
        // belong to that device rather than to this HAL.
        return m_pUsb->QueryInterface(riid, ppvObject);
    }
    // Any other interface, and IUsbDevice when no device was given, clears the out pointer and
    // fails with STATUS_INVALID_PARAMETER.
    if (ppvObject != nullptr) {
        *ppvObject = nullptr;
    }
    return STATUS_INVALID_PARAMETER;
}

inline IAudioHal* MakeTestAudioHal(PDEVICE_OBJECT deviceObject = nullptr, IUsbDevice* usb = nullptr)
{
    auto* hal = new (NonPagedPoolNx, MakePoolTag('T', 'e', 's', 't')) CTestAudioHal(deviceObject, usb);
    // The caller owns the single reference taken here and must end it with Release.
    hal->AddRef();
    return hal;
}
