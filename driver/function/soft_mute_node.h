// The software mute that a HAL puts on a stream's path: one switch channel, applied to the stream data.
#pragma once

#include "function/stream_processing_part.h"
#include "function/topo_switch_node.h"

inline constexpr ULONG SOFT_MUTE_TAG = MakePoolTag('D', 'S', 'P', 's');

class CSoftMuteNode : public CTopoSwitchNode, public CStreamProcessingPart {
public:
    DECLARE_STD_UNKNOWN();
    CSoftMuteNode(PUNKNOWN outer, ULONG id) : CTopoSwitchNode(outer, id, NODE_KIND_MUTE) {}

    // Exactly one channel (else STATUS_INSUFFICIENT_RESOURCES), not muted.
    NTSTATUS Init(ULONG sourceId, ULONG channels) override;

    // While muted: PCM planes or raw bytes zeroed.
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;
};
