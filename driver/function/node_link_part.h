// The INodeLink bookkeeping of a node on one input of a selector: the input the node feeds and the input that is
// selected, each as the selector last told it; a change announced ahead asks nothing of the node. A node class
// takes it as a base beside its node family and reads the two inputs.
#pragma once

#include "function/node_interfaces.h"

class CNodeLinkPart : public INodeLink {
public:
    NTSTATUS OnSelectionChanging(ULONG newInput, ULONG oldInput) override
    {
        UNREFERENCED_PARAMETER(newInput);
        UNREFERENCED_PARAMETER(oldInput);
        return STATUS_SUCCESS;
    }
    NTSTATUS SetSelection(ULONG input) override
    {
        m_ulSelection = input;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetInputIndex(ULONG input) override
    {
        m_ulInputIndex = input;
        return STATUS_SUCCESS;
    }

protected:
    // Answers INodeLink for the object's own QueryInterface; any other IID leaves status as it is.
    template <class TObject>
    NTSTATUS AnswerNodeLink(TObject* object, REFIID riid, PVOID* ppvObject, NTSTATUS status)
    {
        return AnswerInterface(object, static_cast<INodeLink*>(this), IID_INodeLink, riid, ppvObject, status);
    }

    ULONG m_ulInputIndex = 0;
    ULONG m_ulSelection = 0;
};
