// A processing node that leaves the planes as they are, so that a stream's chain does its whole pass (PCM to
// float planes and back) with no processing of its own in the figure.
#pragma once

#include "function/node_interfaces.h"
#include "platform/com.h"

class PassThroughUnit : public IStreamProcessingNode, public CUnknown {
public:
    PassThroughUnit() : CUnknown(NULL) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
    NTSTATUS Reset() override { return STATUS_SUCCESS; }
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ResetState() override { return STATUS_SUCCESS; }
};

inline NTSTATUS PassThroughUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IStreamProcessingNode)) {
        *ppv = static_cast<IStreamProcessingNode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}
