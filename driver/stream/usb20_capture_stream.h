// CUsb20CaptureStream: the capture stream of a USB Audio Class 2.0 AudioStreaming interface. It receives like
// the 1.0 capture stream, sets its rate on the clock source of the interface's terminal, recovers through the
// zero-bandwidth setting, and hands on every byte of each completed transfer at once.
#pragma once

#include "stream/usb10_capture_stream.h"
#include "stream/usb20_render_stream.h"

class CUsb20CaptureStream : public CUsb10CaptureStream {
public:
    CUsb20CaptureStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId, ULONG ClockNodeId);

    NTSTATUS SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client) override;
    NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context) override;
    BOOLEAN IsAlternateSettingValid(UCHAR AlternateSetting) override
    {
        return QueryAlternateSettingValid(AlternateSetting);
    }
    // Copies a completed transfer's packets into the ring (an empty packet as silence) and hands them on.
    virtual void ProcessCapture(TransferContext* Context);

protected:
    NTSTATUS PrepareAlternateSetting(StreamClient* Client) override;

    ULONG m_ClockNodeId;
};
