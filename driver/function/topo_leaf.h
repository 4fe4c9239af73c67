// A leaf node class that only fixes the kind of its family (the generic switch, level and other node families).
#pragma once

#include "function/topo_node.h"

template <class TFamily, ULONG Kind>
class CTopoLeaf : public TFamily {
public:
    CTopoLeaf(PUNKNOWN outer, ULONG id) : TFamily(outer, id, Kind) {}
};
