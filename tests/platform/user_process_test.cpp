// User processes: their handle tables and the events a driver references by handle, requests a process sends
// through the I/O manager with the buffered copy-back, driver memory mapped into a process as a second view of
// the same pages, and the end of a process closing its handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/user_process.h"
#include "platform/host/io_host.h"
#include "platform/host/process_host.h"
#include "platform/host/verifier.h"
#include "platform/kernel.h"
#include "support/kernel_fixture.h"

namespace {

constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');
constexpr ULONG kMap = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);     // in: ULONG size
constexpr ULONG kUnmap = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kSignal = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);  // in: a handle
constexpr ULONG kAnswer = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);  // in: Answer

struct Answer {
    NTSTATUS status;
    ULONG information;
};

// A driver that serves one private interface: it maps a pool block into the caller's process and removes the
// mapping on request or when the file closes, references the caller's events by handle, and completes requests
// with the status and byte count it is told, after filling the whole output buffer.
struct Service {
    std::vector<std::string> trace;
    PEPROCESS createProcess = nullptr;
    BOOLEAN create32 = FALSE;
    std::u16string fileName;
    PEPROCESS closeProcess = nullptr;
    PVOID block = nullptr;
    PMDL mdl = nullptr;
    PVOID user = nullptr;
    bool unmapOnClose = true;
    PKEVENT referenced = nullptr;

    void Unmap()
    {
        if (mdl != nullptr) {
            MmUnmapLockedPages(user, mdl);
            IoFreeMdl(mdl);
            ExFreePoolWithTag(block, kTag);
            mdl = nullptr;
            block = user = nullptr;
        }
    }
};

Service& Of(PDEVICE_OBJECT d) { return **static_cast<Service**>(d->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Map(Service& s, PIRP irp, ULONG size, ULONG outLength)
{
    s.block = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag);
    s.mdl = IoAllocateMdl(s.block, size, FALSE, TRUE, nullptr);
    MmBuildMdlForNonPagedPool(s.mdl);
    s.user = MmMapLockedPagesSpecifyCache(s.mdl, UserMode, MmCached, nullptr, FALSE,
                                          HighPagePriority | MdlMappingNoExecute);
    if (s.user == nullptr) {
        IoFreeMdl(s.mdl);
        ExFreePoolWithTag(s.block, kTag);
        s.mdl = nullptr;
        s.block = nullptr;
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // A 32-bit caller gets a 4-byte address.
    ULONG bytes = IoIs32bitProcess(irp) ? 4 : 8;
    auto address = reinterpret_cast<ULONG64>(s.user);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &address, bytes);
    return Complete(irp, outLength >= bytes ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL, outLength >= bytes ? bytes : 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Service& s = Of(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        s.trace.push_back("create");
        s.createProcess = PsGetCurrentProcess();
        s.create32 = IoIs32bitProcess(irp);
        s.fileName.assign(sp->FileObject->FileName.Buffer, sp->FileObject->FileName.Length / sizeof(WCHAR));
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
        s.trace.push_back("cleanup");
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        s.trace.push_back("close");
        s.closeProcess = PsGetCurrentProcess();
        if (s.unmapOnClose) {
            s.Unmap();
        }
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        break;
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case kMap:
        return Map(s, irp, *reinterpret_cast<ULONG*>(buffer), out);
    case kUnmap:
        s.Unmap();
        return Complete(irp, STATUS_SUCCESS);
    case kSignal: {
        HANDLE handle = nullptr;
        std::memcpy(&handle, buffer, in == 4 ? 4 : sizeof(HANDLE));
        PVOID event = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                                    nullptr);
        if (NT_SUCCESS(status)) {
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
            s.referenced = static_cast<PKEVENT>(event);
        }
        return Complete(irp, status);
    }
    case kAnswer: {
        Answer a;
        std::memcpy(&a, buffer, sizeof a);
        std::memset(buffer, 0x5A, std::max(in, out));
        return Complete(irp, a.status, a.information);
    }
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

constexpr GUID kClass = {0x5C0F1A3E, 0x2B9D, 0x4E11, {0x9A, 0x70, 0x3D, 0x52, 0x18, 0xC4, 0x7E, 0x01}};

class UserProcessTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        driver = platform::CreateDriverObject(u"\\Driver\\service");
        for (auto& f : driver->MajorFunction) {
            f = Dispatch;
        }
        ASSERT_EQ(IoCreateDevice(driver, sizeof(Service*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), 0);
        *static_cast<Service**>(device->DeviceExtension) = &service;
        platform::DeviceNode node;
        node.instancePath = u"ROOT\\SERVICE\\0000";
        platform::SetDeviceNode(device, node);
        UNICODE_STRING reference = RTL_CONSTANT_STRING(u"Private");
        ASSERT_EQ(IoRegisterDeviceInterface(device, &kClass, &reference, &link), STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        linkName.assign(link.Buffer, link.Length / sizeof(WCHAR));
    }
    void TearDown() override
    {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
        IoDeleteDevice(device);
        platform::DeleteDriverObject(driver);
        EXPECT_EQ(platform::verifier::LeakReport(), "");
        KernelTest::TearDown();
    }

    // The address the service answers for a mapping of size bytes, or 0.
    UCHAR* MapInto(sim::UserProcess& p, HANDLE file, ULONG size)
    {
        ULONG64 address = 0;
        ULONG returned = 0;
        NTSTATUS status = p.DeviceIoControl(file, kMap, &size, sizeof size, &address, p.Is32Bit() ? 4 : 8, &returned);
        return NT_SUCCESS(status) ? reinterpret_cast<UCHAR*>(address) : nullptr;
    }

    Service service;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING link{};
    std::u16string linkName;
};

class EachWidth : public UserProcessTest, public testing::WithParamInterface<platform::ProcessBits> {};

}  // namespace

// The driver sees the caller as the current process and learns its width from the request; the create names the
// interface's reference string; a request from kernel mode is never a 32-bit process's.
TEST_P(EachWidth, RequestsRunInTheCallersProcess)
{
    sim::UserProcess p(*kernel, "client", GetParam());
    HANDLE file = p.OpenFile(linkName);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(service.createProcess, p.Process());
    EXPECT_EQ(service.create32, GetParam() == platform::ProcessBits::Bits32 ? TRUE : FALSE);
    EXPECT_EQ(service.fileName, u"\\Private");
    EXPECT_EQ(p.HandleCount(), 1u);
    EXPECT_EQ(p.CloseHandle(file), STATUS_SUCCESS);
    EXPECT_EQ(p.CloseHandle(file), STATUS_INVALID_HANDLE);
    EXPECT_EQ(service.trace, (std::vector<std::string>{"create", "cleanup", "close"}));

    PFILE_OBJECT kernelFile = nullptr;
    ASSERT_EQ(platform::OpenDeviceInterfaceFile(linkName, &kernelFile), STATUS_SUCCESS);
    EXPECT_NE(service.createProcess, p.Process());
    EXPECT_EQ(service.create32, FALSE);
    platform::CloseFile(kernelFile);
}

// What the driver's pages hold, the process reads in its view, and the other way round; a process may write its
// whole view (every page of it) without harming anything; a 32-bit process's view lies below 4 GB. The same
// holds in special pool.
TEST_P(EachWidth, AMappingIsASecondViewOfTheDriversPages)
{
    for (bool special : {false, true}) {
        SCOPED_TRACE(special ? "special pool" : "ordinary pool");
        platform::verifier::SetSpecialPool(special);
        sim::UserProcess p(*kernel, "client", GetParam());
        HANDLE file = p.OpenFile(linkName);
        constexpr ULONG kSize = 7720;
        UCHAR* view = MapInto(p, file, kSize);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(p.ViewCount(), 1u);
        if (p.Is32Bit()) {
            EXPECT_LT(reinterpret_cast<uintptr_t>(view) + kSize, uintptr_t(1) << 32);
        }
        auto* system = static_cast<UCHAR*>(service.block);
        ASSERT_NE(view, system);
        for (ULONG i = 0; i < kSize; ++i) {
            view[i] = static_cast<UCHAR>(i * 7);
        }
        EXPECT_EQ(std::memcmp(system, view, kSize), 0);
        std::memset(system + 100, 0xEE, 40);
        EXPECT_EQ(view[100], 0xEE);
        EXPECT_EQ(view[139], 0xEE);
        // Everything the view covers: from its first page's start to its last page's end.
        auto first = reinterpret_cast<uintptr_t>(view) & ~uintptr_t(4095);
        auto end = (reinterpret_cast<uintptr_t>(view) + kSize + 4095) & ~uintptr_t(4095);
        std::memset(reinterpret_cast<void*>(first), 0xFF, end - first);
        EXPECT_EQ(system[0], 0xFF);
        EXPECT_EQ(system[kSize - 1], 0xFF);
        EXPECT_EQ(p.DeviceIoControl(file, kUnmap, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(p.ViewCount(), 0u);
        p.Exit();
    }
    platform::verifier::SetSpecialPool(false);
}

INSTANTIATE_TEST_SUITE_P(Widths, EachWidth,
                         testing::Values(platform::ProcessBits::Bits64, platform::ProcessBits::Bits32),
                         [](const auto& info) {
                             return info.param == platform::ProcessBits::Bits32 ? "Bits32" : "Bits64";
                         });

// The driver references an event by the caller's handle in the caller's process, with the access the handle was
// granted; anything else is refused as the object manager refuses it. The event lives while the driver holds it.
TEST_F(UserProcessTest, EventHandlesAreTheCallersOwn)
{
    sim::UserProcess a(*kernel, "a", platform::ProcessBits::Bits64);
    sim::UserProcess b(*kernel, "b", platform::ProcessBits::Bits32);
    HANDLE fileA = a.OpenFile(linkName);
    HANDLE fileB = b.OpenFile(linkName);
    HANDLE eventA = a.CreateEvent(false, false);
    HANDLE waitOnly = a.CreateEvent(false, false, SYNCHRONIZE);
    HANDLE closed = a.CreateEvent(false, false);
    a.CloseHandle(closed);
    HANDLE kernelHandle = nullptr;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(PsCreateSystemThread(&kernelHandle, THREAD_ALL_ACCESS, &oa, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);

    struct Case {
        const char* what;
        sim::UserProcess* process;
        HANDLE file;
        HANDLE handle;
        NTSTATUS expected;
    } cases[] = {
        {"its own event", &a, fileA, eventA, STATUS_SUCCESS},
        {"another process's handle", &b, fileB, waitOnly, STATUS_INVALID_HANDLE},
        {"a file handle", &a, fileA, fileA, STATUS_OBJECT_TYPE_MISMATCH},
        {"a handle without EVENT_MODIFY_STATE", &a, fileA, waitOnly, STATUS_ACCESS_DENIED},
        {"a closed handle", &a, fileA, closed, STATUS_INVALID_HANDLE},
        {"a kernel handle", &a, fileA, kernelHandle, STATUS_INVALID_HANDLE},
        {"no handle", &a, fileA, nullptr, STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ULONG bytes = c.process->Is32Bit() ? 4 : 8;
        EXPECT_EQ(c.process->DeviceIoControl(c.file, kSignal, &c.handle, bytes, nullptr, 0), c.expected);
    }
    EXPECT_EQ(a.Wait(eventA, 0), STATUS_SUCCESS);
    EXPECT_EQ(a.Wait(eventA, 5), STATUS_TIMEOUT);
    ASSERT_NE(service.referenced, nullptr);
    a.CloseHandle(eventA);
    KeSetEvent(service.referenced, IO_NO_INCREMENT, FALSE);  // still the driver's to use
    ObDereferenceObject(service.referenced);
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
}

// Buffered requests copy back exactly the bytes the driver reported, also for a warning, and nothing for an
// error; more than the output buffer holds is the driver's fault, and nothing lands past the buffer.
TEST_F(UserProcessTest, BufferedCopyBackFollowsTheStatus)
{
    sim::UserProcess p(*kernel, "client", platform::ProcessBits::Bits64);
    HANDLE file = p.OpenFile(linkName);
    struct Case {
        NTSTATUS status;
        ULONG information;
        ULONG copied;
    } cases[] = {
        {STATUS_SUCCESS, 3, 3},
        {STATUS_SUCCESS, 0, 0},
        {STATUS_BUFFER_OVERFLOW, 8, 8},
        {STATUS_BUFFER_TOO_SMALL, 8, 0},
        {STATUS_INVALID_PARAMETER, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Answer a{c.status, c.information};
        std::vector<UCHAR> out(8, 0x11);
        ULONG returned = 99;
        EXPECT_EQ(p.DeviceIoControl(file, kAnswer, &a, sizeof a, out.data(), 8, &returned), c.status);
        EXPECT_EQ(returned, c.copied);
        for (ULONG i = 0; i < 8; ++i) {
            EXPECT_EQ(out[i], i < c.copied ? 0x5A : 0x11) << i;
        }
    }
    platform::verifier::Capture capture;
    Answer tooMany{STATUS_SUCCESS, 6};
    std::vector<UCHAR> out(4, 0x11);
    EXPECT_EQ(p.DeviceIoControl(file, kAnswer, &tooMany, sizeof tooMany, out.data(), 4), STATUS_SUCCESS);
    EXPECT_EQ(capture.Count(platform::verifier::Violation::BufferedCopyBack), 1u);
    Answer noRoom{STATUS_BUFFER_OVERFLOW, 4};
    EXPECT_EQ(p.DeviceIoControl(file, kAnswer, &noRoom, sizeof noRoom, nullptr, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(capture.Count(platform::verifier::Violation::BufferedCopyBack), 2u);
}

// Mappings that would hand a process more than the driver meant, or that outlive what they show, are refused.
TEST_F(UserProcessTest, MappingMisusesAreReported)
{
    using platform::verifier::Violation;
    platform::verifier::Capture capture;
    sim::UserProcess p(*kernel, "client", platform::ProcessBits::Bits64);
    sim::UserProcess other(*kernel, "other", platform::ProcessBits::Bits64);
    HANDLE file = p.OpenFile(linkName);

    EXPECT_EQ(MapInto(p, file, 680), nullptr) << "a block sharing its page with others";
    EXPECT_EQ(capture.Count(Violation::UserMapping), 1u);

    ASSERT_NE(MapInto(p, file, 8192), nullptr);
    {
        platform::ProcessThreadScope scope(other.Process());
        MmUnmapLockedPages(service.user, service.mdl);
    }
    EXPECT_EQ(capture.Count(Violation::UserMapping), 2u) << "removed in another process";
    EXPECT_EQ(p.ViewCount(), 1u);

    platform::FailUserMappings(true);
    PMDL keep = service.mdl;
    PVOID keepBlock = service.block, keepUser = service.user;
    service.mdl = nullptr;
    EXPECT_EQ(MapInto(p, file, 8192), nullptr) << "no address space left";
    platform::FailUserMappings(false);
    service.mdl = keep;
    service.block = keepBlock;
    service.user = keepUser;
    EXPECT_EQ(capture.Count(Violation::UserMapping), 2u);

    service.unmapOnClose = false;
    p.Exit();
    EXPECT_EQ(capture.Count(Violation::UserMapping), 3u) << "left in the process when it ended";
    EXPECT_EQ(service.mdl->Process, nullptr);
    IoFreeMdl(service.mdl);
    ExFreePoolWithTag(service.block, kTag);
}

// A process that ends closes every handle: its files get cleanup and close in its own context, so the driver can
// take its mappings down there; its events go; nothing is left behind.
TEST_F(UserProcessTest, AnEndingProcessClosesItsHandles)
{
    sim::UserProcess p(*kernel, "client", platform::ProcessBits::Bits32);
    HANDLE file = p.OpenFile(linkName);
    ASSERT_NE(MapInto(p, file, 10584), nullptr);
    p.CreateEvent(true, false);
    HANDLE waited = p.CreateEvent(false, false);
    int woke = 0;
    p.StartThread([&] { woke = p.Wait(waited, 50) == STATUS_TIMEOUT ? 1 : 2; });
    EXPECT_EQ(platform::StackHandles(device), 1);
    PEPROCESS ending = p.Process();
    p.Exit();
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(service.trace, (std::vector<std::string>{"create", "cleanup", "close"}));
    EXPECT_EQ(service.closeProcess, ending);
    EXPECT_EQ(service.mdl, nullptr);
    EXPECT_EQ(platform::StackHandles(device), 0);
}
