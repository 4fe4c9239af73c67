// IUsbStreamControl: the client interface of a USB stream beside the stream's own operations; the client
// record, the engine message the stream publishes to its clients, and IContentForward.
#pragma once

#include "platform/callback.h"
#include "platform/com.h"
#include "platform/io.h"
#include "platform/mmreg.h"

struct IStreamProcessingNode;
struct TransferContext;

DEFINE_GUID(IID_IUsbStreamControl, 0x7C4D1930, 0x875A, 0x418C, 0xA0, 0xA4, 0x3A, 0x30, 0x45, 0x6A, 0x89, 0x96);
DEFINE_GUID(IID_IContentForward, 0xAA68946D, 0x7D26, 0x4137, 0x9A, 0x5D, 0x71, 0xE1, 0xED, 0xB6, 0xC0, 0xCC);

inline constexpr ULONG USB_STREAM_TAG = MakePoolTag('U', 'S', 'B', 'S');
inline constexpr ULONG MAX_STREAM_TRANSFERS = 10;
// Priorities of the system's clients: the larger runs first.
inline constexpr ULONG STREAM_CLIENT_PRIORITY_WAVE = 3;
inline constexpr ULONG STREAM_CLIENT_PRIORITY_ASIO = 5;
// Bit 31 of the ms-per-transfer field of a format message: the stream's format changed.
inline constexpr ULONG STREAM_FORMAT_CHANGED = 0x80000000u;

// One registered client of a stream. The registration value is the client's handle in every later call.
struct StreamClient {
    ULONG Priority;
    PVOID Registration;
    ULONG MsPerTransfer;
    ULONG Transfers;
    WAVEFORMATEXTENSIBLE Format;
    ULONG Capture;
    BOOLEAN Running;  // changed under the engine lock; read by the message callbacks at DISPATCH_LEVEL without it
};
static_assert(sizeof(StreamClient) == 72, "a client record is 72 bytes");

enum STREAM_ENGINE_MSG : ULONG {
    STREAM_ENGINE_MSG_PACKET_DONE = 1,  // bytes of a finished transfer (render) or handed on (capture)
    STREAM_ENGINE_MSG_FORMAT = 2,       // timing and format; bit 31 of MsPerTransfer when the format changed
    STREAM_ENGINE_MSG_RENDER = 3,       // a render packet to fill
    STREAM_ENGINE_MSG_CAPTURE = 4,      // captured data to take
};

// Published as the first argument of ExNotifyCallback on the stream's callback object (the second is NULL).
struct StreamEngineMessage {
    StreamClient* Owner;
    ULONG Type;
    union {
        struct {
            ULONG Bytes;
        } PacketDone;
        struct {
            ULONG MsPerTransfer;
            ULONG Transfers;
        } Format;
        struct {
            PUCHAR Data;
            ULONG Length;
        } Buffer;
    };
};
static_assert(sizeof(StreamEngineMessage) == 32, "an engine message is 32 bytes");

struct IUsbStreamControl : public IUnknown {
    // The client operations. A handle is the Registration of the client's record.
    virtual NTSTATUS RegisterClient(ULONG Priority, WAVEFORMATEXTENSIBLE* Format, ULONG MsPerTransfer, ULONG Transfers,
                                    PCALLBACK_FUNCTION Callback, PVOID Context, StreamClient** Client) = 0;
    virtual NTSTATUS UnregisterClient(PVOID Handle) = 0;
    virtual NTSTATUS RunClient(PVOID Handle, ULONG StartFrame, ULONG* MsPerTransfer,
                               IStreamProcessingNode* Processor) = 0;
    virtual NTSTATUS StopClient(PVOID Handle, IStreamProcessingNode* Processor) = 0;
    virtual NTSTATUS OpenClient(PVOID Handle, ULONG* MsPerTransfer, ULONG* CurrentFrame) = 0;
    virtual NTSTATUS CloseClient(PVOID Handle) = 0;

    // The stream's own operations.
    virtual NTSTATUS SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client) = 0;
    virtual void FreeTransfers() = 0;
    virtual NTSTATUS AbortPipe() = 0;
    virtual NTSTATUS RecoverFromError() = 0;
    virtual NTSTATUS SelectZeroBandwidth() = 0;
    virtual NTSTATUS StartTransfers() = 0;
    virtual NTSTATUS SubmitTransfer() = 0;
    virtual NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, TransferContext* Context) = 0;
    virtual void WorkerThread() = 0;
    virtual NTSTATUS Open(StreamClient* Client, ULONG* CurrentFrame) = 0;
    virtual NTSTATUS Close() = 0;
    virtual NTSTATUS Run(ULONG StartFrame, BOOLEAN UseStartFrame) = 0;
    virtual NTSTATUS Stop() = 0;
    virtual BOOLEAN IsAlternateSettingValid(UCHAR AlternateSetting) = 0;

protected:
    ~IUsbStreamControl() = default;
};
using PUSBSTREAMCONTROL = IUsbStreamControl*;

// Forwards protected content to the device below the stream.
struct IContentForward : public IUnknown {
    virtual NTSTATUS ForwardContent(ULONG ContentId) = 0;

protected:
    ~IContentForward() = default;
};
