// The test bus with its isochronous schedule and port.
#include "support/iso_bus.h"

#include "platform/host/kernel_host.h"
#include "platform/pool.h"
#include "usb/frame_clock.h"

// The device model is built from the builder's device and configuration descriptors, with no
// string descriptors.
IsoBus::IsoBus(const sim::DescriptorBuilder& descriptors, bool highSpeed)
    : m_device(std::make_unique<sim::UsbDevice>(descriptors.DeviceDescriptor(), descriptors.ConfigurationDescriptor(),
                                                std::map<uint8_t, std::u16string>{}, highSpeed))
{
    // The scheduler takes the device by reference, so it is made after it; the control handler
    // hands the device's control requests to the scheduler's EndpointRequest through this bus.
    m_scheduler = std::make_unique<sim::IsoScheduler>(*m_device);
    m_device->SetControlHandler([this](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        return m_scheduler->EndpointRequest(setup, data);
    });
    // Only internal device control is dispatched; the physical device's extension holds exactly
    // one IsoBus pointer, which is how the static Dispatch finds this instance.
    m_driver = platform::CreateDriverObject(u"\\Driver\\isobus");
    m_driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    IoCreateDevice(m_driver, sizeof(IsoBus*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_pdo);
    *static_cast<IsoBus**>(m_pdo->DeviceExtension) = this;
}

sim::DescriptorBuilder IsoBus::AudioDevice(uint8_t interval, uint16_t outMaxPacket, uint16_t inMaxPacket,
                                           bool samplingControl)
{
    // The same attribute byte, 1 with a sampling frequency control and 0 without, goes into the
    // class-specific endpoint descriptor of both streaming interfaces.
    const uint8_t attributes = samplingControl ? 0x01 : 0x00;
    sim::DescriptorBuilder b;
    b.Device(0x0D8C, 0x0102)
        .Interface(0, 0, 0, 1, 1, 0)
        .Interface(1, 0, 0, 1, 2, 0)
        .Interface(1, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0x00})  // type I, 16-bit stereo, 48 kHz
        .Endpoint(0x01, 0x09, outMaxPacket, interval)
        .Descriptor({0x25, 1, attributes, 0, 0, 0})
        .Interface(2, 0, 0, 1, 2, 0)
        .Interface(2, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0x00})
        .Endpoint(0x82, 0x05, inMaxPacket, interval)
        .Descriptor({0x25, 1, attributes, 0, 0, 0});
    return b;
}

IsoBus::~IsoBus()
{
    // The scheduler goes first while the physical device and driver object still exist; m_device
    // is destroyed only after this body, so the scheduler never outlives the device it refers to.
    m_scheduler.reset();
    IoDeleteDevice(m_pdo);
    platform::DeleteDriverObject(m_driver);
}

NTSTATUS IsoBus::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Recovers the bus from the pointer the constructor stored in the extension.
    return (*static_cast<IsoBus**>(device->DeviceExtension))->Internal(irp);
}

NTSTATUS IsoBus::Internal(PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        auto* urb = static_cast<PURB>(sp->Parameters.Others.Argument1);
        // An isochronous URB returns the scheduler's status and is not completed here; any other
        // URB is answered at once by Process and completed below.
        if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            return m_scheduler->Submit(irp);
        }
        status = urb == nullptr ? STATUS_INVALID_PARAMETER : Process(urb);
        break;
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        // Every status request is counted, including failing ones; queued faults are used up one
        // per request in order, so FailPortStatus(s, 2) fails exactly the next two, and the port
        // word is written only on success.
        ++m_statusRequests;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_statusFaults.empty()) {
                status = m_statusFaults.front();
                m_statusFaults.pop_front();
            }
        }
        auto* word = static_cast<PULONG>(sp->Parameters.Others.Argument1);
        if (NT_SUCCESS(status) && word != nullptr) {
            *word = m_connected ? (USBD_PORT_CONNECTED | USBD_PORT_ENABLED) : 0;
        }
        break;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
        // A reset is counted either way and fails only once the bus is unplugged; a cycle is
        // counted and always succeeds.
        ++m_resets;
        status = m_connected ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
        break;
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        ++m_cycles;
        break;
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    // Every request that did not go to the scheduler is completed here with its status.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS IsoBus::Process(PURB urb)
{
    // Once unplugged no URB reaches the device model; it fails with the device-gone status.
    if (!m_connected) {
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    sim::UsbAnswer answer = m_device->Process(urb, sim::FrameClock::Current());
    if (answer.pending) {
        // Nothing answers: the caller's wait ends it, as a synchronous request on the real stack is cancelled.
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    return answer.status;
}

USBD_CONFIGURATION_HANDLE IsoBus::SelectConfiguration()
{
    // The descriptor is a local copy, so config and the parsed interface pointers stay valid only
    // within this call.
    std::vector<uint8_t> bytes = m_device->ConfigurationBytes();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    USBD_INTERFACE_LIST_ENTRY list[8] = {};
    int n = 0;
    // Interfaces are looked up by number from 0, each in alternate setting 0; at most seven are
    // listed, so list[7] stays zeroed and ends the list for USBD_CreateConfigurationRequestEx.
    for (LONG i = 0; i < config->bNumInterfaces && n < 7; ++i) {
        list[n].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, i, 0, -1, -1, -1);
        if (list[n].InterfaceDescriptor != nullptr) {
            ++n;
        }
    }
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    USBD_CONFIGURATION_HANDLE handle = nullptr;
    // The handle stays null when the URB cannot be made or the device refuses it; the URB is freed
    // in either case.
    if (urb != nullptr && NT_SUCCESS(Process(urb))) {
        handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    }
    if (urb != nullptr) {
        ExFreePool(urb);
    }
    return handle;
}

USBD_PIPE_HANDLE IsoBus::SelectInterface(UCHAR interfaceNumber, UCHAR alternate, UCHAR endpoint)
{
    // The configuration is selected once: selecting it again would end the handles of every interface.
    if (m_configuration == nullptr) {
        m_configuration = SelectConfiguration();
    }
    USBD_CONFIGURATION_HANDLE handle = m_configuration;
    // The buffer holds a select-interface request with room for four pipes, aligned for the URB's
    // fields.
    alignas(8) UCHAR raw[GET_SELECT_INTERFACE_REQUEST_SIZE(4)] = {};
    auto* sel = reinterpret_cast<PURB>(raw);
    UsbBuildSelectInterfaceRequest(sel, sizeof(raw), handle, interfaceNumber, alternate);
    if (!NT_SUCCESS(Process(sel))) {
        return nullptr;
    }
    // Returns the first pipe whose endpoint address matches; none gives null.
    for (ULONG i = 0; i < sel->UrbSelectInterface.Interface.NumberOfPipes; ++i) {
        if (sel->UrbSelectInterface.Interface.Pipes[i].EndpointAddress == endpoint) {
            return sel->UrbSelectInterface.Interface.Pipes[i].PipeHandle;
        }
    }
    return nullptr;
}

void IsoBus::Unplug()
{
    // The flag is cleared first, so new URBs and port requests already see the port gone while the
    // scheduler is disconnected.
    m_connected = false;
    m_scheduler->Disconnect();
}

void IsoBus::FailPortStatus(NTSTATUS status, int times)
{
    // Faults are queued under the lock Internal takes to use them; a count of zero or less queues
    // nothing.
    std::lock_guard<std::mutex> g(m_lock);
    for (int i = 0; i < times; ++i) {
        m_statusFaults.push_back(status);
    }
}
