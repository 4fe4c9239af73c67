// The device-bound mixer node: as many (placeholder) sources as the mixer or extension unit has inputs; the
// entity base writes the real upstream ids in later.
#pragma once

#include "function/topo_mixer_node.h"

inline constexpr ULONG MIXER_TAG = MakePoolTag('T', 'M', 'i', 'x');

class CMixerNode : public CTopoMixerNode {
public:
    CMixerNode(PUNKNOWN outer, ULONG id) : CTopoMixerNode(outer, id) {}
    NTSTATUS Init(ITopoNode* entity);

protected:
    ITopoNode* m_pEntity = nullptr;  // not a reference
};
