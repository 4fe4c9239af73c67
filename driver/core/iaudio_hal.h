// IAudioHal: how the rest of the driver sees one audio device (its stream engines, topology nodes, device
// objects, start and stop, node-change notifications and capability records), and the records it hands out.
#pragma once

#include "platform/kernel.h"
#include "platform/portcls.h"

struct IStreamEngine;
struct ITopoNode;
struct KSCOMPONENTID;

DEFINE_GUID(IID_IAudioHal, 0x7284B608, 0x74F9, 0x4B95, 0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58);

// Flags of HalCapabilities: the endpoint can serve ASIO.
#define HAL_CAPABILITY_ASIO 0x2ull

// The capability record of an endpoint or terminal; the control panel receives it whole.
struct HalCapabilities {
    ULONG FeatureMask;    // feature bits filled by the device HAL
    UCHAR Reserved[12];   // zero
    ULONGLONG Value;      // device-HAL value, passed on unread
    ULONGLONG Flags;      // HAL_CAPABILITY_ASIO
};
static_assert(sizeof(HalCapabilities) == 32, "HalCapabilities is 32 bytes");

// Published on the HAL's callback object when a node's value changes (ExNotifyCallback(object, record, NULL)).
#define NODE_CHANGE_TYPE 1
#define NODE_CHANGE_SUBTYPE_VALUE 1
struct NodeChangeNotification {
    ULONG Type;      // NODE_CHANGE_TYPE
    ULONG Subtype;   // NODE_CHANGE_SUBTYPE_VALUE
    ULONG NodeId;    // ITopoNode id of the changed node
    ULONGLONG Reserved;
};

struct IAudioHal : public IUnknown {
    virtual NTSTATUS GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities) = 0;
    virtual NTSTATUS GetComponentId(KSCOMPONENTID* ComponentId) = 0;
    virtual ULONG GetStreamEngineCount() = 0;
    // Borrowed pointers: no reference is added.
    virtual NTSTATUS GetStreamEngine(ULONG Index, IStreamEngine** Engine) = 0;
    virtual ULONG GetNodeCount() = 0;
    virtual NTSTATUS GetNode(ULONG Index, ITopoNode** Node) = 0;
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    virtual NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT LowerDevice,
                          PDEVICE_OBJECT PhysicalDevice) = 0;
    virtual NTSTATUS Start() = 0;
    virtual NTSTATUS Stop() = 0;
    virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration) = 0;
    virtual NTSTATUS UnregisterCallback(PVOID Registration) = 0;
    virtual NTSTATUS CancelIdle() = 0;
    // The two device-specific steps of Init.
    virtual NTSTATUS InitFromDescriptors() = 0;
    virtual NTSTATUS LinkNodes() = 0;
    virtual NTSTATUS GetCapabilities(ULONG Direction, ULONG EndpointKind, HalCapabilities* Capabilities) = 0;
};
using PAUDIOHAL = IAudioHal*;
