// CMiniportTopology's property handlers and the control-change event.
#include "filters/miniport_topology.h"
#include "filters/topology_automation.h"
#include "function/node_kinds.h"

namespace {

// All-ones pin id passed to GenerateEventList alongside a FALSE pin flag, since control-change
// events are raised on nodes.
constexpr ULONG kNoPin = 0xFFFFFFFFu;
// Access flag sets written into BASICSUPPORT descriptions: all three verbs for levels and
// switches, SET plus basic for effect-style items, GET plus basic for pin items.
constexpr ULONG kAccessAll = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kAccessSetBasic = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kAccessGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

// Verbs are bit tests, so one request can carry several; handlers that need a pure basic-support
// request test IsBasic together with !IsGet and !IsSet.
bool IsGet(PPCPROPERTY_REQUEST r) { return (r->Verb & KSPROPERTY_TYPE_GET) != 0; }
bool IsSet(PPCPROPERTY_REQUEST r) { return (r->Verb & KSPROPERTY_TYPE_SET) != 0; }
bool IsBasic(PPCPROPERTY_REQUEST r) { return (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0; }
// False when the request has no property item or the item has no set, so callers can test items
// without null checks of their own.
bool IsItem(PPCPROPERTY_REQUEST r, const GUID& set, ULONG id)
{
    return r->PropertyItem != nullptr && r->PropertyItem->Set != nullptr && IsEqualGUID(*r->PropertyItem->Set, set) &&
           r->PropertyItem->Id == id;
}
bool IsSetOf(PPCPROPERTY_REQUEST r, const GUID& set)
{
    return r->PropertyItem != nullptr && r->PropertyItem->Set != nullptr && IsEqualGUID(*r->PropertyItem->Set, set);
}

// Reads or writes the first ULONG of the value buffer with no size check; every caller checks
// ValueSize or relies on the rules' MinValueSize first.
ULONG& ValueUlong(PPCPROPERTY_REQUEST r) { return *static_cast<ULONG*>(r->Value); }

// The channel of a per-channel request, after the size checks every channel GET and SET makes.
NTSTATUS Channel(PPCPROPERTY_REQUEST r, ULONG* channel)
{
    // The value buffer is checked here too because GET and SET both need a ULONG-sized value; the
    // channel number itself is passed on to the node unchecked.
    if (r->InstanceSize < sizeof(ULONG) || r->Instance == nullptr || r->ValueSize < sizeof(ULONG) ||
        r->Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *channel = *static_cast<const ULONG*>(r->Instance);
    return STATUS_SUCCESS;
}

// A kind interface of a node, with a reference the caller releases.
template <typename T>
NTSTATUS Query(ITopoNode* unit, REFIID iid, T** out)
{
    return unit->QueryInterface(iid, reinterpret_cast<PVOID*>(out));
}

// Writes a BASICSUPPORT description: KSPROPERTY_DESCRIPTION, then, when the buffer holds the whole description,
// the members header and memberCount copies of one member. shortListCount is the MembersListCount of the bare
// 40-byte form.
NTSTATUS WriteDescription(PPCPROPERTY_REQUEST r, ULONG access, const GUID* typeSet, ULONG type,
                          const KSPROPERTY_MEMBERSHEADER* header, const void* member, ULONG memberSize,
                          ULONG memberCount, ULONG shortListCount)
{
    // Offset of the first member: the 40-byte description plus the members header.
    constexpr ULONG kHead = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
    // Refuses a member count whose total would not fit in a ULONG.
    if (header != nullptr && memberSize != 0 && memberCount > (MAXULONG - kHead) / memberSize) {
        return STATUS_INVALID_PARAMETER;
    }
    // Example: two channels of 16-byte KSPROPERTY_STEPPING_LONG give 56 + 2 × 16 = 88 bytes;
    // without a header the total is just the 40-byte description.
    const ULONG total = header != nullptr ? kHead + memberSize * memberCount : sizeof(KSPROPERTY_DESCRIPTION);
    // With no buffer, the full size the caller should retry with is reported.
    if (r->ValueSize < sizeof(ULONG) || r->Value == nullptr) {
        r->ValueSize = total;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A buffer of 4 to 39 bytes gets only the access flags, reported as 4 bytes.
    if (r->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        ValueUlong(r) = access;
        r->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* d = static_cast<KSPROPERTY_DESCRIPTION*>(r->Value);
    d->AccessFlags = access;
    d->DescriptionSize = total;
    if (typeSet != nullptr) {
        d->PropTypeSet.Set = *typeSet;
    } else {
        RtlZeroMemory(&d->PropTypeSet.Set, sizeof(GUID));
    }
    d->PropTypeSet.Id = type;
    d->PropTypeSet.Flags = 0;
    // The bare form reports shortListCount; the count is raised to 1 below only when the members
    // list is actually written.
    d->MembersListCount = shortListCount;
    d->Reserved = 0;
    // With no members to describe, or a buffer between 40 bytes and the total, the reply stops at
    // the description, which still carries the full DescriptionSize so the caller can ask again.
    if (header == nullptr || r->ValueSize < total) {
        r->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    d->MembersListCount = 1;
    auto* out = reinterpret_cast<UCHAR*>(d + 1);
    RtlCopyMemory(out, header, sizeof(*header));
    out += sizeof(*header);
    // The same member is repeated memberCount times, one copy per channel for stepped ranges.
    for (ULONG i = 0; i < memberCount; ++i, out += memberSize) {
        RtlCopyMemory(out, member, memberSize);
    }
    r->ValueSize = total;
    return STATUS_SUCCESS;
}

// Stepped ranges, the same for every channel (levels and switches).
NTSTATUS WriteSteppedRanges(PPCPROPERTY_REQUEST r, ULONG type, ULONG channels, ULONG step, LONG min, LONG max)
{
    // Every channel shares this one range; memberCount equals channels, so the full form holds one
    // copy per channel, while the bare form still reports one members list.
    KSPROPERTY_STEPPING_LONG range;
    range.SteppingDelta = step;
    range.Reserved = 0;
    range.Bounds.SignedMinimum = min;
    range.Bounds.SignedMaximum = max;
    const KSPROPERTY_MEMBERSHEADER header = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG),
                                             channels, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    return WriteDescription(r, kAccessAll, &KSPROPTYPESETID_General, type, &header, &range, sizeof(range), channels,
                            1);
}

// The effect layout: one 24-byte value naming the effect set.
NTSTATUS WriteEffect(PPCPROPERTY_REQUEST r, ULONG type, const GUID& effect)
{
    // Layout: a ULONG size of 24, the effect set GUID, then a zero ULONG; advertised as SET plus
    // basic support with no members list in the bare form.
    struct {
        ULONG Size;
        GUID Set;
        ULONG Zero;
    } value = {24, effect, 0};
    static_assert(sizeof(value) == 24, "the effect value is 24 bytes");
    const KSPROPERTY_MEMBERSHEADER header = {KSPROPERTY_MEMBER_VALUES, sizeof(value), 1, 0};
    return WriteDescription(r, kAccessSetBasic, &KSPROPTYPESETID_General, type, &header, &value, sizeof(value), 1, 0);
}

// Reads the channel count and then the range (in max, min, step order); a failure of either is
// returned before anything is written.
NTSTATUS LevelBasicSupport(PPCPROPERTY_REQUEST r, ILevelNode* level, BOOLEAN gainPad)
{
    ULONG channels = 0;
    LONG max = 0, min = 0, step = 0;
    NTSTATUS status = level->GetChannelCount(&channels);
    if (NT_SUCCESS(status)) {
        status = level->GetRange(&max, &min, &step);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Plain levels describe a stepped range per channel; a gain pad instead describes one 36-byte
    // value.
    if (!gainPad) {
        return WriteSteppedRanges(r, VT_I4, channels, static_cast<ULONG>(step), min, max);
    }
    // Layout: size 36, the gain-pad effect GUID, a length of 12 for the three LONGs that follow,
    // then max, min and step.
    struct {
        ULONG Size;
        GUID Set;
        ULONG Length;
        LONG Max;
        LONG Min;
        LONG Step;
    } value = {36, EFFECT_GAIN_PAD, 12, max, min, step};
    static_assert(sizeof(value) == 36, "the gain-pad value is 36 bytes");
    const KSPROPERTY_MEMBERSHEADER header = {KSPROPERTY_MEMBER_VALUES, sizeof(value), 1, 0};
    return WriteDescription(r, kAccessAll, &KSPROPTYPESETID_General, VT_I4, &header, &value, sizeof(value), 1, 0);
}

// GET and SET of a level on one channel; BASICSUPPORT of the level or gain-pad layout.
NTSTATUS ServeLevel(PPCPROPERTY_REQUEST r, ILevelNode* level, BOOLEAN gainPad)
{
    ULONG channel = 0;
    NTSTATUS status;
    // A request with both GET and SET is served as a GET; the value is one LONG on the channel
    // named by the instance.
    if (IsGet(r) || IsSet(r)) {
        status = Channel(r, &channel);
        if (NT_SUCCESS(status)) {
            status = IsGet(r) ? level->GetValue(channel, static_cast<LONG*>(r->Value))
                              : level->SetValue(channel, *static_cast<const LONG*>(r->Value));
        }
        if (NT_SUCCESS(status)) {
            r->ValueSize = sizeof(LONG);
        }
        return status;
    }
    if (IsBasic(r)) {
        return LevelBasicSupport(r, level, gainPad);
    }
    return STATUS_INVALID_PARAMETER;
}

// A 4-byte on/off value on a switch: GET clears the ULONG and reads the first byte.
NTSTATUS ServeSwitchValue(PPCPROPERTY_REQUEST r, ISwitchNode* sw, ULONG channel)
{
    // GET zeroes the ULONG first because the node writes only one byte, so the upper three bytes
    // read back as zero; SET maps any nonzero ULONG to TRUE.
    NTSTATUS status;
    if (IsGet(r)) {
        ValueUlong(r) = 0;
        status = sw->GetValue(channel, static_cast<BYTE*>(r->Value));
    } else {
        status = sw->SetValue(channel, ValueUlong(r) != 0 ? TRUE : FALSE);
    }
    if (NT_SUCCESS(status)) {
        r->ValueSize = sizeof(ULONG);
    }
    return status;
}

// A variable-size GET value: ValueSize 0 asks the size, a short buffer is refused.
NTSTATUS CheckVariableSize(PPCPROPERTY_REQUEST r, ULONG size)
{
    // ValueSize 0 is a size query answered with STATUS_BUFFER_OVERFLOW, which callers treat as not
    // STATUS_SUCCESS and pass back; a null value with enough size is refused.
    if (r->ValueSize == 0) {
        r->ValueSize = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->ValueSize < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return r->Value == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS ServeOutputType(PPCPROPERTY_REQUEST r, ITopoNode* unit)
{
    // Only the audio and output-type sets are served; the node interface is queried only after the
    // pure basic-support request on DEV_SPECIFIC, which needs no node state.
    const bool audio = IsSetOf(r, KSPROPSETID_Audio);
    if (!audio && !IsSetOf(r, KSPROPSETID_OutputType)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG id = r->PropertyItem->Id;
    if (audio && id == KSPROPERTY_AUDIO_DEV_SPECIFIC && IsBasic(r) && !IsGet(r) && !IsSet(r)) {
        return WriteEffect(r, VT_I4, EFFECT_OUTPUT_TYPE_SELECTOR);
    }
    IOutputTypeSelector* selector = nullptr;
    NTSTATUS status = Query(unit, IID_IOutputTypeSelector, &selector);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Any combination not matched below, such as a GET of DEV_SPECIFIC, ends with
    // STATUS_INVALID_PARAMETER.
    status = STATUS_INVALID_PARAMETER;
    if (audio && id == KSPROPERTY_AUDIO_DEV_SPECIFIC) {
        // Only a pure SET changes the kind; the value is one ULONG.
        if (IsSet(r) && !IsGet(r) && r->ValueSize >= sizeof(ULONG) && r->Value != nullptr) {
            status = selector->SetKind(ValueUlong(r));
            if (NT_SUCCESS(status)) {
                r->ValueSize = sizeof(ULONG);
            }
        }
    } else if (!audio && IsGet(r) && id == OUTPUT_TYPE_KINDS) {
        ULONG count = 0;
        status = selector->GetKindCount(&count);
        // Example: three kinds give 8 + 3 × 4 = 20 bytes, a KSMULTIPLE_ITEM header followed by the
        // ULONG kinds.
        const ULONG size = sizeof(KSMULTIPLE_ITEM) + sizeof(ULONG) * count;
        // A count too large for a ULONG size is refused before the size is used.
        if (NT_SUCCESS(status) && count > (MAXULONG - sizeof(KSMULTIPLE_ITEM)) / sizeof(ULONG)) {
            status = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            status = CheckVariableSize(r, size);
        }
        if (status == STATUS_SUCCESS) {
            // At least one ULONG is allocated so a zero count never asks for zero bytes; GetKinds
            // is skipped then and only the 8-byte header is returned.
            auto* kinds = static_cast<ULONG*>(
                ExAllocatePoolWithTag(PagedPool, sizeof(ULONG) * (count == 0 ? 1 : count), TOPOLOGY_TAG));
            if (kinds == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                status = count == 0 ? STATUS_SUCCESS : selector->GetKinds(kinds);
                if (NT_SUCCESS(status)) {
                    auto* item = static_cast<KSMULTIPLE_ITEM*>(r->Value);
                    item->Size = size;
                    item->Count = count;
                    // The kinds go straight after the header; the temporary list is freed on both
                    // success and failure.
                    RtlCopyMemory(item + 1, kinds, sizeof(ULONG) * count);
                    r->ValueSize = size;
                }
                ExFreePoolWithTag(kinds, TOPOLOGY_TAG);
            }
        }
    } else if (!audio && IsGet(r) && id == OUTPUT_TYPE_CURRENT) {
        // The current kind is a fixed ULONG, still with the size-query behaviour of
        // CheckVariableSize.
        status = CheckVariableSize(r, sizeof(ULONG));
        if (status == STATUS_SUCCESS) {
            status = selector->GetKind(static_cast<ULONG*>(r->Value));
            if (NT_SUCCESS(status)) {
                r->ValueSize = sizeof(ULONG);
            }
        }
    }
    // Every path past the successful query reaches this Release.
    selector->Release();
    return status;
}

NTSTATUS ServeCustom(PPCPROPERTY_REQUEST r, ITopoNode* unit)
{
    // Unlike the output-type handler, an unknown set here answers STATUS_UNSUCCESSFUL.
    const bool audio = IsSetOf(r, KSPROPSETID_Audio);
    if (!audio && !IsSetOf(r, KSPROPSETID_CustomNode)) {
        return STATUS_UNSUCCESSFUL;
    }
    ICustomNode* custom = nullptr;
    NTSTATUS status = Query(unit, IID_ICustomNode, &custom);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The parameter count bounds the SET range below; failing to read it fails every request.
    ULONG parameters = 0;
    status = custom->GetParameterCount(&parameters);
    if (!NT_SUCCESS(status)) {
        custom->Release();
        return status;
    }
    const ULONG id = r->PropertyItem->Id;
    const bool valueOk = r->Value != nullptr;
    const auto* instance = static_cast<const ULONG*>(r->Instance);
    status = STATUS_INVALID_PARAMETER;
    if (audio && id == KSPROPERTY_AUDIO_DEV_SPECIFIC) {
        // The DEV_SPECIFIC value is one BYTE at the start of a buffer of at least a ULONG, and a
        // ULONG size is reported back.
        if ((IsGet(r) || IsSet(r)) && r->ValueSize >= sizeof(ULONG) && valueOk) {
            status = IsGet(r) ? custom->GetValue(static_cast<BYTE*>(r->Value))
                              : custom->SetValue(*static_cast<const BYTE*>(r->Value));
            if (NT_SUCCESS(status)) {
                r->ValueSize = sizeof(ULONG);
            }
        } else if (IsBasic(r) && !IsGet(r) && !IsSet(r)) {
            // Basic support only: the effect layout typed VT_BOOL, naming the custom-node set.
            status = WriteEffect(r, VT_BOOL, KSPROPSETID_CustomNode);
        }
    } else if (audio) {
        // no other standard item on a custom node
    } else if (id == CUSTOM_NODE_NAME && IsGet(r)) {
        // The node name is a GUID written directly into the value buffer.
        if (r->ValueSize >= sizeof(GUID) && valueOk) {
            status = custom->GetNodeName(static_cast<GUID*>(r->Value));
            if (NT_SUCCESS(status)) {
                r->ValueSize = sizeof(GUID);
            }
        }
    } else if (id == CUSTOM_NODE_PARAMETER_COUNT && IsGet(r)) {
        if (r->ValueSize >= sizeof(ULONG) && valueOk) {
            ValueUlong(r) = parameters;
            r->ValueSize = sizeof(ULONG);
            status = STATUS_SUCCESS;
        }
    } else if (id == CUSTOM_NODE_PARAMETER_DESCRIPTION && IsGet(r)) {
        // After these size checks the result is whatever the node's Reserved call returns; the
        // value buffer is not filled here.
        if (r->InstanceSize >= sizeof(ULONG) && instance != nullptr && r->ValueSize >= 3 * sizeof(ULONG) && valueOk) {
            status = custom->Reserved();
        }
    } else if (id == CUSTOM_NODE_PARAMETERS && IsSet(r) && !IsGet(r)) {
        // Instance: ULONG first, ULONG count, then count LONG values.
        if (r->InstanceSize >= 3 * sizeof(ULONG) && instance != nullptr) {
            const ULONG first = instance[0];
            const ULONG count = instance[1];
            // The instance must hold exactly count values, and first + count must not pass the
            // parameter count, tested as count ≤ parameters − first so the sum cannot wrap.
            // Example: with 5 parameters and InstanceSize 20, (20 − 8) / 4 = 3 values; first 2
            // with count 3 passes, first 3 with count 3 is refused.
            if ((r->InstanceSize - 2 * sizeof(ULONG)) / sizeof(LONG) == count && first <= parameters &&
                count <= parameters - first) {
                status = custom->SetParameters(first, count, reinterpret_cast<const LONG*>(instance + 2));
            }
        }
    } else if (id == CUSTOM_NODE_PARAMETERS && IsGet(r)) {
        // Instance: ULONG first, ULONG count. Value: ULONG size, ULONG count, then the values.
        if (r->InstanceSize >= 2 * sizeof(ULONG) && instance != nullptr && valueOk &&
            r->ValueSize >= 2 * sizeof(ULONG)) {
            const ULONG first = instance[0];
            const ULONG count = instance[1];
            // The count is limited by the room after the two header ULONGs: ValueSize 24 allows
            // (24 − 8) / 4 = 4 values.
            if (count <= (r->ValueSize - 2 * sizeof(ULONG)) / sizeof(LONG)) {
                auto* out = static_cast<ULONG*>(r->Value);
                status = custom->GetParameters(first, count, reinterpret_cast<LONG*>(out + 2));
                if (NT_SUCCESS(status)) {
                    // The reply's own size field matches ValueSize: for 4 values, 8 + 4 × 4 = 24.
                    out[0] = 2 * sizeof(ULONG) + sizeof(LONG) * count;
                    out[1] = count;
                    r->ValueSize = out[0];
                }
            }
        }
    }
    custom->Release();
    return status;
}

// What each handler serves and checks first.
constexpr ULONG RAISES_CONTROL_CHANGE = 1;  // a SET through the item raises KSEVENT_CONTROL_CHANGE on the node
// Items marked ANY skip the node-kind check in Preamble.
constexpr ULONG ANY = PROPERTY_ANY_NODE_KIND;
constexpr ULONG GET_OR_SET = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;

// Each standard level is tied to its node kind, so BASS sent to a MID node is refused by Preamble;
// the private level works on any node and raises a control change.
const TopologyPropertyItem g_LevelItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, NODE_KIND_VOLUME, 0},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, NODE_KIND_BASS, 0},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, NODE_KIND_MID, 0},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, NODE_KIND_TREBLE, 0},
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL, ANY, RAISES_CONTROL_CHANGE},
};
const TopologyPropertyItem g_SwitchItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ANY, 0},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, ANY, 0},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, ANY, 0},
};
const TopologyPropertyItem g_MuxItems[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, ANY, 0}};
const TopologyPropertyItem g_EffectIdItems[] = {{&KSPROPSETID_EffectId, EFFECT_ID, ANY, 0}};
const TopologyPropertyItem g_VersionItems[] = {{&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_VERSION, ANY, 0}};
const TopologyPropertyItem g_JackPrivateItems[] = {
    {&KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_JACK_DESCRIPTION, ANY, KSPROPERTY_JACK_DESCRIPTION},
};
const TopologyPropertyItem g_JackItems[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, ANY, KSPROPERTY_JACK_DESCRIPTION},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, ANY, KSPROPERTY_JACK_DESCRIPTION2},
};
const TopologyPropertyItem g_CapabilitiesItems[] = {{&KSPROPSETID_EndpointCapabilities, ENDPOINT_CAPABILITIES, ANY, 0}};

// Expands to an item array and its element count for the first two rule fields.
#define ITEMS(items) items, ARRAYSIZE(items)
// Forward declarations so the rule tables below can name the serve functions before their
// definitions.
NTSTATUS ServeLevelItem(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t);
NTSTATUS ServeSwitchItem(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t);
NTSTATUS ServeMuxItem(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t);
NTSTATUS ServeByNodeKind(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t);
NTSTATUS ServeEffectId(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t);
NTSTATUS ServeVersion(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t);
NTSTATUS ServePinItem(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t);

// Items, refusal of another item or target, target, verbs, value size, kind interface, what serves the request.
const TopologyPropertyRules g_LevelRules = {
    ITEMS(g_LevelItems), STATUS_INVALID_PARAMETER, PROPERTY_TARGET_NODE, 0, 0, &IID_ILevelNode, ServeLevelItem};
// Verbs and value size are left to the serve function; the node's switch interface is queried into
// the target before it runs.
const TopologyPropertyRules g_SwitchRules = {
    ITEMS(g_SwitchItems), STATUS_INVALID_PARAMETER, PROPERTY_TARGET_NODE, 0, 0, &IID_ISwitchNode, ServeSwitchItem};
// A mux request must carry GET or SET and a ULONG value, so ServeMuxItem uses the buffer without
// checks; pure basic support is refused here.
const TopologyPropertyRules g_MuxRules = {
    ITEMS(g_MuxItems), STATUS_INVALID_PARAMETER, PROPERTY_TARGET_NODE, GET_OR_SET, sizeof(ULONG), &IID_ISelectorNode, ServeMuxItem};
// Served by the node's kind.
const TopologyPropertyRules g_PrivateRules = {
    nullptr, 0, STATUS_INVALID_PARAMETER, PROPERTY_TARGET_NODE, 0, 0, nullptr, ServeByNodeKind};
// GET only, with a GUID-sized buffer; no interface is queried because the effect comes from the
// node-kind table.
const TopologyPropertyRules g_EffectIdRules = {
    ITEMS(g_EffectIdItems), STATUS_INVALID_PARAMETER, PROPERTY_TARGET_NODE, KSPROPERTY_TYPE_GET, sizeof(GUID),
    nullptr, ServeEffectId};
// Filter target: no node or pin is looked up, and another item is refused with
// STATUS_INVALID_DEVICE_REQUEST rather than STATUS_INVALID_PARAMETER.
const TopologyPropertyRules g_VersionRules = {
    ITEMS(g_VersionItems), STATUS_INVALID_DEVICE_REQUEST, PROPERTY_TARGET_FILTER, 0, sizeof(ULONG), nullptr, ServeVersion};
// Pin rules find the unit from the pin id in the instance; the serve function queries the terminal
// interface itself.
const TopologyPropertyRules g_JackPrivateRules = {
    ITEMS(g_JackPrivateItems), STATUS_INVALID_DEVICE_REQUEST, PROPERTY_TARGET_PIN, 0, 0, nullptr, ServePinItem};
const TopologyPropertyRules g_JackRules = {
    ITEMS(g_JackItems), STATUS_INVALID_DEVICE_REQUEST, PROPERTY_TARGET_PIN, 0, 0, nullptr, ServePinItem};
const TopologyPropertyRules g_CapabilitiesRules = {
    ITEMS(g_CapabilitiesItems), STATUS_INVALID_DEVICE_REQUEST, PROPERTY_TARGET_PIN, 0, 0, nullptr, ServePinItem};
#undef ITEMS

// The level interface comes from Preamble's query. Only a successful pure SET through the private
// level item raises the event.
NTSTATUS ServeLevelItem(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t)
{
    const NTSTATUS status = ServeLevel(r, t.As<ILevelNode>(), FALSE);
    if (NT_SUCCESS(status) && t.Item->Use == RAISES_CONTROL_CHANGE && IsSet(r) && !IsGet(r)) {
        t.Miniport->GenerateControlChange(r->Node);  // clients learn of a change made through the private set
    }
    return status;
}

NTSTATUS ServeSwitchItem(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t)
{
    auto* sw = t.As<ISwitchNode>();
    ULONG channel = 0;
    NTSTATUS status;
    // GET or SET reads the channel from the instance; basic support describes VT_BOOL stepped
    // ranges from 0 to 1 with step 1 for every channel.
    if (IsGet(r) || IsSet(r)) {
        status = Channel(r, &channel);
        if (NT_SUCCESS(status)) {
            status = ServeSwitchValue(r, sw, channel);
        }
    } else if (IsBasic(r)) {
        ULONG channels = 0;
        status = sw->GetChannelCount(&channels);
        if (NT_SUCCESS(status)) {
            status = WriteSteppedRanges(r, VT_BOOL, channels, 1, 0, 1);
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

NTSTATUS ServeMuxItem(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t)
{
    auto* selector = t.As<ISelectorNode>();
    // GET wins when both verbs are set; Preamble has already checked the ULONG buffer.
    const NTSTATUS status = IsGet(r) ? selector->GetValue(static_cast<ULONG*>(r->Value)) : selector->SetValue(ValueUlong(r));
    if (NT_SUCCESS(status)) {
        r->ValueSize = sizeof(ULONG);
    }
    return status;
}

// The private rules have no items, so any item arrives here with Item null and no kind check; the
// unit's own kind then picks the service.
NTSTATUS ServeByNodeKind(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t)
{
    NTSTATUS status;
    ITopoNode* unit = t.Unit;
    const ULONG kind = unit->GetKind();
    if (kind == NODE_KIND_OUTPUT_TYPE_SELECTOR) {
        return ServeOutputType(r, unit);
    }
    if (kind == NODE_KIND_CUSTOM) {
        return ServeCustom(r, unit);
    }
    // The remaining kinds are served only through DEV_SPECIFIC.
    if (!IsItem(r, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A gain pad's DEV_SPECIFIC is a level on the channel in the instance, with the 36-byte
    // gain-pad layout for basic support.
    if (kind == NODE_KIND_GAIN_PAD) {
        ILevelNode* level = nullptr;
        status = Query(unit, IID_ILevelNode, &level);
        if (NT_SUCCESS(status)) {
            status = ServeLevel(r, level, TRUE);
            level->Release();
        }
        return status;
    }
    if (kind == NODE_KIND_VENDOR_SWITCH || kind == NODE_KIND_HAL_SWITCH) {
        // Basic support gives the bare 40-byte description typed VT_BOOL with no members.
        if (IsBasic(r) && !IsGet(r) && !IsSet(r)) {
            return WriteDescription(r, kAccessAll, &KSPROPTYPESETID_General, VT_BOOL, nullptr, nullptr, 0, 0, 0);
        }
        // Channel 0 only; the value is a ULONG in both directions.
        if ((!IsGet(r) && !IsSet(r)) || r->ValueSize < sizeof(ULONG) || r->Value == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        ISwitchNode* sw = nullptr;
        status = Query(unit, IID_ISwitchNode, &sw);
        if (NT_SUCCESS(status)) {
            status = ServeSwitchValue(r, sw, 0);
            sw->Release();
        }
        return status;
    }
    // Any other kind (a selector with fewer than two sources): nothing to read, a SET is accepted and ignored.
    if (IsGet(r)) {
        return STATUS_UNSUCCESSFUL;
    }
    // A SET only needs a ULONG-sized value; it is accepted without touching the node.
    if (IsSet(r)) {
        if (r->ValueSize < sizeof(ULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        r->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // Basic support: one unsigned range over the whole ULONG, SET plus basic access, typed VT_UI4.
    if (IsBasic(r)) {
        KSPROPERTY_BOUNDS_LONG bounds;
        bounds.UnsignedMinimum = 0;
        bounds.UnsignedMaximum = 0xFFFFFFFFu;
        const KSPROPERTY_MEMBERSHEADER header = {KSPROPERTY_MEMBER_RANGES, sizeof(bounds), 1, 0};
        return WriteDescription(r, kAccessSetBasic, &KSPROPTYPESETID_General, VT_UI4, &header, &bounds,
                                sizeof(bounds), 1, 0);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ServeEffectId(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t)
{
    // Kinds with no effect set, including a selector, whose first row is the MUX row, are refused;
    // Preamble has checked the GUID-sized buffer.
    const GUID* effect = GetTopologyEffectId(t.Unit->GetKind());
    if (effect == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *static_cast<GUID*>(r->Value) = *effect;
    r->ValueSize = sizeof(GUID);
    return STATUS_SUCCESS;
}

NTSTATUS ServeVersion(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t)
{
    UNREFERENCED_PARAMETER(t);
    // Preamble has already checked the ULONG-sized value; no target lookup happens for this filter
    // item.
    ValueUlong(r) = TOPOLOGY_INTERFACE_VERSION;
    r->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The filter's per-pin properties; the item's use is KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_JACK_DESCRIPTION2,
// or 0 for the terminal's capabilities. The private jack description answers as KSPROPERTY_JACK_DESCRIPTION.
NTSTATUS ServePinItem(PPCPROPERTY_REQUEST r, TopologyPropertyTarget& t)
{
    NTSTATUS status;
    const ULONG kind = t.Item->Use;
    // Basic support without GET gets a bare description with GET plus basic access and no type
    // set; a buffer too small for even the flags gets ValueSize 0.
    if (IsBasic(r) && !IsGet(r)) {
        if (r->ValueSize < sizeof(ULONG) || r->Value == nullptr) {
            r->ValueSize = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        return WriteDescription(r, kAccessGetBasic, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    }
    if (!IsGet(r)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ITerminalNode* terminal = nullptr;
    status = Query(t.Unit, IID_ITerminalNode, &terminal);
    // The pin's unit must be a terminal; otherwise the query status is returned with nothing
    // written.
    if (!NT_SUCCESS(status)) {
        r->ValueSize = 0;
        return status;
    }
    // Use 0 is the capabilities item: one fixed HalCapabilities structure, with the size-query
    // behaviour of CheckVariableSize.
    if (kind == 0) {
        status = CheckVariableSize(r, sizeof(HalCapabilities));
        if (status == STATUS_SUCCESS) {
            status = terminal->GetCapabilities(static_cast<HalCapabilities*>(r->Value));
            if (NT_SUCCESS(status)) {
                r->ValueSize = sizeof(HalCapabilities);
            }
        }
        terminal->Release();
        return status;
    }
    ULONG jacks = 0;
    status = terminal->GetJackCount(&jacks, 0);
    const ULONG each = kind == KSPROPERTY_JACK_DESCRIPTION2 ? sizeof(KSJACK_DESCRIPTION2) : sizeof(KSJACK_DESCRIPTION);
    // A terminal with no jacks is refused, as is a count whose records would overflow.
    if (NT_SUCCESS(status) && (jacks == 0 || jacks > (MAXULONG - sizeof(KSMULTIPLE_ITEM)) / sizeof(JackRecord))) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    // Example: two jacks in the first layout give sizeof(KSMULTIPLE_ITEM), which is 8, plus 2 ×
    // sizeof(KSJACK_DESCRIPTION).
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + each * jacks;
    if (NT_SUCCESS(status)) {
        status = CheckVariableSize(r, size);
    }
    if (status == STATUS_SUCCESS) {
        // The terminal fills a temporary array of its own records, which are then turned field by
        // field into the caller's layout.
        auto* records = static_cast<JackRecord*>(
            ExAllocatePoolWithTag(PagedPool, sizeof(JackRecord) * jacks, TOPOLOGY_TEMP_TAG));
        if (records == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = terminal->GetJackDescriptions(sizeof(JackRecord) * jacks, records, 0);
            if (NT_SUCCESS(status)) {
                auto* item = static_cast<KSMULTIPLE_ITEM*>(r->Value);
                item->Size = size;
                item->Count = jacks;
                // The second layout takes nothing from the records: every jack reports device
                // state 0 and presence-detect capability only.
                if (kind == KSPROPERTY_JACK_DESCRIPTION2) {
                    auto* out = reinterpret_cast<KSJACK_DESCRIPTION2*>(item + 1);
                    for (ULONG i = 0; i < jacks; ++i) {
                        out[i].DeviceStateInfo = 0;
                        out[i].JackCapabilities = JACKDESC2_PRESENCE_DETECT_CAPABILITY;
                    }
                } else {
                    // The first layout copies the record fields one by one, widening IsConnected
                    // to LONG.
                    auto* out = reinterpret_cast<KSJACK_DESCRIPTION*>(item + 1);
                    for (ULONG i = 0; i < jacks; ++i) {
                        out[i].ChannelMapping = records[i].ChannelMapping;
                        out[i].Color = records[i].Color;
                        out[i].ConnectionType = records[i].ConnectionType;
                        out[i].GeoLocation = records[i].GeoLocation;
                        out[i].GenLocation = records[i].GenLocation;
                        out[i].PortConnection = records[i].PortConnection;
                        out[i].IsConnected = static_cast<LONG>(records[i].IsConnected);
                    }
                }
                r->ValueSize = size;
            }
            ExFreePoolWithTag(records, TOPOLOGY_TEMP_TAG);
        }
    }
    terminal->Release();
    return status;
}

}  // namespace

// MajorTarget is taken as this object's IMiniportTopology interface, and the two casts recover the
// object from it; null yields null.
CMiniportTopology* CMiniportTopology::FromTarget(PUNKNOWN target)
{
    if (target == nullptr) {
        return nullptr;
    }
    return static_cast<CMiniportTopology*>(static_cast<IMiniportTopology*>(target));
}

// Every property handler funnels through here: Preamble fills the target and runs the checks, and
// the rules' serve function runs only on success.
NTSTATUS CMiniportTopology::ServeProperty(PPCPROPERTY_REQUEST r, const TopologyPropertyRules& rules)
{
    TopologyPropertyTarget t;
    NTSTATUS status = Preamble(r, rules, &t);
    return NT_SUCCESS(status) ? rules.Serve(r, t) : status;
}

NTSTATUS CMiniportTopology::Preamble(PPCPROPERTY_REQUEST r, const TopologyPropertyRules& rules,
                                     TopologyPropertyTarget* target)
{
    // Rules with an item list accept only those items, and the first match wins; rules without one
    // accept any item and leave Item null.
    if (rules.Items != nullptr) {
        for (ULONG i = 0; i < rules.ItemCount && target->Item == nullptr; ++i) {
            if (IsItem(r, *rules.Items[i].Set, rules.Items[i].Id)) {
                target->Item = &rules.Items[i];
            }
        }
        if (target->Item == nullptr) {
            return rules.Refused;
        }
    }
    // Node rules index by r->Node, pin rules by the ULONG pin id in the instance; each index is
    // checked against the node or pin count before the list lookup.
    if (rules.Target != PROPERTY_TARGET_FILTER) {
        CMiniportTopology* that = FromTarget(r->MajorTarget);
        UnitEntry* entry = nullptr;
        if (that != nullptr && rules.Target == PROPERTY_TARGET_NODE && r->Node < that->m_NodeCount) {
            entry = FindByIndex(&that->m_NodeList, r->Node);
        } else if (that != nullptr && rules.Target == PROPERTY_TARGET_PIN && r->InstanceSize >= sizeof(ULONG) &&
                   r->Instance != nullptr && *static_cast<const ULONG*>(r->Instance) < that->m_PinCount) {
            entry = FindByIndex(&that->m_PinList, *static_cast<const ULONG*>(r->Instance));
        }
        // A missing miniport, an out-of-range index or an absent entry is refused with the rules'
        // own status.
        if (entry == nullptr) {
            return rules.Refused;
        }
        target->Miniport = that;
        target->Unit = entry->pUnit;
    }
    // An item bound to a node kind needs a unit of that kind.
    if (target->Item != nullptr && target->Item->NodeKind != PROPERTY_ANY_NODE_KIND &&
        (target->Unit == nullptr || target->Unit->GetKind() != target->Item->NodeKind)) {
        return STATUS_INVALID_PARAMETER;
    }
    // At least one of the rules' verbs must be present, and a nonzero MinValueSize demands a
    // buffer at least that large.
    if ((rules.Verbs != 0 && (r->Verb & rules.Verbs) == 0) ||
        (rules.MinValueSize != 0 && (r->ValueSize < rules.MinValueSize || r->Value == nullptr))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The kind interface is queried into the target for As<>; a failed query's status becomes the
    // request's result.
    if (rules.Interface != nullptr) {
        return target->Unit->QueryInterface(*rules.Interface, &target->Interface);
    }
    return STATUS_SUCCESS;
}

// Raises the control-change event on one node, with the pin flag FALSE and the node flag TRUE;
// without port events it reports failure and raises nothing.
NTSTATUS CMiniportTopology::GenerateControlChange(ULONG nodeId)
{
    if (m_pPortEvents == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    GUID set = KSEVENTSETID_AudioControlChange;
    m_pPortEvents->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, kNoPin, TRUE, nodeId);
    return STATUS_SUCCESS;
}

// The handlers of the automation tables, each by its rules.
#define TOPOLOGY_PROPERTY_HANDLER(handler, rules)                           \
    NTSTATUS CMiniportTopology::handler(PPCPROPERTY_REQUEST r)              \
    {                                                                       \
        PAGED_CODE();                                                       \
        return ServeProperty(r, rules);                                     \
    }
// Each handler named in the automation tables is a paged function that serves its request by one
// rules table.
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerLevel, g_LevelRules)
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerSwitch, g_SwitchRules)
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerMux, g_MuxRules)
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerPrivate, g_PrivateRules)
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerEffectId, g_EffectIdRules)
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerVersion, g_VersionRules)
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerJackPrivate, g_JackPrivateRules)
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerJack, g_JackRules)
TOPOLOGY_PROPERTY_HANDLER(PropertyHandlerPrivate2, g_CapabilitiesRules)
#undef TOPOLOGY_PROPERTY_HANDLER

NTSTATUS CMiniportTopology::EventHandler(PPCEVENT_REQUEST r)
{
    PAGED_CODE();
    CMiniportTopology* that = r == nullptr ? nullptr : FromTarget(r->MajorTarget);
    // The node id must be below the node count even for REMOVE and SUPPORT.
    if (that == nullptr || r->Node >= that->m_NodeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // ADD hands the entry to the port's event list; REMOVE and SUPPORT succeed with nothing to do.
    switch (r->Verb) {
    case PCEVENT_VERB_ADD:
        if (r->EventEntry == nullptr || that->m_pPortEvents == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        that->m_pPortEvents->AddEventToEventList(r->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

void CMiniportTopology::ControlChangeCallback(PVOID CallbackContext, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Argument2);
    auto* that = static_cast<CMiniportTopology*>(CallbackContext);
    const auto* change = static_cast<const NodeChangeNotification*>(Argument1);
    // Only value changes are forwarded; other notification types and subtypes are ignored.
    if (that == nullptr || change == nullptr || change->Type != NODE_CHANGE_TYPE ||
        change->Subtype != NODE_CHANGE_SUBTYPE_VALUE) {
        return;
    }
    // The notification carries the unit id while the event needs the KS node index, so the entry
    // is looked up by id.
    UnitEntry* entry = FindById(&that->m_NodeList, change->NodeId);
    if (entry != nullptr) {  // terminals and clocks are no KS nodes
        that->GenerateControlChange(entry->Index);
    }
}
