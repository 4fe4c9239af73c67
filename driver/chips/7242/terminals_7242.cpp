// The chip's terminals and capture selector.
#include "chips/7242/terminals_7242.h"

#include "chips/7242/feature_units_7242.h"
#include "chips/7242/descriptor_rewrite_7242.h"
#include "chips/7242/hal_7242.h"
#include "core/settings_registry.h"
#include "function/entity_node_builder.h"
#include "function/terminal_node.h"
#include "function/uac_entity_request.h"

namespace {

// Capture direction that the input terminal passes to GetCapabilities.
constexpr ULONG CAPTURE = 1;
// Terminal kind the input terminal records for itself.
constexpr UCHAR SUBTYPE_INPUT_TERMINAL = 2;

// The registers each output type sets, written in this order.
struct KindRegisters {
    ULONG Kind;
    struct {
        ULONG Index;
        USHORT Value;
        USHORT Mask;
    } Writes[3];
};
// Each write is register, value and mask. Every kind sets all of register 2 and bit 15 of register
// 0, which is 1 only for S/PDIF. Bit 1 of register 1 is set for speakers and headphones and
// cleared for S/PDIF.
const KindRegisters g_KindRegisters[] = {
    {ENDPOINT_KIND_SPK, {{2, 0xE000, 0xFFFF}, {1, 0x0002, 0x0002}, {0, 0x0000, 0x8000}}},
    {ENDPOINT_KIND_HP, {{2, 0xFFE0, 0xFFFF}, {1, 0x0002, 0x0002}, {0, 0x0000, 0x8000}}},
    {ENDPOINT_KIND_SPDIF, {{2, 0xE7F8, 0xFFFF}, {1, 0x0000, 0x0002}, {0, 0x8000, 0x8000}}},
};

// The jacks of each output type: channel mapping and colour per record; every record is a 1/8" jack
// (connection type 1) or, for S/PDIF, an optical one (5), at the rear, with no presence detection.
struct KindJack {
    ULONG Kind;
    ULONG ChannelMapping;
    ULONG Color;
    ULONG ConnectionType;
};
// Speakers list four jacks, and the last one (mapping 0x600) is counted only with eight channels.
// Headphones and S/PDIF have one jack each, on the front pair 0x3.
const KindJack g_KindJacks[] = {
    {ENDPOINT_KIND_SPK, 0x3, 0xFF00, 1},   {ENDPOINT_KIND_SPK, 0xC, 0xFF8000, 1}, {ENDPOINT_KIND_SPK, 0x30, 0, 1},
    {ENDPOINT_KIND_SPK, 0x600, 0, 1},      {ENDPOINT_KIND_HP, 0x3, 0xFF00, 1},    {ENDPOINT_KIND_SPDIF, 0x3, 0, 5},
};
constexpr ULONG JACK_GEO_LOCATION = 1;

// The record units that may feed the capture selector, and the device value of each.
struct SelectorSource {
    UCHAR SourceId;
    BYTE DeviceValue;
};
// Selector input pins hold unit IDs; each unit known here is sent to the device as value 1 to 4.
const SelectorSource g_SelectorSources[] = {
    {ID7242_MIC_REC_UNIT, 1}, {ID7242_LINE_REC_UNIT, 2}, {ID7242_SPDIF_IN_UNIT, 3}, {ID7242_STEREO_MIX_REC_UNIT, 4},
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Input terminal

NTSTATUS CInputTerminal7242::BuildNodes(IAudioHal* hal)
{
    // Byte 3 of the descriptor is the terminal ID; the terminal is given no sources.
    m_Id = m_pDescriptor[3];
    m_Kind = SUBTYPE_INPUT_TERMINAL;
    NTSTATUS status = SetSources(0, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The node takes the HAL's current node count as its number; an allocation failure returns
    // before adoption.
    auto* node = new (NonPagedPoolNx, CHIP_7242_TAG) CInputTerminalNode(nullptr, hal->GetNodeCount());
    if (node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The lambda initializes the node with the capture capabilities of this terminal's mapped
    // type.
    return AdoptEntityNode(hal, this, node, [&](CInputTerminalNode* n) {
        HalCapabilities capabilities = {};
        hal->GetCapabilities(CAPTURE, MapInputTerminalType(TerminalType()), &capabilities);
        return n->Init(static_cast<ITopoNode*>(this), &capabilities);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Output terminal

NTSTATUS COutputTerminal7242::Init7242(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal,
                                       BOOLEAN supportSpdif, BOOLEAN supportHeadphones, BOOLEAN eightChannels)
{
    if (descriptor == nullptr || device == nullptr || hal == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // One type for speakers plus one for each enabled option gives 1 to 3 kinds, stored as
    // speakers, then headphones, then S/PDIF.
    NTSTATUS status = AllocateTypes(1 + (supportHeadphones ? 1 : 0) + (supportSpdif ? 1 : 0));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG type = 0;
    m_pKinds[type++] = ENDPOINT_KIND_SPK;
    if (supportHeadphones) {
        m_pKinds[type++] = ENDPOINT_KIND_HP;
    }
    if (supportSpdif) {
        m_pKinds[type++] = ENDPOINT_KIND_SPDIF;
    }
    // Speakers stay current until BuildNodes reads the stored kind.
    m_ulCurrentKind = ENDPOINT_KIND_SPK;
    m_pHal7242 = Hal7242From(hal);
    m_bEightChannels = eightChannels ? 1 : 0;
    status = InitFromDescriptor(descriptor, device, hal);
    // The speaker registers are written even when the descriptor init fails, and that init's
    // status is still the one returned.
    WriteKindRegisters(m_ulCurrentKind);
    return status;
}

// Writes nothing for a kind without a row, or while the chip HAL is unknown; a row's writes go out
// in table order.
void COutputTerminal7242::WriteKindRegisters(ULONG kind)
{
    for (const KindRegisters& row : g_KindRegisters) {
        if (row.Kind == kind && m_pHal7242 != nullptr) {
            for (const auto& write : row.Writes) {
                m_pHal7242->WriteChipRegister(write.Index, write.Value, write.Mask);
            }
        }
    }
}

NTSTATUS COutputTerminal7242::BuildNodes(IAudioHal* hal)
{
    NTSTATUS status = BeginOutputTerminal();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG stored = ENDPOINT_KIND_SPK;
    // If the read fails, stored keeps the speaker value.
    AccessStoredKind(hal->GetDeviceObject(), REGISTRY_READ, &stored);
    // A stored type the switches no longer offer falls back to the speakers.
    m_ulCurrentKind = ENDPOINT_KIND_SPK;
    // With headphones switched off, for example, a stored headphone kind matches no offered kind
    // and the current kind stays speakers.
    for (ULONG i = 0; i < m_ulTypeCount; ++i) {
        m_ulCurrentKind = m_pKinds[i] == stored ? stored : m_ulCurrentKind;
    }
    ULONG made = 0;
    status = BuildTypeNodes(hal, CHIP_7242_TAG, &made);
    // A build that succeeds but makes no nodes is reported as STATUS_INSUFFICIENT_RESOURCES.
    return NT_SUCCESS(status) && made == 0 ? STATUS_INSUFFICIENT_RESOURCES : status;
}

NTSTATUS COutputTerminal7242::SetKind(ULONG endpointKind)
{
    IAudioHal* hal = nullptr;
    // The HAL interface is wanted only for its device object; once the query succeeds it is
    // released on every path.
    NTSTATUS status = m_pHal->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = STATUS_UNSUCCESSFUL;
    // A kind that is not offered changes nothing and returns STATUS_UNSUCCESSFUL. An offered kind
    // writes its registers first and is then stored in the registry.
    for (ULONG i = 0; i < m_ulTypeCount; ++i) {
        if (m_pKinds[i] == endpointKind) {
            m_ulCurrentKind = endpointKind;
            WriteKindRegisters(m_ulCurrentKind);
            AccessStoredKind(hal->GetDeviceObject(), REGISTRY_WRITE, &m_ulCurrentKind);
            status = STATUS_SUCCESS;
            break;
        }
    }
    hal->Release();
    return status;
}

ULONG COutputTerminal7242::JackCountOfKind(ULONG kind) const
{
    // Counts the table rows of the kind: speakers give 4, or 3 without eight channels; headphones
    // and S/PDIF give 1; an unknown kind gives 0.
    ULONG count = 0;
    for (const KindJack& jack : g_KindJacks) {
        count += jack.Kind == kind ? 1 : 0;
    }
    // The fourth speaker pair exists only with eight channels.
    return kind == ENDPOINT_KIND_SPK && m_bEightChannels == 0 ? count - 1 : count;
}

NTSTATUS COutputTerminal7242::GetJackCount(ULONG* count, ULONG typeIndex)
{
    if (count == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = typeIndex < m_ulTypeCount ? JackCountOfKind(m_pKinds[typeIndex]) : 0;
    return STATUS_SUCCESS;
}

NTSTATUS COutputTerminal7242::GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex)
{
    // A zero size, a null buffer or a type index past the offered kinds is refused before the HAL
    // is queried.
    if (records == nullptr || size == 0 || typeIndex >= m_ulTypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    IAudioHal* hal = nullptr;
    NTSTATUS status = m_pHal->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG jackConnect = 0;
    // A failed read leaves jackConnect at 0.
    RegistryAccessSettings(hal->GetDeviceObject(), REGISTRY_READ, &jackConnect, sizeof(jackConnect),
                           u"SetJackConnect");
    hal->Release();
    const ULONG kind = m_pKinds[typeIndex];
    const ULONG count = JackCountOfKind(kind);
    // size is in bytes. For speakers without eight channels, three records are needed, so size
    // must be at least 3 * sizeof(JackRecord).
    if (size < count * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG written = 0;
    for (const KindJack& jack : g_KindJacks) {
        // The written == count test stops at the fourth speaker row when eight channels are off;
        // skipped rows write nothing.
        if (jack.Kind != kind || written == count) {
            continue;
        }
        JackRecord& record = records[written++];
        RtlZeroMemory(&record, sizeof(record));
        record.ChannelMapping = jack.ChannelMapping;
        record.Color = jack.Color;
        record.ConnectionType = jack.ConnectionType;
        record.GeoLocation = JACK_GEO_LOCATION;
        // A jack reports connected when the SetJackConnect setting is non-zero or when its type is
        // the current one.
        record.IsConnected = jackConnect != 0 || kind == m_ulCurrentKind ? 1 : 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS COutputTerminal7242::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    UNREFERENCED_PARAMETER(cs);
    UNREFERENCED_PARAMETER(channel);
    // A zero result from RefreshNodes is reported as a failure.
    return RefreshNodes(NODE_KIND_OUTPUT_TERMINAL, FALSE, nodeId) != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------------------------
// Selector

NTSTATUS CSelectorUnit7242::BuildNodes(IAudioHal* hal)
{
    // The map comes from the descriptor alone; it is filled first so that the node's first read already uses it.
    const ULONG inputs = IsSelectorUnit() ? m_pDescriptor[4] : 0;
    // Input n's unit ID sits at byte 4 + n. The loop stops at the descriptor length in byte 0, so
    // a short descriptor leaves the later inputs at 0.
    for (ULONG n = 1; n <= inputs && 4 + n < m_pDescriptor[0]; ++n) {
        m_InputMap[n] = 0;
        for (const SelectorSource& source : g_SelectorSources) {
            // Each source is compared in turn; an ID that matches none leaves 0.
            m_InputMap[n] = m_pDescriptor[4 + n] == source.SourceId ? source.DeviceValue : m_InputMap[n];
        }
    }
    const NTSTATUS status = CUac1SelectorUnit::BuildNodes(hal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Input 1 is selected after the base build, and its status is not used.
    SetValue(1);
    return status;
}

NTSTATUS CSelectorUnit7242::SetValue(ULONG input)
{
    // Inputs are numbered 1 to the count in descriptor byte 4; 0 and anything higher are refused.
    if (!IsSelectorUnit() || input == 0 || input > m_pDescriptor[4]) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR block[1] = {m_InputMap[input]};
    // The mapped device value is sent as SET_CUR to the unit whose ID is in byte 3, not the input
    // number. For example, input 2 fed by the mic record unit sends 1.
    return SendEntityRequest(m_pHal, m_pDescriptor[3], 0, UAC1_SET_CUR, 0, block, sizeof(block));
}

NTSTATUS CSelectorUnit7242::GetValue(ULONG* input)
{
    if (input == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG answer = 0;
    NTSTATUS status = CUac1SelectorUnit::GetValue(&answer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The device answer maps back to the first input carrying that value; an answer of 0 can match
    // an unmapped input.
    for (ULONG n = 1; n <= m_pDescriptor[4]; ++n) {
        if (m_InputMap[n] == answer) {
            *input = n;
            return STATUS_SUCCESS;
        }
    }
    // A device value no input stands for: the selector goes back to input 1.
    *input = 1;
    UCHAR block[1] = {m_InputMap[1]};
    // The reset request's status is not checked; the call still succeeds and reports input 1.
    SendEntityRequest(m_pHal, m_pDescriptor[3], 0, UAC1_SET_CUR, 0, block, sizeof(block));
    return STATUS_SUCCESS;
}
