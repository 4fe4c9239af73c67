// The control panel on the default headset with the driver loaded: it opens the topology filter through a
// create request on the filter's interface, which the driver's own create dispatch (the one that wakes an idle
// device) sees first, sends its properties and events as device-control requests on that file, and the file
// holds a handle on the device until the panel closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "clients/control_panel.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "filters/miniport_topology.h"
#include "machine/machine.h"
#include "machine/user_process.h"
#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"
#include "platform/host/process_host.h"
#include "platform/host/verifier.h"
#include "support/profile_plug.h"
#include "usb/usb_physical_device.h"

namespace {

// Counts the requests that reach the driver's dispatch routines, then hands them on.
struct DispatchCounter {
    static inline PDRIVER_DISPATCH create = nullptr;
    static inline PDRIVER_DISPATCH control = nullptr;
    static inline std::atomic<int> creates{0};
    static inline std::atomic<int> controls{0};

    static NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp)
    {
        creates++;
        return create(device, irp);
    }
    static NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp)
    {
        controls++;
        return control(device, irp);
    }
    static void Hook(PDRIVER_OBJECT driver)
    {
        create = driver->MajorFunction[IRP_MJ_CREATE];
        control = driver->MajorFunction[IRP_MJ_DEVICE_CONTROL];
        driver->MajorFunction[IRP_MJ_CREATE] = Create;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
        creates = 0;
        controls = 0;
    }
};

TEST(ControlPanelOverFiles, OpensTheFilterThroughTheDriverAndHoldsAHandleUntilClosed)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    auto profile = sim::FindProfile("headset")->make();
    sim::UsbPhysicalDevice bus(*profile->usb);
    profile->endpointRequests = [&bus](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        return bus.Iso().EndpointRequest(setup, data);
    };
    sim::PluggedDevice* plugged = machine.Plug(bus);
    ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    PDEVICE_OBJECT fdo = plugged->pdo->AttachedDevice;
    DispatchCounter::Hook(machine.Pnp().Driver());

    std::u16string topology;
    for (const auto& s : platform::portcls::Subdevices(fdo)) {
        if (IsEqualGUID(s.portClass, CLSID_PortTopology)) {
            topology = s.name;
        }
    }
    ASSERT_FALSE(topology.empty());
    const LONG handlesBefore = platform::StackHandles(plugged->pdo);
    {
        sim::ControlPanel missing(fdo, u"NoSuchFilter");
        EXPECT_EQ(missing.Opened(), STATUS_OBJECT_NAME_NOT_FOUND);
        LONG level = 0;
        EXPECT_EQ(missing.GetLevel(0, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, &level), STATUS_OBJECT_NAME_NOT_FOUND);
    }
    {
        sim::ControlPanel panel(fdo, topology);
        ASSERT_EQ(panel.Opened(), STATUS_SUCCESS);
        EXPECT_EQ(DispatchCounter::creates.load(), 1);
        EXPECT_GT(platform::StackHandles(plugged->pdo), handlesBefore);

        const auto d = panel.Description();
        ASSERT_NE(d, nullptr);
        ULONG volume = d->NodeCount;
        for (ULONG i = 0; i < d->NodeCount; ++i) {
            if (d->Nodes[i].Type != nullptr && IsEqualGUID(*d->Nodes[i].Type, KSNODETYPE_VOLUME)) {
                volume = i;
                break;
            }
        }
        ASSERT_LT(volume, d->NodeCount);
        // A set and a read: the value goes in through the request's captured copy and comes back out of it.
        LONG level = -3 * 65536;
        EXPECT_EQ(panel.SetLevel(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, level), STATUS_SUCCESS);
        level = 0;
        EXPECT_EQ(panel.GetLevel(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, -3 * 65536);
        // Basic support with room for the access flags only: those four bytes come back through the copy.
        std::vector<uint8_t> support;
        ULONG returned = 0;
        EXPECT_EQ(panel.BasicSupport(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 4, &support, &returned),
                  STATUS_SUCCESS);
        ASSERT_EQ(returned, sizeof(ULONG));
        ULONG access = 0;
        std::memcpy(&access, support.data(), sizeof(access));
        EXPECT_NE(access & KSPROPERTY_TYPE_GET, 0u);
        // Events are enabled and disabled on the same file.
        ASSERT_EQ(panel.ControlChangeSupported(volume), STATUS_SUCCESS);
        ASSERT_EQ(panel.ListenToControlChange(volume), STATUS_SUCCESS);
        EXPECT_EQ(panel.StopListening(volume), STATUS_SUCCESS);
        EXPECT_GE(DispatchCounter::controls.load(), 6);
    }
    EXPECT_EQ(platform::StackHandles(plugged->pdo), handlesBefore);
    EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
}

// The headset started in a machine, with its topology filter's interface and the node of its volume.
struct HeadsetTopology {
    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    std::u16string link;
    ULONG volume = 0;

    bool Start()
    {
        if (machine.LoadDriver(u"usbaudio", DriverEntry) != STATUS_SUCCESS) {
            return false;
        }
        plugged = PlugProfile(machine, "headset", profile, bus);
        if (plugged->state != sim::DeviceState::Started) {
            return false;
        }
        PUNKNOWN port = nullptr;
        for (const auto& s : platform::portcls::Subdevices(plugged->pdo->AttachedDevice)) {
            if (IsEqualGUID(s.portClass, CLSID_PortTopology) && !s.interfaces.empty()) {
                link = s.interfaces.front();
                port = s.port;
            }
        }
        const auto d = platform::ks::DescriptionOf(port);
        if (d == nullptr) {
            return false;
        }
        volume = d->NodeCount;
        for (ULONG i = 0; i < d->NodeCount && volume == d->NodeCount; ++i) {
            if (d->Nodes[i].Type != nullptr && IsEqualGUID(*d->Nodes[i].Type, KSNODETYPE_VOLUME)) {
                volume = i;
            }
        }
        return volume < d->NodeCount;
    }
    KSE_NODE ControlChange() const
    {
        return {{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                volume, 0};
    }
    // A level set through the private set, which raises the control-change event.
    NTSTATUS SetLevelRaisingEvent(sim::UserProcess& process, HANDLE file, LONG level)
    {
        KSNODEPROPERTY_AUDIO_CHANNEL set{{{KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL,
                                           KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, volume, 0}, 0, 0};
        return process.DeviceIoControl(file, IOCTL_KS_PROPERTY, &set, sizeof(set), &level, sizeof(level));
    }
};

// An event belongs to the file it was enabled on: another file cannot disable it, and closing the file without
// disabling it (a client that exits) takes it away and lets go of the client's semaphore, so a later change
// never signals it.
TEST(ControlPanelOverFiles, EventsGoWithTheFileTheyWereEnabledOn)
{
    HeadsetTopology headset;
    ASSERT_TRUE(headset.Start());
    sim::UserProcess process(headset.machine.Kernel(), "client", platform::ProcessBits::Bits64);

    constexpr ULONG kEntryTag = MakePoolTag('K', 's', 'E', 'v');
    const size_t entriesBefore = platform::verifier::LiveAllocationCount(kEntryTag);
    HANDLE owner = process.OpenFile(headset.link);
    HANDLE other = process.OpenFile(headset.link);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(other, nullptr);
    HANDLE semaphore = nullptr;
    ASSERT_EQ(platform::CreateUserSemaphore(process.Process(), 0, 0x7FFFFFFF, SEMAPHORE_ALL_ACCESS, &semaphore),
              STATUS_SUCCESS);
    auto record = std::make_unique<KSEVENTDATA>();
    record->NotificationType = KSEVENTF_SEMAPHORE_HANDLE;
    record->SemaphoreHandle.Semaphore = semaphore;
    record->SemaphoreHandle.Adjustment = 1;
    const KSE_NODE e = headset.ControlChange();
    ASSERT_EQ(process.DeviceIoControl(owner, IOCTL_KS_ENABLE_EVENT, &e, sizeof(e), record.get(), sizeof(*record)),
              STATUS_SUCCESS);
    EXPECT_EQ(platform::verifier::LiveAllocationCount(kEntryTag), entriesBefore + 1);
    EXPECT_EQ(platform::UserObjectReferences(process.Process(), semaphore), 2);  // the handle's and KS's
    EXPECT_EQ(process.DeviceIoControl(other, IOCTL_KS_DISABLE_EVENT, record.get(), sizeof(*record), nullptr, 0),
              STATUS_NOT_FOUND);
    EXPECT_EQ(headset.SetLevelRaisingEvent(process, other, -3 * 65536), STATUS_SUCCESS);
    LONG raised = 0;
    EXPECT_EQ(platform::QueryUserSemaphore(process.Process(), semaphore, &raised), STATUS_SUCCESS);
    EXPECT_GE(raised, 1);

    EXPECT_EQ(process.CloseHandle(owner), STATUS_SUCCESS);
    EXPECT_EQ(platform::verifier::LiveAllocationCount(kEntryTag), entriesBefore);
    EXPECT_EQ(platform::UserObjectReferences(process.Process(), semaphore), 1);
    record.reset();
    // A change that would raise the event now finds no listener of the closed file.
    EXPECT_EQ(headset.SetLevelRaisingEvent(process, other, -6 * 65536), STATUS_SUCCESS);
    LONG count = 0;
    EXPECT_EQ(platform::QueryUserSemaphore(process.Process(), semaphore, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, raised);

    // A client's semaphore at its limit stays there: the change is refused past it, and nothing is raised.
    HANDLE full = nullptr;
    ASSERT_EQ(platform::CreateUserSemaphore(process.Process(), 1, 1, SEMAPHORE_ALL_ACCESS, &full), STATUS_SUCCESS);
    KSEVENTDATA fullRecord{};
    fullRecord.NotificationType = KSEVENTF_SEMAPHORE_HANDLE;
    fullRecord.SemaphoreHandle.Semaphore = full;
    fullRecord.SemaphoreHandle.Adjustment = 1;
    ASSERT_EQ(process.DeviceIoControl(other, IOCTL_KS_ENABLE_EVENT, &e, sizeof(e), &fullRecord, sizeof(fullRecord)),
              STATUS_SUCCESS);
    platform::verifier::Capture capture;
    EXPECT_EQ(headset.SetLevelRaisingEvent(process, other, -9 * 65536), STATUS_SUCCESS);
    EXPECT_EQ(platform::QueryUserSemaphore(process.Process(), full, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(capture.Reports().empty());
    process.Exit();
    EXPECT_EQ(headset.machine.Unplug(headset.plugged), STATUS_SUCCESS);
}

// What a user-mode client may hand over to be told of an event: a handle of its own process to an event or
// semaphore it may signal. Anything else fails the enable with the object manager's status and holds nothing.
TEST(ControlPanelOverFiles, AnEventIsNamedByAHandleTheCallerMaySignal)
{
    HeadsetTopology headset;
    ASSERT_TRUE(headset.Start());
    sim::UserProcess process(headset.machine.Kernel(), "client", platform::ProcessBits::Bits64);
    sim::UserProcess stranger(headset.machine.Kernel(), "stranger", platform::ProcessBits::Bits64);
    HANDLE file = process.OpenFile(headset.link);
    ASSERT_NE(file, nullptr);

    HANDLE event = process.CreateEvent(false, false);
    HANDLE waitOnly = process.CreateEvent(false, false, SYNCHRONIZE);
    HANDLE semaphore = nullptr;
    ASSERT_EQ(platform::CreateUserSemaphore(process.Process(), 0, 100, SEMAPHORE_ALL_ACCESS, &semaphore),
              STATUS_SUCCESS);
    HANDLE closed = process.CreateEvent(false, false);
    ASSERT_EQ(process.CloseHandle(closed), STATUS_SUCCESS);
    // Handles of the other process and of the kernel name nothing in this one.
    for (int i = 0; i < 8; ++i) {
        stranger.CreateEvent(false, false);
    }
    HANDLE strangers = stranger.CreateEvent(false, false);
    HANDLE kernelEvent = nullptr;
    ASSERT_EQ(platform::CreateKernelEvent(SynchronizationEvent, FALSE, &kernelEvent), STATUS_SUCCESS);
    KEVENT object;
    KeInitializeEvent(&object, SynchronizationEvent, FALSE);

    struct Case {
        const char* what;
        ULONG type;
        HANDLE handle;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"an event it may set", KSEVENTF_EVENT_HANDLE, event, STATUS_SUCCESS},
        {"a semaphore it may release", KSEVENTF_SEMAPHORE_HANDLE, semaphore, STATUS_SUCCESS},
        {"an event it may only wait for", KSEVENTF_EVENT_HANDLE, waitOnly, STATUS_ACCESS_DENIED},
        {"a semaphore as an event", KSEVENTF_EVENT_HANDLE, semaphore, STATUS_OBJECT_TYPE_MISMATCH},
        {"an event as a semaphore", KSEVENTF_SEMAPHORE_HANDLE, event, STATUS_OBJECT_TYPE_MISMATCH},
        {"the filter's file", KSEVENTF_EVENT_HANDLE, file, STATUS_OBJECT_TYPE_MISMATCH},
        {"a closed handle", KSEVENTF_EVENT_HANDLE, closed, STATUS_INVALID_HANDLE},
        {"a made-up handle", KSEVENTF_EVENT_HANDLE, reinterpret_cast<HANDLE>(uintptr_t(0x7FFF0)),
         STATUS_INVALID_HANDLE},
        {"no handle", KSEVENTF_SEMAPHORE_HANDLE, nullptr, STATUS_INVALID_HANDLE},
        {"another process's handle", KSEVENTF_EVENT_HANDLE, strangers, STATUS_INVALID_HANDLE},
        {"a kernel handle", KSEVENTF_EVENT_HANDLE, kernelEvent, STATUS_INVALID_HANDLE},
        {"a kernel object", KSEVENTF_EVENT_OBJECT, reinterpret_cast<HANDLE>(&object), STATUS_INVALID_PARAMETER},
    };
    constexpr ULONG kEntryTag = MakePoolTag('K', 's', 'E', 'v');
    const size_t entriesBefore = platform::verifier::LiveAllocationCount(kEntryTag);
    const KSE_NODE e = headset.ControlChange();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KSEVENTDATA data{};
        data.NotificationType = c.type;
        data.EventHandle.Event = c.handle;  // the handle is the first field of either handle form
        data.SemaphoreHandle.Adjustment = c.type == KSEVENTF_SEMAPHORE_HANDLE ? 1 : 0;
        const LONG refs = platform::UserObjectReferences(process.Process(), c.handle);
        ASSERT_EQ(process.DeviceIoControl(file, IOCTL_KS_ENABLE_EVENT, &e, sizeof(e), &data, sizeof(data)), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(platform::UserObjectReferences(process.Process(), c.handle), refs);
            EXPECT_EQ(platform::verifier::LiveAllocationCount(kEntryTag), entriesBefore);
            continue;
        }
        // The object is held while the event is enabled, signalled by a change, and let go on disable.
        EXPECT_EQ(platform::UserObjectReferences(process.Process(), c.handle), refs + 1);
        EXPECT_EQ(headset.SetLevelRaisingEvent(process, file, -3 * 65536), STATUS_SUCCESS);
        EXPECT_EQ(process.Wait(c.handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(process.DeviceIoControl(file, IOCTL_KS_DISABLE_EVENT, &data, sizeof(data), nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(platform::UserObjectReferences(process.Process(), c.handle), refs);
        EXPECT_EQ(headset.SetLevelRaisingEvent(process, file, -6 * 65536), STATUS_SUCCESS);
        EXPECT_EQ(process.Wait(c.handle, 0), STATUS_TIMEOUT);
    }
    EXPECT_EQ(ZwClose(kernelEvent), STATUS_SUCCESS);
    stranger.Exit();
    process.Exit();
    EXPECT_EQ(headset.machine.Unplug(headset.plugged), STATUS_SUCCESS);
}

// A host view listing a device's filters and reading their descriptions on one thread while the driver
// unregisters and registers a wave filter on another (the 7242 switching its output between the speakers and
// S/PDIF, each with a wave filter of its own): every port listed, and the description read, stay held for as
// long as they are read.
TEST(ControlPanelOverFiles, FiltersAreListedAndReadWhileTheDriverReplacesOne)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = PlugProfile(machine, "chip7242", profile, bus);
    ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    PDEVICE_OBJECT fdo = plugged->pdo->AttachedDevice;

    std::atomic<bool> done{false};
    std::atomic<bool> finished{false};
    std::atomic<int> reads{0};
    std::thread reader = machine.Kernel().StartThread([&] {
        while (!done.load()) {
            for (int round = 0; round < 20; ++round) {
                for (const auto& f : platform::ks::FiltersOf(fdo)) {
                    const auto d = platform::ks::DescriptionOf(f.port);
                    ULONG sum = 0;
                    for (ULONG i = 0; d != nullptr && i < d->PinCount; ++i) {
                        sum += d->Pins[i].KsPinDescriptor.DataFlow + d->Pins[i].KsPinDescriptor.DataRangesCount;
                    }
                    for (ULONG i = 0; d != nullptr && i < d->NodeCount; ++i) {
                        sum += d->Nodes[i].Type != nullptr ? d->Nodes[i].Type->Data1 : 0;
                    }
                    reads.fetch_add(sum != 0 ? 1 : 0);
                }
            }
            machine.Kernel().Sleep(1);
        }
        finished = true;
    });
    {
        sim::ControlPanel panel(fdo, u"GlobalTopo");
        ASSERT_EQ(panel.Opened(), STATUS_SUCCESS);
        constexpr ULONG kOutputTypeNode = 6;
        for (int i = 0; i < 16; ++i) {
            ULONG kind = i % 2 == 0 ? ENDPOINT_KIND_SPDIF : ENDPOINT_KIND_SPK;
            EXPECT_EQ(panel.Node(kOutputTypeNode, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                 KSPROPERTY_TYPE_SET, nullptr, 0, &kind, sizeof(kind)),
                      STATUS_SUCCESS);
            machine.Kernel().Sleep(2);
        }
        bool speakers = false;
        for (const auto& f : platform::ks::FiltersOf(fdo)) {
            speakers = speakers || f.name == u"SPKOut00Wave";
        }
        EXPECT_TRUE(speakers);
    }
    done = true;
    // Machine time passes while the reader ends its last wait.
    EXPECT_TRUE(machine.Kernel().WaitFor([&] { return finished.load(); }, 1000));
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
}

}  // namespace
