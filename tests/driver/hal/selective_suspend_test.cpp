// Power changes and selective suspend of a USB Audio Class 1.0 device in the machine, on the virtual clock: the
// idle timer, the bus's idle notification and callback, the power manager's requests, and the way back to D0 that
// every request through the device object takes.
#include "uac10_machine_fixture.h"

#include "clients/audio_engine.h"
#include "core/iusb_device.h"
#include "platform/host/verifier.h"
#include "support/wave_format_builders.h"

namespace {

constexpr uint8_t kStreamingTerminal = 1;
constexpr uint8_t kFeatureUnit = 2;
constexpr uint8_t kVolume = 2;

class SelectiveSuspend : public Uac10MachineTest {
protected:
    void Plug(bool selectiveSuspend)
    {
        Layout layout;
        layout.controls = {
            {9, 0x24, 1, 0x00, 0x01, 40, 0, 1, 1},
            {12, 0x24, 2, kStreamingTerminal, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0},
            {10, 0x24, 6, kFeatureUnit, kStreamingTerminal, 1, 0x03, 0x00, 0x00, 0},
            {9, 0x24, 3, 3, 0x01, 0x03, 0, kFeatureUnit, 0},
        };
        layout.selectiveSuspend = selectiveSuspend;
        Uac10MachineTest::Plug(layout, [](sim::Uac1AudioControl& model) {
            model.Feature(kFeatureUnit)->SetRange(kVolume, {-64 * 256, 0, 256});
        });
    }
    // A device-control request through the functional device object, as a client's would come.
    void DeviceControl()
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(0x002F0003, fdo, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        if (IoCallDriver(fdo, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    IUsbDevice* Usb()
    {
        IUsbDevice* device = nullptr;
        EXPECT_EQ(hal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device)), STATUS_SUCCESS);
        device->Release();  // the device object outlives the test's use
        return device;
    }
    size_t VolumeWrites()
    {
        return ac->Requests({0x01, kVolume << 8, kFeatureUnit, 1}).size();
    }
};

}  // namespace

// Five seconds without activity send the idle request; the bus calls back, the device goes to D2 and the HAL
// follows (its status thread stops). A device-control request brings it back to D0 first, and the timer is armed
// again, so the next idle period suspends it again; a client opening a filter and a pin brings it back too.
TEST_F(SelectiveSuspend, AnIdleDeviceSuspendsAndARequestWakesIt)
{
    Plug(true);
    ASSERT_NE(hal->StatusThreadObject(), nullptr);
    machine.Kernel().Sleep(4900);
    EXPECT_FALSE(bus->IdleRequestHeld());
    ASSERT_TRUE(WaitFor([&] { return bus->Suspended(); }));
    EXPECT_TRUE(WaitFor([&] { return hal->StatusThreadObject() == nullptr; })) << "the HAL follows to D2";

    DeviceControl();
    EXPECT_FALSE(bus->IdleRequestHeld());
    EXPECT_FALSE(bus->Suspended());
    EXPECT_TRUE(WaitFor([&] { return hal->StatusThreadObject() != nullptr; })) << "back in D0";

    machine.Kernel().Sleep(5100);
    EXPECT_TRUE(WaitFor([&] { return bus->Suspends() == 2; }));

    // The creates of a client's filter and pin wake it as well.
    std::u16string wave;
    for (const auto& sub : platform::portcls::Subdevices(fdo)) {
        if (IsEqualGUID(sub.portClass, CLSID_PortWaveCyclic)) {
            wave = sub.name;
        }
    }
    sim::AudioEngine engine(machine.Kernel());
    ASSERT_EQ(engine.Open(fdo, wave, KsPinFormat(2, 48000, 16), {}), STATUS_SUCCESS);
    EXPECT_FALSE(bus->IdleRequestHeld());
    EXPECT_FALSE(bus->Suspended());
    engine.Stop();
    Unplug();
}

// The device goes while the idle request is out and the port is suspended: pulled from the port (the bus fails
// the request, then the surprise removal) or removed in order. Either way the request completes, nothing waits
// for ever and no allocation is left.
TEST_F(SelectiveSuspend, GoingWhileTheIdleRequestIsOutLeavesNothing)
{
    for (const bool pulled : {true, false}) {
        SCOPED_TRACE(pulled ? "pulled" : "removed in order");
        Plug(true);
        machine.Kernel().Sleep(4900);
        ASSERT_TRUE(WaitFor([&] { return bus->Suspended(); }));
        ASSERT_TRUE(bus->IdleRequestHeld());
        if (pulled) {
            bus->Disconnect();
            EXPECT_FALSE(bus->IdleRequestHeld());
            ASSERT_EQ(machine.SurpriseRemove(plugged), STATUS_SUCCESS);
        }
        Unplug();
        EXPECT_EQ(machine.Pnp().Driver()->DeviceObject, nullptr);
        EXPECT_EQ(platform::verifier::LeakReport(), "");
    }
}

// An active stream keeps the device awake; once it stops, the next period suspends it. Without
// "SelectiveSuspendEnabled" nothing is ever armed, and requests still pass at once.
TEST_F(SelectiveSuspend, ActivityOrTheSettingKeepTheDeviceAwake)
{
    Plug(true);
    IUsbDevice* usb = Usb();
    EXPECT_EQ(usb->AddActivity(), 1u);
    machine.Kernel().Sleep(11000);
    EXPECT_EQ(bus->Suspends(), 0u);
    EXPECT_EQ(usb->ReleaseActivity(), 0u);
    EXPECT_TRUE(machine.Kernel().WaitFor([&] { return bus->Suspended(); }, 6000));
    Unplug();

    Plug(false);
    machine.Kernel().Sleep(11000);
    EXPECT_EQ(bus->Suspends(), 0u);
    EXPECT_FALSE(bus->IdleRequestHeld());
    const int64_t before = machine.Kernel().Now();
    DeviceControl();
    EXPECT_LT(machine.Kernel().Now() - before, 10 * 10000) << "nothing to wait for";
}

// D0 -> D3 -> D0 writes every node value to the device again; a repeated state changes nothing; the 1 ms timer
// resolution is given back in D3 and taken again in D0.
TEST_F(SelectiveSuspend, PowerCyclesReapplyNodeValues)
{
    Plug(false);
    // The status thread's first pass over the entities reads the device's levels into the nodes: it is over before
    // the level below is set, so it cannot put the device's old value back into the node afterwards.
    machine.Kernel().Sleep(100);
    const auto volumes = NodesOfKind(NODE_KIND_VOLUME);
    ASSERT_EQ(volumes.size(), 1u);
    ILevelNode* level = nullptr;
    ASSERT_EQ(NodeById(volumes[0])->QueryInterface(IID_ILevelNode, reinterpret_cast<PVOID*>(&level)), STATUS_SUCCESS);
    EXPECT_EQ(level->SetValue(0, -12 * 65536), STATUS_SUCCESS);
    level->Release();
    const size_t writes = VolumeWrites();
    const ULONG holders = machine.Kernel().TimerResolutionHolders();

    ASSERT_EQ(machine.SetPower(plugged, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(hal->StatusThreadObject(), nullptr);
    EXPECT_EQ(machine.Kernel().TimerResolutionHolders(), holders - 1);
    ASSERT_EQ(machine.SetPower(plugged, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(machine.Kernel().TimerResolutionHolders(), holders - 1);

    ASSERT_EQ(machine.SetPower(plugged, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(machine.Kernel().TimerResolutionHolders(), holders);
    EXPECT_NE(hal->StatusThreadObject(), nullptr);
    auto written = ac->Requests({0x01, kVolume << 8, kFeatureUnit, 1});
    ASSERT_EQ(written.size(), writes + 1);
    EXPECT_EQ(written.back().data, (std::vector<uint8_t>{0x00, 0xF4})) << "-12 dB in 1/256 dB";

    machine.Kernel().Sleep(100);  // the restarted status thread's first pass over the entities
    const size_t requests = ac->Log().size();
    ASSERT_EQ(machine.SetPower(plugged, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(ac->Log().size(), requests);
    EXPECT_EQ(machine.SleepAndWake(plugged), STATUS_SUCCESS);
    EXPECT_EQ(machine.Kernel().TimerResolutionHolders(), holders);
}
