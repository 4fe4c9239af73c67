// The terminals of the 7241 and 7243 chips. They have none of the vendor jack and output-type requests: an input
// terminal reports the kind of its type without jacks, and an output terminal stands for exactly its own type.
#pragma once

#include "function/uac1/uac1_terminals.h"

// The terminals' pools: a 7241's nodes under "1427", a 7243's under "7243".
extern const TerminalRequestSet g_Chip7241TerminalRequests;
extern const TerminalRequestSet g_Chip7243TerminalRequests;

class CChipInputTerminal : public CUac1InputTerminal {
protected:
    CChipInputTerminal(PUNKNOWN outer, ULONG id, const TerminalRequestSet* requests) : CUac1InputTerminal(outer, id)
    {
        m_pRequests = requests;
    }
    BOOLEAN ReadsDevice() const override { return FALSE; }
};

class CChipOutputTerminal : public CUac1OutputTerminal {
public:
    // Only the terminal's own kind can be chosen, and choosing it asks nothing of the device.
    NTSTATUS SetKind(ULONG endpointKind) override;
    // One output terminal node for the terminal's type, no output-type selector.
    NTSTATUS BuildNodes(IAudioHal* hal) override;
    // The device has no current type to ask for: the terminal's node is refreshed.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;

protected:
    CChipOutputTerminal(PUNKNOWN outer, ULONG id, const TerminalRequestSet* requests)
        : CUac1OutputTerminal(outer, id)
    {
        m_pRequests = requests;
    }
    BOOLEAN ReadsDevice() const override { return FALSE; }
};

#define CHIP_TERMINAL(name, base, requests)                                                                          \
    class name : public base {                                                                                         \
    public:                                                                                                            \
        name(PUNKNOWN outer, ULONG id) : base(outer, id, &requests) {}                                                \
    }

CHIP_TERMINAL(CInputTerminal7241, CChipInputTerminal, g_Chip7241TerminalRequests);
CHIP_TERMINAL(CInputTerminal7243, CChipInputTerminal, g_Chip7243TerminalRequests);
CHIP_TERMINAL(COutputTerminal7241, CChipOutputTerminal, g_Chip7241TerminalRequests);
CHIP_TERMINAL(COutputTerminal7243, CChipOutputTerminal, g_Chip7243TerminalRequests);

#undef CHIP_TERMINAL
