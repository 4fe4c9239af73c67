// The IStreamProcessingNode operations that the software nodes leave as they are: SetFormat, Reset and ResetState
// succeed without doing anything, the reserved slots and the one-byte setter are not implemented. A node class
// takes it as a base beside its node family and writes only Process.
#pragma once

#include "function/node_interfaces.h"

class CStreamProcessingPart : public IStreamProcessingNode {
public:
    NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) override
    {
        UNREFERENCED_PARAMETER(format);
        return STATUS_SUCCESS;
    }
    NTSTATUS Reset() override { return STATUS_SUCCESS; }
    NTSTATUS ResetState() override { return STATUS_SUCCESS; }

protected:
    // Answers IStreamProcessingNode for the object's own QueryInterface; any other IID leaves status as it is.
    template <class TObject>
    NTSTATUS AnswerProcessing(TObject* object, REFIID riid, PVOID* ppvObject, NTSTATUS status)
    {
        return AnswerInterface(object, static_cast<IStreamProcessingNode*>(this), IID_IStreamProcessingNode, riid,
                                   ppvObject, status);
    }
};
