// CAudioHal: the base of every HAL (the USB device object and the device HALs). It owns the node list and the
// stream-engine list, creates the HAL's callback object for node-change notifications, and runs the fixed
// initialisation whose two device-specific steps (InitFromDescriptors, LinkNodes) are virtual.
#pragma once

#include "core/iaudio_hal.h"
#include "core/ptr_list.h"

struct ISelectorNode;

inline constexpr ULONG HAL_BASE_TAG = MakePoolTag('H', 'A', 'L', 'B');
// Temporary name buffers (callback-object and endpoint names), in wide characters.
inline constexpr ULONG TEMP_NAME_TAG = MakePoolTag('T', 'e', 'm', 'p');
inline constexpr ULONG TEMP_NAME_CHARS = 51;
// Selectors with more sources than this are not linked to the nodes on their inputs.
inline constexpr ULONG MAX_LINKED_SELECTOR_SOURCES = 10;

class CAudioHal : public IAudioHal, public IAdapterPowerManagement, public CUnknown {
public:
    explicit CAudioHal(PUNKNOWN UnknownOuter);
    ~CAudioHal() override;

    DECLARE_STD_UNKNOWN()

    // IAudioHal
    NTSTATUS GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities) override;
    NTSTATUS GetComponentId(KSCOMPONENTID* ComponentId) override;
    ULONG GetStreamEngineCount() override;
    NTSTATUS GetStreamEngine(ULONG Index, IStreamEngine** Engine) override;
    ULONG GetNodeCount() override;
    NTSTATUS GetNode(ULONG Index, ITopoNode** Node) override;
    PDEVICE_OBJECT GetDeviceObject() override;
    NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT LowerDevice,
                  PDEVICE_OBJECT PhysicalDevice) override;
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration) override;
    NTSTATUS UnregisterCallback(PVOID Registration) override;
    NTSTATUS CancelIdle() override;
    NTSTATUS InitFromDescriptors() override;
    NTSTATUS LinkNodes() override;
    NTSTATUS GetCapabilities(ULONG Direction, ULONG EndpointKind, HalCapabilities* Capabilities) override;

    // IAdapterPowerManagement: PowerChangeState is the subclass's.
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // The last node of the list whose id matches (borrowed); STATUS_UNSUCCESSFUL when none does.
    NTSTATUS FindNodeById(ULONG Id, ITopoNode** Node);
    // Append with a reference of the list's own.
    NTSTATUS AddNode(ITopoNode* Node);
    NTSTATUS AddStreamEngine(IStreamEngine* Engine);
    // Takes an engine off the list and drops the list's reference; FALSE when the list does not hold it.
    BOOLEAN RemoveStreamEngine(IStreamEngine* Engine);
    void ReleaseNodes();
    void ReleaseStreamEngines();
    // ApplyAll on every node in list order; the first failure stops it and is returned.
    NTSTATUS ApplyNodes();

protected:
    PDEVICE_OBJECT m_pDeviceObject;
    PDEVICE_OBJECT m_pLowerDevice;
    PDEVICE_OBJECT m_pPhysicalDevice;
    DEVICE_POWER_STATE m_PowerState;
    PCALLBACK_OBJECT m_pCallbackObject;
    CPtrList* m_pNodeList;
    CPtrList* m_pEngineList;
    HalCapabilities m_Capabilities;

    // Lists of interface pointers that hold one reference per element (the device HALs keep more of them).
    static NTSTATUS GetElement(CPtrList* List, ULONG Index, PVOID* Element);
    static NTSTATUS Append(CPtrList* List, IUnknown* Object);

private:
    void FreeLists();
    NTSTATUS CreateCallbackObject();
    // Links the node that feeds a selector input (and, first, the single-input nodes upstream of it).
    void LinkSelectorInput(ISelectorNode* Selector, ULONG Input, ULONG SourceId, ULONG Depth);
};
