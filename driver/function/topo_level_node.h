// Generic level nodes: one cached level per channel (16.16 dB, silence apart) with a range and a step.
#pragma once

#include "function/topo_leaf.h"

inline constexpr ULONG LEVEL_VALUE_TAG = MakePoolTag('V', 'T', 'a', 'g');

class CTopoLevelNode : public CTopoNode, public ILevelNode, public IOutputTypeListener {
public:
    DECLARE_STD_UNKNOWN();
    CTopoLevelNode(PUNKNOWN outer, ULONG id, ULONG kind);
    ~CTopoLevelNode() override;

    // ILevelNode. Every instantiated level class replaces GetValue and SetValue; these cache only.
    NTSTATUS GetValue(ULONG channel, LONG* value) override;
    NTSTATUS SetValue(ULONG channel, LONG value) override;
    NTSTATUS GetRange(LONG* max, LONG* min, LONG* step) override;
    NTSTATUS GetChannelCount(ULONG* count) override;
    // Values at 0 dB, the range and step stored, the single source id given.
    virtual NTSTATUS Init(ULONG sourceId, ULONG channels, LONG max, LONG min, LONG step);

    // IOutputTypeListener
    NTSTATUS OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject) override;

protected:
    ULONG m_ulChannels = 0;
    LONG* m_plValues = nullptr;  // m_ulChannels + 1 levels, paged
    LONG m_lMaximum = 0;
    LONG m_lMinimum = 0;
    LONG m_lStep = 0;
    ULONG m_ulOutputKind = ENDPOINT_KIND_STREAM;
};

class CTopoVolumeNode : public CTopoLeaf<CTopoLevelNode, NODE_KIND_VOLUME> { public: using CTopoLeaf::CTopoLeaf; };
class CTopoGainPadNode : public CTopoLeaf<CTopoLevelNode, NODE_KIND_GAIN_PAD> { public: using CTopoLeaf::CTopoLeaf; };
class CTopoBassNode : public CTopoLeaf<CTopoLevelNode, NODE_KIND_BASS> { public: using CTopoLeaf::CTopoLeaf; };
class CTopoMidNode : public CTopoLeaf<CTopoLevelNode, NODE_KIND_MID> { public: using CTopoLeaf::CTopoLeaf; };
class CTopoTrebleNode : public CTopoLeaf<CTopoLevelNode, NODE_KIND_TREBLE> { public: using CTopoLeaf::CTopoLeaf; };
