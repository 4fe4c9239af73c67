// The control panel on the default headset with the driver loaded: it opens the topology filter through a
// create request on the filter's interface, which the driver's own create dispatch (the one that wakes an idle
// device) sees first, sends its properties and events as device-control requests on that file, and the file
// holds a handle on the device until the panel closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "clients/control_panel.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "filters/miniport_topology.h"
#include "machine/machine.h"
#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"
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

        const PCFILTER_DESCRIPTOR* d = panel.Description();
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

// An event belongs to the file it was enabled on: another file cannot disable it, and closing the file without
// disabling it (a client that exits) takes it away, so a later change never signals the client's freed record.
TEST(ControlPanelOverFiles, EventsGoWithTheFileTheyWereEnabledOn)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = PlugProfile(machine, "headset", profile, bus);
    ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    PDEVICE_OBJECT fdo = plugged->pdo->AttachedDevice;
    std::u16string link;
    PUNKNOWN port = nullptr;
    for (const auto& s : platform::portcls::Subdevices(fdo)) {
        if (IsEqualGUID(s.portClass, CLSID_PortTopology) && !s.interfaces.empty()) {
            link = s.interfaces.front();
            port = s.port;
        }
    }
    ASSERT_FALSE(link.empty());
    const PCFILTER_DESCRIPTOR* d = platform::ks::DescriptionOf(port);
    ASSERT_NE(d, nullptr);
    ULONG volume = d->NodeCount;
    for (ULONG i = 0; i < d->NodeCount && volume == d->NodeCount; ++i) {
        if (d->Nodes[i].Type != nullptr && IsEqualGUID(*d->Nodes[i].Type, KSNODETYPE_VOLUME)) {
            volume = i;
        }
    }
    ASSERT_LT(volume, d->NodeCount);

    constexpr ULONG kEntryTag = MakePoolTag('K', 's', 'E', 'v');
    const size_t entriesBefore = platform::verifier::LiveAllocationCount(kEntryTag);
    PFILE_OBJECT owner = nullptr;
    PFILE_OBJECT other = nullptr;
    ASSERT_EQ(platform::OpenDeviceInterfaceFile(link, &owner), STATUS_SUCCESS);
    ASSERT_EQ(platform::OpenDeviceInterfaceFile(link, &other), STATUS_SUCCESS);
    auto record = std::make_unique<std::pair<KSEMAPHORE, KSEVENTDATA>>();
    KeInitializeSemaphore(&record->first, 0, 0x7FFFFFFF);
    record->second = {};
    record->second.NotificationType = KSEVENTF_SEMAPHORE_OBJECT;
    record->second.SemaphoreObject.Semaphore = &record->first;
    record->second.SemaphoreObject.Adjustment = 1;
    KSE_NODE e{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
               volume, 0};
    ULONG returned = 0;
    ASSERT_EQ(platform::DeviceIoControlFile(owner, IOCTL_KS_ENABLE_EVENT, &e, sizeof(e), &record->second,
                                            sizeof(record->second), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(platform::verifier::LiveAllocationCount(kEntryTag), entriesBefore + 1);
    EXPECT_EQ(platform::DeviceIoControlFile(other, IOCTL_KS_DISABLE_EVENT, &record->second, sizeof(record->second),
                                            nullptr, 0, &returned),
              STATUS_NOT_FOUND);

    platform::CloseFile(owner);
    EXPECT_EQ(platform::verifier::LiveAllocationCount(kEntryTag), entriesBefore);
    record.reset();
    // A change that raises the event now finds no listener of the closed file.
    KSNODEPROPERTY_AUDIO_CHANNEL set{{{KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL,
                                       KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, volume, 0}, 0, 0};
    LONG level = -6 * 65536;
    EXPECT_EQ(platform::DeviceIoControlFile(other, IOCTL_KS_PROPERTY, &set, sizeof(set), &level, sizeof(level),
                                            &returned),
              STATUS_SUCCESS);
    platform::CloseFile(other);
    EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
}

}  // namespace
