// The generic mixer node. It can stand in for a stereo-mix input terminal: in terminal mode it reports the input
// terminal kind and no sources, and answers ITerminalNode with the single kind StereoMix and one internal jack.
#pragma once

#include "function/topo_terminal_node.h"

class CTopoMixerNode : public CTopoTerminalNode, public IMixerNode {
public:
    DECLARE_STD_UNKNOWN();
    CTopoMixerNode(PUNKNOWN outer, ULONG id) : CTopoTerminalNode(outer, id, NODE_KIND_MIXER) {}

    // The stereo-mix kind and jack, then the sources; the saved source count follows them.
    NTSTATUS SetSources(ULONG count, const ULONG* ids) override;
    // On: input terminal kind, no sources (the array stays). Off: the mixer kind and the saved sources again.
    NTSTATUS SetTerminalMode(BOOLEAN on) override;

protected:
    BOOLEAN m_bTerminalMode = FALSE;
    ULONG m_ulSavedSourceCount = 0;
};
