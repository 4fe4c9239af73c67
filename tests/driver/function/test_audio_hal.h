// A HAL that entities can be given: it only counts the nodes added to it and names the device object.
#pragma once

#include "core/iaudio_hal.h"

class CTestAudioHal : public IAudioHal, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestAudioHal(PDEVICE_OBJECT deviceObject) : CUnknown(nullptr), m_pDeviceObject(deviceObject) {}

    NTSTATUS GetStreamEngineCapabilities(ULONG, HalCapabilities*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_INVALID_DEVICE_REQUEST; }
    ULONG GetStreamEngineCount() override { return 0; }
    NTSTATUS GetStreamEngine(ULONG, IStreamEngine** engine) override
    {
        if (engine != nullptr) {
            *engine = nullptr;
        }
        return STATUS_UNSUCCESSFUL;
    }
    ULONG GetNodeCount() override { return m_ulNodes; }
    NTSTATUS GetNode(ULONG, ITopoNode** node) override
    {
        if (node != nullptr) {
            *node = nullptr;
        }
        return STATUS_UNSUCCESSFUL;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return m_pDeviceObject; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS CancelIdle() override { return STATUS_SUCCESS; }
    NTSTATUS InitFromDescriptors() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS LinkNodes() override { return STATUS_SUCCESS; }
    NTSTATUS GetCapabilities(ULONG, ULONG, HalCapabilities*) override { return STATUS_NOT_IMPLEMENTED; }

    // What a builder's AddNode on the HAL would do to the count (the next free node id).
    void CountNode() { ++m_ulNodes; }

private:
    PDEVICE_OBJECT m_pDeviceObject;
    ULONG m_ulNodes = 0;
};

inline NTSTATUS CTestAudioHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject != nullptr && (IsEqualGUIDAligned(riid, IID_IAudioHal) || IsEqualGUIDAligned(riid, IID_IUnknown))) {
        *ppvObject = static_cast<IAudioHal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (ppvObject != nullptr) {
        *ppvObject = nullptr;
    }
    return STATUS_INVALID_PARAMETER;
}

inline IAudioHal* MakeTestAudioHal(PDEVICE_OBJECT deviceObject = nullptr)
{
    auto* hal = new (NonPagedPoolNx, MakePoolTag('T', 'e', 's', 't')) CTestAudioHal(deviceObject);
    hal->AddRef();
    return hal;
}
