// CAudioHal: lists, callback object, initialisation sequence, selector linking and the default operations.
#include "core/audio_hal.h"

#include "function/node_interfaces.h"
#include "stream/istream_engine.h"

// The lists and the callback object are created by Init, not here. Until then, every list query
// returns zero elements or STATUS_UNSUCCESSFUL.
CAudioHal::CAudioHal(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter), m_pDeviceObject(NULL), m_pLowerDevice(NULL), m_pPhysicalDevice(NULL),
      m_PowerState(PowerDeviceUnspecified), m_pCallbackObject(NULL), m_pNodeList(NULL), m_pEngineList(NULL),
      m_Capabilities()
{
}

CAudioHal::~CAudioHal()
{
    // FreeLists drops the lists' element references before freeing the lists. The callback object
    // is dereferenced only once that is done.
    FreeLists();
    if (m_pCallbackObject != NULL) {
        ObDereferenceObject(m_pCallbackObject);
        m_pCallbackObject = NULL;
    }
}

NTSTATUS CAudioHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // Both HAL interfaces are answered here with a reference added. Any other IID goes to
    // CUnknown.
    if (IsEqualGUID(riid, IID_IAudioHal)) {
        *ppvObject = static_cast<IAudioHal*>(this);
    } else if (IsEqualGUID(riid, IID_IAdapterPowerManagement)) {
        *ppvObject = static_cast<IAdapterPowerManagement*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(riid, ppvObject);
    }
    AddRef();
    return STATUS_SUCCESS;
}

// ---- lists ----

NTSTATUS CAudioHal::GetElement(CPtrList* List, ULONG Index, PVOID* Element)
{
    if (Element == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Element = NULL;
    // A missing list, before Init or after FreeLists, gives STATUS_UNSUCCESSFUL. A bad index gives
    // STATUS_INVALID_PARAMETER. The element is returned without a reference.
    if (List == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Index >= static_cast<ULONG>(List->GetCount())) {
        return STATUS_INVALID_PARAMETER;
    }
    return List->GetAt(static_cast<LONG>(Index), Element) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CAudioHal::Append(CPtrList* List, IUnknown* Object)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (List == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The reference is taken before the insert and given back if AddTail fails. That way the list
    // never holds an unreferenced pointer.
    Object->AddRef();
    if (List->AddTail(Object) == NULL) {
        Object->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void CAudioHal::FreeLists()
{
    // References are released while the lists still exist, because the release walks them. Only
    // then is the storage freed with the tag NewPtrList used.
    ReleaseNodes();
    ReleaseStreamEngines();
    if (m_pNodeList != NULL) {
        ExFreePoolWithTag(m_pNodeList, HAL_BASE_TAG);
        m_pNodeList = NULL;
    }
    if (m_pEngineList != NULL) {
        ExFreePoolWithTag(m_pEngineList, HAL_BASE_TAG);
        m_pEngineList = NULL;
    }
}

// The count is zero whenever the list is missing, so callers' loops simply do not run.
ULONG CAudioHal::GetStreamEngineCount() { return m_pEngineList != NULL ? m_pEngineList->GetCount() : 0; }

NTSTATUS CAudioHal::GetStreamEngine(ULONG Index, IStreamEngine** Engine)
{
    return GetElement(m_pEngineList, Index, reinterpret_cast<PVOID*>(Engine));
}

ULONG CAudioHal::GetNodeCount() { return m_pNodeList != NULL ? m_pNodeList->GetCount() : 0; }

NTSTATUS CAudioHal::GetNode(ULONG Index, ITopoNode** Node)
{
    return GetElement(m_pNodeList, Index, reinterpret_cast<PVOID*>(Node));
}

NTSTATUS CAudioHal::AddNode(ITopoNode* Node) { return Append(m_pNodeList, Node); }

NTSTATUS CAudioHal::AddStreamEngine(IStreamEngine* Engine) { return Append(m_pEngineList, Engine); }

BOOLEAN CAudioHal::RemoveStreamEngine(IStreamEngine* Engine)
{
    POSITION position = m_pEngineList != NULL ? m_pEngineList->GetHeadPosition() : NULL;
    while (position != NULL) {
        // The position is saved before GetNext advances it, because RemoveAt needs the found
        // element's own position. Only the first match is removed.
        POSITION current = position;
        PVOID data = NULL;
        m_pEngineList->GetNext(&position, &data);
        if (data == Engine) {
            m_pEngineList->RemoveAt(current);
            Engine->Release();
            return TRUE;
        }
    }
    return FALSE;
}

void CAudioHal::ReleaseNodes() { ReleasePtrListReferences(m_pNodeList); }

void CAudioHal::ReleaseStreamEngines() { ReleasePtrListReferences(m_pEngineList); }

NTSTATUS CAudioHal::FindNodeById(ULONG Id, ITopoNode** Node)
{
    if (Node == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Node = NULL;
    if (m_pNodeList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The whole list is scanned: the last node with the id wins.
    POSITION position = m_pNodeList->GetHeadPosition();
    PVOID data = NULL;
    // GetNext returns FALSE once the list is exhausted.
    while (m_pNodeList->GetNext(&position, &data)) {
        ITopoNode* node = static_cast<ITopoNode*>(data);
        if (node->GetId() == Id) {
            *Node = node;
        }
    }
    return *Node != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioHal::ApplyNodes()
{
    if (m_pNodeList == NULL) {
        return STATUS_SUCCESS;
    }
    POSITION position = m_pNodeList->GetHeadPosition();
    PVOID data = NULL;
    while (m_pNodeList->GetNext(&position, &data)) {
        NTSTATUS status = static_cast<ITopoNode*>(data)->ApplyAll();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// ---- initialisation ----

NTSTATUS CAudioHal::CreateCallbackObject()
{
    PAGED_CODE();
    // The name carries this HAL's address, so each HAL instance gets its own callback object. The
    // buffer is needed only for the create call.
    auto* name = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, TEMP_NAME_CHARS * sizeof(WCHAR), TEMP_NAME_TAG));
    if (name == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlStringCchPrintfW(name, TEMP_NAME_CHARS, u"\\Callback\\AudioHalAddr%p", static_cast<IAudioHal*>(this));
    UNICODE_STRING objectName;
    RtlInitUnicodeString(&objectName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
    // The two TRUE arguments create the object if it is missing and allow several callbacks to
    // register on it.
    NTSTATUS status = ExCreateCallback(&m_pCallbackObject, &attributes, TRUE, TRUE);
    ExFreePoolWithTag(name, TEMP_NAME_TAG);
    return status;
}

NTSTATUS CAudioHal::Init(PRESOURCELIST, PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT LowerDevice,
                         PDEVICE_OBJECT PhysicalDevice)
{
    PAGED_CODE();
    // Both lists are created first. If either allocation fails, FreeLists frees the other one and
    // Init fails before anything else is done.
    m_pNodeList = NewPtrList(HAL_BASE_TAG);
    m_pEngineList = NewPtrList(HAL_BASE_TAG);
    if (m_pNodeList == NULL || m_pEngineList == NULL) {
        FreeLists();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = CreateCallbackObject();
    if (NT_SUCCESS(status)) {
        m_pDeviceObject = FunctionalDevice;
        m_pLowerDevice = LowerDevice;
        m_pPhysicalDevice = PhysicalDevice;
        m_PowerState = PowerDeviceD0;
        // The base version returns STATUS_NOT_IMPLEMENTED. A HAL that does not override it fails
        // Init, and its lists are freed.
        status = InitFromDescriptors();
    }
    if (NT_SUCCESS(status)) {
        // Linking comes after the descriptors because it walks the nodes they added.
        status = LinkNodes();
    }
    if (!NT_SUCCESS(status)) {
        // The callback object stays until the destructor.
        FreeLists();
    }
    return status;
}

NTSTATUS CAudioHal::InitFromDescriptors() { return STATUS_NOT_IMPLEMENTED; }

void CAudioHal::LinkSelectorInput(ISelectorNode* Selector, ULONG Input, ULONG SourceId, ULONG Depth)
{
    // A chain of single-input nodes cannot be longer than the node list; a longer walk is a cycle in the
    // device's units and ends here.
    if (Depth > GetNodeCount()) {
        return;
    }
    ITopoNode* node = NULL;
    // The selector's source is linked only if it has exactly one source itself. A node with
    // several sources, or none, ends the walk without being linked.
    if (!NT_SUCCESS(FindNodeById(SourceId, &node)) || node->GetSourceCount() != 1) {
        return;
    }
    ULONG count = 1;
    ULONG upstream = 0;
    // There is room for one source. The walk first recurses to the node upstream, so the farthest
    // node in the chain is linked before the nearer ones.
    if (NT_SUCCESS(node->GetSources(&count, &upstream)) && count == 1) {
        LinkSelectorInput(Selector, Input, upstream, Depth + 1);
    }
    ULONG selection = 0;
    // The status is ignored, so a selector that writes nothing hands every linked node selection
    // 0.
    Selector->GetValue(&selection);
    INodeLink* link = NULL;
    if (NT_SUCCESS(node->QueryInterface(IID_INodeLink, reinterpret_cast<PVOID*>(&link)))) {
        // Each node in the chain listens to the selector. It learns which input it sits on and the
        // current selection.
        Selector->AddListener(link);
        link->SetInputIndex(Input);
        link->SetSelection(selection);
        link->Release();
    }
}

NTSTATUS CAudioHal::LinkNodes()
{
    PAGED_CODE();
    // Only nodes of kind NODE_KIND_SELECTOR are linked. A selector with more than
    // MAX_LINKED_SELECTOR_SOURCES (10) sources, a failed source query or a missing ISelectorNode
    // is skipped.
    for (ULONG i = 0; i < GetNodeCount(); ++i) {
        ITopoNode* node = NULL;
        if (!NT_SUCCESS(GetNode(i, &node)) || node->GetKind() != NODE_KIND_SELECTOR) {
            continue;
        }
        ULONG count = node->GetSourceCount();
        if (count > MAX_LINKED_SELECTOR_SOURCES) {
            continue;
        }
        ULONG sources[MAX_LINKED_SELECTOR_SOURCES] = {};
        if (count > 0 && !NT_SUCCESS(node->GetSources(&count, sources))) {
            continue;
        }
        ISelectorNode* selector = NULL;
        if (!NT_SUCCESS(node->QueryInterface(IID_ISelectorNode, reinterpret_cast<PVOID*>(&selector)))) {
            continue;
        }
        // Inputs are numbered from 1: sources[0] feeds input 1, and a selector with 3 sources
        // links inputs 1 to 3.
        for (ULONG input = 1; input <= count; ++input) {
            LinkSelectorInput(selector, input, sources[input - 1], 0);
        }
        selector->Release();
    }
    // Once the links are in place, every node applies its settings, and the first failure fails
    // Init.
    return ApplyNodes();
}

// ---- operations ----

NTSTATUS CAudioHal::GetStreamEngineCapabilities(ULONG, HalCapabilities* Capabilities)
{
    // Every engine index gets the same record, which is all zeros from construction unless a
    // subclass fills it.
    if (Capabilities == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Capabilities = m_Capabilities;
    return STATUS_SUCCESS;
}

// The HAL's own record, whatever the device HAL answers for its engines.
NTSTATUS CAudioHal::GetCapabilities(ULONG, ULONG, HalCapabilities* Capabilities)
{
    if (Capabilities == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Capabilities = m_Capabilities;
    return STATUS_SUCCESS;
}

// The base HAL reports no component ID.
NTSTATUS CAudioHal::GetComponentId(KSCOMPONENTID*) { return STATUS_INVALID_DEVICE_REQUEST; }

PDEVICE_OBJECT CAudioHal::GetDeviceObject() { return m_pDeviceObject; }

NTSTATUS CAudioHal::Start()
{
    // Every node is started in list order. Node results are ignored, so Start always succeeds;
    // Stop does the same.
    for (ULONG i = 0; i < GetNodeCount(); ++i) {
        ITopoNode* node = NULL;
        if (NT_SUCCESS(GetNode(i, &node))) {
            node->Start();
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::Stop()
{
    for (ULONG i = 0; i < GetNodeCount(); ++i) {
        ITopoNode* node = NULL;
        if (NT_SUCCESS(GetNode(i, &node))) {
            node->Stop();
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration)
{
    // Registration is cleared before the callback object is checked, so a failure leaves it NULL.
    if (Callback == NULL || Registration == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Registration = NULL;
    if (m_pCallbackObject == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Registration = ExRegisterCallback(m_pCallbackObject, Callback, Context);
    return *Registration != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioHal::UnregisterCallback(PVOID Registration)
{
    // A NULL registration, as left by a failed RegisterCallback, is accepted and ignored.
    if (Registration != NULL) {
        ExUnregisterCallback(Registration);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::CancelIdle() { return STATUS_SUCCESS; }

// Every power-state change is accepted.
NTSTATUS CAudioHal::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

NTSTATUS CAudioHal::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    if (PowerDeviceCaps != NULL) {
        // Only SurpriseRemovalOK is set; the other capabilities are left as the caller filled
        // them.
        PowerDeviceCaps->SurpriseRemovalOK = 1;
    }
    return STATUS_SUCCESS;
}
