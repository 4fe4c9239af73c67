// The chip's terminals and capture selector. Output terminal 3 switches between speakers, headphones and S/PDIF
// through chip registers and reports fixed jacks; the input terminals report none; the selector takes, for each
// input, the device value of the record unit that feeds it.
#pragma once

#include "function/uac1/uac1_mixer_selector_units.h"
#include "function/uac1/uac1_terminals.h"

class CHal7242;

class CInputTerminal7242 : public CUac1InputTerminal {
public:
    CInputTerminal7242(PUNKNOWN outer, ULONG id) : CUac1InputTerminal(outer, id) {}
    NTSTATUS BuildNodes(IAudioHal* hal) override;
};

inline constexpr ULONG OUTPUT_KINDS_7242 = 3;

// The offered output types are the base's kinds (speakers always, headphones and S/PDIF by the HAL's switches);
// the current one is the base's current kind.
class COutputTerminal7242 : public CUac1OutputTerminal {
public:
    COutputTerminal7242(PUNKNOWN outer, ULONG id) : CUac1OutputTerminal(outer, id) {}

    NTSTATUS Init7242(const UCHAR* descriptor, IAudioHal* device, IAudioHal* hal, BOOLEAN supportSpdif,
                      BOOLEAN supportHeadphones, BOOLEAN eightChannels);

    // Switches the chip to an offered output type (the registers are written again for the current one).
    NTSTATUS SetKind(ULONG endpointKind) override;
    NTSTATUS GetJackCount(ULONG* count, ULONG typeIndex) override;
    NTSTATUS GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex) override;
    NTSTATUS BuildNodes(IAudioHal* hal) override;
    // Refreshes the output terminal nodes; nothing is asked of the device.
    NTSTATUS OnInterrupt(ULONG cs, ULONG channel, ULONG* nodeId) override;

private:
    ULONG JackCountOfKind(ULONG kind) const;
    void WriteKindRegisters(ULONG kind);

    CHal7242* m_pHal7242 = nullptr;
    BYTE m_bEightChannels = 0;
};

inline constexpr ULONG SELECTOR_7242_MAX_INPUTS = 255;

class CSelectorUnit7242 : public CUac1SelectorUnit {
public:
    CSelectorUnit7242(PUNKNOWN outer, ULONG id) : CUac1SelectorUnit(outer, id) {}
    NTSTATUS GetValue(ULONG* input) override;
    NTSTATUS SetValue(ULONG input) override;
    NTSTATUS BuildNodes(IAudioHal* hal) override;

private:
    // Device value per input, numbered from 1; 0 for an input fed by none of the record units.
    BYTE m_InputMap[SELECTOR_7242_MAX_INPUTS + 1] = {};
};
