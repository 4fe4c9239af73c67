// What the status threads of the device HALs share: the AudioControl interface selected again for its
// interrupt pipe, one IN read on a pipe that the thread reuses for every report, the wave subdevices of every
// stream engine re-registered by presence, and the renaming of stream engines whose output type changed.
#pragma once

#include "core/iaudio_hal.h"
#include "core/iusb_device.h"
#include "stream/istream_engine.h"

inline constexpr ULONG SELECT_INTERFACE_URB_TAG = MakePoolTag('U', 'R', 'B', ' ');
// The status threads' priorities.
inline constexpr KPRIORITY UAC10_STATUS_THREAD_PRIORITY = 24;
inline constexpr KPRIORITY UAC20_STATUS_THREAD_PRIORITY = 16;

// Selects alternate setting 0 of the AudioControl interface again and copies its interface information (the
// HAL's tag). *Info stays NULL, with success, when the interface is not found or has no endpoint.
NTSTATUS SelectControlInterface(IUsbDevice* Usb, UCHAR InterfaceNumber, ULONG Tag, PUSBD_INTERFACE_INFORMATION* Info);

// One IN transfer on a pipe: its request block and data (non-paged, the owner's tag), the IRP and a notification
// event that is clear while the read is out and set when it completed.
class CStatusRead {
public:
    CStatusRead();
    // FALSE when any part cannot be had.
    NTSTATUS Init(IUsbDevice* Usb, USBD_PIPE_HANDLE Pipe, ULONG Bytes, ULONG Tag);
    // Builds the request again (reusing the IRP after the first time) and sends it.
    NTSTATUS Submit();
    PKEVENT Event() { return &m_Done; }
    BOOLEAN Pending() { return KeReadStateEvent(&m_Done) == 0; }
    NTSTATUS Status() const { return m_pIrp->IoStatus.Status; }
    const UCHAR* Data() const { return m_pData; }
    ULONG Length() const;
    // Cancels a read that is still out and waits for its completion.
    void CancelAndWait();
    // Waits for a read that is still out, then frees everything.
    void Free();

private:
    static NTSTATUS Completion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

    IUsbDevice* m_pUsb;
    USBD_PIPE_HANDLE m_Pipe;
    ULONG m_Bytes;
    ULONG m_Tag;
    PURB m_pUrb;
    PUCHAR m_pData;
    PIRP m_pIrp;
    BOOLEAN m_bSubmitted;  // the IRP has been sent before: reuse it
    KEVENT m_Done;
};

// UpdateSubdevice on every stream engine in index order (functional device object, no IRP, the HAL); the first
// failure is returned.
NTSTATUS UpdateEngineSubdevices(IAudioHal* Hal);

// The renaming of the stream engines whose output type changed. After each engine's new name is set, Registered
// (when given) runs in place of UpdateSubdevice; AfterRename (when given) runs after each attempt.
struct StreamRenaming {
    PVOID Context = nullptr;
    NTSTATUS (*Register)(PVOID Context, IStreamEngine* Engine) = nullptr;
    void (*AfterRename)(PVOID Context) = nullptr;
};
NTSTATUS RenameChangedStreams(IAudioHal* Hal, const StreamRenaming& Steps);

// Whether the engine's output-type selector changed since the last time the change was taken. Clear: take it.
BOOLEAN IsOutputTypeChanged(IStreamEngine* Engine, BOOLEAN Clear = TRUE);
