// CFeatureUnit7250: the feature unit of a 7250 device. It is the class feature unit but for its nodes: all of
// them come from the chip's pool, and the two vendor effect controls become the chip's effect nodes.
#pragma once

#include "function/uac1/uac1_feature_unit.h"

class CFeatureUnit7250 : public CUac1FeatureUnit {
public:
    CFeatureUnit7250(PUNKNOWN outer, ULONG id) : CUac1FeatureUnit(outer, id) {}

    NTSTATUS BuildNodes(IAudioHal* hal) override;
};
