// The generic output-type selector: the endpoint kinds an output terminal can switch between, the one it is now,
// a changed flag for the HAL, and the switch and level nodes that follow the kind.
#pragma once

#include "function/endpoint_kind_list.h"
#include "function/node_listeners.h"
#include "function/topo_terminal_node.h"

class CTopoOutputTypeSelectorNode : public CTopoNode, public IOutputTypeSelector {
public:
    DECLARE_STD_UNKNOWN();
    CTopoOutputTypeSelectorNode(PUNKNOWN outer, ULONG id) : CTopoNode(outer, id, NODE_KIND_OUTPUT_TYPE_SELECTOR) {}
    ~CTopoOutputTypeSelectorNode() override;

    NTSTATUS GetKind(ULONG* endpointKind) override;
    NTSTATUS GetKindCount(ULONG* count) override;
    NTSTATUS GetKinds(ULONG* kinds) override;
    // A listed kind other than the current one becomes current, sets the changed flag and reaches every listener.
    NTSTATUS SetKind(ULONG endpointKind) override;
    ULONG IsChanged() override;
    NTSTATUS ClearChanged() override;
    NTSTATUS AddListener(IOutputTypeListener* listener) override;
    // 1 to 5 kinds, the first current; the listener list; the single source id.
    virtual NTSTATUS Init(ULONG sourceId, ULONG kindCount, const ULONG* kinds);

    using CTopoNode::GetKind;  // the node kind

protected:
    // Every listener hears the kind (with the HAL's callback object or NULL) until one fails.
    void TellListeners(ULONG kind, PVOID callbackObject);

    CEndpointKindList m_Kinds;
    volatile LONG m_lChanged = 0;
    CPtrList* m_pListeners = nullptr;  // IOutputTypeListener references
};
