// The USB Audio Class 2.0 selector, mixer and extension units.
#include "function/uac2/uac2_units.h"

#include "function/entity_node_builder.h"
#include "function/mixer_node.h"
#include "function/uac_entity_request.h"

namespace {

constexpr UCHAR SUBTYPE_MIXER_UNIT = 4;
constexpr UCHAR SUBTYPE_SELECTOR_UNIT = 5;
constexpr UCHAR SUBTYPE_EXTENSION_UNIT = 9;
// Where bNrInPins stands: after bUnitID in a mixer or selector unit, after wExtensionCode in an extension unit.
constexpr ULONG UNIT_PINS = 4;
constexpr ULONG EXTENSION_UNIT_PINS = 6;
// CUR of the selector control on channel 0.
constexpr SelectorRequestSet g_Uac2SelectorRequests = {UAC2_CUR, UAC2_CUR, 0x0100, UAC2_ENTITY_TAG};

ULONG PinsAt(UCHAR subtype) { return subtype == SUBTYPE_EXTENSION_UNIT ? EXTENSION_UNIT_PINS : UNIT_PINS; }

// Checks the descriptor (its source ids within bLength too) and builds the entity from it.
template <class TEntity>
NTSTATUS InitUnit(TEntity* unit, const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal, UCHAR subtype)
{
    if (descriptor != nullptr && !HoldsUnitSources(descriptor, subtype, PinsAt(subtype))) {
        return STATUS_INVALID_PARAMETER;
    }
    return InitEntityFromDescriptor(unit, descriptor, device, hal, subtype, PinsAt(subtype) + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Selector unit

CUac2SelectorUnit::CUac2SelectorUnit(PUNKNOWN outer, ULONG id) : CUac1SelectorUnit(outer, id)
{
    m_pRequests = &g_Uac2SelectorRequests;
}

NTSTATUS CUac2SelectorUnit::Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitUnit(this, descriptor, device, hal, SUBTYPE_SELECTOR_UNIT);
}

// ---------------------------------------------------------------------------------------------------------------
// Mixer and extension units

CUac2GenericEntity::CUac2GenericEntity(PUNKNOWN outer, ULONG id) : CUacEntity(outer, id) {}

NTSTATUS CUac2GenericEntity::InitMixerUnit(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitUnit(this, descriptor, device, hal, SUBTYPE_MIXER_UNIT);
}

NTSTATUS CUac2GenericEntity::InitExtensionUnit(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitUnit(this, descriptor, device, hal, SUBTYPE_EXTENSION_UNIT);
}

NTSTATUS CUac2GenericEntity::BuildNodes(IAudioHal* hal)
{
    const UCHAR subtype = m_pDescriptor[2];
    m_Id = m_pDescriptor[3];
    m_Kind = subtype;
    NTSTATUS status = SetUnitSources(this, m_pDescriptor, PinsAt(subtype), UAC2_ENTITY_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return BuildSingleNode<CMixerNode>(hal, this, UAC2_ENTITY_TAG,
                                       [&](CMixerNode* n) { return n->Init(static_cast<ITopoNode*>(this)); });
}
