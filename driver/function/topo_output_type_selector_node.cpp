// The generic output-type selector node.
#include "function/topo_output_type_selector_node.h"

CTopoOutputTypeSelectorNode::~CTopoOutputTypeSelectorNode()
{
    // Releases the listener list and the kind array, both made by Init.
    FreeListenerList(&m_pListeners);
    m_Kinds.Free();
}

NTSTATUS CTopoOutputTypeSelectorNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The base query runs first; AnswerInterface receives its status and the IOutputTypeSelector
    // pointer.
    return AnswerInterface(this, static_cast<IOutputTypeSelector*>(this), IID_IOutputTypeSelector, riid, ppvObject,
                           CTopoNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CTopoOutputTypeSelectorNode::GetKind(ULONG* endpointKind) { return m_Kinds.GetKind(endpointKind); }
NTSTATUS CTopoOutputTypeSelectorNode::GetKindCount(ULONG* count) { return m_Kinds.GetKindCount(count); }
NTSTATUS CTopoOutputTypeSelectorNode::GetKinds(ULONG* kinds) { return m_Kinds.GetKinds(kinds); }

NTSTATUS CTopoOutputTypeSelectorNode::SetKind(ULONG endpointKind)
{
    // A kind outside the list is refused; the current kind given again succeeds without raising
    // the flag or telling anyone.
    if (!m_Kinds.Contains(endpointKind)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (endpointKind == m_Kinds.m_ulCurrentKind) {
        return STATUS_SUCCESS;
    }
    m_Kinds.m_ulCurrentKind = endpointKind;
    // The flag is raised before the listeners hear and stays set until ClearChanged, so IsChanged
    // shows the switch even if a listener fails.
    m_lChanged = 1;
    TellListeners(endpointKind, nullptr);
    return STATUS_SUCCESS;
}

void CTopoOutputTypeSelectorNode::TellListeners(ULONG kind, PVOID callbackObject)
{
    NotifyListeners<IOutputTypeListener>(m_pListeners, [&](IOutputTypeListener* listener) {
        // SetKind passes a null callback object; each listener's status decides whether the next
        // one is called.
        return listener->OnOutputTypeChanged(kind, callbackObject);
    });
}

ULONG CTopoOutputTypeSelectorNode::IsChanged() { return static_cast<ULONG>(m_lChanged); }

NTSTATUS CTopoOutputTypeSelectorNode::ClearChanged()
{
    m_lChanged = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoOutputTypeSelectorNode::AddListener(IOutputTypeListener* listener)
{
    return AddListenerTo(m_pListeners, listener);
}

NTSTATUS CTopoOutputTypeSelectorNode::Init(ULONG sourceId, ULONG kindCount, const ULONG* kinds)
{
    // The kinds go into a local list first, so any failure below leaves m_Kinds as it was.
    CEndpointKindList list = {};
    NTSTATUS status = list.Set(kindCount, kinds, TERMINAL_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A list from an earlier Init is kept and reused rather than made again.
    CPtrList* listeners = m_pListeners != nullptr ? m_pListeners : NewPtrList(TERMINAL_TAG);
    if (listeners == nullptr) {
        list.Free();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pListeners = listeners;
    status = SetSources(1, &sourceId);
    if (!NT_SUCCESS(status)) {
        list.Free();
        return status;
    }
    // The local array is handed to m_Kinds instead of being freed, which is why list.Free is
    // called only on the failure paths.
    m_Kinds.Adopt(list.m_ulKindCount, list.m_pKinds);
    return STATUS_SUCCESS;
}
