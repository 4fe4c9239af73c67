// The inert part of every HAL stand-in: each IAudioHal operation answered as by a HAL without a device (no
// engines, no nodes, no device object, nothing to start, no callback object). A stand-in derives from it beside
// CUnknown and overrides only what its tests look at.
#pragma once

#include "core/iaudio_hal.h"

struct StubAudioHal : public IAudioHal {
    NTSTATUS GetStreamEngineCapabilities(ULONG, HalCapabilities*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_INVALID_DEVICE_REQUEST; }
    ULONG GetStreamEngineCount() override { return 0; }
    NTSTATUS GetStreamEngine(ULONG, IStreamEngine** engine) override
    {
        if (engine != nullptr) {
            *engine = nullptr;
        }
        return STATUS_INVALID_PARAMETER;
    }
    ULONG GetNodeCount() override { return 0; }
    NTSTATUS GetNode(ULONG, ITopoNode** node) override
    {
        if (node != nullptr) {
            *node = nullptr;
        }
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT GetDeviceObject() override { return nullptr; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS CancelIdle() override { return STATUS_SUCCESS; }
    NTSTATUS InitFromDescriptors() override { return STATUS_SUCCESS; }
    NTSTATUS LinkNodes() override { return STATUS_SUCCESS; }
    NTSTATUS GetCapabilities(ULONG, ULONG, HalCapabilities*) override { return STATUS_NOT_IMPLEMENTED; }
};
