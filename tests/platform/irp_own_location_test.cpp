// A driver that keeps a stack location of its own in a request it allocated frees the request once its
// completion routine has taken it back, while its location is still the current one.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/kernel_fixture.h"

namespace {

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID context)
{
    ++*static_cast<int*>(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

using IrpOwnLocation = KernelTest;

TEST_F(IrpOwnLocation, FreedAfterItsRoutineTookItBack)
{
    platform::verifier::Capture capture;
    PDRIVER_OBJECT driver = platform::CreateDriverObject(u"\\Driver\\bus");
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CompleteAtOnce;
    PDEVICE_OBJECT bus = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bus), STATUS_SUCCESS);

    int taken = 0;
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(irp);  // the allocating driver's own location
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, TakeBack, &taken, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(bus, irp), STATUS_SUCCESS);
    EXPECT_EQ(taken, 1);
    IoFreeIrp(irp);
    EXPECT_EQ(capture.Count(platform::verifier::Violation::IrpMisuse), 0u);

    IoDeleteDevice(bus);
    platform::DeleteDriverObject(driver);
}

}  // namespace
