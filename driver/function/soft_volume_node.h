// The software volume bound to a vendor feature-unit control: a device-bound volume whose levels also scale the
// stream data, only while its selector (if any) selects the input this node feeds.
#pragma once

#include "function/node_link_part.h"
#include "function/stream_processing_part.h"
#include "function/uac_level_node.h"

class CSoftVolumeNode : public CVolumeNode, public CStreamProcessingPart, public CNodeLinkPart {
public:
    DECLARE_STD_UNKNOWN();
    CSoftVolumeNode(PUNKNOWN outer, ULONG id) : CVolumeNode(outer, id) {}
    ~CSoftVolumeNode() override;

    // Binds the volume to the entity's control, then one gain per channel from the values.
    NTSTATUS Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);

    // The volume's write, then the channel's gain from the clamped value (silence: 0).
    NTSTATUS SetValue(ULONG channel, LONG value) override;
    // The shared reload of the reported channels, then every channel's value for the new kind applied again,
    // with a second change notification.
    NTSTATUS OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject) override;
    // Every channel's device value applied, cached and persisted.
    NTSTATUS Refresh() override;

    // PCM planes scaled by the gains while the selection is this node's input.
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;

protected:
    NTSTATUS ApplyRefreshed(ULONG channel, LONG value) override;

    float* m_pGains = nullptr;  // m_ulChannels + 1 factors, non-paged: Process reads them at DISPATCH_LEVEL
};
