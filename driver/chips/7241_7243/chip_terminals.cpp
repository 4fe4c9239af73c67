// The terminals of the 7241 and 7243 chips.
#include "chips/7241_7243/chip_terminals.h"

#include "chips/7241_7243/chip_feature_units.h"
#include "function/entity_node_builder.h"
#include "function/node_kinds.h"
#include "function/terminal_node.h"

namespace {
constexpr ULONG RENDER = 0;
}  // namespace

// Only the tag is used: the chips' terminals send no requests.
const TerminalRequestSet g_Chip7241TerminalRequests = {0, 0, 0, FALSE, CHIP_7241_NODE_TAG};
const TerminalRequestSet g_Chip7243TerminalRequests = {0, 0, 0, FALSE, CHIP_7243_NODE_TAG};

NTSTATUS CChipOutputTerminal::SetKind(ULONG endpointKind)
{
    return m_ulTypeCount == 1 && endpointKind == m_ulCurrentKind ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CChipOutputTerminal::BuildNodes(IAudioHal* hal)
{
    NTSTATUS status = BeginOutputTerminal();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = AllocateTypes(1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A USB streaming terminal stays the stream's own end, where the capture pin is looked for.
    const USHORT type = TerminalType();
    const ULONG kind = Uac1OutputKind(type);
    m_pKinds[0] = kind;
    m_pTypeCodes[0] = type;
    m_ulCurrentKind = kind;

    auto* node = new (NonPagedPoolNx, m_pRequests->tag) COutputTerminalNode(nullptr, hal->GetNodeCount(), 0);
    if (node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return AdoptEntityNode(hal, this, node, [&](COutputTerminalNode* n) {
        HalCapabilities capabilities = {};
        hal->GetCapabilities(RENDER, kind, &capabilities);
        return n->Init(static_cast<ITopoNode*>(this), &capabilities);
    });
}

NTSTATUS CChipOutputTerminal::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    return CUacEntity::OnInterrupt(cs, channel, nodeId);
}
