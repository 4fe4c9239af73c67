// CUsbAudioStream: the stream state (open, run, stop, close), the worker thread that resubmits and recovers,
// and the recovery through the zero-bandwidth alternate setting.
#include "stream/usb_audio_stream.h"

#include "core/iaudio_hal.h"
#include "platform/debug.h"

namespace {

// Priority 24 is where the worker thread ends up; it lies in the kernel's real-time range of 16 to
// 31.
constexpr KPRIORITY WORKER_PRIORITY = 24;
// Kernel delays count in 100-ns units, and a negative value means a relative wait: -100 * 10000
// units is 1,000,000 units, or 100 ms from now.
constexpr LONGLONG RECOVERY_PAUSE = -100 * 10000LL;  // 100 ms

}  // namespace

// Keeps a referenced thread object in m_pWorkerThread, which StopWorkerThread later releases. The
// creation handle is closed on both paths, because the reference keeps the thread object alive. If
// the reference fails, the new thread is told to stop and the failure is returned.
NTSTATUS CUsbAudioStream::CreateWorkerThread()
{
    HANDLE handle = NULL;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, WorkerThreadEntry,
                                           static_cast<CUsbAudioStream*>(this));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID thread = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &thread, NULL);
    if (NT_SUCCESS(status)) {
        m_pWorkerThread = static_cast<PKTHREAD>(thread);
        KeSetPriorityThread(m_pWorkerThread, HIGH_PRIORITY);
        // The second call overrides the first, so the thread runs at WORKER_PRIORITY.
        KeSetPriorityThread(m_pWorkerThread, WORKER_PRIORITY);
    } else {
        // The thread runs without a reference: stop it at once.
        KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    }
    ZwClose(handle);
    return status;
}

// Call this only after CreateWorkerThread has succeeded. It dereferences m_pWorkerThread without
// checking it, and it waits for the exit event that the worker sets as its last act.
void CUsbAudioStream::StopWorkerThread()
{
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_ExitEvent, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(m_pWorkerThread);
    m_pWorkerThread = NULL;
}

void CUsbAudioStream::WorkerThreadEntry(PVOID Stream) { static_cast<CUsbAudioStream*>(Stream)->WorkerThread(); }

// Index 0 is the kick event and index 1 is the stop event, so STATUS_WAIT_0 means work.
// m_ErrorFlag reads 0 when idle, 1 when a completion asked for resubmission, and 2 after a
// transfer failed. The stop path still takes and drops the engine lock before it leaves.
void CUsbAudioStream::WorkerThread()
{
    PVOID objects[2] = {&m_KickEvent, &m_StopEvent};
    KWAIT_BLOCK blocks[2];
    for (;;) {
        const NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, blocks);
        m_EngineLock.Lock();
        if (wait == STATUS_WAIT_0) {
            // Swapping 1 for 0 claims the request once. SubmitTransfer stops the loop when no slot
            // is free (STATUS_BUFFER_TOO_SMALL), when the stream stops, or when the device is
            // gone.
            if (IsRunning() && InterlockedCompareExchange(&m_ErrorFlag, 0, 1) == 1) {
                // Fill the transfer slots again; a full pool ends the round.
                while (IsRunning() && !IsDeviceGone() && NT_SUCCESS(SubmitTransfer())) {
                }
            } else if (ReadLongAcquire(&m_ErrorFlag) == 2) {
                DbgPrint("Error_ErrorOccur, m_StreamState = %d\n", ReadULongAcquire(&m_StreamState));
                NTSTATUS status = STATUS_SUCCESS;
                if (IsRunning()) {
                    status = RecoverFromError();
                    if (status == STATUS_DEVICE_NOT_CONNECTED) {
                        // Setting the stop event makes the next wait return index 1, so the worker
                        // ends after a disconnect.
                        KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
                    }
                }
                DbgPrint("Error_ErrorOccur ntStatus = %x\n", status);
            }
        }
        m_EngineLock.Unlock();
        if (wait != STATUS_WAIT_0) {
            break;
        }
    }
    KeSetEvent(&m_ExitEvent, IO_SOUND_INCREMENT, FALSE);
}

// A reference on the device object is held across the whole recovery. Recovery waits out every
// transfer, checks the port, pauses, drops to the zero-bandwidth setting, tells the owner, and
// restarts with the setting that matches the current format. Any failure after the port check
// cycles the port and reports the device as not connected.
NTSTATUS CUsbAudioStream::RecoverFromError()
{
    IAudioHal* hal = NULL;
    NTSTATUS status =
        m_pHal != NULL ? m_pHal->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal)) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT fdo = hal->GetDeviceObject();
    hal->Release();
    if (fdo != NULL) {
        ObReferenceObject(fdo);
    }
    IUsbDevice* device = NULL;
    status = m_pHal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (NT_SUCCESS(status)) {
        // Every outstanding transfer must come back before the pool is rebuilt.
        WaitAllDone();
        // The flag is cleared only after the wait, so errors reported by transfers still draining
        // do not start another round.
        InterlockedExchange(&m_ErrorFlag, 0);
        SetDeviceGone(device->CheckPortStatus());
        if (IsDeviceGone()) {
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else {
            LARGE_INTEGER pause;
            pause.QuadPart = RECOVERY_PAUSE;
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
            status = SelectZeroBandwidth();
            if (NT_SUCCESS(status)) {
                if (m_pOwner != NULL) {
                    SendFormatMessage(m_pOwner, m_pOwner->MsPerTransfer | STREAM_FORMAT_CHANGED, m_pOwner->Transfers);
                }
                status = StartTransfers();
            }
            if (!NT_SUCCESS(status)) {
                // A cycled port re-enumerates the device: this stream's device is gone.
                device->CyclePort();
                SetDeviceGone(TRUE);
                status = STATUS_DEVICE_NOT_CONNECTED;
            }
        }
        device->Release();
    }
    if (fdo != NULL) {
        ObDereferenceObject(fdo);
    }
    return status;
}

// STATUS_BUFFER_TOO_SMALL only means no free slot is left, so it does not fail the fill. For
// example, with m_Transfers at 8 and 6 free slots, the last two calls return too-small and the
// result is still success.
NTSTATUS CUsbAudioStream::FillTransfers(ULONG Transfers)
{
    for (ULONG i = 0; i < Transfers; ++i) {
        const NTSTATUS status = SubmitTransfer();
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::StartTransfers()
{
    ULONG setting = 0;
    // The owner's format, when there is an owner, picks the alternate setting; otherwise the
    // stream's own current format does.
    const WAVEFORMATEXTENSIBLE* format = m_pOwner != NULL ? &m_pOwner->Format : &m_CurrentWaveFormat;
    NTSTATUS status = FindAlternateSetting(format, &setting);
    if (NT_SUCCESS(status)) {
        status = SelectAlternateSetting(static_cast<UCHAR>(setting), m_pOwner);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ReadPosition = 0;
    m_WritePosition = 0;
    InterlockedExchange(&m_TransfersInFlight, 0);
    KeClearEvent(&m_KickEvent);
    // BuildIsochTransfer uses this frame only when m_bUseStartFrame is set, and adds
    // m_MsPerTransfer per transfer. For example, current frame 1000 with 4 ms transfers gives
    // start frames 1002, 1006, 1010 and so on. Without a device, GetCurrentFrame returns 0 and the
    // start is 2.
    m_StartFrame = GetCurrentFrame() + 2;
    InterlockedExchange(&m_ErrorFlag, 0);
    return FillTransfers(m_Transfers);
}

// m_StreamState is 0 when closed, 1 when open and stopped, and 2 when running. Run moves 1 to 2,
// Stop moves 2 to 1, and Close moves 1 to 0.
NTSTATUS CUsbAudioStream::Run(ULONG StartFrame, BOOLEAN UseStartFrame)
{
    m_EngineLock.Lock();
    // Only an open stream starts; a running one keeps its transfers.
    if (m_StreamState != 1) {
        m_EngineLock.Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    if (m_pPeakLimiter != NULL) {
        m_pPeakLimiter->SetFormat(&m_CurrentWaveFormat);
    }
    InterlockedExchange(&m_ErrorFlag, 0);
    m_StartFrame = StartFrame;
    m_bUseStartFrame = UseStartFrame;
    KeClearEvent(&m_KickEvent);
    // The state must read running before the fill, because BeginSubmission refuses to submit while
    // the stream is not running.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_StreamState), 2);
    const ULONG units = GetDspUnitCount();
    for (ULONG i = 0; i < units; ++i) {
        IStreamProcessingNode* unit = NULL;
        // The first unit that is missing or rejects the format ends the loop, but this does not
        // fail Run.
        if (!NT_SUCCESS(GetDspUnit(i, &unit)) || !NT_SUCCESS(unit->SetFormat(&m_CurrentWaveFormat))) {
            break;
        }
    }
    const NTSTATUS status = FillTransfers(m_Transfers);
    if (!NT_SUCCESS(status)) {
        // Stopped first, so that the transfers already out come back without being resubmitted.
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_StreamState), 1);
        WaitAllDone();
    }
    m_EngineLock.Unlock();
    return status;
}

NTSTATUS CUsbAudioStream::Stop()
{
    m_EngineLock.Lock();
    if (m_StreamState != 2) {
        m_EngineLock.Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    // Leaving the running state first means CompleteTransfer no longer resubmits, so WaitAllDone
    // can see the count reach 0.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_StreamState), 1);
    WaitAllDone();
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG units = GetDspUnitCount();
    // The first DSP unit failure stops the resets and becomes Stop's result, yet the peak limiter
    // is reset in every case.
    for (ULONG i = 0; i < units && NT_SUCCESS(status); ++i) {
        IStreamProcessingNode* unit = NULL;
        status = GetDspUnit(i, &unit);
        if (NT_SUCCESS(status)) {
            status = unit->ResetState();
        }
    }
    if (m_pPeakLimiter != NULL) {
        m_pPeakLimiter->Reset();
    }
    m_EngineLock.Unlock();
    return status;
}

NTSTATUS CUsbAudioStream::Close()
{
    m_EngineLock.Lock();
    if (m_StreamState != 1) {
        m_EngineLock.Unlock();
        return STATUS_INVALID_PARAMETER;
    }
    // Alternate setting 0 is selected before the pool goes away.
    NTSTATUS status = SelectAlternateSetting(0, NULL);
    FreeTransfers();
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_StreamState), 0);
    ReleaseTransfers();
    if (m_pInterfaceInfo != NULL) {
        ExFreePoolWithTag(m_pInterfaceInfo, USB_TRANSFER_TAG);
        m_pInterfaceInfo = NULL;
    }
    // After a disconnect, a failed select still lets Close report success, because the stream is
    // torn down either way.
    if (NT_SUCCESS(status) || IsDeviceGone()) {
        status = STATUS_SUCCESS;
    }
    m_EngineLock.Unlock();
    return status;
}

NTSTATUS CUsbAudioStream::OpenTransfers(StreamClient* Client, UCHAR AlternateSetting, ULONG DataBufferBytes,
                                        ULONG BufferTag)
{
    // SizeTransferPool may change both the packet count and the data size, and the three lookaside
    // lists are sized from the adjusted values.
    ULONG packets = m_PacketsPerMs * m_MsPerTransfer;
    SizeTransferPool(AlternateSetting, &packets, &DataBufferBytes);
    ExInitializeNPagedLookasideList(&m_UrbList, NULL, NULL, 0, IsochUrbBytes(packets), USB_TRANSFER_TAG, 0);
    ExInitializeNPagedLookasideList(&m_ContextList, NULL, NULL, 0, sizeof(TransferContext), USB_TRANSFER_TAG, 0);
    ExInitializeNPagedLookasideList(&m_DataList, NULL, NULL, 0, DataBufferBytes, USB_TRANSFER_TAG, 0);
    // ReleaseTransfers deletes the lists only while this flag is set, so a failure at any later
    // step can call it safely.
    m_bListsReady = TRUE;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < MAX_STREAM_TRANSFERS && NT_SUCCESS(status); ++i) {
        TransferContext* context = NULL;
        status = AllocTransferContext(&context);
        if (NT_SUCCESS(status)) {
            // The slot index ties each context to one entry of the free and busy arrays.
            // RecycleTransfer and TransferComplete use it to put the context back.
            context->Slot = i;
            m_FreeContexts[i] = context;
        }
    }
    if (NT_SUCCESS(status)) {
        status = AllocMoreTransfers();
    }
    if (NT_SUCCESS(status)) {
        // The tag is saved so that ReleaseTransfers frees the buffer under the same tag it was
        // allocated with.
        m_BufferTag = BufferTag;
        m_pBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, m_BufferSize, BufferTag));
        status = m_pBuffer != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = PrepareAlternateSetting(Client);
    }
    if (NT_SUCCESS(status)) {
        status = SelectAlternateSetting(AlternateSetting, Client);
    }
    if (!NT_SUCCESS(status)) {
        ReleaseTransfers();
    }
    return status;
}

// Calling this twice is harmless: the second call finds the flag clear and the buffer pointer
// NULL. It can follow Close's own FreeTransfers because FreeTransfers clears each slot it frees.
void CUsbAudioStream::ReleaseTransfers()
{
    if (m_bListsReady) {
        FreeTransfers();
        ExDeleteNPagedLookasideList(&m_UrbList);
        ExDeleteNPagedLookasideList(&m_ContextList);
        ExDeleteNPagedLookasideList(&m_DataList);
        m_bListsReady = FALSE;
    }
    if (m_pBuffer != NULL) {
        ExFreePoolWithTag(m_pBuffer, m_BufferTag);
        m_pBuffer = NULL;
    }
}
