// The PnP manager: what a device's arrival, surprise removal and removal send to a function driver, in order,
// and the device node it builds from the bus's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/kernel.h"

namespace {

// A small function driver: it records the minor functions it sees and forwards each request to the bus.
struct TestDriver {
    // The log the driver's routines write to, static because they are plain functions with no
    // context of their own; the fixture's SetUp points it at its own vector before each test.
    static inline std::vector<std::string>* seen = nullptr;
    // The status the driver gives START_DEVICE and QUERY_REMOVE_DEVICE when the bus below has
    // succeeded; a test sets a failure here to make the driver refuse, and SetUp puts both back to
    // success.
    static inline NTSTATUS startAnswer = STATUS_SUCCESS;
    static inline NTSTATUS queryRemoveAnswer = STATUS_SUCCESS;

    // The FDO's device extension: the device object returned by IoAttachDeviceToDeviceStack, to
    // which every PnP request is passed.
    struct Extension {
        PDEVICE_OBJECT lower;
    };

    // Checks that the registry path is built from the service name given to LoadDriver, then hooks
    // AddDevice and the PnP dispatch.
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
    {
        EXPECT_EQ(platform::ToU8(path), "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testdrv");
        driver->DriverExtension->AddDevice = AddDevice;
        driver->MajorFunction[IRP_MJ_PNP] = Pnp;
        return STATUS_SUCCESS;
    }

    // Creates the FDO with room for Extension and attaches it over the PDO; DO_DEVICE_INITIALIZING
    // must be cleared before requests can be sent to the new device.
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        seen->push_back("AddDevice");
        PDEVICE_OBJECT fdo = nullptr;
        NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        static_cast<Extension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }

    // Signals the waiting Pnp call and returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays
    // with Pnp, which reads its status and completes it itself.
    static NTSTATUS ForwardDone(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Start and query-remove go down first and are finished on the way back up; every other minor
    // function is passed down untouched, with removal also deleting the FDO.
    static NTSTATUS Pnp(PDEVICE_OBJECT fdo, PIRP irp)
    {
        PDEVICE_OBJECT lower = static_cast<Extension*>(fdo->DeviceExtension)->lower;
        UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        seen->push_back("pnp " + std::to_string(minor));
        if (minor == IRP_MN_START_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE) {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, ForwardDone, &done, TRUE, TRUE, TRUE);
            // The wait is only needed when the bus pends the IRP; otherwise the completion routine
            // has already run by the time IoCallDriver returns.
            if (IoCallDriver(lower, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            NTSTATUS status = irp->IoStatus.Status;
            if (NT_SUCCESS(status)) {
                // The driver's answer replaces only a success from below: with queryRemoveAnswer
                // at STATUS_DEVICE_BUSY and the bus succeeding, the IRP completes busy, which the
                // log later shows as 0x80000011.
                status = minor == IRP_MN_START_DEVICE ? startAnswer : queryRemoveAnswer;
            }
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        // Surprise removal and removal may not fail, so the status is set to success before the
        // IRP goes down.
        if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        // The FDO is detached and deleted only after the removal has been passed to the device
        // below, since that call still uses lower.
        if (minor == IRP_MN_REMOVE_DEVICE) {
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
        }
        return status;
    }
};

// A bus device that answers one bus interface and internal requests.
class BusDevice : public sim::SimplePhysicalDevice {
public:
    using SimplePhysicalDevice::SimplePhysicalDevice;
    // The one interface this bus answers itself, storing itself as the context so the test can see
    // the request reached it; any other type goes to the base class.
    static constexpr GUID kInterface = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Counts internal requests, so the test can check exactly one arrived.
    int internalRequests = 0;

    // Two hardware IDs, the device ID with a revision suffix first, then the bare ID; the device
    // node keeps both.
    std::vector<std::u16string> HardwareIds() const override
    {
        return {DeviceId() + u"&REV_0100", DeviceId()};
    }
    NTSTATUS DispatchQueryInterface(PIRP irp) override
    {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (*sp->Parameters.QueryInterface.InterfaceType == kInterface) {
            sp->Parameters.QueryInterface.Interface->Context = this;
            return Complete(irp, STATUS_SUCCESS);
        }
        return SimplePhysicalDevice::DispatchQueryInterface(irp);
    }
    NTSTATUS DispatchInternalDeviceControl(PIRP irp) override
    {
        ++internalRequests;
        // Completes with 5 in Information, the value the test reads back from its IO_STATUS_BLOCK.
        return Complete(irp, STATUS_SUCCESS, 5);
    }
};

// Each test gets a fresh machine; SetUp also resets the driver's static answers, since statics
// outlive a single test.
class Pnp : public testing::Test {
protected:
    void SetUp() override
    {
        TestDriver::seen = &seen;
        TestDriver::startAnswer = STATUS_SUCCESS;
        TestDriver::queryRemoveAnswer = STATUS_SUCCESS;
    }
    std::vector<std::string> seen;
    sim::Machine machine;
};

// Keeps the log entries that do not start with prefix; rfind(prefix, 0) is 0 only on a match at
// the start, so with "QUERY" every QUERY_ID and QUERY_CAPABILITIES entry is dropped.
std::vector<std::string> Without(const std::vector<std::string>& log, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& l : log) {
        if (l.rfind(prefix, 0) != 0) {
            out.push_back(l);
        }
    }
    return out;
}

}  // namespace

TEST_F(Pnp, ArrivalBuildsTheNodeThenAddsAndStartsAndRemovalTearsDown)
{
    ASSERT_EQ(machine.LoadDriver(u"testdrv", TestDriver::Entry), STATUS_SUCCESS);
    BusDevice bus(u"USB\\VID_0D8C&PID_0102", u"5&1234&0&1");
    sim::PluggedDevice* device = machine.Plug(bus);
    EXPECT_EQ(device->state, sim::DeviceState::Started);
    EXPECT_EQ(bus.Pdo(), device->pdo);
    // Each entry is a minor function and the status it completed with, in the order arrival sends
    // them.
    EXPECT_EQ(machine.Pnp().Log(),
              (std::vector<std::string>{"QUERY_ID 0x00000000", "QUERY_ID 0x00000000", "QUERY_ID 0x00000000",
                                        "QUERY_ID 0xC00000BB", "QUERY_CAPABILITIES 0x00000000",
                                        "FILTER_RESOURCE_REQUIREMENTS 0xC00000BB", "START_DEVICE 0x00000000",
                                        "QUERY_CAPABILITIES 0x00000000", "QUERY_PNP_DEVICE_STATE 0xC00000BB",
                                        "QUERY_DEVICE_RELATIONS 0xC00000BB"}));
    EXPECT_EQ(seen.front(), "AddDevice");

    const platform::DeviceNode* node = platform::GetDeviceNode(device->pdo);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(platform::ToU8(node->instancePath), "USB\\VID_0D8C&PID_0102\\5&1234&0&1");
    EXPECT_EQ(node->hardwareIds.size(), 2u);
    // The driver key sits under the class key, indexed 0000 for the first device seen.
    EXPECT_EQ(platform::ToU8(node->driverKeyPath),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}"
              "\\0000");
    EXPECT_TRUE(machine.Registry().KeyExists(node->deviceKeyPath));

    // The bus interface and internal requests reach the bus through the whole stack.
    INTERFACE iface{};
    EXPECT_EQ(machine.Pnp().SendPnp(device, IRP_MN_QUERY_INTERFACE,
                                    [&](IO_STACK_LOCATION& sp) {
                                        sp.Parameters.QueryInterface.InterfaceType = &BusDevice::kInterface;
                                        sp.Parameters.QueryInterface.Interface = &iface;
                                    }),
              STATUS_SUCCESS);
    EXPECT_EQ(iface.Context, &bus);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The TRUE argument makes this an internal device control, which BusDevice counts and
    // completes at once, so the event is never waited on.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, device->pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(device->pdo, irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    EXPECT_EQ(bus.internalRequests, 1);

    machine.Pnp().ClearLog();
    // An orderly removal sends query then removal; the driver's Pnp deletes its FDO, so the driver
    // object ends with no device objects.
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
    EXPECT_EQ(machine.Pnp().Log(),
              (std::vector<std::string>{"QUERY_REMOVE_DEVICE 0x00000000", "REMOVE_DEVICE 0x00000000"}));
    EXPECT_EQ(bus.Pdo(), nullptr);
    EXPECT_EQ(machine.Pnp().Driver()->DeviceObject, nullptr);
}

TEST_F(Pnp, SurpriseRemovalThenRemovalAndRefusedOrderlyRemoval)
{
    ASSERT_EQ(machine.LoadDriver(u"testdrv", TestDriver::Entry), STATUS_SUCCESS);
    sim::SimplePhysicalDevice a(u"USB\\VID_0D8C&PID_0102", u"1");
    sim::PluggedDevice* device = machine.Plug(a);
    machine.Pnp().ClearLog();
    EXPECT_EQ(machine.SurpriseRemove(device), STATUS_SUCCESS);
    // A device already surprise-removed cannot be surprise-removed again.
    EXPECT_EQ(machine.SurpriseRemove(device), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
    EXPECT_EQ(machine.Pnp().Log(),
              (std::vector<std::string>{"SURPRISE_REMOVAL 0x00000000", "REMOVE_DEVICE 0x00000000"}));

    // A driver that refuses the query keeps its device: the query is cancelled.
    device = machine.Plug(a);
    machine.Pnp().ClearLog();
    TestDriver::queryRemoveAnswer = STATUS_DEVICE_BUSY;
    // The driver's busy answer to the query is returned by Unplug, and the query is followed by a
    // cancel that leaves the device started.
    EXPECT_EQ(machine.Unplug(device), STATUS_DEVICE_BUSY);
    EXPECT_EQ(machine.Pnp().Log(), (std::vector<std::string>{"QUERY_REMOVE_DEVICE 0x80000011",
                                                             "CANCEL_REMOVE_DEVICE 0x00000000"}));
    EXPECT_EQ(device->state, sim::DeviceState::Started);
    TestDriver::queryRemoveAnswer = STATUS_SUCCESS;
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
}

TEST_F(Pnp, AFailedStartIsFollowedByRemovalAndDriverKeysFollowTheDevice)
{
    ASSERT_EQ(machine.LoadDriver(u"testdrv", TestDriver::Entry), STATUS_SUCCESS);
    // A failed start is answered by the PnP manager with a removal, so a later Unplug sends
    // nothing more.
    TestDriver::startAnswer = STATUS_UNSUCCESSFUL;
    sim::SimplePhysicalDevice a(u"USB\\VID_0D8C&PID_0102", u"1");
    sim::PluggedDevice* device = machine.Plug(a);
    EXPECT_EQ(device->state, sim::DeviceState::StartFailed);
    EXPECT_EQ(device->startStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Without(machine.Pnp().Log(), "QUERY").back(), "REMOVE_DEVICE 0x00000000");
    machine.Pnp().ClearLog();
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
    EXPECT_TRUE(machine.Pnp().Log().empty());

    TestDriver::startAnswer = STATUS_SUCCESS;
    sim::SimplePhysicalDevice b(u"USB\\VID_0D8C&PID_0103", u"1");
    sim::PluggedDevice* second = machine.Plug(b);
    // A second device, plugged while the first's key remains, takes index 0001; plugging the first
    // again finds its own 0000 key.
    EXPECT_EQ(platform::ToU8(second->node.driverKeyPath).substr(second->node.driverKeyPath.size() - 4), "0001");
    machine.Unplug(second);
    device = machine.Plug(a);  // the first device again: its own driver key
    EXPECT_EQ(platform::ToU8(device->node.driverKeyPath).substr(device->node.driverKeyPath.size() - 4), "0000");
    machine.Unplug(device);
}

TEST_F(Pnp, AFailingDriverEntryLeavesNoDriverAndDevicesStayWithoutOne)
{
    // With the entry failing, no driver object is kept, and a plugged device gets no driver but
    // can still be unplugged.
    auto failing = [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_UNSUCCESSFUL; };
    EXPECT_EQ(machine.LoadDriver(u"testdrv", failing), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine.Pnp().Driver(), nullptr);
    sim::SimplePhysicalDevice a(u"USB\\VID_0D8C&PID_0102", u"1");
    sim::PluggedDevice* device = machine.Plug(a);
    EXPECT_EQ(device->state, sim::DeviceState::NoDriver);
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
}

// A request can hold the driver's device object past its removal (the power manager's does until the driver's
// completion has run): the removal is over, and the driver may unload, only once that reference is let go.
TEST_F(Pnp, RemovalWaitsForAReferenceStillHeldOnTheDeletedDevice)
{
    ASSERT_EQ(machine.LoadDriver(u"testdrv", TestDriver::Entry), STATUS_SUCCESS);
    sim::SimplePhysicalDevice a(u"USB\\VID_0D8C&PID_0102", u"1");
    sim::PluggedDevice* device = machine.Plug(a);
    PDEVICE_OBJECT fdo = device->pdo->AttachedDevice;
    ASSERT_NE(fdo, nullptr);
    // The extra reference is taken before the removal starts and dropped by a system thread 50 ms
    // later, so Unplug must wait for it and released is already true when Unplug returns.
    ObReferenceObject(fdo);
    // Static so the lambda can use it without capturing, which lets it convert to the function
    // pointer PsCreateSystemThread takes; reset because statics outlive one test.
    static std::atomic<bool> released;
    released = false;
    HANDLE thread = nullptr;
    auto release = [](PVOID held) {
        LARGE_INTEGER delay;
        // A negative time is relative and counts 100 ns units: 50 * 10000 is 500000 units, 50 ms.
        delay.QuadPart = -50 * 10000;  // 50 ms
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        released = true;
        ObDereferenceObject(held);
        PsTerminateSystemThread(STATUS_SUCCESS);
    };
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, release, fdo),
              STATUS_SUCCESS);
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
    EXPECT_TRUE(released);
    // Once the last reference is gone, no device object of the driver is left alive.
    EXPECT_EQ(platform::LiveDeviceObjects(machine.Pnp().Driver()), 0u);
    ZwClose(thread);
}
