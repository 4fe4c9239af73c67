// The software mute.
#include "function/soft_mute_node.h"

#include "function/stream_planes.h"

NTSTATUS CSoftMuteNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerProcessing(this, riid, ppvObject, CTopoSwitchNode::NonDelegatingQueryInterface(riid, ppvObject));
}

NTSTATUS CSoftMuteNode::Init(ULONG sourceId, ULONG channels)
{
    if (channels != 1) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The value byte lives in non-paged pool: Process reads it at DISPATCH_LEVEL.
    return InitValues(sourceId, 1, NonPagedPoolNx, SOFT_MUTE_TAG);
}

NTSTATUS CSoftMuteNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    if (m_pValues != nullptr && m_pValues[0] != 0) {
        SilenceStream(format, data, frames);
    }
    return STATUS_SUCCESS;
}
