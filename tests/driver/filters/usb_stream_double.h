// An endpoint engine that is also a USB stream, as far as a wave stream talks to it: the client operations
// are logged, can be made to fail, and the test publishes engine messages to the registered client. A device
// beside it may take the transfers: it is told when the client runs and waits at a stop until none is in flight.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream/iusb_stream_control.h"
#include "wave_miniport_fakes.h"

namespace wave_fakes {

class UsbStreamDouble : public FakeEngine, public IUsbStreamControl, public IContentForward {
public:
    UsbStreamDouble(ULONG capture) : FakeEngine(capture, u"SPK01") {}
    DECLARE_STD_UNKNOWN()

    NTSTATUS RegisterClient(ULONG Priority, WAVEFORMATEXTENSIBLE* Format, ULONG MsPerTransfer, ULONG Transfers,
                            PCALLBACK_FUNCTION Callback, PVOID Context, StreamClient** Client) override
    {
        log.push_back("register " + std::to_string(Priority) + " " + std::to_string(MsPerTransfer) + "x" +
                      std::to_string(Transfers));
        if (!NT_SUCCESS(failRegister)) {
            return failRegister;
        }
        client = std::make_unique<StreamClient>();
        *client = {};
        client->Priority = Priority;
        client->Registration = &m_registration;
        client->MsPerTransfer = MsPerTransfer;
        client->Transfers = Transfers;
        client->Format = *Format;
        callback = Callback;
        context = Context;
        *Client = client.get();
        return STATUS_SUCCESS;
    }
    NTSTATUS UnregisterClient(PVOID Handle) override
    {
        log.push_back(Handle == &m_registration ? "unregister" : "unregister ?");
        client.reset();
        callback = nullptr;
        return STATUS_SUCCESS;
    }
    NTSTATUS RunClient(PVOID Handle, ULONG StartFrame, ULONG* MsPerTransfer, IStreamProcessingNode*) override
    {
        log.push_back((Handle == &m_registration ? "run " : "run ? ") + std::to_string(StartFrame));
        if (!NT_SUCCESS(failRun)) {
            return failRun;
        }
        // The new owner learns the stream's timing before it is marked running.
        Format(client.get(), client->MsPerTransfer | STREAM_FORMAT_CHANGED, client->Transfers);
        client->Running = TRUE;
        *MsPerTransfer = client->MsPerTransfer;
        if (onRun) {
            onRun(client.get(), StartFrame);  // the stream's run submits its first transfers at once
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS StopClient(PVOID Handle, IStreamProcessingNode*) override
    {
        log.push_back(Handle == &m_registration ? "stop" : "stop ?");
        if (onStop) {
            onStop();  // the transfers in flight finish while the client still runs
        }
        client->Running = FALSE;
        return STATUS_SUCCESS;
    }
    NTSTATUS OpenClient(PVOID Handle, ULONG* MsPerTransfer, ULONG* CurrentFrame) override
    {
        log.push_back(Handle == &m_registration ? "open" : "open ?");
        if (!NT_SUCCESS(failOpen)) {
            return failOpen;
        }
        *MsPerTransfer = client->MsPerTransfer;
        *CurrentFrame = currentFrame ? currentFrame() : 100;
        return STATUS_SUCCESS;
    }
    NTSTATUS CloseClient(PVOID Handle) override
    {
        log.push_back(Handle == &m_registration ? "close" : "close ?");
        return STATUS_SUCCESS;
    }
    NTSTATUS SelectAlternateSetting(UCHAR, StreamClient*) override { return STATUS_NOT_IMPLEMENTED; }
    void FreeTransfers() override {}
    NTSTATUS AbortPipe() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS RecoverFromError() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SelectZeroBandwidth() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS StartTransfers() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SubmitTransfer() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP, TransferContext*) override { return STATUS_NOT_IMPLEMENTED; }
    void WorkerThread() override {}
    NTSTATUS Open(StreamClient*, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Close() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Run(ULONG, BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Stop() override { return STATUS_NOT_IMPLEMENTED; }
    BOOLEAN IsAlternateSettingValid(UCHAR) override { return TRUE; }

    NTSTATUS ForwardContent(ULONG ContentId) override
    {
        forwarded.push_back(ContentId);
        return STATUS_SUCCESS;
    }

    // Messages as the stream publishes them, at the level it publishes them.
    void Publish(StreamEngineMessage& m)
    {
        if (callback == nullptr) {
            return;
        }
        if (m.Type == STREAM_ENGINE_MSG_FORMAT) {
            callback(context, &m, nullptr);
            return;
        }
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        callback(context, &m, nullptr);
        KeLowerIrql(old);
    }
    void Format(StreamClient* owner, ULONG ms, ULONG transfers)
    {
        StreamEngineMessage m{};
        m.Owner = owner;
        m.Type = STREAM_ENGINE_MSG_FORMAT;
        m.Format = {ms, transfers};
        Publish(m);
    }
    void Done(StreamClient* owner, ULONG bytes)
    {
        StreamEngineMessage m{};
        m.Owner = owner;
        m.Type = STREAM_ENGINE_MSG_PACKET_DONE;
        m.PacketDone.Bytes = bytes;
        Publish(m);
    }
    void Packet(StreamClient* owner, ULONG type, PUCHAR data, ULONG length)
    {
        StreamEngineMessage m{};
        m.Owner = owner;
        m.Type = type;
        m.Buffer = {data, length};
        Publish(m);
    }

    std::unique_ptr<StreamClient> client;
    PCALLBACK_FUNCTION callback = nullptr;
    PVOID context = nullptr;
    std::vector<std::string> log;
    std::vector<ULONG> forwarded;
    NTSTATUS failRegister = STATUS_SUCCESS;
    NTSTATUS failOpen = STATUS_SUCCESS;
    NTSTATUS failRun = STATUS_SUCCESS;
    // The device's side, when a test gives one: the frame an open hands out, the run of the owner with its start
    // frame, and the stop, which returns once no transfer is in flight.
    std::function<ULONG()> currentFrame;
    std::function<void(StreamClient* owner, ULONG startFrame)> onRun;
    std::function<void()> onStop;

private:
    int m_registration = 0;
};

inline NTSTATUS UsbStreamDouble::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IUsbStreamControl)) {
        *ppv = static_cast<IUsbStreamControl*>(this);
    } else if (IsEqualGUID(riid, IID_IContentForward)) {
        *ppv = static_cast<IContentForward*>(this);
    } else {
        return FakeEngine::NonDelegatingQueryInterface(riid, ppv);
    }
    AddRef();
    return STATUS_SUCCESS;
}

}  // namespace wave_fakes
