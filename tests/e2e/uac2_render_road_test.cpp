// The built-in USB Audio Class 2.0 DAC in the machine with the driver loaded, played through the whole road: the
// stream follows the device's feedback, within what its render endpoint carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "clients/audio_engine.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "support/wave_format_builders.h"
#include "usb/usb_physical_device.h"

namespace {

// The built-in 2.0 DAC on the bus of a machine with the driver loaded, and what its render endpoint received from
// the first byte the audio engine wrote (the stream sends silence before the engine's data): its bytes, whether
// each followed the one before it by one, as the engine's counter does, and the largest packet.
class Uac2RenderRoad : public testing::Test {
protected:
    static constexpr UCHAR kRender = 0x01;

    void SetUp() override
    {
        ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
        profile = sim::FindProfile("uac2-dac")->make();
    }
    // The device on the bus, its render endpoint's data counted; the profile may be changed before.
    void MakeBus()
    {
        bus = std::make_unique<sim::UsbPhysicalDevice>(*profile->usb);
        bus->Iso().SetSink(kRender, [this](const uint8_t* data, ULONG bytes) {
            largest = std::max(largest.load(), bytes);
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
    }
    // Plugs the device and plays the engine's byte counter through the render wave filter in the format for ms of
    // machine time; check runs while it still plays.
    void Play(const std::vector<UCHAR>& format, int64_t ms, const std::function<void()>& check)
    {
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
            ASSERT_EQ(engine.Open(plugged->pdo->AttachedDevice, render, format, {},
                                  [&](UCHAR* data, size_t bytes) {
                                      for (size_t i = 0; i < bytes; ++i) {
                                          data[i] = next++;
                                      }
                                  }),
                      STATUS_SUCCESS);
            ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
            machine.Kernel().Sleep(ms);
            check();
            engine.Stop();
        }
        EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
        bus.reset();
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    std::atomic<uint64_t> total{0};
    std::atomic<bool> broken{false};
    std::atomic<ULONG> largest{0};
    uint8_t last = 0;
};

// The audio engine plays through the render wave filter while the device's clock runs 100 ppm fast; the stream
// follows the feedback, the device's FIFO never runs dry or overflows once it plays, and every byte the engine wrote
// arrives once and in order.
TEST_F(Uac2RenderRoad, FollowsAFastDeviceClockThroughTheWholeRoad)
{
    MakeBus();
    bus->Iso().SetClockOffset(9, 100);
    // A minute: a stream that kept the nominal rate would be 576 frames off, past the FIFO's margin.
    Play(KsPinFormat(2, 96000, 24), 60000, [&] {
        const auto state = bus->Iso().SinkState(kRender);
        EXPECT_TRUE(state.playing);
        EXPECT_EQ(state.underruns, 0u) << "missing " << state.missing;
        EXPECT_EQ(state.overruns, 0u) << "dropped " << state.dropped;
        // Less the lead of silence before the engine's first bytes.
        EXPECT_NEAR(static_cast<double>(total.load()) / 6, 96009.6 * 60, 3000);
        EXPECT_FALSE(broken.load());
    });
}

// The DAC at full speed with its render endpoint sized for 44.1 kHz 24-bit stereo and one frame more (45 frames of
// 6 bytes: 270 bytes, where the top of the feedback window would need 276), as many devices size it, while the
// device's feedback asks for 45090 Hz, more than a packet of that endpoint carries (45000 frames a second). The rate
// is offered and plays: every packet stays within the endpoint (the bus refuses a larger one, as a host controller
// does), and every byte the engine wrote arrives once and in order.
TEST_F(Uac2RenderRoad, AnEndpointSizedForTheRateAndOneFramePlaysItWhileFeedbackAsksForMore)
{
    constexpr UCHAR kFeedback = 0x81;
    constexpr ULONG kEndpointBytes = 270;
    profile->usb->SetHighSpeed(false);
    profile->usb->EditDescriptors([](std::vector<uint8_t>&, std::vector<uint8_t>& config) {
        for (size_t at = 0; at + 7 <= config.size() && config[at] >= 2; at += config[at]) {
            if (config[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && config[at + 2] == kRender) {
                config[at + 4] = static_cast<uint8_t>(kEndpointBytes);
                config[at + 5] = static_cast<uint8_t>(kEndpointBytes >> 8);
            }
        }
    });
    MakeBus();
    // 45.09 frames a millisecond in 10.14, as a full-speed device puts it on the bus.
    bus->Iso().SetFeedbackValue(kFeedback, static_cast<uint32_t>(45.09 * 16384 + 0.5));
    Play(KsPinFormat(2, 44100, 24), 5000, [&] {
        // Packets of 45 frames at 45000 frames a second, less the lead of silence before the engine's bytes.
        EXPECT_EQ(largest.load(), kEndpointBytes);
        EXPECT_NEAR(static_cast<double>(total.load()) / 6, 45000.0 * 5, 1500);
        EXPECT_FALSE(broken.load());
        EXPECT_EQ(bus->Iso().PipeResets(kRender), 0u) << "no transfer failed";
    });
}

}  // namespace
