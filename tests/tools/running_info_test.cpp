// The info view of the running driver: the filters the control panel finds on the default device, the current
// value and range of its controls (after a --set), its topology picture, and the registry values the driver and
// the PnP manager wrote.
#include <gtest/gtest.h>

#include "device_report.h"
#include "device_session.h"
#include "device_source.h"
#include "support/temp_folder.h"
#include "usb/descriptor_builder.h"

#include <fstream>

namespace {

const nlohmann::json* Filter(const nlohmann::json& running, const std::string& name)
{
    for (const auto& f : running["filters"]) {
        if (f["name"] == name) {
            return &f;
        }
    }
    return nullptr;
}

const nlohmann::json* NodeOfType(const nlohmann::json& filter, const std::string& type)
{
    for (const auto& n : filter["nodes"]) {
        if (n["type"] == type) {
            return &n;
        }
    }
    return nullptr;
}

TEST(UsbAudioSimInfo, RunningDriverFiltersControlsAndRegistry)
{
    tool::DeviceSession session({}, sim::FindProfile("headset")->make());
    std::string error;
    ASSERT_TRUE(session.Start(&error)) << error;
    std::string applied;
    const auto filters = session.WaveFilters();
    ASSERT_FALSE(filters.empty());
    const tool::ControlTarget headphones{&filters[0], "Headphones"};
    ASSERT_TRUE(session.Set("volume", "-6", headphones, &applied, &error)) << error;
    ASSERT_TRUE(session.Set("mute", "1", headphones, &applied, &error)) << error;
    const nlohmann::json running = session.Running();

    // One topology filter and a wave filter per streaming interface.
    ASSERT_EQ(running["filters"].size(), 3u) << running.dump(1);
    const nlohmann::json* topo = Filter(running, "GlobalTopo");
    ASSERT_NE(topo, nullptr);
    EXPECT_EQ((*topo)["kind"], "topology");

    // The values read back are the ones just set, within the range basic support states (1/65536 dB units).
    const nlohmann::json* volume = NodeOfType(*topo, "VOLUME");
    ASSERT_NE(volume, nullptr);
    const auto& v = (*volume)["volume"];
    EXPECT_EQ(v["value"], -6 * 65536) << v.dump();
    ASSERT_TRUE(v.contains("min") && v.contains("max")) << v.dump();
    EXPECT_LT(v["min"].get<long>(), v["value"].get<long>());
    EXPECT_GE(v["max"].get<long>(), v["value"].get<long>());
    EXPECT_GT(v["step"].get<long>(), 0);
    const nlohmann::json* mute = NodeOfType(*topo, "MUTE");
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ((*mute)["mute"]["value"], true);

    // Render path: the filter's streaming-side pin reaches the headphones pin through volume and mute.
    const std::string dot = tool::RunningDot(running);
    const std::string volumeNode = "node" + std::to_string((*volume)["id"].get<int>());
    const std::string muteNode = "node" + std::to_string((*mute)["id"].get<int>());
    EXPECT_NE(dot.find("-> " + volumeNode + ";"), std::string::npos) << dot;
    EXPECT_NE(dot.find(volumeNode + " -> " + muteNode + ";"), std::string::npos) << dot;
    EXPECT_NE(dot.find("HEADPHONES (out)"), std::string::npos) << dot;

    for (const char* wave : {"HPOut00Wave", "MicIn00Wave"}) {
        const nlohmann::json* f = Filter(running, wave);
        ASSERT_NE(f, nullptr) << wave;
        EXPECT_EQ((*f)["kind"], "wave");
        EXPECT_EQ((*f)["pins"].size(), 2u);
        EXPECT_FALSE((*f)["connections"].empty());
    }

    // The Enum key carries the device's identity; the driver keeps the control values it set under its key.
    const auto& enumValues = running["registry"]["enumKey"]["values"];
    EXPECT_EQ(enumValues["FriendlyName"], "USB Headset");
    EXPECT_EQ(enumValues["HardwareID"][1], "USB\\VID_1209&PID_7A01");
    EXPECT_FALSE(running["registry"]["driverKey"]["values"].empty());

    const std::string text = tool::RunningText(running);
    EXPECT_NE(text.find("filter \"GlobalTopo\" (topology)"), std::string::npos);
    EXPECT_NE(text.find("FriendlyName = \"USB Headset\""), std::string::npos);
}

}  // namespace

namespace {

// Mute and volume on each channel and nothing on the master channel: basic support describes a range per channel,
// longer than one channel's, and the view still shows the range.
TEST(UsbAudioSimInfo, PerChannelVolumeRange)
{
    sim::DescriptorBuilder b;
    b.Device(0x1209, 0x0001);
    b.Interface(0, 0, 0, 1, 1, 0)
        .Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
        .Descriptor({0x24, 6, 2, 1, 1, 0x00, 0x03, 0x03, 0})
        .Descriptor({0x24, 3, 3, 0x01, 0x03, 0, 2, 0});
    b.Interface(1, 0, 0, 1, 2, 0)
        .Interface(1, 1, 1, 1, 2, 0)
        .Descriptor({0x24, 1, 1, 1, 1, 0})
        .Descriptor({0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0})
        .Endpoint(0x01, 0x09, 192, 1);
    auto device = std::make_unique<sim::ProfileDevice>();
    device->usb = std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                                   std::map<uint8_t, std::u16string>{{0x50, u"Generic"}});
    sim::InstallUnits(*device);
    tool::DeviceSession session({}, std::move(device));
    std::string error;
    ASSERT_TRUE(session.Start(&error)) << error;
    const nlohmann::json running = session.Running();
    const nlohmann::json* topo = Filter(running, "GlobalTopo");
    ASSERT_NE(topo, nullptr);
    const nlohmann::json* volume = NodeOfType(*topo, "VOLUME");
    ASSERT_NE(volume, nullptr);
    const auto& v = (*volume)["volume"];
    ASSERT_TRUE(v.contains("min") && v.contains("max")) << v.dump();
    EXPECT_LT(v["min"].get<long>(), v["max"].get<long>());
}

TEST(UsbAudioSimInfo, SettingsFileImportedAtStart)
{
    const TempFolder folder("settings-file");
    const std::string ini = folder.File("settings-file.ini");
    {
        std::ofstream out(ini, std::ios::binary);
        out << "[VERSION]\r\nVersion = 7\r\n\r\n[KORVAN]\r\nusb\\vid_1209&pid_7a01&rev_0100 = Headset\r\n\r\n"
               "[Headset]\r\nDemoGain = 1, 0x10, 300\r\n[Headset:Extra]\r\nLabel = Line In\r\n";
    }
    tool::DeviceSession session({}, sim::FindProfile("headset")->make());
    std::string error;
    ASSERT_TRUE(tool::PlaceWindowsFile(session.Machine(), ini, "RX7731.INI", &error)) << error;
    ASSERT_TRUE(session.Start(&error)) << error;
    const nlohmann::json settings = session.Running()["registry"]["driverKey"]["values"]["Settings\\"];
    ASSERT_TRUE(settings.contains("IniVersion")) << settings.dump(1);
    EXPECT_EQ(settings["IniVersion"]["hex"], "07000000");
    EXPECT_EQ(settings["DemoGain"]["hex"], "01000000102c010000");
    EXPECT_EQ(settings["Extra\\"]["Label"], "LineIn");

    EXPECT_FALSE(tool::PlaceWindowsFile(session.Machine(), "/dev/zero", "RX7731.INI", &error));
}

}  // namespace
