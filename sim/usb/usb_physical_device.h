// One device on the simulated USB bus, as its physical device object answers the function driver: URBs through
// IOCTL_INTERNAL_USB_SUBMIT_URB (answered from the device model on the bus's DPC at DISPATCH_LEVEL, never inside
// the submitting call), the port requests, the USBDI bus interface through IRP_MN_QUERY_INTERFACE, and the
// device's identity (device, instance, hardware and compatible IDs).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "machine/physical_device.h"
#include "platform/kernel.h"
#include "usb/iso_scheduler.h"
#include "usb/usb_device.h"

namespace sim {

class UsbPhysicalDevice : public PhysicalDevice {
public:
    // The model must outlive this object; port numbers the instance when the device has no serial number.
    explicit UsbPhysicalDevice(UsbDevice& device, unsigned port = 1);
    ~UsbPhysicalDevice() override;

    UsbDevice& Device() { return m_device; }
    // The isochronous schedule of the device's endpoints.
    IsoScheduler& Iso() { return *m_iso; }

    std::u16string DeviceId() const override;     // USB\VID_xxxx&PID_xxxx
    std::u16string InstanceId() const override;   // the serial number, or 5&1A2B3C4D&0&<port>
    std::vector<std::u16string> HardwareIds() const override;    // with &REV_xxxx first, then the device ID
    std::vector<std::u16string> CompatibleIds() const override;  // USB\Class_xx&SubClass_xx&Prot_xx, ...

    NTSTATUS DispatchInternalDeviceControl(PIRP irp) override;
    NTSTATUS DispatchQueryInterface(PIRP irp) override;
    void OnSurpriseRemoval() override;
    void OnRemove() override;

    // The device left the bus: every request answers STATUS_DEVICE_NOT_CONNECTED, held ones too.
    void Disconnect();
    bool Connected() const { return !m_gone.load(); }
    // The bus does not answer the USBDI interface query (the request keeps the status it came with).
    void RefuseBusInterface(bool refuse) { m_refuseBusInterface = refuse; }
    // References the driver holds on the bus interface (taken by the query, returned by InterfaceDereference).
    LONG BusInterfaceReferences() const { return m_busInterfaceRefs.load(); }
    // Requests the device holds unanswered (UsbFault::NoAnswer, interrupt transfers).
    size_t HeldRequests() const;
    // Requests the device answered whose completions wait (UsbFault::Late), and their delivery, in the order the
    // device answered them.
    size_t LateAnswers() const;
    void DeliverLate();
    unsigned PortCycles() const { return m_portCycles.load(); }
    // Selective suspend: whether an idle notification is held, whether the port is suspended (the idle callback
    // has run and the request is still held), and how often the port was suspended.
    bool IdleRequestHeld() const;
    bool Suspended() const { return m_suspended.load(); }
    unsigned Suspends() const { return m_suspends.load(); }

    // Sends a URB to a device of the bus as a function driver would, and waits for its answer (host code).
    static NTSTATUS SubmitUrbAndWait(PDEVICE_OBJECT pdo, PURB urb);

    // The bus's frame counter: one frame per millisecond of machine time.
    static ULONG CurrentFrame();

private:
    static void BusDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    // Answers the held interrupt transfers whose endpoint has a report now.
    static void InterruptDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    // ABORT_PIPE: the pipe's held transfers complete as cancelled.
    void AbortHeld(USBD_PIPE_HANDLE pipe);
    // The cancel routine of the requests in m_held and m_late.
    static void CancelHeld(PDEVICE_OBJECT device, PIRP irp);
    static void FinishCancelled(PIRP irp);
    NTSTATUS SubmitIdle(PIRP irp);
    static void CancelIdle(PDEVICE_OBJECT device, PIRP irp);
    static void IdleWork(PDEVICE_OBJECT device, PVOID context);
    // Completes the held idle request with the status (after the idle callback, when it is running).
    void FinishIdle(NTSTATUS status);
    void Serve(PIRP irp);
    // Sets the cancel routine of a request about to wait in m_held or m_late; false, with the request finished as
    // cancelled and the lock given up, when it was cancelled on its way.
    static bool Park(std::unique_lock<platform::MachineMutex>& g, PIRP irp);
    void Hold(PIRP irp);
    void HoldLate(PIRP irp, NTSTATUS status);
    void NoteSamplingRate(PURB urb);
    void ReleaseHeld(NTSTATUS status, USBD_STATUS usbdStatus);
    static void Finish(PIRP irp, NTSTATUS status);

    // The USBDI bus interface, with this object as its context.
    static void BusReference(PVOID context);
    static void BusDereference(PVOID context);
    static void BusGetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities);
    static NTSTATUS BusQueryBusTime(PVOID context, PULONG frame);
    static NTSTATUS BusSubmitIsoOutUrb(PVOID context, PURB urb);
    static NTSTATUS BusQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG length, PULONG actual);
    static BOOLEAN BusIsDeviceHighSpeed(PVOID context);

    UsbDevice& m_device;
    std::unique_ptr<IsoScheduler> m_iso;
    unsigned m_port;
    KDPC m_dpc;
    KDPC m_interruptDpc;
    mutable platform::MachineMutex m_lock;  // reports to the lock-order check
    std::deque<PIRP> m_queue;  // submitted, waiting for the bus's DPC
    std::vector<PIRP> m_held;  // answered by nobody until cancelled or the device goes
    std::vector<std::pair<PIRP, NTSTATUS>> m_late;  // answered, with their completion status, not yet delivered
    std::atomic<bool> m_gone{false};
    std::atomic<bool> m_refuseBusInterface{false};
    std::atomic<LONG> m_busInterfaceRefs{0};
    std::atomic<unsigned> m_portCycles{0};
    // The idle notification (under m_lock): the request, its callback, and whether the callback runs.
    PIRP m_idleIrp = nullptr;
    USB_IDLE_CALLBACK_INFO m_idleInfo{};
    bool m_idleCallbackRunning = false;
    NTSTATUS m_idleFinish = STATUS_SUCCESS;  // when not success: complete with it once the callback returned
    PIO_WORKITEM m_idleWork = nullptr;
    KEVENT m_idleWorkDone;
    std::atomic<bool> m_suspended{false};
    std::atomic<unsigned> m_suspends{0};
};

}  // namespace sim
