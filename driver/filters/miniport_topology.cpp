// CMiniportTopology: creation, the filter description built from the HAL's nodes, and teardown.
#include "filters/miniport_topology.h"

#include "core/settings_registry.h"
#include "filters/topology_automation.h"
#include "function/node_kinds.h"

namespace {

// Returns a zero-filled paged-pool array of count elements under TOPOLOGY_TAG, or NULL when the
// pool allocation fails. Each array it returns is freed through FreeArray with the same tag.
template <typename T>
T* AllocateArray(ULONG count)
{
    auto* p = static_cast<T*>(ExAllocatePoolWithTag(PagedPool, sizeof(T) * count, TOPOLOGY_TAG));
    if (p != nullptr) {
        RtlZeroMemory(p, sizeof(T) * count);
    }
    return p;
}

// A descriptor array of count entries and one name GUID per descriptor; none at all when count is 0.
template <typename T>
NTSTATUS AllocateDescriptors(ULONG count, T** descriptors, GUID** names)
{
    // With count 0, both outputs keep their zeroed NULL, and the matching count in the filter
    // descriptor is 0 too.
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    *descriptors = AllocateArray<T>(count);
    *names = AllocateArray<GUID>(count);
    // Both arrays are tried even when the first fails. Whichever one succeeded stays in its member
    // and is freed by FreeDescriptors, which BuildFilterDescriptor calls on any failure.
    return *descriptors != nullptr && *names != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The pointer is taken by reference, so the member itself is cleared. A second call, or a call on
// NULL, does nothing, which lets both Init's failure path and the destructor call FreeDescriptors.
template <typename T>
void FreeArray(T*& p)
{
    if (p != nullptr) {
        ExFreePoolWithTag(p, TOPOLOGY_TAG);
        p = nullptr;
    }
}

}  // namespace

// Creates the miniport through the class's zeroing operator new, so every member the constructor
// leaves alone starts as NULL or 0. The reference taken at the end is the one handed back in
// *Unknown, and the caller owns it. ClassId is not used.
NTSTATUS CreateMiniportTopology(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    PAGED_CODE();
    if (Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = nullptr;
    auto* miniport = new (PoolType, TOPOLOGY_TAG) CMiniportTopology(UnknownOuter);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = miniport->GetNonDelegatingUnknown();
    miniport->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// The whole allocation is zeroed before the constructor runs. The descriptor pointers, counts,
// port, HAL and callback handle all rely on starting as NULL or 0.
void* CMiniportTopology::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    void* p = ExAllocatePoolWithTag(poolType, size, tag);
    if (p != nullptr) {
        RtlZeroMemory(p, size);
    }
    return p;
}

CMiniportTopology::CMiniportTopology(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    // The lists are initialised here rather than in Init, so the destructor can walk them even
    // when Init never ran or failed early.
    m_DevicePowerState = PowerDeviceD0;
    InitializeListHead(&m_PinList);
    InitializeListHead(&m_NodeList);
    InitializeListHead(&m_ConnectionList);
}

CMiniportTopology::~CMiniportTopology()
{
    PAGED_CODE();
    // The callback was registered with this object as its context, so it is unregistered first,
    // while m_pHal is still held.
    if (m_CallbackHandle != nullptr && m_pHal != nullptr) {
        m_pHal->UnregisterCallback(m_CallbackHandle);
        m_CallbackHandle = nullptr;
    }
    // If an installer already called ReleasePort, both pointers are NULL and this does nothing.
    ReleasePort();
    FreeDescriptors();
    while (!IsListEmpty(&m_ConnectionList)) {
        PLIST_ENTRY e = RemoveHeadList(&m_ConnectionList);
        ExFreePoolWithTag(CONTAINING_RECORD(e, ConnectionEntry, ListEntry), TOPOLOGY_TAG);
    }
    // Each unit entry holds the one unit reference that AddEntry took, so it is released before
    // the entry is freed. The HAL that supplied the units is released only after all of them.
    LIST_ENTRY* unitLists[] = {&m_NodeList, &m_PinList};
    for (LIST_ENTRY* list : unitLists) {
        while (!IsListEmpty(list)) {
            auto* entry = CONTAINING_RECORD(RemoveHeadList(list), UnitEntry, ListEntry);
            entry->pUnit->Release();
            ExFreePoolWithTag(entry, TOPOLOGY_TAG);
        }
    }
    FreeArray(m_pName);
    if (m_pHal != nullptr) {
        m_pHal->Release();
        m_pHal = nullptr;
    }
}

NTSTATUS CMiniportTopology::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // IUnknown, IMiniport and IMiniportTopology all resolve to the same IMiniportTopology pointer.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMiniport) ||
        IsEqualGUID(riid, IID_IMiniportTopology)) {
        *ppvObject = static_cast<IMiniportTopology*>(this);
    } else if (IsEqualGUID(riid, IID_IPowerNotify)) {
        *ppvObject = static_cast<IPowerNotify*>(this);
    } else if (IsEqualGUID(riid, IID_ISubdeviceInfo)) {
        *ppvObject = static_cast<ISubdeviceInfo*>(this);
    } else {
        *ppvObject = nullptr;
        // An unknown IID is answered with STATUS_INVALID_PARAMETER and a NULL *ppvObject, and no
        // reference is taken.
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    PAGED_CODE();
    if (Description == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // m_pFilterDescriptor stays NULL until an Init succeeds, because Init's failure path frees it.
    // Until then the port is refused with STATUS_DEVICE_CONFIGURATION_ERROR.
    if (m_pFilterDescriptor == nullptr) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    *Description = m_pFilterDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::DataRangeIntersection(ULONG, KSDATAFORMAT*, KSDATAFORMAT*, ULONG, PVOID, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;  // the port's default intersection serves the analog bridge ranges
}

void CMiniportTopology::PowerChangeNotify(POWER_STATE PowerState)
{
    const DEVICE_POWER_STATE state = PowerState.DeviceState;
    // Only D0 through D3 are recorded; any other value, or a repeat of the current state, is
    // ignored. Nothing but the stored state changes here.
    if (state != m_DevicePowerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) {
        m_DevicePowerState = state;
    }
}

NTSTATUS CMiniportTopology::FindBridgePin(ULONG* pin)
{
    PAGED_CODE();
    if (pin == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsListEmpty(&m_PinList)) {
        return STATUS_UNSUCCESSFUL;
    }
    // *pin is both input and output. It is zeroed before the lookup, so a failed lookup leaves 0.
    // For example, a unit id of 5 whose entry was numbered 2 by NumberEntries returns 2.
    const ULONG unitId = *pin;
    *pin = 0;
    UnitEntry* entry = FindById(&m_PinList, unitId);
    if (entry == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *pin = entry->Index;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::GetName(PWSTR* name)
{
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *name = m_pName;
    return STATUS_SUCCESS;
}

void CMiniportTopology::ReleasePort()
{
    // Both pointers are cleared as they are released, so the destructor's later call, or a second
    // call from an installer, does nothing.
    if (m_pPortEvents != nullptr) {
        m_pPortEvents->Release();
        m_pPortEvents = nullptr;
    }
    if (m_pPort != nullptr) {
        m_pPort->Release();
        m_pPort = nullptr;
    }
}

NTSTATUS CMiniportTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    if (Port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The port reference is taken before anything else can fail, so ReleaseInterfaces on the
    // failure path always has it to drop.
    m_pPort = Port;
    m_pPort->AddRef();

    NTSTATUS status = UnknownAdapter == nullptr
                          ? STATUS_INVALID_PARAMETER
                          : UnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pHal));
    if (NT_SUCCESS(status)) {
        // Pins are collected before nodes because WalkUpstream and FindBridgePin look sources up
        // in the pin list.
        status = CollectPins();
    }
    if (NT_SUCCESS(status)) {
        status = CollectNodes();
    }
    if (NT_SUCCESS(status)) {
        status = BuildFilterDescriptor();
    }
    if (NT_SUCCESS(status)) {
        // The name is composed as "GlobalTopo" in a buffer of TOPOLOGY_NAME_CHARS wide characters,
        // which includes the terminator.
        m_pName = AllocateArray<WCHAR>(TOPOLOGY_NAME_CHARS);
        status = m_pName == nullptr ? STATUS_INSUFFICIENT_RESOURCES
                                    : RtlStringCchPrintfW(m_pName, TOPOLOGY_NAME_CHARS, u"%s%s", u"Global", u"Topo");
    }
    if (NT_SUCCESS(status)) {
        status = m_pPort->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_pPortEvents));
    }
    if (NT_SUCCESS(status)) {
        // Registration is the last step, so the callback can arrive only once the descriptor, name
        // and port events all exist.
        status = m_pHal->RegisterCallback(ControlChangeCallback, this, &m_CallbackHandle);
    }
    if (!NT_SUCCESS(status)) {
        // The miniport is left without a description; the pin and node entries stay until destruction.
        // Everything released here is cleared so that the destructor does not release it again.
        FreeDescriptors();
        FreeArray(m_pName);
        // On this path the registration either failed or was never attempted, so the handle is
        // cleared to stop the destructor from unregistering it.
        m_CallbackHandle = nullptr;
        ReleaseInterfaces();
    }
    return status;
}

void CMiniportTopology::ReleaseInterfaces()
{
    if (m_pHal != nullptr) {
        m_pHal->Release();
        m_pHal = nullptr;
    }
    ReleasePort();
}

void CMiniportTopology::FreeDescriptors()
{
    // All six arrays are cleared to NULL, so GetDescription then refuses and a repeat call does
    // nothing.
    FreeArray(m_pFilterDescriptor);
    FreeArray(m_pConnectionDescriptors);
    FreeArray(m_pNodeDescriptors);
    FreeArray(m_pPinDescriptors);
    FreeArray(m_pPinNames);
    FreeArray(m_pNodeNames);
}

CMiniportTopology::UnitEntry* CMiniportTopology::FindById(LIST_ENTRY* list, ULONG unitId)
{
    // A linear search that returns the first entry whose unit reports unitId, or NULL.
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, UnitEntry, ListEntry);
        if (entry->pUnit->GetId() == unitId) {
            return entry;
        }
    }
    return nullptr;
}

CMiniportTopology::UnitEntry* CMiniportTopology::FindByIndex(LIST_ENTRY* list, ULONG index)
{
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, UnitEntry, ListEntry);
        // Matches the id that NumberEntries assigned, not the unit's own id.
        if (entry->Index == index) {
            return entry;
        }
    }
    return nullptr;
}

NTSTATUS CMiniportTopology::AddEntry(LIST_ENTRY* list, ITopoNode* unit, BOOLEAN atHead)
{
    auto* entry = AllocateArray<UnitEntry>(1);
    if (entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->pUnit = unit;
    // The entry takes a reference of its own, which is released in the destructor.
    unit->AddRef();
    if (atHead) {
        InsertHeadList(list, &entry->ListEntry);
    } else {
        InsertTailList(list, &entry->ListEntry);
    }
    return STATUS_SUCCESS;
}

ULONG CMiniportTopology::NumberEntries(LIST_ENTRY* list)
{
    ULONG count = 0;
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        // Ids follow list order from 0. A list A, B, C numbers them 0, 1, 2 and returns 3.
        CONTAINING_RECORD(e, UnitEntry, ListEntry)->Index = count++;
    }
    return count;
}

NTSTATUS CMiniportTopology::CollectPins()
{
    const ULONG count = m_pHal->GetNodeCount();
    for (ULONG i = 0; i < count; ++i) {
        ITopoNode* node = nullptr;
        // A node the HAL fails to return is skipped. A terminal whose endpoint kind cannot be
        // read, however, aborts Init.
        if (!NT_SUCCESS(m_pHal->GetNode(i, &node)) || node == nullptr) {
            continue;
        }
        const ULONG kind = node->GetKind();
        if (kind != NODE_KIND_INPUT_TERMINAL && kind != NODE_KIND_OUTPUT_TERMINAL) {
            continue;
        }
        ITerminalNode* terminal = nullptr;
        if (!NT_SUCCESS(node->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG endpointKind = 0;
        NTSTATUS status = terminal->GetKind(&endpointKind);
        terminal->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Streaming terminals go to the head so they take the lowest pin ids. HAL order T1
        // (analog), T2 (stream), T3 (analog) gives the list T2, T1, T3, so the pin ids are T2=0,
        // T1=1, T3=2.
        status = AddEntry(&m_PinList, node, endpointKind == ENDPOINT_KIND_STREAM);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    m_PinCount = NumberEntries(&m_PinList);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::CollectNodes()
{
    const ULONG count = m_pHal->GetNodeCount();
    for (ULONG i = 0; i < count; ++i) {
        ITopoNode* node = nullptr;
        if (!NT_SUCCESS(m_pHal->GetNode(i, &node)) || node == nullptr) {
            continue;
        }
        const ULONG kind = node->GetKind();
        // Every node except terminals and clocks becomes a KS node.
        if (kind == NODE_KIND_INPUT_TERMINAL || kind == NODE_KIND_OUTPUT_TERMINAL || kind == NODE_KIND_CLOCK) {
            continue;
        }
        // Head insertion numbers the nodes in reverse of HAL order. HAL nodes N0, N1, N2 get ids
        // 2, 1, 0.
        NTSTATUS status = AddEntry(&m_NodeList, node, TRUE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    m_NodeCount = NumberEntries(&m_NodeList);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::BuildFilterDescriptor()
{
    m_pFilterDescriptor = AllocateArray<PCFILTER_DESCRIPTOR>(1);
    if (m_pFilterDescriptor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Connections come last because they use the indices of both lists. Any failure frees every
    // array, the filter descriptor included.
    NTSTATUS status = BuildPinDescriptors();
    if (NT_SUCCESS(status)) {
        status = BuildNodeDescriptors();
    }
    if (NT_SUCCESS(status)) {
        status = BuildConnections();
    }
    if (!NT_SUCCESS(status)) {
        FreeDescriptors();
        return status;
    }
    PCFILTER_DESCRIPTOR* d = m_pFilterDescriptor;
    d->Version = 0;
    d->AutomationTable = &g_TopologyFilterAutomation;
    d->PinSize = sizeof(PCPIN_DESCRIPTOR);
    d->PinCount = m_PinCount;
    d->Pins = m_pPinDescriptors;
    d->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    d->NodeCount = m_NodeCount;
    d->Nodes = m_pNodeDescriptors;
    d->ConnectionCount = m_ConnectionCount;
    d->Connections = m_pConnectionDescriptors;
    d->CategoryCount = TOPOLOGY_CATEGORY_COUNT;
    d->Categories = g_TopologyCategories;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::BuildPinDescriptors()
{
    NTSTATUS status = AllocateDescriptors(m_PinCount, &m_pPinDescriptors, &m_pPinNames);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (PLIST_ENTRY e = m_PinList.Flink; e != &m_PinList; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, UnitEntry, ListEntry);
        // Descriptors are stored by entry->Index, so the array position equals the pin id that
        // FindBridgePin returns.
        status = FillPinDescriptor(entry, &m_pPinDescriptors[entry->Index], &m_pPinNames[entry->Index]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::ReadPinName(PCWSTR valueName, ULONG pinId, BOOLEAN indexed, GUID* name,
                                        const GUID** result)
{
    WCHAR indexedName[32];
    if (indexed) {
        // An indexed value name takes the pin id as two digits, so "Name" for pin 3 becomes
        // "Name_03".
        NTSTATUS status = RtlStringCchPrintfW(indexedName, ARRAYSIZE(indexedName), u"%s_%02d", valueName, pinId);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        valueName = indexedName;
    }
    // Exactly sizeof(GUID) bytes are read into name. A failed read leaves *result as it was and
    // still returns success; only a formatting failure is returned.
    if (NT_SUCCESS(RegistryAccessSettings(m_pHal->GetDeviceObject(), REGISTRY_READ, name, sizeof(GUID), valueName))) {
        *result = name;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::FillPinDescriptor(UnitEntry* entry, PCPIN_DESCRIPTOR* pin, GUID* name)
{
    ITerminalNode* terminal = nullptr;
    NTSTATUS status = entry->pUnit->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG endpointKind = 0;
    status = terminal->GetKind(&endpointKind);
    terminal->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const BOOLEAN output = entry->pUnit->GetKind() == NODE_KIND_OUTPUT_TERMINAL;
    // The lookup's row can differ depending on whether the Vista DDI is available.
    const BOOLEAN vista = RtlIsNtDdiVersionAvailable(NTDDI_VISTA);

    KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    ks.DataRangesCount = 1;
    ks.DataRanges = g_TopologyBridgeDataRanges;
    ks.Communication = KSPIN_COMMUNICATION_NONE;
    ks.DataFlow = output ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    ks.Name = nullptr;

    const TopologyPinKind* row = FindTopologyPinKind(endpointKind, vista);
    if (row == nullptr) {
        // An endpoint kind with no row fails the whole description, and with it Init.
        return STATUS_INVALID_PARAMETER;
    }
    const TopologyPinName& pinName = output ? row->Output : row->Input;
    ks.Category = row->Category;
    ks.Name = pinName.Default;
    if (pinName.SettingsValue != nullptr) {
        // The value is read into the pin's own name, which holds the default until then.
        if (pinName.Default != nullptr) {
            *name = *pinName.Default;
            ks.Name = name;
        }
        status = ReadPinName(pinName.SettingsValue, entry->Index, pinName.Indexed, name, &ks.Name);
    }
    return status;
}

NTSTATUS CMiniportTopology::BuildNodeDescriptors()
{
    NTSTATUS status = AllocateDescriptors(m_NodeCount, &m_pNodeDescriptors, &m_pNodeNames);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (PLIST_ENTRY e = m_NodeList.Flink; e != &m_NodeList; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, UnitEntry, ListEntry);
        const ULONG kind = entry->pUnit->GetKind();
        // The row is chosen by both the node kind and its source count. Custom nodes then replace
        // the row's name with their own, kept in m_pNodeNames.
        const TopologyNodeKind* ks = FindTopologyNodeKind(kind, entry->pUnit->GetSourceCount());
        if (ks == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        PCNODE_DESCRIPTOR& node = m_pNodeDescriptors[entry->Index];
        node.Flags = 0;
        node.AutomationTable = ks->AutomationTable;
        node.Type = ks->Type;
        node.Name = ks->Name;
        if (kind == NODE_KIND_CUSTOM) {
            ICustomNode* custom = nullptr;
            status = entry->pUnit->QueryInterface(IID_ICustomNode, reinterpret_cast<PVOID*>(&custom));
            if (!NT_SUCCESS(status)) {
                return status;
            }
            status = custom->GetNodeName(&m_pNodeNames[entry->Index]);
            custom->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
            node.Name = &m_pNodeNames[entry->Index];
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::AddConnection(ULONG fromNode, ULONG fromPin, ULONG toNode, ULONG toPin)
{
    // Duplicates are found by a linear scan of all four fields, so m_ConnectionCount counts
    // distinct connections only.
    for (PLIST_ENTRY e = m_ConnectionList.Flink; e != &m_ConnectionList; e = e->Flink) {
        const PCCONNECTION_DESCRIPTOR& c = CONTAINING_RECORD(e, ConnectionEntry, ListEntry)->Connection;
        if (c.FromNode == fromNode && c.FromNodePin == fromPin && c.ToNode == toNode && c.ToNodePin == toPin) {
            return STATUS_SUCCESS;  // a node reached along several paths is connected once
        }
    }
    auto* entry = AllocateArray<ConnectionEntry>(1);
    if (entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Connection = {fromNode, fromPin, toNode, toPin};
    // Head insertion means the final array lists connections from the most recently added to the
    // first.
    InsertHeadList(&m_ConnectionList, &entry->ListEntry);
    ++m_ConnectionCount;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportTopology::WalkUpstream(UnitEntry* node, ULONG depth)
{
    // A walk longer than the node count has gone round a cycle in the unit graph.
    if (depth > m_NodeCount) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG count = node->pUnit->GetSourceCount();
    if (count == 0) {
        // A node without sources is fed by the pin of its own unit when there is one; otherwise its input stays
        // unconnected.
        UnitEntry* pin = FindById(&m_PinList, node->pUnit->GetId());
        // A node without sources is fed from the pin into its input pin 1, since pin 0 is a node's
        // output in every connection made here.
        return pin == nullptr ? STATUS_SUCCESS : AddConnection(PCFILTER_NODE, pin->Index, node->Index, 1);
    }
    ULONG* ids = AllocateArray<ULONG>(count);
    if (ids == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // fetched is in/out: the capacity on entry and the number of ids filled on return. Only that
    // many are walked.
    ULONG fetched = count;
    NTSTATUS status = node->pUnit->GetSources(&fetched, ids);
    for (ULONG j = 0; NT_SUCCESS(status) && j < fetched; ++j) {
        if (UnitEntry* source = FindById(&m_NodeList, ids[j])) {
            status = WalkUpstream(source, depth + 1);
            if (NT_SUCCESS(status)) {
                // Source j feeds input pin j + 1. A mixer with sources A and B gets A on pin 1 and
                // B on pin 2.
                status = AddConnection(source->Index, 0, node->Index, j + 1);
            }
        } else if (UnitEntry* pin = FindById(&m_PinList, ids[j])) {
            status = AddConnection(PCFILTER_NODE, pin->Index, node->Index, j + 1);
        } else {
            // A source that is neither a node nor a pin fails the whole build.
            status = STATUS_UNSUCCESSFUL;
        }
    }
    FreeArray(ids);
    return status;
}

NTSTATUS CMiniportTopology::BuildConnections()
{
    BOOLEAN anyOutput = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    for (PLIST_ENTRY e = m_PinList.Flink; NT_SUCCESS(status) && e != &m_PinList; e = e->Flink) {
        auto* pin = CONTAINING_RECORD(e, UnitEntry, ListEntry);
        if (pin->pUnit->GetKind() != NODE_KIND_OUTPUT_TERMINAL) {
            continue;
        }
        anyOutput = TRUE;
        ULONG source = 0;
        ULONG count = 1;
        // Only the first source of each output terminal is asked for. A failed query ends the loop
        // through its condition, and the status is then returned.
        status = pin->pUnit->GetSources(&count, &source);
        if (!NT_SUCCESS(status) || count == 0) {
            continue;  // an output terminal without a source stays unconnected
        }
        if (UnitEntry* node = FindById(&m_NodeList, source)) {
            status = WalkUpstream(node, 0);
            if (NT_SUCCESS(status)) {
                status = AddConnection(node->Index, 0, PCFILTER_NODE, pin->Index);
            }
        } else if (UnitEntry* input = FindById(&m_PinList, source)) {
            // An output fed straight by an input terminal gets a pin-to-pin connection through the
            // filter itself.
            status = AddConnection(PCFILTER_NODE, input->Index, PCFILTER_NODE, pin->Index);
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A description without any output terminal is refused.
    if (!anyOutput) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_ConnectionCount != 0) {
        m_pConnectionDescriptors = AllocateArray<PCCONNECTION_DESCRIPTOR>(m_ConnectionCount);
        if (m_pConnectionDescriptors == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG i = 0;
        // The list is copied into one array of m_ConnectionCount entries, which is the array the
        // filter descriptor points at.
        for (PLIST_ENTRY e = m_ConnectionList.Flink; e != &m_ConnectionList; e = e->Flink) {
            m_pConnectionDescriptors[i++] = CONTAINING_RECORD(e, ConnectionEntry, ListEntry)->Connection;
        }
    }
    return STATUS_SUCCESS;
}
