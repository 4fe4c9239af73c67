// The generic custom node: a vendor effect with a name, an on/off value and (in the effect subclasses) parameters.
#pragma once

#include "core/mutex_lock.h"
#include "function/topo_node.h"

class CTopoCustomNode : public CTopoNode, public ICustomNode {
public:
    DECLARE_STD_UNKNOWN();
    CTopoCustomNode(PUNKNOWN outer, ULONG id) : CTopoNode(outer, id, NODE_KIND_CUSTOM) {}

    NTSTATUS GetNodeName(GUID* name) override;
    // Keeps the byte but reports STATUS_UNSUCCESSFUL: every instantiated custom node replaces it.
    NTSTATUS SetValue(BYTE on) override;
    NTSTATUS GetValue(BYTE* on) override;
    NTSTATUS GetParameterCount(ULONG* count) override;
    // Parameters belong to the effect subclasses; here STATUS_INVALID_PARAMETER.
    NTSTATUS GetParameters(ULONG first, ULONG count, LONG* values) override;
    NTSTATUS SetParameters(ULONG first, ULONG count, const LONG* values) override;
    virtual NTSTATUS Init(ULONG sourceId);

protected:
    GUID m_Name = {};                 // set by a subclass's constructor
    ULONG m_ulParameterCount = 0;     // set by a subclass's constructor
    BYTE m_bOn = 0;
    CKMutexLock m_Lock;               // taken by the device-bound class only
};
