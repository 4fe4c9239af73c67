// The USB Audio Class 1.0 mixer and selector units.
#include "function/uac1/uac1_mixer_selector_units.h"

#include "function/entity_node_builder.h"
#include "function/uac_entity_request.h"
#include "function/mixer_node.h"
#include "function/selector_node.h"

namespace {

constexpr UCHAR CS_INTERFACE = 0x24;
constexpr UCHAR SUBTYPE_MIXER_UNIT = 4;
constexpr UCHAR SUBTYPE_SELECTOR_UNIT = 5;
// bNrInPins of a mixer or selector unit; the source ids follow it.
constexpr ULONG UNIT_PINS = 4;

// The UAC1 selector reads with GET_CUR and writes with SET_CUR, always with a wValue of 0. It
// allocates under UAC1_ENTITY_TAG.
constexpr SelectorRequestSet g_Uac1SelectorRequests = {UAC1_GET_CUR, UAC1_SET_CUR, 0, UAC1_ENTITY_TAG};

template <class TEntity>
NTSTATUS InitUnit(TEntity* unit, const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal, UCHAR subtype)
{
    // The source ids must lie within the descriptor.
    if (descriptor != nullptr && !HoldsUnitSources(descriptor, subtype, UNIT_PINS)) {
        return STATUS_INVALID_PARAMETER;
    }
    return InitEntityFromDescriptor(unit, descriptor, device, hal, subtype, 5);
}

}  // namespace

BOOLEAN HoldsUnitSources(const UCHAR* descriptor, UCHAR subtype, ULONG pinsAt)
{
    // The first length test keeps the bNrInPins byte inside bLength before it is read. For
    // example, with pinsAt 4 and 2 pins, bLength must be at least 7.
    return descriptor != nullptr && descriptor[0] > pinsAt && descriptor[1] == CS_INTERFACE &&
           descriptor[2] == subtype && descriptor[0] >= pinsAt + 1 + descriptor[pinsAt];
}

NTSTATUS SetUnitSources(CTopoNode* unit, const UCHAR* descriptor, ULONG pinsAt, ULONG tag)
{
    // Each source id is a single descriptor byte and is widened to a ULONG. A unit with 0 pins
    // passes a null array and a count of 0.
    const ULONG pins = descriptor[pinsAt];
    ULONG* ids = nullptr;
    if (pins != 0) {
        ids = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, pins * sizeof(ULONG), tag));
        if (ids == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG i = 0; i < pins; ++i) {
            ids[i] = descriptor[pinsAt + 1 + i];
        }
    }
    NTSTATUS status = unit->SetSources(pins, ids);
    // The temporary array is freed as soon as SetSources returns, so it lives only for that call.
    if (ids != nullptr) {
        ExFreePool(ids);
    }
    return status;
}

NTSTATUS SelectorUnitInputCount(const UCHAR* descriptor, UCHAR subtype, ULONG* count)
{
    if (count == nullptr || !HoldsUnitSources(descriptor, subtype, UNIT_PINS)) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = descriptor[4];
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Mixer unit

CUac1MixerUnit::CUac1MixerUnit(PUNKNOWN outer, ULONG id) : CUacEntity(outer, id) {}

NTSTATUS CUac1MixerUnit::InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitUnit(this, descriptor, device, hal, SUBTYPE_MIXER_UNIT);
}

NTSTATUS CUac1MixerUnit::BuildNodes(IAudioHal* hal)
{
    // The node takes bUnitID as its id and the descriptor subtype as its kind. Both are read from
    // m_pDescriptor without a null check, so this expects a successful InitFromDescriptor first.
    m_Id = m_pDescriptor[3];
    m_Kind = SUBTYPE_MIXER_UNIT;
    NTSTATUS status = SetUnitSources(this, m_pDescriptor, UNIT_PINS, UAC1_ENTITY_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return BuildSingleNode<CMixerNode>(hal, this, UAC1_ENTITY_TAG,
                                       [&](CMixerNode* n) { return n->Init(static_cast<ITopoNode*>(this)); });
}

// ---------------------------------------------------------------------------------------------------------------
// Selector unit

CUac1SelectorUnit::CUac1SelectorUnit(PUNKNOWN outer, ULONG id)
    : CUacEntity(outer, id), m_pRequests(&g_Uac1SelectorRequests)
{
}

NTSTATUS CUac1SelectorUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    NTSTATUS status = CUacEntity::NonDelegatingQueryInterface(riid, ppvObject);
    // The base interfaces are tried first. ISelectorNode is answered only when the base query
    // fails, the out pointer is non-null and riid matches, and that answer takes a reference.
    if (NT_SUCCESS(status) || ppvObject == nullptr || !IsEqualGUIDAligned(riid, IID_ISelectorNode)) {
        return status;
    }
    *ppvObject = static_cast<ISelectorNode*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

BOOLEAN CUac1SelectorUnit::IsSelectorUnit() const
{
    return HoldsUnitSources(m_pDescriptor, SUBTYPE_SELECTOR_UNIT, UNIT_PINS);
}

NTSTATUS CUac1SelectorUnit::GetValue(ULONG* input)
{
    // The current input is read as one byte and returned unchanged, so it is numbered from 1 like
    // SetValue's argument.
    if (input == nullptr || !IsSelectorUnit()) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[1];
    NTSTATUS status =
        SendEntityRequest(m_pHal, m_pDescriptor[3], ENTITY_REQUEST_READ, m_pRequests->get, m_pRequests->value,
                          block, sizeof(block));
    if (NT_SUCCESS(status)) {
        *input = block[0];
    }
    return status;
}

NTSTATUS CUac1SelectorUnit::SetValue(ULONG input)
{
    // With 3 input pins, inputs 1 to 3 are accepted, while 0 and 4 are rejected before any request
    // is sent.
    if (!IsSelectorUnit() || input == 0 || input > m_pDescriptor[4]) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[1] = {static_cast<UCHAR>(input)};
    // A flags value of 0 makes this a write request. The chosen input goes out as the single data
    // byte.
    return SendEntityRequest(m_pHal, m_pDescriptor[3], 0, m_pRequests->set, m_pRequests->value, block,
                             sizeof(block));
}

NTSTATUS CUac1SelectorUnit::GetInputCount(ULONG* count)
{
    return SelectorUnitInputCount(m_pDescriptor, SUBTYPE_SELECTOR_UNIT, count);
}

NTSTATUS CUac1SelectorUnit::AddListener(INodeLink* link)
{
    UNREFERENCED_PARAMETER(link);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUac1SelectorUnit::InitFromDescriptor(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitUnit(this, descriptor, device, hal, SUBTYPE_SELECTOR_UNIT);
}

NTSTATUS CUac1SelectorUnit::BuildNodes(IAudioHal* hal)
{
    m_Id = m_pDescriptor[3];
    m_Kind = SUBTYPE_SELECTOR_UNIT;
    // The pool tag comes from the request set, so the sources array and the node share the tag of
    // this selector class.
    NTSTATUS status = SetUnitSources(this, m_pDescriptor, UNIT_PINS, m_pRequests->tag);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return BuildSingleNode<CSelectorNode>(hal, this, m_pRequests->tag, [&](CSelectorNode* n) {
        // Unlike the mixer node, the selector node also receives the HAL's device object.
        return n->Init(static_cast<ITopoNode*>(this), hal->GetDeviceObject());
    });
}
