// CHalUAC10's status interrupts: the thread that reads the AudioControl interface's interrupt pipe, the control
// changes it turns each report into, and the renaming of stream engines after an output-type switch.
#include "core/iusb_device.h"
#include "function/uac_entity.h"
#include "hal/hal_uac10.h"
#include "hal/status_interrupts.h"

namespace {

constexpr ULONG ENTITY_KIND_INPUT_TERMINAL = 2;
constexpr ULONG ENTITY_KIND_OUTPUT_TERMINAL = 3;
// A status word is two bytes: the low four bits of the first give the originator, and the second
// is the entity id handed to OnControlChange.
constexpr ULONG STATUS_WORD_BYTES = 2;
constexpr UCHAR ORIGINATOR_MASK = 0x0F;
constexpr UCHAR ORIGINATOR_AUDIO_CONTROL = 0;

}  // namespace

// The status thread starts before the base; if it fails to start, Start returns that failure and
// the base is never started.
NTSTATUS CHalUAC10::Start()
{
    NTSTATUS status = StartStatusThread(UAC10_STATUS_THREAD_PRIORITY);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CAudioHal::Start();
}

// The thread is stopped only when the base stop succeeds, and the result is STATUS_SUCCESS
// whatever the base returned.
NTSTATUS CHalUAC10::Stop()
{
    if (NT_SUCCESS(CAudioHal::Stop())) {
        StopStatusThread();
    }
    return STATUS_SUCCESS;
}

// Takes the first IN pipe (bit 7 of the endpoint address set) that is an interrupt pipe with
// packets of exactly two bytes. When there is none, it returns FALSE and m_InterruptPipeIndex
// keeps its value.
BOOLEAN CHalUAC10::ChooseStatusPipes(PUSBD_INTERFACE_INFORMATION info)
{
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
        if ((pipe.EndpointAddress & 0x80) != 0 && pipe.PipeType == UsbdPipeTypeInterrupt &&
            pipe.MaximumPacketSize == STATUS_WORD_BYTES) {
            m_InterruptPipeIndex = static_cast<UCHAR>(i);
            return TRUE;
        }
    }
    return FALSE;
}

void CHalUAC10::StatusThread()
{
    CStatusRead read;
    IUsbDevice* usb = nullptr;
    PURB abort = nullptr;
    const USBD_PIPE_HANDLE pipe = m_pAcInterfaceInfo->Pipes[m_InterruptPipeIndex].PipeHandle;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb));
    if (NT_SUCCESS(status)) {
        // The abort URB is allocated up front, so stopping needs no allocation inside the loop. A
        // failed allocation fails the set-up even when the read initialised.
        abort = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_PIPE_REQUEST), UAC1_HAL_TAG));
        status = read.Init(usb, pipe, STATUS_WORD_BYTES, UAC1_HAL_TAG);
        if (abort == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    BOOLEAN reading = FALSE;
    // No read goes out when a stop is already signalled; the thread then goes straight to
    // clean-up.
    if (NT_SUCCESS(status) && KeReadStateEvent(&m_StopEvent) == 0) {
        reading = NT_SUCCESS(read.Submit());
    }
    if (reading) {
        // Terminals and nodes start from what the device says now. A stop that comes once the read is out
        // ends the loop below, which aborts the pipe.
        for (LONG i = 0; i < m_pUnitList->GetCount() && KeReadStateEvent(&m_StopEvent) == 0; ++i) {
            PVOID unit = nullptr;
            if (m_pUnitList->GetAt(i, &unit)) {
                OnControlChange(static_cast<ITopoNode*>(unit)->GetId());
            }
        }
        // Wait index 0 is the read's completion and index 1 is the stop event. Any result other
        // than index 0 aborts the pipe and leaves the loop.
        PVOID objects[2] = {read.Event(), &m_StopEvent};
        for (;;) {
            const NTSTATUS woken =
                KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
            if (woken != STATUS_WAIT_0) {
                // The abort URB is rebuilt from zero and its result is not checked; CancelAndWait
                // below still waits for the read to complete.
                RtlZeroMemory(abort, sizeof(_URB_PIPE_REQUEST));
                abort->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
                abort->UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
                abort->UrbPipeRequest.PipeHandle = pipe;
                usb->SubmitUrb(abort);
                break;
            }
            if (!NT_SUCCESS(read.Status())) {
                break;  // the device went away or the pipe stalled
            }
            // A report shorter than two bytes, or from another originator, is dropped, but the
            // read is still submitted again.
            if (read.Length() >= STATUS_WORD_BYTES && (read.Data()[0] & ORIGINATOR_MASK) == ORIGINATOR_AUDIO_CONTROL) {
                OnControlChange(read.Data()[1]);
            }
            if (!NT_SUCCESS(read.Submit())) {
                break;
            }
        }
    }
    // Every path ends here. The read is cancelled and waited for before its buffers are freed, and
    // m_ThreadExitEvent is set just before the thread terminates itself.
    read.CancelAndWait();
    read.Free();
    if (abort != nullptr) {
        ExFreePoolWithTag(abort, UAC1_HAL_TAG);
    }
    if (usb != nullptr) {
        usb->Release();
    }
    KeSetEvent(&m_ThreadExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Finds the entity by id and has it re-read its state with selector and channel 0. A terminal then
// has every engine re-check its subdevice. Any other entity refreshes each of its nodes and
// publishes every node whose Refresh succeeds. An unknown id or a failed OnInterrupt returns that
// status; a failed node count returns STATUS_SUCCESS.
NTSTATUS CHalUAC10::OnControlChange(ULONG entityId)
{
    ITopoNode* unit = nullptr;
    NTSTATUS status = FindUnitById(entityId, &unit);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* entity = static_cast<CUacEntity*>(unit);
    const ULONG kind = unit->GetKind();
    ULONG changedNode = 0;
    status = entity->OnInterrupt(0, 0, &changedNode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (kind == ENTITY_KIND_INPUT_TERMINAL || kind == ENTITY_KIND_OUTPUT_TERMINAL) {
        return UpdateEngineSubdevices(this);
    }
    ULONG count = 0;
    if (!NT_SUCCESS(entity->GetNodeCount(&count))) {
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < count; ++i) {
        ITopoNode* node = nullptr;
        if (NT_SUCCESS(entity->GetNode(i, &node)) && NT_SUCCESS(node->Refresh())) {
            NotifyNodeChange(node->GetId());
        }
    }
    return STATUS_SUCCESS;
}

// The terminal id is ignored: every engine whose output-type selector shows a change is renamed,
// with no extra steps.
NTSTATUS CHalUAC10::NameStreams(ULONG) { return RenameChangedStreams(this, StreamRenaming{}); }
