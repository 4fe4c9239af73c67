// The USB Audio Class 2.0 terminal entities. They work as the 1.0 terminals do, but every request is a class
// request on a terminal control (the connector control for jacks and presence, selector 8 for output types), the
// device is asked only when the descriptor declares the connector control, and both answer the id of the clock
// source they run on.
#pragma once

#include "function/uac1_terminals.h"
#include "function/uac2/iuac_clocked_terminal.h"

// The endpoint kind a 2.0 input terminal reports for its terminal type.
ULONG Uac2InputKind(USHORT terminalType);

class CUac2InputTerminal : public CUac1InputTerminal, public IUacClockedTerminal {
public:
    DECLARE_STD_UNKNOWN();
    CUac2InputTerminal(PUNKNOWN outer, ULONG id);

    NTSTATUS GetClockSourceId(ULONG* id) override;
    // A connector change (selector 2, channel 0) refreshes the input terminal node.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;
    NTSTATUS Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

protected:
    BOOLEAN ReadsDevice() const override;
    ULONG InputKind(USHORT terminalType) const override { return Uac2InputKind(terminalType); }
};

class CUac2OutputTerminal : public CUac1OutputTerminal, public IUacClockedTerminal {
public:
    DECLARE_STD_UNKNOWN();
    CUac2OutputTerminal(PUNKNOWN outer, ULONG id);

    NTSTATUS GetClockSourceId(ULONG* id) override;
    // A connector change (selector 2) or an output type change (selector 8, whose current type is read and
    // stored) refreshes the output-type selector and every output terminal node.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;
    NTSTATUS Init(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal);

protected:
    BOOLEAN ReadsDevice() const override;
};
