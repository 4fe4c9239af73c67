// The simulated PortCls as an adapter driver meets it: device set-up and dispatch, subdevices and physical
// connections with their unregister interfaces, the version every port reports, adapter power management, and
// what a removal takes away.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "platform/portcls_topology.h"

namespace {

// Pool tag for the Topology and Power objects the tests create with placement new in nonpaged
// pool.
constexpr ULONG kTag = MakePoolTag('T', 'p', 'c', 'l');

// Counts live Topology miniports: the constructor adds one and the destructor takes one away.
// SetUp resets it, and the first test uses it to see when the port lets its miniport go.
int g_miniportsAlive = 0;

// A topology miniport with an empty filter.
class Topology : public IMiniportTopology, public CUnknown {
public:
    // A null outer unknown, so the object is not aggregated.
    Topology() : CUnknown(nullptr) { ++g_miniportsAlive; }
    ~Topology() override { --g_miniportsAlive; }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        // The port keeps the returned pointer past this call, so the descriptor is static. Every
        // Topology instance hands out the same zeroed descriptor.
        static PCFILTER_DESCRIPTOR empty{};
        *Description = &empty;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, KSDATAFORMAT*, KSDATAFORMAT*, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Ignores its arguments and succeeds, so port->Init in TopologyPort can bind this miniport.
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }
};

// Answers IID_IMiniportTopology itself and passes every other interface to CUnknown. The AddRef
// gives the caller the reference it must release.
NTSTATUS Topology::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IMiniportTopology)) {
        *ppv = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Adapter power management that records the device states it is told.
class Power : public IAdapterPowerManagement, public CUnknown {
public:
    Power() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    void PowerChangeState(POWER_STATE NewState) override { states.push_back(NewState.DeviceState); }
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override
    {
        // The test reads this flag back after IRP_MN_QUERY_CAPABILITIES. That shows the
        // capabilities query reached this object.
        caps->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }
    // Static, so the test can read the recorded states after the object is gone. SetUp clears it
    // before each test.
    static inline std::vector<DEVICE_POWER_STATE> states;
};

NTSTATUS Power::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IAdapterPowerManagement)) {
        *ppv = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The adapter: what its start does is the test's.
std::function<NTSTATUS(PDEVICE_OBJECT)> g_start;
// Start calls whatever the test stored in g_start. So each test must set g_start before
// machine.Plug; an empty std::function throws bad_function_call.
NTSTATUS Start(PDEVICE_OBJECT device, PIRP, PRESOURCELIST resources)
{
    EXPECT_NE(resources, nullptr);
    return g_start(device);
}
// The 2 is the adapter's subdevice limit. It is why a third PcRegisterSubdevice fails with
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS Add(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return PcAddAdapterDevice(driver, pdo, Start, 2, 0); }
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) { return PcInitializeAdapterDriver(driver, path, Add); }

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion. The IRP then stays the caller's to
// free with IoFreeIrp.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class PortClsAdapter : public testing::Test {
protected:
    void SetUp() override
    {
        g_miniportsAlive = 0;
        Power::states.clear();
        // Loading runs Entry, which registers Add. Each test then plugs the device, and that runs
        // Add and then Start.
        ASSERT_EQ(machine.LoadDriver(u"adapter", Entry), STATUS_SUCCESS);
    }
    // Clears the callback, so no lambda that captured a finished test's locals stays reachable.
    void TearDown() override { g_start = nullptr; }

    // A topology port bound to a fresh miniport, and a bare WaveCyclic port.
    static PPORT TopologyPort(PDEVICE_OBJECT device)
    {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
        auto* miniport = new (NonPagedPoolNx, kTag) Topology;
        // The test holds a reference while Init runs. After the Release below, only the port's
        // reference keeps the miniport alive.
        miniport->AddRef();
        EXPECT_EQ(port->Init(device, nullptr, static_cast<IMiniportTopology*>(miniport), nullptr, nullptr),
                  STATUS_SUCCESS);
        miniport->Release();  // the port holds it now
        return port;
    }
    static std::vector<std::string> Names(PDEVICE_OBJECT fdo)
    {
        std::vector<std::string> names;
        // Subdevice names in registration order, converted to UTF-8.
        for (const auto& s : platform::portcls::Subdevices(fdo)) {
            names.push_back(platform::ToU8(s.name));
        }
        return names;
    }

    // Declared before machine, so it is built before the machine and destroyed after it.
    sim::SimplePhysicalDevice physical{u"USB\\VID_0D8C&PID_0102", u"1"};
    sim::Machine machine;
};

}  // namespace

TEST_F(PortClsAdapter, SubdevicesAndConnectionsAreRecordedAndUndoneThroughThePorts)
{
    PPORT topo = nullptr;
    PPORT wave = nullptr;
    // Runs inside machine.Plug during the device start. It fills topo and wave through the
    // captured references.
    g_start = [&](PDEVICE_OBJECT device) {
        topo = TopologyPort(device);
        EXPECT_EQ(PcNewPort(&wave, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterSubdevice(device, const_cast<PWSTR>(u"Topo"), topo), STATUS_SUCCESS);
        // A name already taken is refused even for a different port, and it does not use up one of
        // the two slots.
        EXPECT_EQ(PcRegisterSubdevice(device, const_cast<PWSTR>(u"Topo"), wave), STATUS_OBJECT_NAME_COLLISION);
        EXPECT_EQ(PcRegisterSubdevice(device, const_cast<PWSTR>(u"Wave"), wave), STATUS_SUCCESS);
        // At most two subdevices for this adapter.
        EXPECT_EQ(PcRegisterSubdevice(device, const_cast<PWSTR>(u"Extra"), wave), STATUS_INSUFFICIENT_RESOURCES);
        // Connects pin 1 of the wave port to pin 0 of the topology port. The checks below read the
        // source name and the destination pin back.
        EXPECT_EQ(PcRegisterPhysicalConnection(device, wave, 1, topo, 0), STATUS_SUCCESS);
        return STATUS_SUCCESS;
    };
    sim::PluggedDevice* device = machine.Plug(physical);
    ASSERT_EQ(device->state, sim::DeviceState::Started);
    // The FDO is the device object that PcAddAdapterDevice attached above the PDO.
    PDEVICE_OBJECT fdo = device->pdo->AttachedDevice;
    EXPECT_EQ(Names(fdo), (std::vector<std::string>{"Topo", "Wave"}));
    EXPECT_EQ(platform::portcls::Subdevices(fdo)[1].portClass, CLSID_PortWaveCyclic);
    auto connections = platform::portcls::PhysicalConnections(fdo);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(platform::ToU8(connections[0].from), "Wave");
    EXPECT_EQ(connections[0].toPin, 0u);

    // Every port reports the version PortCls runs.
    platform::portcls::SetVersion(14);
    IPortClsVersion* version = nullptr;
    ASSERT_EQ(topo->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID*>(&version)), STATUS_SUCCESS);
    EXPECT_EQ(version->GetVersion(), 14u);
    version->Release();

    IUnregisterPhysicalConnection* connection = nullptr;
    ASSERT_EQ(wave->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<PVOID*>(&connection)),
              STATUS_SUCCESS);
    EXPECT_EQ(connection->UnregisterPhysicalConnection(fdo, wave, 1, topo, 0), STATUS_SUCCESS);
    // A second unregister of the same connection finds nothing. This shows the first one removed
    // the record.
    EXPECT_EQ(connection->UnregisterPhysicalConnection(fdo, wave, 1, topo, 0), STATUS_NOT_FOUND);
    connection->Release();
    IUnregisterSubdevice* subdevice = nullptr;
    ASSERT_EQ(wave->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&subdevice)), STATUS_SUCCESS);
    EXPECT_EQ(subdevice->UnregisterSubdevice(fdo, wave), STATUS_SUCCESS);
    EXPECT_EQ(subdevice->UnregisterSubdevice(fdo, wave), STATUS_NOT_FOUND);
    subdevice->Release();
    EXPECT_EQ(Names(fdo), (std::vector<std::string>{"Topo"}));

    // The removal takes the rest away: the topology port lets its miniport go.
    wave->Release();
    topo->Release();
    EXPECT_EQ(g_miniportsAlive, 1);
    EXPECT_EQ(machine.Unplug(device), STATUS_SUCCESS);
    EXPECT_EQ(g_miniportsAlive, 0);
}

TEST_F(PortClsAdapter, StartFailuresAndInjectedFailuresReachThePnpManager)
{
    g_start = [](PDEVICE_OBJECT) { return STATUS_DEVICE_CONFIGURATION_ERROR; };
    sim::PluggedDevice* device = machine.Plug(physical);
    EXPECT_EQ(device->startStatus, STATUS_DEVICE_CONFIGURATION_ERROR);
    // Unplugs even after the failed start, so the next Plug in this test starts from a free
    // device.
    machine.Unplug(device);

    // Makes the next PcAddAdapterDevice fail. Add returns that failure, and no FDO is attached.
    platform::portcls::FailCall(platform::portcls::Call::AddAdapterDevice, STATUS_INSUFFICIENT_RESOURCES);
    device = machine.Plug(physical);
    EXPECT_EQ(device->addStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device->pdo->AttachedDevice, nullptr);
    machine.Unplug(device);
    // Clears the injected failure so later plugs are unaffected.
    platform::portcls::ClearFailures();
}

TEST_F(PortClsAdapter, PowerManagementAnswersCapabilitiesAndDevicePowerChanges)
{
    g_start = [](PDEVICE_OBJECT device) {
        // Same reference pattern as TopologyPort. After Release, only whatever reference
        // registration took keeps the object alive.
        auto* power = new (NonPagedPoolNx, kTag) Power;
        power->AddRef();
        NTSTATUS status = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(power), device);
        power->Release();
        return status;
    };
    sim::PluggedDevice* device = machine.Plug(physical);
    PDEVICE_OBJECT fdo = device->pdo->AttachedDevice;
    EXPECT_TRUE(platform::portcls::HasAdapterPowerManagement(fdo));
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    EXPECT_EQ(machine.Pnp().SendPnp(device, IRP_MN_QUERY_CAPABILITIES,
                                    [&](IO_STACK_LOCATION& sp) { sp.Parameters.DeviceCapabilities.Capabilities = &caps; }),
              STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);

    // The second D3 repeats the current state. So three requests should leave two recorded
    // changes, D3 then D0.
    for (DEVICE_POWER_STATE state : {PowerDeviceD3, PowerDeviceD3, PowerDeviceD0}) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
        // Preset to a failure, so a success result means the stack set the status itself.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The next stack location, because IoCallDriver advances the IRP to it before calling the
        // FDO.
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_POWER;
        sp->MinorFunction = IRP_MN_SET_POWER;
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State.DeviceState = state;
        // Signal runs on success, error and cancel alike.
        IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_SUCCESS);
        // Freeing here is allowed because Signal halted completion, leaving the IRP with the
        // caller.
        IoFreeIrp(irp);
    }
    // Only changes reach the adapter.
    EXPECT_EQ(Power::states, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
    machine.Unplug(device);
}
