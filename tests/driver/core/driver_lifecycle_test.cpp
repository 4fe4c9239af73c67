// The driver in the simulated machine: entry, add, start with endpoint naming and interface states, surprise
// removal and removal, each as the PnP manager sends it.
#include <gtest/gtest.h>

#include <functional>

#include "adapter_doubles.h"
#include "core/device_context.h"
#include "core/driver_entry.h"
#include "dsp/kit_memory_hooks.h"
#include "function/node_kinds.h"
#include "machine/machine.h"
#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"

namespace {

using doubles::EngineSpec;
using doubles::g_probe;

class DriverLifecycle : public testing::Test {
protected:
    // Loading the driver in SetUp gives every test a loaded driver before its first Plug.
    void SetUp() override { ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS); }

    sim::PluggedDevice* Plug(sim::SimplePhysicalDevice& device) { return machine.Plug(device); }
    // The FDO is whatever is attached directly above the PDO.
    static PDEVICE_OBJECT Fdo(sim::PluggedDevice* d) { return d->pdo->AttachedDevice; }

    static std::vector<std::string> SubdeviceNames(PDEVICE_OBJECT fdo)
    {
        std::vector<std::string> names;
        for (const auto& s : platform::portcls::Subdevices(fdo)) {
            names.push_back(platform::ToU8(s.name));
        }
        return names;
    }
    // A missing record comes back default-built, which reads as not enabled and with an empty
    // link.
    static platform::DeviceInterfaceRecord Interface(const GUID& g, const char16_t* reference, PDEVICE_OBJECT pdo)
    {
        for (const auto& r : platform::DeviceInterfaces()) {
            if (r.classGuid == g && r.referenceString == reference && r.physicalDevice == pdo) {
                return r;
            }
        }
        return {};
    }

    // Declared first, so destroyed last. The factory table is restored only after the machine has
    // unplugged every device that used the doubles.
    doubles::Factories factories;
    // The devices outlive the machine, which unplugs whatever a failing test left plugged in.
    sim::SimplePhysicalDevice first{u"USB\\VID_0D8C&PID_0102", u"5&1&0&1"};
    sim::SimplePhysicalDevice second{u"USB\\VID_0D8C&PID_0102", u"5&1&0&2"};
    sim::Machine machine;
};

}  // namespace

TEST_F(DriverLifecycle, StartNamesEndpointsRegistersSubdevicesAndEnablesTheEnumerationInterface)
{
    // Two render engines and one capture engine, all of the HP kind. Names are numbered per kind
    // and direction, giving HPOut00, HPOut01 and HPIn00.
    g_probe.engines = {{false, ENDPOINT_KIND_HP}, {false, ENDPOINT_KIND_HP}, {true, ENDPOINT_KIND_HP}};
    sim::PluggedDevice* device = Plug(first);
    ASSERT_EQ(device->state, sim::DeviceState::Started);
    EXPECT_EQ(g_probe.names, (std::vector<std::string>{"HPOut00", "HPOut01", "HPIn00"}));
    PDEVICE_OBJECT fdo = Fdo(device);
    // The topology subdevice comes first, then one "<name>Wave" per engine in engine order.
    EXPECT_EQ(SubdeviceNames(fdo),
              (std::vector<std::string>{"GlobalTopo", "HPOut00Wave", "HPOut01Wave", "HPIn00Wave"}));
    EXPECT_TRUE(platform::portcls::HasAdapterPowerManagement(fdo));
    EXPECT_EQ(g_probe.starts, 1);

    DeviceContext* context = GetDeviceContext(fdo);
    EXPECT_NE(context->m_pHal, nullptr);
    EXPECT_EQ(context->m_pPhysicalDevice, device->pdo);
    EXPECT_EQ(context->m_pLowerDevice, device->pdo);
    EXPECT_TRUE(Interface(GUID_ENUM_PRIVATE_INTERFACE, u"KVEnumPrivateInterface", device->pdo).enabled);
    // No endpoint can serve ASIO: its interface is registered but stays disabled.
    auto asio = Interface(GUID_ASIO_PRIVATE_INTERFACE, u"KVASIOPrivateInterface", device->pdo);
    EXPECT_FALSE(asio.link.empty());
    EXPECT_FALSE(asio.enabled);

    // A second device numbers its endpoints from 00 again.
    g_probe.names.clear();
    sim::PluggedDevice* other = Plug(second);
    EXPECT_EQ(g_probe.names, (std::vector<std::string>{"HPOut00", "HPOut01", "HPIn00"}));
    EXPECT_EQ(machine.Unplug(other), STATUS_SUCCESS);
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
}

TEST_F(DriverLifecycle, SurpriseRemovalThenRemovalDisablesTheInterfacesOnce)
{
    // The first engine can serve ASIO, so the ASIO interface is enabled at start.
    g_probe.engines = {{false, ENDPOINT_KIND_SPK, true}, {true, ENDPOINT_KIND_MIC}};
    sim::PluggedDevice* device = Plug(first);
    EXPECT_TRUE(Interface(GUID_ASIO_PRIVATE_INTERFACE, u"KVASIOPrivateInterface", device->pdo).enabled);
    PDEVICE_OBJECT fdo = Fdo(device);

    // Surprise removal stops the HAL once, unregisters the wave subdevices in engine order leaving
    // only the topology, and disables each interface once.
    ASSERT_EQ(machine.SurpriseRemove(device), STATUS_SUCCESS);
    EXPECT_EQ(g_probe.stops, 1);
    EXPECT_EQ(g_probe.unregistered, (std::vector<std::string>{"SPKOut00", "MicIn00"}));
    EXPECT_EQ(SubdeviceNames(fdo), (std::vector<std::string>{"GlobalTopo"}));
    for (const GUID* g : {&GUID_ASIO_PRIVATE_INTERFACE, &GUID_ENUM_PRIVATE_INTERFACE}) {
        auto r = Interface(*g, g == &GUID_ASIO_PRIVATE_INTERFACE ? u"KVASIOPrivateInterface" : u"KVEnumPrivateInterface",
                           device->pdo);
        EXPECT_FALSE(r.enabled);
        EXPECT_EQ(r.disableCount, 1u);
    }
    EXPECT_NE(GetDeviceContext(fdo)->m_pHal, nullptr);  // held for the handles still open

    // Earlier requests already cancelled idle, so the removal's own call is counted from this
    // snapshot.
    int cancelIdles = g_probe.cancelIdles;
    ASSERT_EQ(machine.Unplug(device), STATUS_SUCCESS);
    EXPECT_EQ(g_probe.cancelIdles, cancelIdles + 1);  // the removal itself
    EXPECT_EQ(g_probe.stops, 2);                       // stopped again by the removal
    // Removal stops the HAL a second time but does not disable the interfaces again.
    for (const auto& r : platform::DeviceInterfaces()) {
        EXPECT_EQ(r.disableCount, 1u);
    }
    // No device object is left under the driver.
    EXPECT_EQ(machine.Pnp().Driver()->DeviceObject, nullptr);
}

// A rebalance stops the device and starts it again: the second start builds a new HAL, and the first one is
// stopped and released (the leak check at the end of the test finds it otherwise).
TEST_F(DriverLifecycle, AStartAfterAStopReplacesTheHal)
{
    g_probe.engines = {{false, ENDPOINT_KIND_SPK}};
    sim::PluggedDevice* device = Plug(first);
    ASSERT_EQ(device->state, sim::DeviceState::Started);
    ASSERT_TRUE(NT_SUCCESS(machine.Pnp().Rebalance(device)));  // the interfaces were still enabled: a notice
    EXPECT_EQ(g_probe.halsCreated, 2);
    EXPECT_EQ(g_probe.starts, 2);
    EXPECT_EQ(g_probe.stops, 1);
    // Within one device, the names keep counting across a restart (SPKOut00, then SPKOut01). Only
    // a new device starts again at 00.
    EXPECT_EQ(g_probe.names, (std::vector<std::string>{"SPKOut00", "SPKOut01"}));  // the counters run on
    // Only the new HAL's engine is registered; the first HAL's wave subdevice is gone.
    EXPECT_EQ(SubdeviceNames(Fdo(device)), (std::vector<std::string>{"GlobalTopo", "SPKOut01Wave"}));
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
    EXPECT_EQ(g_probe.stops, 2);
}

TEST_F(DriverLifecycle, StartRequestsNeverCancelIdleOtherRequestsDo)
{
    g_probe.engines = {{false, ENDPOINT_KIND_SPK}};
    sim::PluggedDevice* device = Plug(first);
    // After the start: capabilities, device state and relations, each after CancelIdle.
    EXPECT_EQ(g_probe.cancelIdles, 3);
    // A start request on the running device (its start fails early here) does not cancel idle.
    platform::portcls::SetVersion(10);
    EXPECT_EQ(machine.Pnp().SendPnp(device, IRP_MN_START_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_probe.cancelIdles, 3);
    // Non-start requests still cancel idle first, even when, as here, the answer is
    // STATUS_NOT_SUPPORTED.
    EXPECT_EQ(machine.Pnp().SendPnp(device, IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(g_probe.cancelIdles, 4);
    machine.Unplug(device);
}

TEST_F(DriverLifecycle, StartFailuresLeaveNothingRunning)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        NTSTATUS status;
        int hals;    // HALs created
        int starts;  // HAL starts (each one stopped again)
    } cases[] = {
        {"PortCls version 10", [] { platform::portcls::SetVersion(10); }, STATUS_UNSUCCESSFUL, 0, 0},
        {"HAL init", [] { g_probe.initStatus = STATUS_DEVICE_DATA_ERROR; }, STATUS_DEVICE_DATA_ERROR, 1, 0},
        {"power management",
         [] { platform::portcls::FailCall(platform::portcls::Call::RegisterAdapterPowerManagement,
                                          STATUS_INSUFFICIENT_RESOURCES); },
         STATUS_INSUFFICIENT_RESOURCES, 1, 0},
        {"enumeration interface",
         [] { platform::FailDeviceInterfaceRegistration(GUID_ENUM_PRIVATE_INTERFACE, STATUS_ACCESS_DENIED); },
         STATUS_OBJECT_NAME_NOT_FOUND, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The probe is reset per case, so the counts cover only this case.
        g_probe = doubles::Probe{};
        g_probe.engines = {{false, ENDPOINT_KIND_SPK}};
        c.arrange();
        sim::PluggedDevice* device = Plug(first);
        EXPECT_EQ(device->state, sim::DeviceState::StartFailed);
        EXPECT_EQ(device->startStatus, c.status);
        EXPECT_EQ(g_probe.halsCreated, c.hals);
        EXPECT_EQ(g_probe.starts, c.starts);
        // Every HAL that was started must also have been stopped.
        EXPECT_EQ(g_probe.stops, c.starts);
        EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
        // Version and faults are reset so the next case and later tests see only their own
        // arrangement.
        platform::portcls::SetVersion(platform::portcls::kDefaultVersion);
        platform::portcls::ClearFailures();
        platform::ClearDeviceInterfaceFaults();
    }
}

TEST_F(DriverLifecycle, WithoutStreamingInterfacesOnlyTheTopologyIsInstalled)
{
    // No engines are scripted, so only the topology subdevice is installed.
    sim::PluggedDevice* device = Plug(first);
    ASSERT_EQ(device->state, sim::DeviceState::Started);
    EXPECT_EQ(SubdeviceNames(Fdo(device)), (std::vector<std::string>{"GlobalTopo"}));
    machine.Unplug(device);

    // Without a topology miniport factory the install, and so the start, fails; nothing is registered.
    g_AdapterFactories.CreateMiniportTopology = nullptr;
    device = Plug(first);
    EXPECT_EQ(device->startStatus, STATUS_INVALID_PARAMETER);
    machine.Unplug(device);
}

TEST_F(DriverLifecycle, RemovalStopsUnregisteringAtTheFirstEngineThatFails)
{
    // The second engine's unregistering fails. The first engine is unregistered; the third is
    // never reached.
    g_probe.engines = {{false, ENDPOINT_KIND_SPK},
                       {false, ENDPOINT_KIND_HP, false, STATUS_UNSUCCESSFUL},
                       {true, ENDPOINT_KIND_MIC}};
    sim::PluggedDevice* device = Plug(first);
    // Cleared so the search below sees only what the removal logged.
    machine.Kernel().ClearDebugLog();
    // The removal still succeeds even though an engine failed to unregister.
    ASSERT_EQ(machine.Unplug(device), STATUS_SUCCESS);
    EXPECT_TRUE(machine.Kernel().DebugLogContains("Remove Miniport Failed StreamEngine ulIdx = 1"));
    EXPECT_EQ(g_probe.unregistered, (std::vector<std::string>{"SPKOut00"}));
}

TEST_F(DriverLifecycle, AddDeviceFailingOnTheAsioInterfaceGivesBackWhatItTook)
{
    // The ASIO interface is registered during AddDevice, so the failure surfaces as the add status
    // and leaves the device with no driver.
    platform::FailDeviceInterfaceRegistration(GUID_ASIO_PRIVATE_INTERFACE, STATUS_ACCESS_DENIED);
    sim::PluggedDevice* device = Plug(first);
    EXPECT_EQ(device->addStatus, STATUS_ACCESS_DENIED);
    EXPECT_EQ(device->state, sim::DeviceState::NoDriver);
    DeviceContext* context = GetDeviceContext(Fdo(device));
    EXPECT_FALSE(context->m_bEnumInterfaceRegistered);
    // The FDO and its context still exist, but no lower device is recorded and the enumeration
    // interface flag is clear.
    EXPECT_EQ(context->m_pLowerDevice, nullptr);
    // The half-built stack is removed when the device goes: nothing is released twice, nothing leaks.
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
}

TEST_F(DriverLifecycle, TheEnumerationInterfaceIsOpenedThroughPortCls)
{
    sim::PluggedDevice* device = Plug(first);
    PDEVICE_OBJECT fdo = Fdo(device);
    FILE_OBJECT file{};
    // A create for this name is routed through PortCls's subdevice lookup.
    file.FileName = RTL_CONSTANT_STRING(u"\\KVEnumPrivateInterface");
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_CREATE;
    sp->FileObject = &file;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_OBJECT_NAME_NOT_FOUND);  // no subdevice by that name
    IoFreeIrp(irp);
    machine.Unplug(device);
}

TEST(DriverEntryTest, RefusesOldSystemsAndKeepsPortClsDispatchOnFailure)
{
    sim::Machine machine;
    KitSetMemoryHooks(nullptr);
    machine.Kernel().SetNtddiVersion(0x05000000);
    // The old system version makes entry fail before anything else is set up.
    EXPECT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KitGetMemoryHooks(), nullptr);
    // Puts the system version back so the later loads can succeed.
    machine.Kernel().SetNtddiVersion(NTDDI_WIN10);

    platform::portcls::FailCall(platform::portcls::Call::InitializeAdapterDriver, STATUS_INSUFFICIENT_RESOURCES);
    // A bare driver object lets DriverEntry be called directly, outside the machine's loader.
    PDRIVER_OBJECT driver = platform::CreateDriverObject(u"\\Driver\\usbaudio");
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\usbaudio");
    EXPECT_EQ(DriverEntry(driver, &path), STATUS_INSUFFICIENT_RESOURCES);
    // With adapter initialisation failed, no PnP dispatch routine is installed.
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], nullptr);
    EXPECT_EQ(platform::ToU8(&g_AsioFileName), "\\KVASIOPrivateInterface");  // built all the same
    platform::DeleteDriverObject(driver);
    platform::portcls::ClearFailures();

    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    PDRIVER_OBJECT loaded = machine.Pnp().Driver();
    EXPECT_EQ(loaded->MajorFunction[IRP_MJ_PNP], DispatchPnp);
    EXPECT_EQ(loaded->MajorFunction[IRP_MJ_DEVICE_CONTROL], DispatchDeviceControl);
    // Power requests go to PortCls's routine, not to DispatchPnp.
    EXPECT_NE(loaded->MajorFunction[IRP_MJ_POWER], nullptr);  // PortCls's
    EXPECT_NE(loaded->MajorFunction[IRP_MJ_POWER], DispatchPnp);
    EXPECT_EQ(KitGetMemoryHooks(), &g_KitMemoryHooks) << "the kit's memory comes from the pool from entry on";
}
