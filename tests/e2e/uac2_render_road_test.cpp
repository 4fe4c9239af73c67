// The built-in USB Audio Class 2.0 DAC in the machine with the driver loaded: the audio engine plays through the
// render wave filter while the device's clock runs 100 ppm fast; the stream follows the feedback, the device's
// FIFO never runs dry or overflows once it plays, and every byte the engine wrote arrives once and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "clients/audio_engine.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "support/wave_format_builders.h"
#include "usb/usb_physical_device.h"

namespace {

TEST(Uac2RenderRoad, FollowsAFastDeviceClockThroughTheWholeRoad)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    auto profile = sim::FindProfile("uac2-dac")->make();
    auto bus = std::make_unique<sim::UsbPhysicalDevice>(*profile->usb);
    bus->Iso().SetClockOffset(9, 100);
    // The bytes from the first one the engine wrote (the stream sends silence before the engine's data).
    std::atomic<uint64_t> total{0};
    std::atomic<bool> broken{false};
    uint8_t last = 0;
    bus->Iso().SetSink(0x01, [&](const uint8_t* data, ULONG bytes) {
        for (ULONG i = 0; i < bytes; ++i) {
            if (total == 0 && data[i] == 0) {
                continue;
            }
            if (total != 0 && data[i] != static_cast<uint8_t>(last + 1)) {
                broken = true;
            }
            last = data[i];
            ++total;
        }
    });
    sim::PluggedDevice* plugged = machine.Plug(*bus);
    ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    std::u16string render;
    for (const auto& s : platform::portcls::Subdevices(plugged->pdo->AttachedDevice)) {
        if (IsEqualGUID(s.portClass, CLSID_PortWaveCyclic) && s.name.find(u"Out") != std::u16string::npos) {
            render = s.name;
        }
    }
    ASSERT_FALSE(render.empty());
    {
        sim::AudioEngine engine(machine.Kernel());
        uint8_t next = 1;
        ASSERT_EQ(engine.Open(plugged->pdo->AttachedDevice, render, KsPinFormat(2, 96000, 24), {},
                              [&](UCHAR* data, size_t bytes) {
                                  for (size_t i = 0; i < bytes; ++i) {
                                      data[i] = next++;
                                  }
                              }),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        // A minute: a stream that kept the nominal rate would be 576 frames off, past the FIFO's margin.
        machine.Kernel().Sleep(60000);
        const auto state = bus->Iso().SinkState(0x01);
        EXPECT_TRUE(state.playing);
        EXPECT_EQ(state.underruns, 0u) << "missing " << state.missing;
        EXPECT_EQ(state.overruns, 0u) << "dropped " << state.dropped;
        // Less the lead of silence before the engine's first bytes.
        EXPECT_NEAR(static_cast<double>(total.load()) / 6, 96009.6 * 60, 3000);
        EXPECT_FALSE(broken.load());
        engine.Stop();
    }
    EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
    bus.reset();
}

}  // namespace
