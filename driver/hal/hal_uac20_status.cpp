// CHalUAC20's status interrupts: the thread that reads the AudioControl interface's 6-byte interrupt messages
// (and keeps a read out on its bulk pipe, whose data it does not use), the control changes it turns each message
// into, and the renaming of stream engines after an output-type switch.
#include "core/iusb_device.h"
#include "core/settings_registry.h"
#include "function/uac_entity.h"
#include "hal/hal_uac20.h"
#include "hal/status_interrupts.h"

namespace {

constexpr ULONG ENTITY_KIND_INPUT_TERMINAL = 2;
constexpr ULONG ENTITY_KIND_OUTPUT_TERMINAL = 3;
constexpr ULONG TERMINAL_CONNECTOR_CONTROL = 2;
constexpr ULONG INTERRUPT_MESSAGE_BYTES = 6;
constexpr ULONG BULK_READ_BYTES = 512;
// The interrupt message: bInfo (bit 0 vendor-specific, bit 1 endpoint), bAttribute, wValue (channel, control
// selector), wIndex (interface or endpoint, entity).
constexpr UCHAR MESSAGE_INFO_ORIGIN_MASK = 0x03;
constexpr UCHAR MESSAGE_ATTRIBUTE_CUR = 0x01;

// Between renaming an engine and registering it again the device may want time: "UpdateMiniportDelay" ms.
void WaitUpdateMiniportDelay(PVOID context)
{
    ULONG delay = 0;
    auto* hal = static_cast<CHalUAC20*>(context);
    if (NT_SUCCESS(RegistryAccessSettings(hal->GetDeviceObject(), REGISTRY_READ, &delay, sizeof(delay),
                                          u"UpdateMiniportDelay"))) {
        LARGE_INTEGER interval;
        interval.QuadPart = -static_cast<LONGLONG>(delay) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

}  // namespace

NTSTATUS CHalUAC20::Start() { return StartStatusThread(UAC20_STATUS_THREAD_PRIORITY); }

NTSTATUS CHalUAC20::Stop()
{
    StopStatusThread();
    return STATUS_SUCCESS;
}

BOOLEAN CHalUAC20::ChooseStatusPipes(PUSBD_INTERFACE_INFORMATION info)
{
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
        if ((pipe.EndpointAddress & 0x80) == 0) {
            continue;
        }
        UCHAR* index = nullptr;
        if (pipe.PipeType == UsbdPipeTypeInterrupt && pipe.MaximumPacketSize == INTERRUPT_MESSAGE_BYTES) {
            index = &m_InterruptPipeIndex;
        } else if (pipe.PipeType == UsbdPipeTypeBulk) {
            index = &m_BulkPipeIndex;
        } else {
            continue;
        }
        if (*index != 0xFF) {
            break;  // a second pipe of a kind ends the search
        }
        *index = static_cast<UCHAR>(i);
    }
    return m_InterruptPipeIndex != 0xFF;
}

void CHalUAC20::StatusThread()
{
    CStatusRead message;
    CStatusRead bulk;
    const BOOLEAN withBulk = m_BulkPipeIndex != 0xFF;
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb));
    if (NT_SUCCESS(status) && withBulk) {
        status = bulk.Init(usb, m_pAcInterfaceInfo->Pipes[m_BulkPipeIndex].PipeHandle, BULK_READ_BYTES, m_Tag);
        if (NT_SUCCESS(status)) {
            status = bulk.Submit();
        }
    }
    if (NT_SUCCESS(status)) {
        status = message.Init(usb, m_pAcInterfaceInfo->Pipes[m_InterruptPipeIndex].PipeHandle,
                              INTERRUPT_MESSAGE_BYTES, m_Tag);
    }
    if (NT_SUCCESS(status)) {
        status = message.Submit();
    }
    if (NT_SUCCESS(status)) {
        PVOID objects[3] = {message.Event(), &m_StopEvent, bulk.Event()};
        for (;;) {
            const NTSTATUS woken = KeWaitForMultipleObjects(withBulk ? 3 : 2, objects, WaitAny, Executive,
                                                            KernelMode, FALSE, nullptr, nullptr);
            if (woken == STATUS_WAIT_0) {
                if (!NT_SUCCESS(message.Status())) {
                    break;  // the device went away or the pipe stalled
                }
                const UCHAR* m = message.Data();
                if (message.Length() >= INTERRUPT_MESSAGE_BYTES && (m[0] & MESSAGE_INFO_ORIGIN_MASK) == 0 &&
                    m[1] == MESSAGE_ATTRIBUTE_CUR && m[4] == m_AcInterfaceNumber) {
                    OnControlChange(m[5], m[3], m[2]);
                }
                if (!NT_SUCCESS(message.Submit())) {
                    break;
                }
            } else if (woken == STATUS_WAIT_0 + 2) {
                if (!NT_SUCCESS(bulk.Status()) || !NT_SUCCESS(bulk.Submit())) {
                    break;
                }
            } else {
                break;  // stop
            }
        }
    }
    // Whatever is still out is cancelled and waited for before anything is freed.
    message.CancelAndWait();
    bulk.CancelAndWait();
    message.Free();
    bulk.Free();
    if (usb != nullptr) {
        usb->Release();
    }
    KeSetEvent(&m_ThreadExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS CHalUAC20::OnControlChange(ULONG entityId, ULONG controlSelector, ULONG channel)
{
    ITopoNode* unit = nullptr;
    NTSTATUS status = FindUnitById(entityId, &unit);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG kind = unit->GetKind();
    ULONG changedNode = 0;
    status = static_cast<CUacEntity*>(unit)->OnInterrupt(controlSelector, channel, &changedNode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (kind == ENTITY_KIND_INPUT_TERMINAL || kind == ENTITY_KIND_OUTPUT_TERMINAL) {
        return controlSelector == TERMINAL_CONNECTOR_CONTROL ? UpdateEngineSubdevices(this) : STATUS_SUCCESS;
    }
    NotifyNodeChange(changedNode);
    return STATUS_SUCCESS;
}

NTSTATUS CHalUAC20::NameStreams(ULONG)
{
    StreamRenaming steps;
    steps.Context = this;
    steps.AfterRename = WaitUpdateMiniportDelay;
    return RenameChangedStreams(this, steps);
}
