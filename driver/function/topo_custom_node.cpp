// The generic custom node.
#include "function/topo_custom_node.h"

NTSTATUS CTopoCustomNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The base query runs first, as an argument; AnswerInterface gets its status together with the
    // ICustomNode pointer.
    return AnswerInterface(this, static_cast<ICustomNode*>(this), IID_ICustomNode, riid, ppvObject,
                           CTopoNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CTopoCustomNode::GetNodeName(GUID* name)
{
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *name = m_Name;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoCustomNode::SetValue(BYTE on)
{
    m_bOn = on;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CTopoCustomNode::GetValue(BYTE* on)
{
    // A null pointer gives STATUS_UNSUCCESSFUL here, not the STATUS_INVALID_PARAMETER the other
    // getters return.
    if (on == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *on = m_bOn;
    return STATUS_SUCCESS;
}

// The count comes from a subclass constructor; this class itself reads and writes no parameters.
NTSTATUS CTopoCustomNode::GetParameterCount(ULONG* count)
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_ulParameterCount;
    return STATUS_SUCCESS;
}

NTSTATUS CTopoCustomNode::GetParameters(ULONG first, ULONG count, LONG* values)
{
    // All three arguments are ignored, whatever their values.
    UNREFERENCED_PARAMETER(first);
    UNREFERENCED_PARAMETER(count);
    UNREFERENCED_PARAMETER(values);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CTopoCustomNode::SetParameters(ULONG first, ULONG count, const LONG* values)
{
    UNREFERENCED_PARAMETER(first);
    UNREFERENCED_PARAMETER(count);
    UNREFERENCED_PARAMETER(values);
    return STATUS_INVALID_PARAMETER;
}

// A custom node has exactly one source, the id given; the source call's status is returned as it
// is.
NTSTATUS CTopoCustomNode::Init(ULONG sourceId) { return SetSources(1, &sourceId); }
