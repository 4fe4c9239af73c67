// "GlobalTopo" installed by an adapter on the simulated PortCls: the control panel finds it under the
// enumeration class while the device is started, and removing the device lets the port, the miniport and the HAL
// go (their references form a cycle that only the subdevice's removal breaks).
#include "machine/machine.h"
#include "topology_fixture.h"

namespace {

// A small adapter whose start installs the topology subdevice over a test HAL.
struct TopologyAdapter {
    static inline FakeHal* hal = nullptr;  // borrowed while the device is started

    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
    {
        return PcInitializeAdapterDriver(driver, path, AddDevice);
    }
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        return PcAddAdapterDevice(driver, pdo, Start, 20, 0);
    }
    static NTSTATUS Start(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources)
    {
        auto* h = new (NonPagedPoolNx, kTestTag) FakeHal(fdo);
        h->NonDelegatingAddRef();
        h->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
        h->Add(2, NODE_KIND_VOLUME, {1});
        h->Add(3, NODE_KIND_OUTPUT_TERMINAL, {2}, ENDPOINT_KIND_SPK);

        PPORT port = nullptr;
        PUNKNOWN miniport = nullptr;
        ISubdeviceInfo* info = nullptr;
        PWSTR name = nullptr;
        NTSTATUS status = PcNewPort(&port, CLSID_PortTopology);
        if (NT_SUCCESS(status)) {
            status = CreateMiniportTopology(&miniport, CLSID_PortTopology, nullptr, NonPagedPoolNx);
        }
        if (NT_SUCCESS(status)) {
            status = port->Init(fdo, irp, miniport, static_cast<IAudioHal*>(h), resources);
        }
        if (NT_SUCCESS(status)) {
            status = miniport->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID*>(&info));
        }
        if (NT_SUCCESS(status)) {
            status = info->GetName(&name);
        }
        if (NT_SUCCESS(status)) {
            status = PcRegisterSubdevice(fdo, name, port);
        }
        for (IUnknown* u : {static_cast<IUnknown*>(info), miniport, static_cast<IUnknown*>(port)}) {
            if (u != nullptr) {
                u->Release();
            }
        }
        hal = NT_SUCCESS(status) ? h : nullptr;
        h->Release();  // the miniport holds the HAL from here on
        return status;
    }
};

TEST(TopologyAdapter, ControlPanelReachesTheFilterUntilTheDeviceIsRemoved)
{
    sim::SimplePhysicalDevice device(u"USB\\VID_0D8C&PID_0102", u"1");  // outlives the machine
    sim::Machine machine;
    ASSERT_EQ(machine.Pnp().LoadDriver(u"usbaudio", TopologyAdapter::Entry), STATUS_SUCCESS);
    sim::PluggedDevice* plugged = machine.Plug(device);
    ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    PDEVICE_OBJECT fdo = machine.Pnp().Driver()->DeviceObject;

    auto filters = sim::ControlPanel::FindFilters(fdo);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].name, u"GlobalTopo");
    {
        sim::ControlPanel panel(fdo, filters[0].name);
        ASSERT_EQ(panel.Opened(), STATUS_SUCCESS);
        constexpr ULONG kVolume = 0;
        ASSERT_EQ(panel.ListenToControlChange(kVolume), STATUS_SUCCESS);
        LONG level = -6 * 65536;
        EXPECT_EQ(panel.Channel(kVolume, KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL, KSPROPERTY_TYPE_SET, 0,
                                &level, sizeof(level)),
                  STATUS_SUCCESS);
        TopologyAdapter::hal->Publish(NODE_CHANGE_TYPE, NODE_CHANGE_SUBTYPE_VALUE, 2);
        EXPECT_EQ(panel.ControlChanges(kVolume), 2);
        level = 0;
        EXPECT_EQ(panel.GetLevel(kVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, -6 * 65536);
    }
    TopologyAdapter::hal = nullptr;
    ASSERT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
    EXPECT_TRUE(sim::ControlPanel::FindFilters(fdo).empty());
    // The test main's leak check shows that the port, the miniport, the HAL and its nodes are gone.
}

}  // namespace
