// A simulated device on the bus with its isochronous schedule, behind a physical device object that answers
// the USB internal requests: isochronous URBs go to the schedule, every other URB to the device model (at once),
// and the port requests (status, reset, cycle) are answered from a port state the test can steer.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/io.h"
#include "usb/descriptor_builder.h"
#include "usb/iso_scheduler.h"
#include "usb/usb_device.h"

class IsoBus {
public:
    explicit IsoBus(const sim::DescriptorBuilder& descriptors, bool highSpeed = false);
    // An audio device: AudioControl interface 0, AudioStreaming interface 1 with an OUT endpoint 0x01 and 2 with
    // an IN endpoint 0x82 in alternate setting 1 (each a type I setting of 16-bit stereo at 48 kHz), both served
    // every bInterval and, unless told otherwise, with a sampling frequency control.
    static sim::DescriptorBuilder AudioDevice(uint8_t interval, uint16_t outMaxPacket, uint16_t inMaxPacket,
                                              bool samplingControl = true);
    ~IsoBus();

    sim::UsbDevice& Device() { return *m_device; }
    sim::IsoScheduler& Scheduler() { return *m_scheduler; }
    PDEVICE_OBJECT Pdo() const { return m_pdo; }

    // A URB answered by the device model, synchronously; one the device leaves unanswered comes back cancelled.
    NTSTATUS Process(PURB urb);
    USBD_CONFIGURATION_HANDLE SelectConfiguration();
    // The pipe handle of an endpoint after selecting the interface's setting (NULL when it has none).
    USBD_PIPE_HANDLE SelectInterface(UCHAR interfaceNumber, UCHAR alternate, UCHAR endpoint);

    // The port: unplugging also fails the schedule; the next port-status requests can be made to fail.
    void Unplug();
    bool Connected() const { return m_connected.load(); }
    void FailPortStatus(NTSTATUS status, int times = 1);
    unsigned PortStatusRequests() const { return m_statusRequests.load(); }
    unsigned PortResets() const { return m_resets.load(); }
    unsigned PortCycles() const { return m_cycles.load(); }

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Internal(PIRP irp);

    std::unique_ptr<sim::UsbDevice> m_device;
    std::unique_ptr<sim::IsoScheduler> m_scheduler;
    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_pdo = nullptr;
    USBD_CONFIGURATION_HANDLE m_configuration = nullptr;
    std::atomic<bool> m_connected{true};
    std::mutex m_lock;
    std::deque<NTSTATUS> m_statusFaults;
    std::atomic<unsigned> m_statusRequests{0};
    std::atomic<unsigned> m_resets{0};
    std::atomic<unsigned> m_cycles{0};
};
