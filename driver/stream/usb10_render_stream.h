// CUsb10RenderStream: the render stream of a USB Audio Class 1.0 AudioStreaming interface. It sends PCM or
// encoded data on an isochronous OUT endpoint with adaptive or synchronous timing: every packet carries the
// frames of its share of the nominal rate, the remainder carried from packet to packet.
#pragma once

#include "stream/usb_audio_stream.h"

class CUsb10RenderStream : public CUsbAudioStream {
public:
    CUsb10RenderStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId);

    NTSTATUS SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client) override;
    NTSTATUS StartTransfers() override;
    NTSTATUS SubmitTransfer() override;
    NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context) override;
    NTSTATUS Open(StreamClient* Client, ULONG* CurrentFrame) override;

protected:
    ULONG m_NominalRate;
    LONG m_Accumulator;
};
