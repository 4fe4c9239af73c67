// CUsbAudioStream: the clients of a stream and the format messages. The highest-priority open client chooses
// the stream's format; the highest-priority running client owns the data and is named in every message.
#include "stream/usb_audio_stream.h"

namespace {

constexpr ULONG kRestartFrames = 5;  // a new owner restarts this many frames after the current one
constexpr ULONG kStartAheadFrames = 2;  // the earliest frame a run can start at, after the current one

// Holds the engine lock (a kernel mutex) for a client operation's whole run.
using EngineLockHold = CKMutexLockHold;

}  // namespace

StreamClient* CUsbAudioStream::FindClient(CPtrList* List, PVOID Handle)
{
    if (List == NULL || Handle == NULL) {
        return NULL;
    }
    StreamClient* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    POSITION position = List->GetHeadPosition();
    PVOID data = NULL;
    while (found == NULL && List->GetNext(&position, &data)) {
        if (static_cast<StreamClient*>(data)->Registration == Handle) {
            found = static_cast<StreamClient*>(data);
        }
    }
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return found;
}

// Keeps the list in descending order of priority; a priority already on the list is refused.
NTSTATUS CUsbAudioStream::InsertByPriority(CPtrList* List, StreamClient* Client)
{
    NTSTATUS status = STATUS_SUCCESS;
    POSITION before = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    POSITION position = List->GetHeadPosition();
    while (position != NULL) {
        POSITION current = position;
        PVOID data = NULL;
        List->GetNext(&position, &data);
        const ULONG priority = static_cast<StreamClient*>(data)->Priority;
        if (priority == Client->Priority) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (before == NULL && priority < Client->Priority) {
            before = current;
        }
    }
    if (NT_SUCCESS(status)) {
        POSITION added = before != NULL ? List->InsertBefore(before, Client) : List->AddTail(Client);
        status = added != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

BOOLEAN CUsbAudioStream::RemoveClient(CPtrList* List, StreamClient* Client) { return RemoveFromList(List, Client); }

StreamClient* CUsbAudioStream::TopClient(CPtrList* List)
{
    PVOID data = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    if (!List->PeekHead(&data)) {
        data = NULL;
    }
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return static_cast<StreamClient*>(data);
}

void CUsbAudioStream::DestroyClient(StreamClient* Client)
{
    ExUnregisterCallback(Client->Registration);
    ExFreePoolWithTag(Client, USB_STREAM_TAG);
}

NTSTATUS CUsbAudioStream::AppendRegistered(StreamClient* Client)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    POSITION position = m_pRegisteredClients->AddTail(Client);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    if (position == NULL) {
        DestroyClient(Client);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void CUsbAudioStream::SendFormatMessage(StreamClient* Client, ULONG MsPerTransfer, ULONG Transfers)
{
    StreamEngineMessage message = {};
    message.Owner = Client;
    message.Type = STREAM_ENGINE_MSG_FORMAT;
    message.Format.MsPerTransfer = MsPerTransfer;
    message.Format.Transfers = Transfers;
    NotifyClients(&message);
}

void CUsbAudioStream::TakeFormatOf(const StreamClient* Client)
{
    RtlCopyMemory(&m_CurrentWaveFormat, &Client->Format, sizeof(WAVEFORMATEXTENSIBLE));
}

// Priority 1 processes the render side after the endpoint's units, priority 2 before them; capture mirrors it.
CPtrList* CUsbAudioStream::ProcessorList(const StreamClient* Client)
{
    if (Client->Priority == 1) {
        return m_Capture ? m_pListB : m_pListC;
    }
    if (Client->Priority == 2) {
        return m_Capture ? m_pListC : m_pListB;
    }
    return NULL;
}

// The stream was reopened for the top open client: the running client that waited for the stream (the one
// that owned it before a higher client pre-empted it) gets it back and restarts.
NTSTATUS CUsbAudioStream::ReopenFor(StreamClient* Top)
{
    if (m_StreamState != 0) {
        if (m_StreamState == 2) {
            Stop();
        }
        Close();
    }
    ULONG frame = 0;
    NTSTATUS status = Open(Top, &frame);
    if (!NT_SUCCESS(status)) {
        Close();
        return status;
    }
    TakeFormatOf(Top);
    if (TopClient(m_pRunningClients) == Top) {
        RestartAsOwner(Top, frame);
    }
    return STATUS_SUCCESS;
}

// The stream, just opened with the owner's format, restarts for it a few frames after the current one.
void CUsbAudioStream::RestartAsOwner(StreamClient* Owner, ULONG CurrentFrame)
{
    m_pOwner = Owner;
    TakeFormatOf(Owner);
    SendFormatMessage(Owner, Owner->MsPerTransfer | STREAM_FORMAT_CHANGED, Owner->Transfers);
    if (!NT_SUCCESS(Run(CurrentFrame + kRestartFrames, TRUE))) {
        Close();
    }
}

NTSTATUS CUsbAudioStream::RegisterClient(ULONG Priority, WAVEFORMATEXTENSIBLE* Format, ULONG MsPerTransfer,
                                         ULONG Transfers, PCALLBACK_FUNCTION Callback, PVOID Context,
                                         StreamClient** Client)
{
    if (Format == NULL || Client == NULL || Callback == NULL || MsPerTransfer < 1 || Transfers < 1 ||
        Transfers > MAX_STREAM_TRANSFERS) {
        return STATUS_INVALID_PARAMETER;
    }
    EngineLockHold hold(m_EngineLock);
    NTSTATUS status = IsFormatSupported(Format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    StreamClient* record =
        static_cast<StreamClient*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StreamClient), USB_STREAM_TAG));
    if (record == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->Priority = Priority;
    record->MsPerTransfer = MsPerTransfer;
    record->Transfers = Transfers;
    RtlCopyMemory(&record->Format, Format, sizeof(WAVEFORMATEXTENSIBLE));
    record->Capture = m_Capture;
    record->Running = FALSE;
    record->Registration = m_pCallbackObject != NULL ? ExRegisterCallback(m_pCallbackObject, Callback, Context) : NULL;
    if (record->Registration == NULL) {
        ExFreePoolWithTag(record, USB_STREAM_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = AppendRegistered(record);
    if (NT_SUCCESS(status)) {
        *Client = record;
    }
    return status;
}

NTSTATUS CUsbAudioStream::UnregisterClient(PVOID Handle)
{
    EngineLockHold hold(m_EngineLock);
    StreamClient* client = FindClient(m_pRegisteredClients, Handle);
    if (client == NULL || FindClient(m_pOpenClients, Handle) != NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RemoveClient(m_pRegisteredClients, client);
    DestroyClient(client);
    return STATUS_SUCCESS;
}

// A client stays on the registered list while it is open, so that closing needs no list node: a close that could
// fail for want of memory would leave its caller holding a record it can neither use nor give back.
NTSTATUS CUsbAudioStream::OpenClient(PVOID Handle, ULONG* MsPerTransfer, ULONG* CurrentFrame)
{
    EngineLockHold hold(m_EngineLock);
    StreamClient* client = FindClient(m_pRegisteredClients, Handle);
    if (client == NULL || FindClient(m_pOpenClients, Handle) != NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InsertByPriority(m_pOpenClients, client);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG frame = 0;
    StreamClient* top = TopClient(m_pOpenClients);
    if (top != m_pOpenOwner) {
        StreamClient* previous = m_pOpenOwner;
        if (previous != NULL) {
            if (m_StreamState == 2) {
                Stop();
            }
            Close();
        }
        status = Open(top, &frame);
        if (!NT_SUCCESS(status)) {
            // The caller stays registered only; the stream goes back to the client that had it, if any.
            RemoveClient(m_pOpenClients, client);
            m_pOpenOwner = NULL;
            StreamClient* remaining = TopClient(m_pOpenClients);
            if (previous != NULL && remaining != NULL && NT_SUCCESS(ReopenFor(remaining))) {
                m_pOpenOwner = remaining;
            }
            return status;
        }
        m_pOpenOwner = top;
        TakeFormatOf(top);
    }
    if (MsPerTransfer != NULL) {
        *MsPerTransfer = m_pOpenOwner->MsPerTransfer;
    }
    if (CurrentFrame != NULL) {
        *CurrentFrame = frame;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::CloseClient(PVOID Handle)
{
    EngineLockHold hold(m_EngineLock);
    StreamClient* client = FindClient(m_pOpenClients, Handle);
    if (client == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A client that closes while it still runs is stopped first, so that no list keeps a closed client.
    if (client->Running || FindClient(m_pRunningClients, Handle) != NULL) {
        StopRunningClient(client);
    }
    RemoveClient(m_pOpenClients, client);

    NTSTATUS status = STATUS_SUCCESS;
    StreamClient* top = TopClient(m_pOpenClients);
    if (top == NULL) {
        Close();
        m_pOpenOwner = NULL;
    } else if (top != m_pOpenOwner) {
        // Reopened for the new top also when an earlier failure left the stream closed.
        if (m_StreamState != 2) {
            status = ReopenFor(top);
        }
        m_pOpenOwner = top;
    }
    // Back to registered only: it never left that list.
    return status;
}

NTSTATUS CUsbAudioStream::RunClient(PVOID Handle, ULONG StartFrame, ULONG* MsPerTransfer,
                                    IStreamProcessingNode* Processor)
{
    EngineLockHold hold(m_EngineLock);
    StreamClient* client = FindClient(m_pOpenClients, Handle);
    if (m_StreamState == 0 || client == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InsertByPriority(m_pRunningClients, client);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    StreamClient* previous = m_pOwner;
    if (previous != NULL && TopClient(m_pRunningClients) == previous) {
        // A lower client joins: it learns the stream's timing from the owner.
        SendFormatMessage(previous, previous->MsPerTransfer, previous->Transfers);
        WriteBooleanRelease(&client->Running, TRUE);
    } else {
        m_pOwner = client;
        TakeFormatOf(client);
        SendFormatMessage(client, client->MsPerTransfer | STREAM_FORMAT_CHANGED, client->Transfers);
        WriteBooleanRelease(&client->Running, TRUE);
        // A client that learned no current frame (the stream was already open for a higher one) can ask for a
        // frame that has passed; the transfers then start just ahead of the bus instead.
        const ULONG now = GetCurrentFrame();
        if (static_cast<LONG>(StartFrame - now) < static_cast<LONG>(kStartAheadFrames)) {
            StartFrame = now + kStartAheadFrames;
        }
        status = Run(StartFrame, TRUE);
        if (!NT_SUCCESS(status)) {
            Close();
            RemoveClient(m_pRunningClients, client);
            WriteBooleanRelease(&client->Running, FALSE);
            m_pOwner = previous;
            if (previous != NULL) {
                TakeFormatOf(previous);
                SendFormatMessage(previous, previous->MsPerTransfer, previous->Transfers);
            }
            return status;
        }
    }
    if (Processor != NULL) {
        CPtrList* list = ProcessorList(client);
        if (list != NULL) {
            status = AttachProcessor(list, Processor);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    if (MsPerTransfer != NULL && m_pOwner != NULL) {
        *MsPerTransfer = m_pOwner->MsPerTransfer;
    }
    return STATUS_SUCCESS;
}

// Takes a running client off the running list and hands the stream to the next running client.
void CUsbAudioStream::StopRunningClient(StreamClient* Client)
{
    RemoveClient(m_pRunningClients, Client);
    StreamClient* top = TopClient(m_pRunningClients);
    if (top == NULL) {
        Stop();
        WriteBooleanRelease(&Client->Running, FALSE);
        m_pOwner = NULL;
        return;
    }
    if (top == m_pOwner) {
        WriteBooleanRelease(&Client->Running, FALSE);
        return;
    }
    Stop();
    WriteBooleanRelease(&Client->Running, FALSE);
    Close();
    m_pOwner = top;
    ULONG frame = 0;
    if (!NT_SUCCESS(Open(top, &frame))) {
        Close();
        return;
    }
    RestartAsOwner(top, frame);
}

NTSTATUS CUsbAudioStream::StopClient(PVOID Handle, IStreamProcessingNode* Processor)
{
    EngineLockHold hold(m_EngineLock);
    StreamClient* client = FindClient(m_pRunningClients, Handle);
    if (client == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Processor != NULL) {
        CPtrList* list = ProcessorList(client);
        if (list == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = DetachProcessor(list, Processor);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    StopRunningClient(client);
    return STATUS_SUCCESS;
}
