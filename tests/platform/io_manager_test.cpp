// The I/O manager: requests travelling down a device stack and completing upwards, cancel, reuse, requests built
// for a waiting caller, and device interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/host/io_host.h"
#include "platform/kernel.h"
#include "support/kernel_fixture.h"

namespace {

// Two drivers in one stack: "lower" (the bus) under "upper" (a function driver). Each dispatch routine does what
// the test sets in the device's extension.
struct Behaviour {
    // kind chooses what Dispatch does with each request sent to this device. The default completes
    // at once with status and information.
    enum Kind { Complete, Pend, Forward, ForwardWithRoutine, ForwardAndWait, PendCancelable } kind = Complete;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // This is the request a Pend or PendCancelable device holds until the test, a work item or
    // Cancel completes it.
    PIRP pending = nullptr;
    // Both devices point this at the fixture's one vector, so the trace shows the order in which
    // the two drivers ran.
    std::vector<std::string>* trace = nullptr;
    // UpperRoutine returns this value. STATUS_SUCCESS lets completion go on to the routine above.
    NTSTATUS routineAnswer = STATUS_SUCCESS;
    // Only the upper device has this set, from the attach. Dispatch uses null here to tell that it
    // is running for the lower device.
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT routineDevice = nullptr;
    // UpperRoutine records the PendingReturned it saw, so a test can check that pending went up
    // from the lower driver.
    BOOLEAN pendingSeen = FALSE;
    // Dispatch copies Argument1 from its current location, so a test can see what the driver above
    // handed down.
    PVOID argument1 = nullptr;
};

// The extension holds a Behaviour that SetUp constructs in place.
Behaviour& Of(PDEVICE_OBJECT d) { return *static_cast<Behaviour*>(d->DeviceExtension); }

NTSTATUS UpperRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto& b = *static_cast<Behaviour*>(context);
    b.routineDevice = device;
    b.pendingSeen = irp->PendingReturned;
    b.trace->push_back("upper routine");
    // When the lower driver returned pending, the routine marks its own location pending as well,
    // so the mark keeps going up the stack.
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return b.routineAnswer;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion at this location. The request then
// stays with whoever set the routine, who may read it, free it or complete it again.
NTSTATUS SignalRoutine(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void Cancel(PDEVICE_OBJECT device, PIRP irp)
{
    // The cancel routine is entered holding the cancel spin lock. The lock is released at the IRQL
    // saved in the request before the request is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // The request is cleared here so nothing else completes it a second time.
    Of(device).pending = nullptr;
    Of(device).trace->push_back("cancel routine");
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Behaviour& b = Of(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Argument1 is read from the current location, the one the driver above filled or skipped to.
    b.argument1 = sp->Parameters.Others.Argument1;
    b.trace->push_back(b.lower == nullptr ? "lower" : "upper");
    switch (b.kind) {
    case Behaviour::Complete:
        irp->IoStatus.Status = b.status;
        irp->IoStatus.Information = b.information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return b.status;
    case Behaviour::Pend:
        IoMarkIrpPending(irp);
        b.pending = irp;
        return STATUS_PENDING;
    case Behaviour::PendCancelable:
        IoMarkIrpPending(irp);
        b.pending = irp;
        IoSetCancelRoutine(irp, Cancel);
        return STATUS_PENDING;
    // Skipping hands the lower driver this same location, so it gets the same parameters and no
    // routine runs for this driver.
    case Behaviour::Forward:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(b.lower, irp);
    case Behaviour::ForwardWithRoutine:
        // The location is copied before the routine is set, because the routine lives in the next
        // location and copying after would overwrite it.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, UpperRoutine, &b, TRUE, TRUE, TRUE);
        return IoCallDriver(b.lower, irp);
    // Sends the request down synchronously. SignalRoutine halts completion, so this driver reads
    // the lower status, then completes the request again to resume it upwards.
    case Behaviour::ForwardAndWait: {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SignalRoutine, &event, TRUE, TRUE, TRUE);
        // It waits only when the request is pending. A synchronous completion has already run
        // SignalRoutine by the time IoCallDriver returns.
        if (IoCallDriver(b.lower, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        b.trace->push_back("upper after lower");
        NTSTATUS status = irp->IoStatus.Status;
        // The second completion carries on from this driver's location and runs the routines of
        // whoever sent the request.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
    return STATUS_UNSUCCESSFUL;
}

class IoManager : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        driver = platform::CreateDriverObject(u"\\Driver\\test");
        // Every major function goes to Dispatch, and each device's Behaviour decides what happens.
        for (auto& f : driver->MajorFunction) {
            f = Dispatch;
        }
        ASSERT_EQ(IoCreateDevice(driver, sizeof(Behaviour), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), 0);
        ASSERT_EQ(IoCreateDevice(driver, sizeof(Behaviour), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), 0);
        // Behaviour is constructed in the raw extension memory so its default values apply.
        new (lower->DeviceExtension) Behaviour;
        new (upper->DeviceExtension) Behaviour;
        Of(lower).trace = Of(upper).trace = &trace;
        platform::DeviceNode node;
        node.instancePath = u"USB\\VID_0D8C&PID_0102\\5&1234&0&1";
        // Giving the lower device a device node with an instance path makes it the physical
        // device. Interface registration and link names depend on this.
        platform::SetDeviceNode(lower, node);
        // The attach returns the device that upper now sits on, which is lower, so upper forwards
        // to it.
        Of(upper).lower = IoAttachDeviceToDeviceStack(upper, lower);
    }
    void TearDown() override
    {
        // The upper device is detached from the stack before either device is deleted.
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
        platform::DeleteDriverObject(driver);
        KernelTest::TearDown();
    }

    // A request the test owns, with a completion routine that keeps it.
    PIRP Owned(UCHAR major, KEVENT* done)
    {
        // One location per driver in the stack. The routine set on the next location is the
        // sender's own, and it runs after the upper driver completes.
        PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        IoSetCompletionRoutine(irp, SignalRoutine, done, TRUE, TRUE, TRUE);
        return irp;
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    std::vector<std::string> trace;
};

}  // namespace

TEST_F(IoManager, CompletionRunsUpwardsWithEachDriversDeviceAndPendingPropagates)
{
    // Attaching on top of a one-location device makes upper need two locations.
    EXPECT_EQ(upper->StackSize, 2);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Of(upper).kind = Behaviour::ForwardWithRoutine;
    Of(lower).kind = Behaviour::Pend;
    PIRP irp = Owned(IRP_MJ_INTERNAL_DEVICE_CONTROL, &done);
    int urb = 0;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    EXPECT_EQ(Of(lower).argument1, &urb);  // copied down by the upper driver
    // Nothing has completed while the lower driver holds the request.
    ASSERT_EQ(KeReadStateEvent(&done), 0);

    PIRP pending = Of(lower).pending;
    pending->IoStatus.Status = STATUS_SUCCESS;
    pending->IoStatus.Information = 7;
    // Completing the held request runs UpperRoutine with the upper device, then SignalRoutine on
    // the sender's location.
    IoCompleteRequest(pending, IO_NO_INCREMENT);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(Of(upper).routineDevice, upper);
    EXPECT_TRUE(Of(upper).pendingSeen);
    // The Information set by the lower driver reaches the request the sender sees.
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    EXPECT_EQ(trace, (std::vector<std::string>{"upper", "lower", "upper routine"}));
    IoFreeIrp(irp);
}

TEST_F(IoManager, MoreProcessingRequiredStopsCompletionUntilTheDriverCompletesAgain)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Of(upper).kind = Behaviour::ForwardAndWait;
    Of(lower).kind = Behaviour::Complete;
    Of(lower).status = STATUS_DEVICE_NOT_CONNECTED;
    PIRP irp = Owned(IRP_MJ_PNP, &done);
    // The lower driver fails synchronously. The upper driver waits, reads the status and completes
    // again, and that status comes back out of IoCallDriver.
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(trace, (std::vector<std::string>{"upper", "lower", "upper after lower"}));
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_NOT_CONNECTED);

    // A reused request goes round again; a skipped location hands the same parameters down.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    // After reuse, the next location is the first again. With StackCount 2, CurrentLocation is 3.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    KeClearEvent(&done);
    // The major function, argument and routine are set again for the second trip.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &done;
    IoSetCompletionRoutine(irp, SignalRoutine, &done, TRUE, TRUE, TRUE);
    Of(upper).kind = Behaviour::Forward;
    Of(lower).status = STATUS_SUCCESS;
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    // Because upper skipped its location, lower reads the Argument1 the sender put in upper's
    // location.
    EXPECT_EQ(Of(lower).argument1, &done);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    IoFreeIrp(irp);
}

// A routine runs only when the flag for the outcome is TRUE: a success with only onError set does
// not run it.
TEST_F(IoManager, RoutinesRunOnlyForTheOutcomesTheyAskFor)
{
    struct Case {
        NTSTATUS status;
        BOOLEAN onSuccess, onError;
        bool runs;
    } cases[] = {
        {STATUS_SUCCESS, TRUE, FALSE, true},
        {STATUS_SUCCESS, FALSE, TRUE, false},
        {STATUS_UNSUCCESSFUL, FALSE, TRUE, true},
        {STATUS_UNSUCCESSFUL, TRUE, FALSE, false},
    };
    for (const auto& c : cases) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        trace.clear();
        Of(lower).kind = Behaviour::Complete;
        Of(lower).status = c.status;
        // Act as the upper driver: own a location, then pass the request on with a narrowed routine.
        PIRP irp = Owned(IRP_MJ_PNP, &done);
        // The test acts as the upper driver. It takes the first location and records its device
        // there, so the routine is handed upper.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = upper;
        IoCopyCurrentIrpStackLocationToNext(irp);
        // onCancel is FALSE, and the context is upper's Behaviour, so UpperRoutine records into
        // it.
        IoSetCompletionRoutine(irp, UpperRoutine, &Of(upper), c.onSuccess, c.onError, FALSE);
        IoCallDriver(lower, irp);
        bool ran = std::find(trace.begin(), trace.end(), "upper routine") != trace.end();
        EXPECT_EQ(ran, c.runs) << std::hex << c.status;
        // The sender's routine asks for every outcome, so done is set in each case whether or not
        // UpperRoutine ran.
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        IoFreeIrp(irp);
    }
}

TEST_F(IoManager, CancelCallsTheCancelRoutineOnceAndOnlyWhileOneIsSet)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Of(upper).kind = Behaviour::Forward;
    Of(lower).kind = Behaviour::PendCancelable;
    PIRP irp = Owned(IRP_MJ_INTERNAL_DEVICE_CONTROL, &done);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    // A cancel routine is set, so IoCancelIrp calls it and returns TRUE. Cancel completes the
    // request with STATUS_CANCELLED, and that completion goes up to the sender's routine.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "cancel routine"), 1);
    EXPECT_FALSE(IoCancelIrp(irp));  // completed: no routine left
    IoFreeIrp(irp);
}

TEST_F(IoManager, DeviceControlBuiltForAWaitingCallerCopiesBackSignalsAndFreesItself)
{
    // Buffered: the lower driver answers in the system buffer; the caller's output receives Information bytes.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    char in[4] = {'a', 'b', 'c', 'd'};
    char out[8] = {};
    Of(upper).kind = Behaviour::Forward;
    Of(lower).kind = Behaviour::Complete;
    Of(lower).information = 3;
    // FALSE asks for an external request, which becomes IRP_MJ_DEVICE_CONTROL. The second request
    // below passes TRUE and becomes the internal kind.
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_SOUND, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                             upper, in, sizeof(in), out, sizeof(out), FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    // The lower driver writes nothing, so the system buffer still holds the input. Information 3
    // copies back "abc", and out[3] stays zero.
    EXPECT_EQ(std::string(out, 4), std::string("abc\0", 4));

    // Internal, answered later from another thread: the caller waits on its event.
    KeClearEvent(&event);
    Of(lower).kind = Behaviour::Pend;
    irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 0, METHOD_NEITHER, FILE_ANY_ACCESS), upper, nullptr, 0,
                                        nullptr, 0, TRUE, &event, &iosb);
    int urb = 0;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    // The lower driver holds the request, so the caller gets STATUS_PENDING and has to wait on its
    // event.
    ASSERT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    EXPECT_EQ(Of(lower).argument1, &urb);
    PIO_WORKITEM item = IoAllocateWorkItem(lower);
    // The work item completes the held request on another thread. The built request sets iosb and
    // the event itself, so the test never frees it.
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT device, PVOID) {
            PIRP p = Of(device).pending;
            p->IoStatus.Status = STATUS_IO_TIMEOUT;
            IoCompleteRequest(p, IO_NO_INCREMENT);
        },
        DelayedWorkQueue, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_IO_TIMEOUT);
    kernel->Sleep(1);  // lets the work item return before it is freed
    IoFreeWorkItem(item);
}

TEST_F(IoManager, MisusesAreReported)
{
    // The capture counts the violations reported while it exists.
    platform::verifier::Capture capture;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Of(lower).kind = Behaviour::Complete;
    PIRP irp = IoAllocateIrp(1, FALSE);

    // A driver that owns the only location has none left to pass the request on with.
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(capture.Count(platform::verifier::Violation::IrpMisuse), 1u);
    // Skipping gives back the location taken above, so the request can be sent normally.
    IoSkipCurrentIrpStackLocation(irp);

    // Completing a request twice.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoSetCompletionRoutine(irp, SignalRoutine, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    // done is set, so the lower driver has already completed the request. Completing it from here
    // is recorded as the second misuse.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(capture.Count(platform::verifier::Violation::IrpMisuse), 2u);
    IoFreeIrp(irp);
}

TEST_F(IoManager, DeviceInterfacesAreRegisteredOnThePhysicalDeviceAndRecordTheirState)
{
    static constexpr GUID kClass = {0xD141DC27, 0x126D, 0x4222, {0xB5, 0x6F, 0x01, 0xF2, 0x9C, 0x4D, 0x9B, 0xBC}};
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"Private");
    UNICODE_STRING link{};
    // Only the device with a device node can register an interface, so the upper device is
    // refused.
    EXPECT_EQ(IoRegisterDeviceInterface(upper, &kClass, &reference, &link), STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(IoRegisterDeviceInterface(lower, &kClass, &reference, &link), STATUS_SUCCESS);
    // The link is built from the instance path with each backslash turned into '#', then the class
    // GUID in lower case within braces, then the reference string.
    EXPECT_EQ(platform::ToU8(&link),
              "\\??\\USB#VID_0D8C&PID_0102#5&1234&0&1#{d141dc27-126d-4222-b56f-01f29c4d9bbc}\\Private");

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Enabling twice reports that the link exists, and disabling twice reports it not found. Only
    // the successful changes count: one enable and one disable.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    auto record = platform::FindDeviceInterface(kClass, u"Private");
    EXPECT_EQ(record.physicalDevice, lower);
    EXPECT_FALSE(record.enabled);
    EXPECT_EQ(record.enableCount, 1u);
    EXPECT_EQ(record.disableCount, 1u);

    // These faults are injected per class. Clearing them at the end keeps them from reaching later
    // tests.
    platform::FailDeviceInterfaceState(kClass, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_INSUFFICIENT_RESOURCES);
    platform::FailDeviceInterfaceRegistration(kClass, STATUS_ACCESS_DENIED);
    UNICODE_STRING second{};
    EXPECT_EQ(IoRegisterDeviceInterface(lower, &kClass, &reference, &second), STATUS_ACCESS_DENIED);
    // A failed registration leaves the caller's string with no buffer.
    EXPECT_EQ(second.Buffer, nullptr);
    platform::ClearDeviceInterfaceFaults();
    // The link string comes from registration, and the caller frees it.
    RtlFreeUnicodeString(&link);
}

// An interface outlives its physical device object (it stays registered for the device instance), but the record
// must not point at the deleted object: a client that walks the record's stack would read freed memory.
TEST_F(IoManager, DeletedPhysicalDeviceLeavesItsInterfacesWithoutIt)
{
    static constexpr GUID kClass = {0x6A1F3B2E, 0x41C7, 0x4D0A, {0x9E, 0x52, 0x7B, 0x13, 0x08, 0xC4, 0x2D, 0x61}};
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, sizeof(Behaviour), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), 0);
    platform::DeviceNode node;
    node.instancePath = u"USB\\VID_0D8C&PID_0102\\5&1234&0&2";
    platform::SetDeviceNode(pdo, node);
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"Gone");
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kClass, &reference, &link), STATUS_SUCCESS);
    EXPECT_EQ(platform::FindDeviceInterface(kClass, u"Gone").physicalDevice, pdo);
    // Uninstalling an instance that is still plugged in leaves its interfaces.
    platform::ForgetDeviceInterfaces(node.instancePath);
    EXPECT_EQ(platform::FindDeviceInterface(kClass, u"Gone").physicalDevice, pdo);
    IoDeleteDevice(pdo);
    auto record = platform::FindDeviceInterface(kClass, u"Gone");
    EXPECT_EQ(record.link, platform::ToU16(platform::ToU8(&link)));
    // Once the device object is deleted, the record keeps its link but no longer names the device.
    EXPECT_EQ(record.physicalDevice, nullptr);

    // Once it is uninstalled its interfaces are gone, another instance's stay, and the link is unknown.
    platform::ForgetDeviceInterfaces(u"USB\\VID_0D8C&PID_0102\\5&1234&0&1");
    // Forgetting another instance, the fixture's physical device, leaves this record untouched.
    EXPECT_FALSE(platform::FindDeviceInterface(kClass, u"Gone").link.empty());
    platform::ForgetDeviceInterfaces(node.instancePath);
    EXPECT_TRUE(platform::FindDeviceInterface(kClass, u"Gone").link.empty());
    // Once the record is forgotten its link is unknown, so changing its state fails.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}
