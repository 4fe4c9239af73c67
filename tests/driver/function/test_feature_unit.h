// The feature-unit entity for the node tests: the real USB Audio Class 1.0 unit, kept with its descriptor but
// without building nodes, so that a test binds the nodes it wants to the unit's controls itself.
#pragma once

#include "function/uac1/uac1_feature_unit.h"

class CTestFeatureUnit : public CUac1FeatureUnit {
public:
    explicit CTestFeatureUnit(ULONG id) : CUac1FeatureUnit(nullptr, id) {}

    // The descriptor, the unit's id, kind and source, as the unit's own builder sets them.
    NTSTATUS InitDescriptor(const UCHAR* descriptor, IAudioHal* hal) override
    {
        NTSTATUS status = CUac1FeatureUnit::InitDescriptor(descriptor, hal);
        if (NT_SUCCESS(status)) {
            m_Id = descriptor[3];
            m_Kind = descriptor[2];
            ULONG source = descriptor[4];
            status = SetSources(1, &source);
        }
        return status;
    }
};
