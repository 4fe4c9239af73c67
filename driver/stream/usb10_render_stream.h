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
    // The render submission at a rate: packet sizes with the remainder carried on, the owner's message (the
    // buffer cleared first when asked), the processing chain, then the transfer. BeforeTransfer runs once a
    // slot is taken, before the packets are built; a failure it returns ends the submission with nothing sent.
    NTSTATUS SubmitRender(ULONG Rate, BOOLEAN ClearBuffer);
    virtual NTSTATUS BeforeTransfer(IUsbDevice* Device) { return STATUS_SUCCESS; }
    // The render completion; with ScanPackets a failed packet fails the transfer.
    NTSTATUS CompleteRender(PIRP Irp, TransferContext* Context, BOOLEAN ScanPackets);
    // The last step before a filled and processed transfer goes to the bus: what the device takes may differ
    // from what the client wrote. Returns the bytes to send (the packets of t already describe them).
    virtual ULONG PrepareForDevice(PUCHAR Data, _URB_ISOCH_TRANSFER& t, ULONG Bytes)
    {
        UNREFERENCED_PARAMETER(Data);
        UNREFERENCED_PARAMETER(t);
        return Bytes;
    }
    // A finished transfer of that many device bytes, in the bytes of the client's format.
    virtual ULONG ClientBytes(ULONG DeviceBytes) const { return DeviceBytes; }

    ULONG m_NominalRate;
    LONG m_Accumulator;
};
