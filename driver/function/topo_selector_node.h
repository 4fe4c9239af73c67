// The generic selector node: the current input (numbered from 1) among its sources, and the nodes on its inputs
// that hear every selection.
#pragma once

#include "function/node_listeners.h"
#include "function/topo_node.h"

inline constexpr ULONG SELECTOR_TAG = MakePoolTag('S', 'e', 'l', 'T');

class CTopoSelectorNode : public CTopoNode, public ISelectorNode {
public:
    DECLARE_STD_UNKNOWN();
    CTopoSelectorNode(PUNKNOWN outer, ULONG id);
    ~CTopoSelectorNode() override;

    NTSTATUS GetValue(ULONG* input) override;
    // An input above the source count: STATUS_INVALID_PARAMETER (0 is taken). The listeners hear the change
    // before and after it; a failing listener stops the others and is not reported.
    NTSTATUS SetValue(ULONG input) override;
    NTSTATUS GetInputCount(ULONG* count) override;
    NTSTATUS AddListener(INodeLink* link) override;

    // Makes the listener list, then sets the sources.
    NTSTATUS SetSources(ULONG count, const ULONG* ids) override;

protected:
    // Tells the listeners and makes the input current.
    void Select(ULONG input);

    ULONG m_ulCurrentInput;
    CPtrList* m_pListeners = nullptr;  // INodeLink references
};
