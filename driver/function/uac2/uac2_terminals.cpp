// The USB Audio Class 2.0 input and output terminal entities.
#include "function/uac2/uac2_terminals.h"

#include "core/settings_registry.h"
#include "function/entity_node_builder.h"
#include "function/uac_entity_request.h"

namespace {

// The readable bit of the connector control's pair.
constexpr UCHAR CONNECTOR_READABLE = 0x04;
constexpr ULONG CS_CONNECTOR = 2;
constexpr ULONG CS_OUTPUT_TYPE = 8;

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Both terminals

template <class TBase, UCHAR Subtype, UCHAR ControlsAt, UCHAR ClockAt>
CUac2Terminal<TBase, Subtype, ControlsAt, ClockAt>::CUac2Terminal(PUNKNOWN outer, ULONG id) : TBase(outer, id)
{
    // Every instance shares g_Uac2TerminalRequests. It is set here, before any request can be
    // made.
    this->m_pRequests = &g_Uac2TerminalRequests;
}

template <class TBase, UCHAR Subtype, UCHAR ControlsAt, UCHAR ClockAt>
NTSTATUS CUac2Terminal<TBase, Subtype, ControlsAt, ClockAt>::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerInterface(this, static_cast<IUacClockedTerminal*>(this), IID_IUacClockedTerminal, riid, ppvObject,
                           TBase::NonDelegatingQueryInterface(riid, ppvObject));
}

template <class TBase, UCHAR Subtype, UCHAR ControlsAt, UCHAR ClockAt>
BOOLEAN CUac2Terminal<TBase, Subtype, ControlsAt, ClockAt>::ReadsDevice() const
{
    const UCHAR* d = this->m_pDescriptor;
    // The connector control owns bits 2-3 of bmControls, the second pair, so 0x04 is its readable
    // bit. The d[0] > ControlsAt test makes sure bLength covers that byte.
    return TBase::ReadsDevice() && d[0] > ControlsAt && (d[ControlsAt] & CONNECTOR_READABLE) != 0;
}

template <class TBase, UCHAR Subtype, UCHAR ControlsAt, UCHAR ClockAt>
NTSTATUS CUac2Terminal<TBase, Subtype, ControlsAt, ClockAt>::GetClockSourceId(ULONG* id)
{
    const UCHAR* d = this->m_pDescriptor;
    // Answers only for a descriptor of this terminal's own subtype, so the clock byte is read at
    // the offset that fits it.
    if (id == nullptr || d == nullptr || d[2] != Subtype) {
        return STATUS_INVALID_PARAMETER;
    }
    *id = d[ClockAt];
    return STATUS_SUCCESS;
}

template <class TBase, UCHAR Subtype, UCHAR ControlsAt, UCHAR ClockAt>
NTSTATUS CUac2Terminal<TBase, Subtype, ControlsAt, ClockAt>::Init(const UCHAR* descriptor, IAudioHal* device,
                                                                 IAudioHal* hal)
{
    // A minimum length of ControlsAt + 1 makes sure the bmControls byte lies inside the
    // descriptor.
    return InitEntityFromDescriptor(this, descriptor, device, hal, Subtype, ControlsAt + 1);
}

// Input terminal: subtype 2, bmControls at 14, clock id at 7. Output terminal: subtype 3,
// bmControls at 9, clock id at 8.
template class CUac2Terminal<CUac1InputTerminal, 2, 14, 7>;
template class CUac2Terminal<CUac1OutputTerminal, 3, 9, 8>;

// ---------------------------------------------------------------------------------------------------------------
// Input terminal

NTSTATUS CUac2InputTerminal::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    // The input terminal handles only a connector interrupt on channel 0; anything else is
    // refused.
    if (cs != CS_CONNECTOR || channel != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return CUac2Terminal::OnInterrupt(cs, channel, nodeId);
}

// ---------------------------------------------------------------------------------------------------------------
// Output terminal

NTSTATUS CUac2OutputTerminal::OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId)
{
    UNREFERENCED_PARAMETER(channel);
    UNREFERENCED_PARAMETER(nodeId);
    // The output terminal handles only connector and output-type interrupts.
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
    // The lock is held until return, so reading and taking over the type and refreshing the nodes
    // happen as one step under m_KindLock.
    CKMutexLockHold hold(m_KindLock);
    // Only an output-type interrupt reads the device's current type. A connector interrupt goes
    // straight to the refresh.
    if (NT_SUCCESS(status) && cs == CS_OUTPUT_TYPE) {
        // The device's type is taken over and stored even when it is the one already current; a type the
        // terminal cannot stand for changes nothing.
        USHORT code = 0;
        status = ReadCurrentType(usb, &code);
        if (NT_SUCCESS(status)) {
            TakeReportedKind(MapOutputTerminalType(code), hal->GetDeviceObject());
        }
    }
    if (NT_SUCCESS(status)) {
        // Both node kinds are refreshed, whether or not the first call refreshed anything.
        ULONG refreshed = RefreshNodes(NODE_KIND_OUTPUT_TYPE_SELECTOR, TRUE);
        refreshed += RefreshNodes(NODE_KIND_OUTPUT_TERMINAL, FALSE);
        status = refreshed != 0 ? STATUS_SUCCESS : status;
    }
    // hal may be null here if its query failed. usb, obtained above, is always released.
    if (hal != nullptr) {
        hal->Release();
    }
    usb->Release();
    return status;
}
