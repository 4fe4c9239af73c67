// The simulated USB bus's physical device object: URBs answered later on the bus's DPC, requests held until
// cancelled, a device that leaves, the port status, the USBDI bus interface and the device's identity.
#include <gtest/gtest.h>

#include <atomic>

#include "machine/machine.h"
#include "usb/descriptor_builder.h"
#include "usb/usb_physical_device.h"

namespace {

using sim::UsbDevice;
using sim::UsbFault;

// This is shared between Send and the completion routine. The routine writes irql from the bus's
// thread before it signals done, and the waiter reads it afterwards; the -1 start value marks
// "never completed".
struct Completion {
    KEVENT done;
    std::atomic<int> irql{-1};
};

// The routine returns STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager stops completing the IRP
// and Send keeps ownership. Send can then read IoStatus and free the IRP with IoFreeIrp.
NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* c = static_cast<Completion*>(context);
    c->irql = KeGetCurrentIrql();
    KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class UsbBus : public testing::Test {
protected:
    void SetUp() override
    {
        sim::DescriptorBuilder b;
        b.Device(0x0D8C, 0x0102, 1, 2, 0, 0x0100)
            .Interface(0, 0, 0, 1, 1, 0)
            .Interface(1, 0, 1, 3, 0, 0)
            .Endpoint(0x83, 0x03, 8, 10);
        // The string table holds only index 2, so only that string index has text to answer.
        model = std::make_unique<UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                            std::map<uint8_t, std::u16string>{{2, u"Headset"}}, false);
        // The physical device keeps a reference to *model, so model must outlive bus. TearDown
        // resets bus first for that reason. The instance path in IdentityAndDeviceNode ends in
        // "&3", the same as the 3 passed here.
        bus = std::make_unique<sim::UsbPhysicalDevice>(*model, 3);
        plugged = machine.Plug(*bus);
        ASSERT_NE(plugged, nullptr);
        pdo = plugged->pdo;
    }
    // The PDO is unplugged only if Plug succeeded. Only after that is the bus object destroyed, so
    // the machine never holds a PDO whose backing object is gone.
    void TearDown() override
    {
        if (plugged != nullptr) {
            machine.Unplug(plugged);
        }
        bus.reset();
    }

    // Sends an internal device-control request to the physical device and waits at most limitMs (-1: for ever)
    // before cancelling it.
    NTSTATUS Send(ULONG code, PVOID argument, int64_t limitMs = -1, int* irql = nullptr)
    {
        // The IRP is sized for the PDO's stack. It belongs to no thread, so Send frees it itself
        // once the completion routine has stopped completion.
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = code;
        // Argument1 carries whatever the control code needs: a URB for SUBMIT_URB, a ULONG for
        // GET_PORT_STATUS, or nullptr for CYCLE_PORT.
        sp->Parameters.Others.Argument1 = argument;
        Completion c;
        KeInitializeEvent(&c.done, NotificationEvent, FALSE);
        // The routine is asked for on success, error and cancel alike. Without that, a cancelled
        // IRP would never signal done and the second wait would hang.
        IoSetCompletionRoutine(irp, OnComplete, &c, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(pdo, irp);
        EXPECT_EQ(status, STATUS_PENDING) << "the bus never answers inside the submitting call";
        LARGE_INTEGER timeout{};
        // Kernel timeouts are relative when negative and counted in 100 ns units. So 500 ms
        // becomes -5,000,000. With limitMs -1 the value is computed but not used, because nullptr
        // is passed.
        timeout.QuadPart = -limitMs * 10000;
        if (KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, limitMs < 0 ? nullptr : &timeout) ==
            STATUS_TIMEOUT) {
            // After the cancel, the wait has no limit: the IRP can only be freed once the
            // completion routine has run. That run is what yields STATUS_CANCELLED.
            IoCancelIrp(irp);
            KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr);
        }
        status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        if (irql != nullptr) {
            *irql = c.irql;
        }
        return status;
    }

    // The URB is the caller's, so a test can check UrbHeader.Status after the IRP has finished.
    NTSTATUS GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR* d, URB* urb, int64_t limitMs = -1)
    {
        UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     d, nullptr, sizeof(*d), nullptr);
        return Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb, limitMs);
    }

    sim::Machine machine;
    std::unique_ptr<UsbDevice> model;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(UsbBus, IdentityAndDeviceNode)
{
    EXPECT_EQ(bus->DeviceId(), u"USB\\VID_0D8C&PID_0102");
    EXPECT_EQ(plugged->node.instancePath, u"USB\\VID_0D8C&PID_0102\\5&1A2B3C4D&0&3");
    ASSERT_EQ(plugged->node.hardwareIds.size(), 2u);
    EXPECT_EQ(plugged->node.hardwareIds[0], u"USB\\VID_0D8C&PID_0102&REV_0100");
    EXPECT_EQ(plugged->node.hardwareIds[1], bus->DeviceId());
    ASSERT_EQ(plugged->node.compatibleIds.size(), 3u);
    EXPECT_EQ(plugged->node.compatibleIds[0], u"USB\\Class_01&SubClass_01&Prot_00");
    EXPECT_TRUE(machine.Registry().KeyExists(plugged->node.deviceKeyPath));
}

TEST_F(UsbBus, UrbsCompleteLaterAtDispatchLevel)
{
    USB_DEVICE_DESCRIPTOR d{};
    URB urb{};
    int irql = -1;
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &d,
                                 nullptr, sizeof(d), nullptr);
    ASSERT_EQ(Send(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb, -1, &irql), STATUS_SUCCESS);
    // The completion routine saw DISPATCH_LEVEL, which shows the answer came from the bus's DPC
    // and not from inside IoCallDriver.
    EXPECT_EQ(irql, DISPATCH_LEVEL);
    EXPECT_EQ(d.idProduct, 0x0102);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);

    ULONG port = 0;
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, static_cast<ULONG>(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(bus->PortCycles(), 1u);
}

TEST_F(UsbBus, HeldRequestIsCancelled)
{
    // With a count of 1, the NoAnswer rule holds only the first device-descriptor request. The
    // second request at the end of the test is answered normally.
    model->InjectFault(UsbFault::NoAnswer, UsbDevice::DescriptorType(USB_DEVICE_DESCRIPTOR_TYPE), 1);
    USB_DEVICE_DESCRIPTOR d{};
    URB urb{};
    int64_t t0 = machine.Kernel().Now();
    EXPECT_EQ(GetDeviceDescriptor(&d, &urb, 500), STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    // Now() counts in 100 ns units, so 500 ms is 5,000,000. The request must have been held at
    // least that long before it was cancelled.
    EXPECT_GE(machine.Kernel().Now() - t0, 500 * 10000);
    EXPECT_EQ(bus->HeldRequests(), 0u);
    EXPECT_EQ(GetDeviceDescriptor(&d, &urb), STATUS_SUCCESS);
}

TEST_F(UsbBus, DisconnectAnswersHeldAndLaterRequests)
{
    // With no filter and no count, the rule holds every request, so the waiter's request stays
    // held until Disconnect.
    model->InjectFault(UsbFault::NoAnswer);
    std::atomic<NTSTATUS> held{0};
    std::thread waiter = machine.Kernel().StartThread([&] {
        USB_DEVICE_DESCRIPTOR d{};
        URB urb{};
        held = GetDeviceDescriptor(&d, &urb);
    });
    // The test waits up to 1000 for the request to be held before disconnecting. Otherwise
    // Disconnect could run before the request arrives, and the test would check only the
    // after-disconnect path.
    bool heldSeen = machine.Kernel().WaitFor([&] { return bus->HeldRequests() == 1; }, 1000);
    bus->Disconnect();
    waiter.join();
    EXPECT_TRUE(heldSeen);
    EXPECT_EQ(held.load(), STATUS_DEVICE_NOT_CONNECTED);

    USB_DEVICE_DESCRIPTOR d{};
    URB urb{};
    EXPECT_EQ(GetDeviceDescriptor(&d, &urb), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    // The port starts at 7, so reading 0 shows the status was written and not left untouched.
    ULONG port = 7;
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, 0u);
}

TEST_F(UsbBus, BusInterface)
{
    // Each query sends IRP_MN_QUERY_INTERFACE with the USBDI GUID and the given version and size.
    // The interface is filled into out.
    auto query = [&](USHORT version, USHORT size, USB_BUS_INTERFACE_USBDI_V1* out) {
        return machine.Pnp().SendPnp(plugged, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION& sp) {
            sp.Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
            sp.Parameters.QueryInterface.Size = size;
            sp.Parameters.QueryInterface.Version = version;
            sp.Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
        });
    };
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    ASSERT_EQ(query(1, sizeof(bi), &bi), STATUS_SUCCESS);
    EXPECT_EQ(bi.Size, sizeof(bi));
    EXPECT_NE(bi.BusContext, nullptr);
    // A successful query takes one reference. InterfaceDereference below must bring the count back
    // to 0.
    EXPECT_EQ(bus->BusInterfaceReferences(), 1);
    EXPECT_FALSE(bi.IsDeviceHighSpeed(bi.BusContext));
    ULONG f1 = 0;
    ULONG f2 = 0;
    ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &f1), STATUS_SUCCESS);
    machine.Kernel().Sleep(20);
    ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &f2), STATUS_SUCCESS);
    // Full-speed frames last 1 ms, so a 20 ms sleep should move the frame number on by at least
    // 20.
    EXPECT_GE(f2 - f1, 20u);
    bi.InterfaceDereference(bi.BusContext);
    EXPECT_EQ(bus->BusInterfaceReferences(), 0);

    // A size 8 bytes smaller than the V1 structure is rejected as too small, not served as part of
    // the interface.
    EXPECT_EQ(query(1, sizeof(bi) - 8, &bi), STATUS_INVALID_PARAMETER);
    bus->RefuseBusInterface(true);
    EXPECT_EQ(query(1, sizeof(bi), &bi), STATUS_NOT_SUPPORTED);
}

}  // namespace
