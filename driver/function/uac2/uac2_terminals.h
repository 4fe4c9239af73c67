// The USB Audio Class 2.0 terminal entities. They work as the 1.0 terminals do, but every request is a class
// request on a terminal control (the connector control for jacks and presence, selector 8 for output types), the
// device is asked only when the descriptor declares the connector control, and both answer the id of the clock
// source they run on.
#pragma once

#include "function/uac1/uac1_terminals.h"
#include "function/uac2/iuac_clocked_terminal.h"

// What both 2.0 terminals add to their 1.0 twins: the class requests, the connector control gating every request
// to the device (its readable bit in the low byte of bmControls at controlsAt), and the clock source at clockAt.
template <class TBase, UCHAR Subtype, UCHAR ControlsAt, UCHAR ClockAt>
class CUac2Terminal : public TBase, public IUacClockedTerminal {
public:
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override
    {
        return this->GetOuterUnknown()->QueryInterface(riid, ppvObject);
    }
    ULONG AddRef() override { return this->GetOuterUnknown()->AddRef(); }
    ULONG Release() override { return this->GetOuterUnknown()->Release(); }
    CUac2Terminal(PUNKNOWN outer, ULONG id);

    // bCSourceID.
    NTSTATUS GetClockSourceId(ULONG* id) override;
    NTSTATUS Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

protected:
    BOOLEAN ReadsDevice() const override;
};

class CUac2InputTerminal : public CUac2Terminal<CUac1InputTerminal, 2, 14, 7> {
public:
    CUac2InputTerminal(PUNKNOWN outer, ULONG id) : CUac2Terminal(outer, id) {}

    // A connector change (selector 2, channel 0) refreshes the input terminal node.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;

protected:
    ULONG InputKind(USHORT terminalType) const override { return Uac2InputKind(terminalType); }
};

class CUac2OutputTerminal : public CUac2Terminal<CUac1OutputTerminal, 3, 9, 8> {
public:
    CUac2OutputTerminal(PUNKNOWN outer, ULONG id) : CUac2Terminal(outer, id) {}

    // A connector change (selector 2) or an output type change (selector 8, whose current type is read and
    // stored) refreshes the output-type selector and every output terminal node.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;
};
