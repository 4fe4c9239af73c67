// The default headset in the machine with the driver loaded, streaming through the audio engine on both wave
// pins, pulled from the bus: the surprise removal completes at once with the pins still open, the wave filters'
// interfaces go away, the engine closes its pins when told, and only then does IRP_MN_REMOVE_DEVICE arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <thread>

#include "clients/audio_engine.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"
#include "platform/host/verifier.h"
#include "support/profile_plug.h"
#include "support/wave_format_builders.h"
#include "usb/usb_physical_device.h"

namespace {

bool Logged(const std::vector<std::string>& log, const std::string& request)
{
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(request + " ", 0) == 0; });
}

class SurpriseRemoval : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS); }

    // Plugs a fresh headset and starts a render and a capture engine on its wave filters.
    void PlugAndStream()
    {
        plugged = PlugProfile(machine, "headset", profile, bus);
        bus->Iso().SetSource(0x82, 96);
        ASSERT_EQ(plugged->state, sim::DeviceState::Started);
        for (const auto& s : platform::portcls::Subdevices(plugged->pdo->AttachedDevice)) {
            if (!IsEqualGUID(s.portClass, CLSID_PortWaveCyclic)) {
                continue;
            }
            const bool capture = s.name.find(u"In") != std::u16string::npos;
            auto engine = std::make_unique<sim::AudioEngine>(machine.Kernel());
            auto source = [](UCHAR* data, size_t bytes) { std::memset(data, 0x21, bytes); };
            ASSERT_EQ(engine->Open(plugged->pdo->AttachedDevice, s.name, KsPinFormat(capture ? 1 : 2, 48000, 16), {},
                                   capture ? sim::AudioEngine::Source{} : source),
                      STATUS_SUCCESS);
            ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
            engines.push_back(std::move(engine));
        }
        ASSERT_EQ(engines.size(), 2u);
    }
    void TearDown() override
    {
        engines.clear();
        if (plugged != nullptr) {
            machine.Unplug(plugged);
        }
        bus.reset();
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    std::vector<std::unique_ptr<sim::AudioEngine>> engines;
};

}  // namespace

TEST_F(SurpriseRemoval, CompletesWithPinsOpenAndTheEngineClosesThemWhenTold)
{
    PlugAndStream();
    machine.Kernel().Sleep(50);
    ASSERT_GT(bus->Iso().SinkBytes(0x01).size(), 0u);

    bus->Disconnect();
    EXPECT_EQ(machine.SurpriseRemove(plugged), STATUS_SUCCESS);
    // Every interface of the device went with the surprise removal, the filters' as well as the driver's own.
    for (const auto& r : platform::DeviceInterfaces()) {
        if (r.physicalDevice == plugged->pdo) {
            EXPECT_FALSE(r.enabled) << platform::ToU8(r.link);
        }
    }
    EXPECT_GT(platform::StackHandles(plugged->pdo), 0);
    EXPECT_TRUE(machine.Kernel().WaitFor(
        [&] { return std::all_of(engines.begin(), engines.end(), [](const auto& e) { return e->Closed(); }); }, 100));
    EXPECT_EQ(platform::StackHandles(plugged->pdo), 0);
    EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
    plugged = nullptr;
    EXPECT_EQ(machine.Pnp().Driver()->DeviceObject, nullptr);
    EXPECT_EQ(platform::verifier::LeakReport(), "");
}

TEST_F(SurpriseRemoval, RemovalArrivesOnlyAfterTheLastPinCloses)
{
    PlugAndStream();
    // A client that holds its render pin past the surprise removal and is never told: files of its own.
    engines.clear();
    std::u16string render;
    for (const auto& s : platform::portcls::Subdevices(plugged->pdo->AttachedDevice)) {
        if (IsEqualGUID(s.portClass, CLSID_PortWaveCyclic) && s.name.find(u"Out") != std::u16string::npos) {
            render = s.name;
        }
    }
    PFILE_OBJECT filter = nullptr;
    for (const auto& r : platform::DeviceInterfaces()) {
        if (filter == nullptr && r.enabled && r.physicalDevice == plugged->pdo && r.referenceString == render) {
            ASSERT_EQ(platform::OpenDeviceInterfaceFile(r.link, &filter), STATUS_SUCCESS);
        }
    }
    ASSERT_NE(filter, nullptr);
    PFILE_OBJECT held = nullptr;
    ASSERT_EQ(platform::OpenRelatedFile(filter, sim::AudioEngine::PinCreateName(0, KsPinFormat(2, 48000, 16)), &held),
              STATUS_SUCCESS);
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        ASSERT_EQ(platform::DeviceIoControlFile(held, IOCTL_KS_PROPERTY, &p, sizeof(p), &state, sizeof(state), nullptr),
                  STATUS_SUCCESS);
    }
    machine.Kernel().Sleep(20);

    bus->Disconnect();
    machine.Pnp().ClearLog();
    ASSERT_EQ(machine.SurpriseRemove(plugged), STATUS_SUCCESS);
    std::atomic<bool> unplugged{false};
    std::thread pnp = machine.Kernel().StartThread([&] {
        EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
        unplugged = true;
    });
    machine.Kernel().Sleep(500);
    EXPECT_FALSE(unplugged.load());
    EXPECT_FALSE(Logged(machine.Pnp().Log(), "REMOVE_DEVICE"));
    // The pin still runs its stream against a device that is gone, and closes cleanly; then the filter.
    platform::CloseFile(held);
    EXPECT_FALSE(unplugged.load()) << "the filter's file still holds the device";
    platform::CloseFile(filter);
    EXPECT_TRUE(machine.Kernel().WaitFor([&] { return unplugged.load(); }, 100));
    pnp.join();
    plugged = nullptr;
    EXPECT_TRUE(Logged(machine.Pnp().Log(), "REMOVE_DEVICE"));
}

// Plug, stream, pull the device with its pins open, remove it, over and over: nothing hangs, nothing is left
// behind, the verifier stays silent (any report of it ends the run), and every cycle ends removed.
TEST_F(SurpriseRemoval, TwoHundredCyclesLeaveNothingBehind)
{
    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE(cycle);
        PlugAndStream();
        machine.Kernel().Sleep(10 + cycle % 7 * 3);  // pulled at another point of the transfers each time
        if (cycle % 2 == 0) {
            bus->Disconnect();  // gone from the bus first, as a cable pulled; else the removal comes first
        }
        machine.Pnp().ClearLog();
        ASSERT_EQ(machine.SurpriseRemove(plugged), STATUS_SUCCESS);
        for (const auto& r : platform::DeviceInterfaces()) {
            ASSERT_FALSE(r.physicalDevice == plugged->pdo && r.enabled) << platform::ToU8(r.link);
        }
        ASSERT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
        plugged = nullptr;
        // The removal went on once the engines' files were closed; each engine marks itself closed just after.
        ASSERT_TRUE(machine.Kernel().WaitFor(
            [&] { return std::all_of(engines.begin(), engines.end(), [](const auto& e) { return e->Closed(); }); },
            100));
        ASSERT_EQ(machine.Pnp().Log(), (std::vector<std::string>{"SURPRISE_REMOVAL 0x00000000", "REMOVE_DEVICE 0x00000000"}));
        engines.clear();
        bus.reset();
        ASSERT_EQ(machine.Pnp().Driver()->DeviceObject, nullptr);
        ASSERT_EQ(platform::verifier::LeakReport(), "");
    }
}

// The render filter's interface link of the plugged device.
std::u16string RenderFilterLink(PDEVICE_OBJECT pdo)
{
    for (const auto& r : platform::DeviceInterfaces()) {
        if (r.enabled && r.physicalDevice == pdo && r.referenceString.find(u"Out") != std::u16string::npos) {
            return r.link;
        }
    }
    return {};
}

// A stack whose removal is pending takes no new file and counts no handle for the open it refused; it takes files
// again once the removal is called off. Then a client opens and closes the render filter over and over while the
// device is unplugged, cycle after cycle: each open either gets a file that holds the removal back until it
// closes, or is refused (the removal has begun, the filter's interface is gone, or the driver refuses a create
// that was on its way when the device went); no file is ever opened on a removed device, and nothing is left
// behind.
TEST_F(SurpriseRemoval, OpensRacingAnUnplugAreHeldOrRefused)
{
    plugged = PlugProfile(machine, "headset", profile, bus);
    ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    std::u16string link = RenderFilterLink(plugged->pdo);
    ASSERT_FALSE(link.empty());
    PFILE_OBJECT file = nullptr;
    platform::SetRemovePending(plugged->pdo, true);
    EXPECT_EQ(platform::OpenDeviceInterfaceFile(link, &file), STATUS_DELETE_PENDING);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(platform::StackHandles(plugged->pdo), 0);
    platform::SetRemovePending(plugged->pdo, false);
    ASSERT_EQ(platform::OpenDeviceInterfaceFile(link, &file), STATUS_SUCCESS);
    platform::CloseFile(file);

    // The client lives outside the machine, whose clock may leap while it runs: it is waited for in host time.
    const auto waitHost = [](const std::function<bool()>& done) {
        for (int i = 0; i < 20000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        if (plugged == nullptr) {
            plugged = PlugProfile(machine, "headset", profile, bus);
            ASSERT_EQ(plugged->state, sim::DeviceState::Started);
            link = RenderFilterLink(plugged->pdo);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        std::atomic<int> refused{0};
        std::thread client([&] {
            while (!stop.load()) {
                PFILE_OBJECT f = nullptr;
                const NTSTATUS status = platform::OpenDeviceInterfaceFile(link, &f);
                if (NT_SUCCESS(status)) {
                    opened++;
                    platform::CloseFile(f);
                } else {
                    refused++;  // by the I/O manager, or by the driver for a create already on its way
                }
            }
        });
        EXPECT_TRUE(waitHost([&] { return opened.load() > cycle; }));  // removed after more opens each cycle
        EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
        plugged = nullptr;
        const int openedByRemoval = opened.load();
        EXPECT_TRUE(waitHost([&] { return refused.load() > 20; }));
        stop = true;
        client.join();
        EXPECT_EQ(opened.load(), openedByRemoval) << "a file was opened on a removed device";
        EXPECT_EQ(machine.Pnp().Driver()->DeviceObject, nullptr);
        ASSERT_EQ(platform::verifier::LeakReport(), "");
        bus.reset();
    }
}
