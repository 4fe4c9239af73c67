// The USB Audio Class 2.0 input and output terminal entities.
#include "function/uac2/uac2_terminals.h"

#include "core/settings_registry.h"
#include "function/entity_node_builder.h"
#include "function/uac_entity_request.h"

namespace {

constexpr UCHAR SUBTYPE_INPUT_TERMINAL = 2;
constexpr UCHAR SUBTYPE_OUTPUT_TERMINAL = 3;
// The bytes each descriptor is read to: an input terminal's bmControls low byte (14), an output terminal's (9).
constexpr UCHAR INPUT_CONTROLS = 14;
constexpr UCHAR OUTPUT_CONTROLS = 9;
constexpr UCHAR INPUT_CLOCK_SOURCE = 7;
constexpr UCHAR OUTPUT_CLOCK_SOURCE = 8;
// The readable bit of the connector control's pair.
constexpr UCHAR CONNECTOR_READABLE = 0x04;
constexpr ULONG CS_CONNECTOR = 2;
constexpr ULONG CS_OUTPUT_TYPE = 8;

// Input terminal types by range, and the endpoint kind each reports; a type in no row is an Aux input.
struct InputKindRow {
    USHORT first;
    USHORT last;
    ULONG kind;
};
constexpr InputKindRow g_Uac2InputKinds[] = {
    {0x0101, 0x0101, ENDPOINT_KIND_STREAM},  {0x0201, 0x0206, ENDPOINT_KIND_MIC},
    {0x0401, 0x0402, ENDPOINT_KIND_HANDSET}, {0x0403, 0x0405, ENDPOINT_KIND_SPEAKERPHONE},
    {0x0603, 0x0603, ENDPOINT_KIND_LINE},    {0x0605, 0x0605, ENDPOINT_KIND_SPDIF},
};

BOOLEAN DeclaresConnector(const UCHAR* descriptor, UCHAR controls)
{
    return descriptor != nullptr && descriptor[0] > controls && (descriptor[controls] & CONNECTOR_READABLE) != 0;
}

NTSTATUS ClockSourceId(const UCHAR* descriptor, UCHAR subtype, UCHAR at, ULONG* id)
{
    if (id == nullptr || descriptor == nullptr || descriptor[2] != subtype) {
        return STATUS_INVALID_PARAMETER;
    }
    *id = descriptor[at];
    return STATUS_SUCCESS;
}

// The 2.0 terminals answer IUacClockedTerminal after what their 1.0 bases answer.
template <class TTerminal>
NTSTATUS AnswerClocked(TTerminal* terminal, REFIID riid, PVOID* ppvObject, NTSTATUS status)
{
    if (NT_SUCCESS(status) || ppvObject == nullptr || !IsEqualGUIDAligned(riid, IID_IUacClockedTerminal)) {
        return status;
    }
    *ppvObject = static_cast<IUacClockedTerminal*>(terminal);
    terminal->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace

ULONG Uac2InputKind(USHORT terminalType)
{
    for (const InputKindRow& row : g_Uac2InputKinds) {
        if (terminalType >= row.first && terminalType <= row.last) {
            return row.kind;
        }
    }
    return ENDPOINT_KIND_AUX;
}

// ---------------------------------------------------------------------------------------------------------------
// Input terminal

CUac2InputTerminal::CUac2InputTerminal(PUNKNOWN outer, ULONG id) : CUac1InputTerminal(outer, id)
{
    m_pRequests = &g_Uac2TerminalRequests;
}

NTSTATUS CUac2InputTerminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerClocked(
        this, riid, ppvObject, CUac1InputTerminal::NonDelegatingQueryInterface(riid, ppvObject));
}

BOOLEAN CUac2InputTerminal::ReadsDevice() const
{
    return CUac1InputTerminal::ReadsDevice() && DeclaresConnector(m_pDescriptor, INPUT_CONTROLS);
}

NTSTATUS CUac2InputTerminal::GetClockSourceId(ULONG* id)
{
    return ClockSourceId(m_pDescriptor, SUBTYPE_INPUT_TERMINAL, INPUT_CLOCK_SOURCE, id);
}

NTSTATUS CUac2InputTerminal::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    if (cs != CS_CONNECTOR || channel != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return CUac1InputTerminal::OnInterrupt(cs, channel, nodeId);
}

NTSTATUS CUac2InputTerminal::Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_INPUT_TERMINAL, INPUT_CONTROLS + 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Output terminal

CUac2OutputTerminal::CUac2OutputTerminal(PUNKNOWN outer, ULONG id) : CUac1OutputTerminal(outer, id)
{
    m_pRequests = &g_Uac2TerminalRequests;
}

NTSTATUS CUac2OutputTerminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerClocked(
        this, riid, ppvObject, CUac1OutputTerminal::NonDelegatingQueryInterface(riid, ppvObject));
}

BOOLEAN CUac2OutputTerminal::ReadsDevice() const
{
    return CUac1OutputTerminal::ReadsDevice() && DeclaresConnector(m_pDescriptor, OUTPUT_CONTROLS);
}

NTSTATUS CUac2OutputTerminal::GetClockSourceId(ULONG* id)
{
    return ClockSourceId(m_pDescriptor, SUBTYPE_OUTPUT_TERMINAL, OUTPUT_CLOCK_SOURCE, id);
}

NTSTATUS CUac2OutputTerminal::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    UNREFERENCED_PARAMETER(channel);
    UNREFERENCED_PARAMETER(nodeId);
    if (cs != CS_CONNECTOR && cs != CS_OUTPUT_TYPE) {
        return STATUS_UNSUCCESSFUL;
    }
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryEntityUsbDevice(m_pHal, &usb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IAudioHal* hal = nullptr;
    status = m_pHal->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (NT_SUCCESS(status) && hal == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && cs == CS_OUTPUT_TYPE) {
        // The device's type is taken over and stored even when it is the one already current.
        USHORT code = 0;
        status = ReadCurrentType(usb, &code);
        if (NT_SUCCESS(status)) {
            m_ulCurrentKind = MapOutputTerminalType(code);
            AccessStoredKind(hal->GetDeviceObject(), REGISTRY_WRITE, &m_ulCurrentKind);
        }
    }
    if (NT_SUCCESS(status)) {
        ULONG refreshed = RefreshNodes(NODE_KIND_OUTPUT_TYPE_SELECTOR, TRUE);
        refreshed += RefreshNodes(NODE_KIND_OUTPUT_TERMINAL, FALSE);
        status = refreshed != 0 ? STATUS_SUCCESS : status;
    }
    if (hal != nullptr) {
        hal->Release();
    }
    usb->Release();
    return status;
}

NTSTATUS CUac2OutputTerminal::Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal)
{
    return InitEntityFromDescriptor(this, descriptor, device, hal, SUBTYPE_OUTPUT_TERMINAL, OUTPUT_CONTROLS + 1);
}
