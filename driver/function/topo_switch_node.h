// Generic switch nodes: one cached on/off byte per channel (mute, AGC, loudness and the device-specific switches).
#pragma once

#include "function/topo_leaf.h"

inline constexpr ULONG SWITCH_VALUE_TAG = MakePoolTag('M', 'T', 'a', 'g');

// The channels a switch or level node reports for an output kind: every channel for a stream, speakers, HDMI or
// line, at most two for every other kind.
ULONG ReportedChannelCount(ULONG channels, ULONG outputKind);

class CTopoSwitchNode : public CTopoNode, public ISwitchNode, public IOutputTypeListener {
public:
    DECLARE_STD_UNKNOWN();
    CTopoSwitchNode(PUNKNOWN outer, ULONG id, ULONG kind);
    ~CTopoSwitchNode() override;

    // ISwitchNode
    NTSTATUS GetValue(ULONG channel, BYTE* value) override;
    NTSTATUS SetValue(ULONG channel, BYTE value) override;
    NTSTATUS GetChannelCount(ULONG* count) override;
    // Values zeroed, the single source id given.
    virtual NTSTATUS Init(ULONG sourceId, ULONG channels);

    // IOutputTypeListener
    NTSTATUS OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject) override;

protected:
    // Init's body with the pool and tag of the value bytes (the software mute keeps its own).
    NTSTATUS InitValues(ULONG sourceId, ULONG channels, POOL_TYPE pool, ULONG tag);

    ULONG m_ulChannels = 0;
    BYTE* m_pValues = nullptr;   // m_ulChannels + 1 bytes, non-paged: the software mute reads them at DISPATCH_LEVEL
    ULONG m_ulOutputKind = ENDPOINT_KIND_STREAM;
};

// The leaves only fix the kind.
class CTopoMuteNode : public CTopoLeaf<CTopoSwitchNode, NODE_KIND_MUTE> { public: using CTopoLeaf::CTopoLeaf; };
class CTopoAgcNode : public CTopoLeaf<CTopoSwitchNode, NODE_KIND_AGC> { public: using CTopoLeaf::CTopoLeaf; };
class CTopoLoudnessNode : public CTopoLeaf<CTopoSwitchNode, NODE_KIND_LOUDNESS> { public: using CTopoLeaf::CTopoLeaf; };
class CTopoVendorSwitchNode : public CTopoLeaf<CTopoSwitchNode, NODE_KIND_VENDOR_SWITCH> { public: using CTopoLeaf::CTopoLeaf; };
class CTopoHalSwitchNode : public CTopoLeaf<CTopoSwitchNode, NODE_KIND_HAL_SWITCH> { public: using CTopoLeaf::CTopoLeaf; };
