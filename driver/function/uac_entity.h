// The base of every AudioControl entity (unit, terminal, clock): its descriptor, the HAL it reaches the device
// through, and the chain of nodes it built for its controls.
#pragma once

#include "core/iaudio_hal.h"
#include "core/ptr_list.h"
#include "function/topo_node.h"

inline constexpr ULONG ENTITY_TAG = MakePoolTag('A', 'U', 'A', 'T');

// The list runs from the last-created node (head, where the signal enters) to the first-created (tail, the
// entity's output).
class CUacEntity : public CTopoNode {
public:
    // Kind 0 until the subclass sets the descriptor subtype.
    CUacEntity(PUNKNOWN outer, ULONG id);
    ~CUacEntity() override;

    // Keeps a copy of the descriptor (bLength bytes) and the HAL, and makes the node list.
    virtual NTSTATUS InitDescriptor(const UCHAR* descriptor, IAudioHal* hal);
    // Which node a status interrupt on this entity concerns: the only node, when there is exactly one.
    virtual NTSTATUS OnInterrupt(ULONG controlSelector, ULONG channel, ULONG* nodeId);

    // Takes a reference and puts the node at the head.
    NTSTATUS AddNode(ITopoNode* node);
    // The node at a position from the head, borrowed.
    NTSTATUS GetNode(ULONG index, ITopoNode** node);
    NTSTATUS GetNodeCount(ULONG* count);
    // The entity's output: the id of the first node created.
    NTSTATUS GetLastNodeId(ULONG* id);
    // Connects the nodes in series, head to tail.
    NTSTATUS ChainNodes();
    // Connects the head node to the outputs of the upstream entities, in source order.
    NTSTATUS SetInputSources(ULONG count, const ULONG* ids);
    void ReleaseAllNodes();

protected:
    IAudioHal* m_pHal = nullptr;  // not a reference; its QueryInterface also reaches the USB device
    UCHAR* m_pDescriptor = nullptr;
    CPtrList* m_pNodeList = nullptr;
};
