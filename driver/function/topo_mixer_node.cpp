// The generic mixer node and its stereo-mix terminal mode.
#include "function/topo_mixer_node.h"

namespace {

// The one jack of a stereo-mix terminal: front left and right, internal, always connected.
constexpr JackRecord kStereoMixJack = {
    3,   // ChannelMapping: front left and front right
    0,   // Color
    7,   // ConnectionType: eConnTypeOtherAnalog
    14,  // GeoLocation: eGeoLocNotApplicable
    1,   // GenLocation: eGenLocInternal
    1,   // PortConnection: ePortConnIntegratedDevice
    0,   // Reserved
    1,   // IsConnected
    0,   // PresenceDetect
};

}  // namespace

NTSTATUS CTopoMixerNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    NTSTATUS status = CTopoNode::NonDelegatingQueryInterface(riid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUIDAligned(riid, IID_IMixerNode)) {
        *ppvObject = static_cast<IMixerNode*>(this);
    } else if (m_bTerminalMode && IsEqualGUIDAligned(riid, IID_ITerminalNode)) {
        *ppvObject = static_cast<ITerminalNode*>(this);
    } else {
        return status;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CTopoMixerNode::SetSources(ULONG count, const ULONG* ids)
{
    const ULONG stereoMix = ENDPOINT_KIND_STEREOMIX;
    NTSTATUS status = m_Kinds.Set(1, &stereoMix, TERMINAL_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResizeJacks(1, TERMINAL_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_pJacks[0] = kStereoMixJack;
    status = CTopoNode::SetSources(count, ids);
    if (NT_SUCCESS(status)) {
        m_ulSavedSourceCount = m_SourceCount;
    }
    return status;
}

NTSTATUS CTopoMixerNode::SetTerminalMode(BOOLEAN on)
{
    if (on) {
        m_Kind = NODE_KIND_INPUT_TERMINAL;
        m_SourceCount = 0;
    } else {
        m_SourceCount = m_ulSavedSourceCount;
        m_Kind = NODE_KIND_MIXER;
    }
    m_bTerminalMode = on;
    return STATUS_SUCCESS;
}
