// CRenderStream7242: the chip's render stream. Opening tells the chip the rate and whether the data is PCM;
// naming it after an output type rebuilds its formats (AC-3 only on S/PDIF, 96 kHz PCM on headphones and S/PDIF).
#pragma once

#include "stream/usb10_render_stream.h"

class CHal7242;

class CRenderStream7242 : public CUsb10RenderStream {
public:
    CRenderStream7242(PUNKNOWN outer, ULONG interfaceNumber, ULONG terminalNodeId)
        : CUsb10RenderStream(outer, interfaceNumber, terminalNodeId)
    {
    }

    NTSTATUS Init(ULONG capture, CHal7242* hal);
    NTSTATUS Open(StreamClient* client, ULONG* currentFrame) override;
    NTSTATUS SetName(PCWSTR name) override;
    // The node of the streaming terminal the stream plays into.
    ULONG TerminalNodeId() const { return m_TerminalNodeId; }

private:
    // Unlinks and frees every format of the sample type (at that rate, or any rate for 0) from the engine's two
    // lists and the stream's own entries.
    void RemoveFormats(USHORT sampleType, ULONG rate);

    CHal7242* m_pHal7242 = nullptr;
};
