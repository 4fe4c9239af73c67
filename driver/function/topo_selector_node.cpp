// The generic selector node.
#include "function/topo_selector_node.h"

// Inputs are numbered from 1, and input 1 is current from the start.
CTopoSelectorNode::CTopoSelectorNode(PUNKNOWN outer, ULONG id)
    : CTopoNode(outer, id, NODE_KIND_SELECTOR), m_ulCurrentInput(1)
{
}

CTopoSelectorNode::~CTopoSelectorNode() { FreeListenerList(&m_pListeners); }

NTSTATUS CTopoSelectorNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerInterface(this, static_cast<ISelectorNode*>(this), IID_ISelectorNode, riid, ppvObject,
                           CTopoNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CTopoSelectorNode::GetValue(ULONG* input)
{
    if (input == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *input = m_ulCurrentInput;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoSelectorNode::SetValue(ULONG input)
{
    // With 3 sources, inputs 0 to 3 are taken and 4 is refused.
    if (input > m_SourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    Select(input);
    return STATUS_SUCCESS;
}

void CTopoSelectorNode::Select(ULONG input)
{
    // The previous input is captured first so OnSelectionChanging hears both the new and the old
    // one.
    const ULONG previous = m_ulCurrentInput;
    NotifyListeners<INodeLink>(m_pListeners, [&](INodeLink* link) { return link->OnSelectionChanging(input, previous); });
    // The input becomes current between the two rounds, so anything reading GetValue during the
    // second round sees the new input.
    m_ulCurrentInput = input;
    NotifyListeners<INodeLink>(m_pListeners, [&](INodeLink* link) { return link->SetSelection(input); });
}

NTSTATUS CTopoSelectorNode::GetInputCount(ULONG* count)
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_SourceCount;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoSelectorNode::AddListener(INodeLink* link) { return AddListenerTo(m_pListeners, link); }

NTSTATUS CTopoSelectorNode::SetSources(ULONG count, const ULONG* ids)
{
    // The list is made on the first call and kept on later ones; it stays even if setting the
    // sources then fails, and the destructor frees it.
    if (m_pListeners == nullptr) {
        m_pListeners = NewPtrList(SELECTOR_TAG);
        if (m_pListeners == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return CTopoNode::SetSources(count, ids);
}
