// CMiniportTopology: the device's topology miniport "GlobalTopo". Its filter description is built at Init from
// the HAL's node list: terminals become bridge pins, the other nodes (clocks aside) KS nodes, and the source
// links the connections. Its property handlers reach the nodes through their kind interfaces, and node changes
// that the HAL publishes become KSEVENT_CONTROL_CHANGE on the node.
#pragma once

#include "core/iaudio_hal.h"
#include "filters/isubdevice_info.h"
#include "function/node_interfaces.h"
#include "platform/portcls_topology.h"

inline constexpr ULONG TOPOLOGY_TAG = MakePoolTag('T', 'O', 'P', 'O');
inline constexpr ULONG TOPOLOGY_TEMP_TAG = MakePoolTag('T', 'e', 'm', 'p');
inline constexpr ULONG TOPOLOGY_NAME_CHARS = 51;
inline constexpr ULONG TOPOLOGY_INTERFACE_VERSION = 0x00030000;

// The interface class under which the control panel finds the device's filters.
DEFINE_GUID(KSCATEGORY_TOPOLOGY_ENUM, 0xBDF95D27, 0xB92C, 0x4A93, 0xB3, 0x82, 0x2E, 0xFF, 0xB5, 0x4B, 0x9A, 0xD1);
// The private property sets of the topology filter.
DEFINE_GUID(KSPROPSETID_TopologyPrivate, 0x1B4400F0, 0x9627, 0x4EE7, 0xA5, 0x93, 0xB3, 0x7C, 0x03, 0x4E, 0xF0, 0xDE);
DEFINE_GUID(KSPROPSETID_EndpointCapabilities, 0xA210D309, 0x0822, 0x456B, 0xBD, 0x3C, 0x21, 0x96, 0x56, 0x7C, 0xAD,
            0xA7);
DEFINE_GUID(KSPROPSETID_EffectId, 0x00A34C4A, 0x26E6, 0x4095, 0x98, 0xE9, 0x77, 0xFA, 0xE2, 0xF1, 0x1F, 0xB6);
DEFINE_GUID(KSPROPSETID_OutputType, 0xED76304D, 0xB322, 0x4ECB, 0x9B, 0xEF, 0x8E, 0x13, 0xC1, 0x46, 0x5F, 0x04);
DEFINE_GUID(KSPROPSETID_CustomNode, 0x369C31B9, 0x34E6, 0x4640, 0x99, 0xB6, 0xAD, 0xD1, 0x6C, 0xF1, 0x19, 0x94);
// Ids of the private sets.
inline constexpr ULONG TOPOLOGY_PRIVATE_VERSION = 2;
inline constexpr ULONG TOPOLOGY_PRIVATE_LEVEL = 3;
inline constexpr ULONG TOPOLOGY_PRIVATE_JACK_DESCRIPTION = 4;
inline constexpr ULONG ENDPOINT_CAPABILITIES = 1;
inline constexpr ULONG EFFECT_ID = 1;
inline constexpr ULONG OUTPUT_TYPE_KINDS = 1;
inline constexpr ULONG OUTPUT_TYPE_CURRENT = 2;
inline constexpr ULONG CUSTOM_NODE_NAME = 1;
inline constexpr ULONG CUSTOM_NODE_PARAMETER_COUNT = 2;
inline constexpr ULONG CUSTOM_NODE_PARAMETER_DESCRIPTION = 3;
inline constexpr ULONG CUSTOM_NODE_PARAMETERS = 4;

// The effect set GUIDs, which are also the KS names of those DEV_SPECIFIC nodes.
DEFINE_GUID(EFFECT_GAIN_PAD, 0xBAE3AD68, 0x0CB6, 0x4A9A, 0x94, 0xB5, 0x0B, 0xB6, 0x28, 0xC4, 0x1D, 0x7A);
DEFINE_GUID(EFFECT_OUTPUT_TYPE_SELECTOR, 0x0D18F5A4, 0x5721, 0x4A07, 0x92, 0xE5, 0x84, 0x30, 0x99, 0xFA, 0x8F, 0xDB);
DEFINE_GUID(EFFECT_VENDOR_SWITCH, 0xFDA49636, 0xC86D, 0x4E91, 0xA7, 0x07, 0xA1, 0x25, 0x2E, 0x3F, 0x19, 0xE6);
DEFINE_GUID(EFFECT_HAL_SWITCH, 0xDB357A6F, 0xC4B1, 0x4390, 0x8C, 0x07, 0xCB, 0xDF, 0xA9, 0xD5, 0xC0, 0x47);

// What a topology property handler serves: an item (set and id), the node kind it is served on (any when
// PROPERTY_ANY_NODE_KIND) and a value of the handler's own.
struct TopologyPropertyItem {
    const GUID* Set;
    ULONG Id;
    ULONG NodeKind;
    ULONG Use;
};
inline constexpr ULONG PROPERTY_ANY_NODE_KIND = MAXULONG;

// What a request names besides its item.
enum TOPOLOGY_PROPERTY_TARGET : ULONG {
    PROPERTY_TARGET_FILTER = 0,  // the filter itself, nothing to look up
    PROPERTY_TARGET_NODE = 1,    // the node of the request's Node
    PROPERTY_TARGET_PIN = 2,     // the pin whose id is the first ULONG of the instance
};

class CMiniportTopology;

// What the checks found: the miniport, the item's row, the node or pin's unit and the node's kind interface,
// whose reference is released with the target.
struct TopologyPropertyTarget {
    CMiniportTopology* Miniport = nullptr;
    const TopologyPropertyItem* Item = nullptr;
    ITopoNode* Unit = nullptr;
    PVOID Interface = nullptr;

    TopologyPropertyTarget() = default;
    TopologyPropertyTarget(const TopologyPropertyTarget&) = delete;
    TopologyPropertyTarget& operator=(const TopologyPropertyTarget&) = delete;
    ~TopologyPropertyTarget()
    {
        if (Interface != nullptr) {
            static_cast<IUnknown*>(Interface)->Release();
        }
    }
    template <typename T>
    T* As() const { return static_cast<T*>(Interface); }
};

// What a handler checks before it serves a request, in this order: the item is one of Items (any item when
// Items is NULL), else Refused; the miniport and the node or pin the request names, else Refused; the item's
// node kind, the verbs (one of Verbs asked, when not 0) and the value (at least MinValueSize bytes, when not 0),
// else STATUS_INVALID_PARAMETER; then the node's Interface, when not NULL, else the status of the query. Serve
// then answers the request.
struct TopologyPropertyRules {
    const TopologyPropertyItem* Items;
    ULONG ItemCount;
    NTSTATUS Refused;
    TOPOLOGY_PROPERTY_TARGET Target;
    ULONG Verbs;
    ULONG MinValueSize;
    const IID* Interface;
    NTSTATUS (*Serve)(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& target);
};

NTSTATUS CreateMiniportTopology(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);

class CMiniportTopology : public IMiniportTopology, public IPowerNotify, public ISubdeviceInfo, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()

    // The miniport is created zeroed.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void operator delete(void* p) noexcept { PoolObject::operator delete(p); }
    static void operator delete(void* p, POOL_TYPE, ULONG) noexcept { PoolObject::operator delete(p); }

    explicit CMiniportTopology(PUNKNOWN pUnknownOuter);
    ~CMiniportTopology() override;

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, KSDATAFORMAT* DataRange, KSDATAFORMAT* MatchingDataRange,
                                   ULONG OutputBufferLength, PVOID ResultantFormat,
                                   PULONG ResultantFormatLength) override;
    // IMiniportTopology
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;
    // IPowerNotify
    void PowerChangeNotify(POWER_STATE PowerState) override;
    // ISubdeviceInfo
    NTSTATUS FindBridgePin(ULONG* pin) override;
    NTSTATUS GetName(PWSTR* name) override;
    void ReleasePort() override;

    // Property handlers of the automation tables.
    static NTSTATUS PropertyHandlerLevel(PPCPROPERTY_REQUEST PropertyRequest);
    static NTSTATUS PropertyHandlerSwitch(PPCPROPERTY_REQUEST PropertyRequest);
    static NTSTATUS PropertyHandlerMux(PPCPROPERTY_REQUEST PropertyRequest);
    static NTSTATUS PropertyHandlerPrivate(PPCPROPERTY_REQUEST PropertyRequest);
    static NTSTATUS PropertyHandlerEffectId(PPCPROPERTY_REQUEST PropertyRequest);
    static NTSTATUS PropertyHandlerVersion(PPCPROPERTY_REQUEST PropertyRequest);
    static NTSTATUS PropertyHandlerJackPrivate(PPCPROPERTY_REQUEST PropertyRequest);
    static NTSTATUS PropertyHandlerJack(PPCPROPERTY_REQUEST PropertyRequest);
    static NTSTATUS PropertyHandlerPrivate2(PPCPROPERTY_REQUEST PropertyRequest);
    // KSEVENT_CONTROL_CHANGE on the nodes.
    static NTSTATUS EventHandler(PPCEVENT_REQUEST EventRequest);
    // Subscribed on the HAL's callback object: Argument1 is a NodeChangeNotification.
    static void ControlChangeCallback(PVOID CallbackContext, PVOID Argument1, PVOID Argument2);

    DEVICE_POWER_STATE GetPowerState() const { return m_DevicePowerState; }
    // KSEVENT_CONTROL_CHANGE on a KS node.
    NTSTATUS GenerateControlChange(ULONG nodeId);

private:
    // A pin or node entry: the unit (one reference) and its pin or node id.
    struct UnitEntry {
        LIST_ENTRY ListEntry;
        ITopoNode* pUnit;
        ULONG Index;
    };
    struct ConnectionEntry {
        LIST_ENTRY ListEntry;
        PCCONNECTION_DESCRIPTOR Connection;
    };

    // Description building.
    NTSTATUS CollectPins();
    NTSTATUS CollectNodes();
    NTSTATUS BuildFilterDescriptor();
    NTSTATUS BuildPinDescriptors();
    NTSTATUS BuildNodeDescriptors();
    NTSTATUS BuildConnections();
    NTSTATUS FillPinDescriptor(UnitEntry* entry, PCPIN_DESCRIPTOR* pin, GUID* name);
    NTSTATUS ReadPinName(PCWSTR valueName, ULONG pinId, BOOLEAN indexed, GUID* name, const GUID** result);
    NTSTATUS WalkUpstream(UnitEntry* node, ULONG depth);
    NTSTATUS AddConnection(ULONG fromNode, ULONG fromPin, ULONG toNode, ULONG toPin);
    void FreeDescriptors();
    void ReleaseInterfaces();

    // An entry for a unit (with a reference) at the head or the tail of a pin or node list; numbering the entries
    // by their position gives the pin or node ids, and the count.
    static NTSTATUS AddEntry(LIST_ENTRY* list, ITopoNode* unit, BOOLEAN atHead);
    static ULONG NumberEntries(LIST_ENTRY* list);

    // Lookups.
    static UnitEntry* FindById(LIST_ENTRY* list, ULONG unitId);
    static UnitEntry* FindByIndex(LIST_ENTRY* list, ULONG index);
    static CMiniportTopology* FromTarget(PUNKNOWN target);
    // Every property handler: the checks of its rules, then its Serve.
    static NTSTATUS ServeProperty(PPCPROPERTY_REQUEST r, const TopologyPropertyRules& rules);
    static NTSTATUS Preamble(PPCPROPERTY_REQUEST r, const TopologyPropertyRules& rules, TopologyPropertyTarget* target);

    PCFILTER_DESCRIPTOR* m_pFilterDescriptor;
    PCPIN_DESCRIPTOR* m_pPinDescriptors;
    PCNODE_DESCRIPTOR* m_pNodeDescriptors;
    PCCONNECTION_DESCRIPTOR* m_pConnectionDescriptors;
    PPORTTOPOLOGY m_pPort;
    PPORTEVENTS m_pPortEvents;
    PWSTR m_pName;
    PVOID m_CallbackHandle;
    IAudioHal* m_pHal;
    DEVICE_POWER_STATE m_DevicePowerState;
    LIST_ENTRY m_PinList;
    LIST_ENTRY m_NodeList;
    LIST_ENTRY m_ConnectionList;
    ULONG m_PinCount;
    ULONG m_NodeCount;
    ULONG m_ConnectionCount;
    GUID* m_pPinNames;   // one per pin descriptor, for names read at run time
    GUID* m_pNodeNames;  // one per node descriptor, for custom node names
};
