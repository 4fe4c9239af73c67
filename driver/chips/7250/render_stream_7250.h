// CRenderStream7250: the render stream of a 7250 device. Its clients play eight channels (the effect nodes work
// on all of them); the chip's endpoint carries two. Every packet therefore passes the stream's own limiter and is
// packed down to each frame's first two channels before it goes out, and a finished transfer counts for its
// clients in their eight-channel bytes.
#pragma once

#include "stream/usb10_render_stream.h"

class CRenderStream7250 : public CUsb10RenderStream {
public:
    CRenderStream7250(PUNKNOWN outer, ULONG interfaceNumber, ULONG terminalNodeId)
        : CUsb10RenderStream(outer, interfaceNumber, terminalNodeId)
    {
    }

    // Before the base's run: each effect node in the processing chain learns whether another that can run
    // comes after it (then the later one makes the fold to stereo, and the earlier one hands every channel on).
    NTSTATUS Run(ULONG startFrame, BOOLEAN useStartFrame) override;

protected:
    ULONG PrepareForDevice(PUCHAR data, _URB_ISOCH_TRANSFER& t, ULONG bytes) override;
    ULONG ClientBytes(ULONG deviceBytes) const override;
    ULONG DeviceFrameBytes(const WAVEFORMATEXTENSIBLE& format) const override;
    // Whatever the endpoint kind, the stream offers its eight-channel formats: it makes the two channels the
    // headphones take itself.
    CPtrList* VisibleFormatList() override { return m_pFormatList; }

private:
    // How many times the client's frames are larger than the device's two channels (1: sent as they are).
    static ULONG FramesPackedBy(const WAVEFORMATEXTENSIBLE& format);
    void LimitPcm(PUCHAR data, ULONG bytes);
    // Frames of the client's format packed in place to their first two samples; the bytes that remain.
    ULONG PackToStereo(PUCHAR data, ULONG bytes);
};
