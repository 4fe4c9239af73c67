// The host tool's device report on the real devices' descriptors and on the default profile, and its handling of
// bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device_report.h"
#include "device_source.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "support/temp_folder.h"
#include "usb/sysfs_descriptors.h"

namespace {

// Builds the path of a captured device's raw descriptors file under the test data's realdev
// folder.
std::string RealDevice(const char* name)
{
    return std::string(USBAUDIO_TEST_DATA) + "/realdev/" + name + "/descriptors";
}

nlohmann::json Describe(const tool::DeviceChoice& choice)
{
    // The machine lives for the whole call, so the device is made and described while it exists.
    sim::Machine machine;
    std::string name, error;
    auto device = tool::MakeDevice(choice, &name, &error);
    EXPECT_TRUE(device) << error;
    // A failed MakeDevice is recorded as a non-fatal failure and yields an empty object, so the
    // caller's later checks on its fields fail instead of the test stopping here.
    return device ? tool::DescribeDevice(*device->usb) : nlohmann::json{};
}

// "channels/bits/valid/rate/subformat/mask" of every format of an endpoint.
std::vector<std::string> Formats(const nlohmann::json& endpoint)
{
    std::vector<std::string> out;
    for (const auto& f : endpoint["descriptorFormats"]) {
        // For example, two channels of 16 bits, all valid, at 48000 Hz with mask 0x3 give
        // "2/16/16/48000/PCM/0x3"; the order is that of the report's descriptorFormats.
        out.push_back(std::to_string(f["channels"].get<int>()) + "/" + std::to_string(f["bitsPerSample"].get<int>()) +
                      "/" + std::to_string(f["validBitsPerSample"].get<int>()) + "/" +
                      std::to_string(f["samplesPerSec"].get<int>()) + "/" + f["subFormat"].get<std::string>() + "/" +
                      f["channelMask"].get<std::string>());
    }
    return out;
}

TEST(UsbAudioSimInfo, RealUac10Devices)
{
    // String descriptor 80 is supplied as "Gamepad"; DevicesThatDoNotStart shows the same
    // descriptors refused without it.
    auto gamepad = Describe({"", RealDevice("uac1-gamepad-054c-0ce6"), {{80, u"Gamepad"}}});
    ASSERT_FALSE(gamepad.contains("error")) << gamepad.dump(1);
    EXPECT_EQ(gamepad["hal"], "CHalUAC10");
    EXPECT_TRUE(gamepad["device"]["highSpeed"].get<bool>());  // its intervals count microframes
    ASSERT_EQ(gamepad["endpoints"].size(), 2u);
    const auto& render = gamepad["endpoints"][0];
    EXPECT_FALSE(render["capture"].get<bool>());
    EXPECT_EQ(render["name"], "Speaker");
    EXPECT_EQ(Formats(render), (std::vector<std::string>{"4/16/16/48000/PCM/0x33"}));
    EXPECT_EQ(render["usbEndpoints"][0]["address"], "0x01");
    EXPECT_EQ(render["usbEndpoints"][0]["sync"], "adaptive");
    EXPECT_EQ(render["usbEndpoints"][0]["maxPacketSize"], 392);
    const auto& capture = gamepad["endpoints"][1];
    EXPECT_TRUE(capture["capture"].get<bool>());
    EXPECT_EQ(capture["name"], "Headset");
    // The two capture formats differ only in their channel mask.
    EXPECT_EQ(Formats(capture), (std::vector<std::string>{"2/16/16/48000/PCM/0x3", "2/16/16/48000/PCM/0x0"}));
    EXPECT_EQ(capture["usbEndpoints"][0]["address"], "0x82");
    EXPECT_EQ(capture["usbEndpoints"][0]["sync"], "asynchronous");

    // Two AudioControl functions and a MIDI interface: one PCM render endpoint only.
    auto player = Describe({"", RealDevice("uac1-djplayer-08e4-0157"), {{80, u"Player"}}});
    ASSERT_FALSE(player.contains("error")) << player.dump(1);
    EXPECT_FALSE(player["device"]["highSpeed"].get<bool>());  // a 64-byte bulk endpoint: full speed
    ASSERT_EQ(player["endpoints"].size(), 1u);
    EXPECT_EQ(player["endpoints"][0]["name"], "Speaker");
    EXPECT_EQ(Formats(player["endpoints"][0]),
              (std::vector<std::string>{"2/16/16/44100/PCM/0x3", "2/16/16/48000/PCM/0x3"}));
    EXPECT_EQ(player["endpoints"][0]["usbEndpoints"][0]["sync"], "none");
}

// The real 2.0 DAC: its render endpoint with the data and feedback endpoints, and its PCM formats at every rate
// the clock answers, in the clock's order, per alternate setting; the identification string as for 1.0.
TEST(UsbAudioSimInfo, RealUac20Device)
{
    sim::Machine machine;
    std::string name, error;
    auto device = tool::MakeDevice({"", RealDevice("uac2-dac-2d87-c002"), {{80, u"RU7"}}}, &name, &error);
    ASSERT_TRUE(device) << error;
    // The expected list follows this table's order, so a change to the table changes what the
    // report must list.
    const std::vector<uint32_t> rates(std::begin(sim::kUac2CommonRates), std::end(sim::kUac2CommonRates));
    auto info = tool::DescribeDevice(*device->usb);
    ASSERT_FALSE(info.contains("error")) << info.dump(1);
    EXPECT_EQ(info["hal"], "CHalUAC20");
    EXPECT_TRUE(info["device"]["highSpeed"].get<bool>());
    EXPECT_EQ(info["identification"], "RU7");
    ASSERT_EQ(info["endpoints"].size(), 1u);
    const auto& render = info["endpoints"][0];
    EXPECT_FALSE(render["capture"].get<bool>());
    EXPECT_EQ(render["name"], "Speaker");
    EXPECT_EQ(render["usbEndpoints"][0]["address"], "0x01");
    EXPECT_EQ(render["usbEndpoints"][0]["sync"], "asynchronous");
    EXPECT_EQ(render["usbEndpoints"][1]["address"], "0x81");
    EXPECT_EQ(render["usbEndpoints"][1]["usage"], "feedback");
    std::vector<std::string> expected;
    // Layouts form the outer loop and rates the inner one: all rates at 16 bits come first, then
    // all at 24, then all at 32, for 3 × the table's size entries.
    for (const char* layout : {"2/16/16/", "2/24/24/", "2/32/32/"}) {
        for (uint32_t r : rates) {
            expected.push_back(layout + std::to_string(r) + "/PCM/0x3");
        }
    }
    EXPECT_EQ(Formats(render), expected);
}

TEST(UsbAudioSimInfo, DevicesThatDoNotStart)
{
    // Without an identification string the generic 1.0 HAL does not serve an unknown device.
    auto plain = Describe({"", RealDevice("uac1-gamepad-054c-0ce6"), {}});
    ASSERT_TRUE(plain.contains("error"));
    // The refusal must point the user at the option that would supply the missing string.
    EXPECT_NE(plain["error"].get<std::string>().find("--string 80="), std::string::npos);
    EXPECT_TRUE(plain["endpoints"].empty());
}

TEST(UsbAudioSimInfo, ChipHeadsets)
{
    struct Case {
        const char* profile;
        const char* hal;
        // The name the report gives the first endpoint, taken from the device's descriptors.
        const char* headphones;
    } cases[] = {
        {"chip7241", "CHal7241", "Headphones"},
        // The report names the device's own descriptors: the driver presents this speaker terminal as headphones.
        {"chip7243", "CHal7243", "Speaker"},
    };
    for (const Case& c : cases) {
        // A profile name alone, with no descriptors file.
        auto info = Describe({c.profile});
        ASSERT_FALSE(info.contains("error")) << info.dump(1);
        EXPECT_EQ(info["hal"], c.hal);
        ASSERT_EQ(info["endpoints"].size(), 2u);
        EXPECT_EQ(info["endpoints"][0]["name"], c.headphones);
        EXPECT_EQ(Formats(info["endpoints"][0]),
                  (std::vector<std::string>{"2/16/16/44100/PCM/0x3", "2/16/16/48000/PCM/0x3"}));
        EXPECT_EQ(info["endpoints"][1]["name"], "Microphone");
    }
}

TEST(UsbAudioSimInfo, DefaultProfileAndDot)
{
    auto headset = Describe({});
    ASSERT_FALSE(headset.contains("error")) << headset.dump(1);
    ASSERT_EQ(headset["endpoints"].size(), 2u);
    EXPECT_EQ(headset["endpoints"][0]["name"], "Headphones");
    EXPECT_EQ(headset["endpoints"][1]["name"], "Microphone");
    // Each edge is searched for as a substring, so other edges and their order in the DOT text do
    // not matter.
    const std::string dot = tool::ReportDot(headset);
    EXPECT_NE(dot.find("e1 -> e2;"), std::string::npos);
    EXPECT_NE(dot.find("e4 -> e5;"), std::string::npos);
    EXPECT_NE(dot.find("if1 -> e1;"), std::string::npos);
    EXPECT_NE(dot.find("e6 -> if2;"), std::string::npos);
}

// The bus speed a device from raw descriptors runs at: sysfs's "speed" beside the file, else the fastest its
// descriptors allow.
TEST(UsbAudioSimInfo, BusSpeed)
{
    struct Case {
        uint16_t bcdUsb;
        uint8_t maxPacket0;
        // A bulk endpoint larger than 64 bytes is what allows high speed here.
        uint16_t bulkPacket;  // 0: no bulk endpoint
        bool highSpeed;
    } cases[] = {
        {0x0200, 64, 0, true},  {0x0200, 64, 512, true}, {0x0110, 64, 0, false}, {0x0110, 8, 0, false},
        {0x0200, 8, 0, false},  {0x0200, 64, 64, false}, {0x0210, 64, 512, true},
    };
    for (const Case& c : cases) {
        sim::RawDescriptors raw;
        // bcdUSB is stored low byte first at offsets 2–3 and bMaxPacketSize0 at offset 7, as the
        // USB device descriptor lays them out.
        raw.device = {18, 1, uint8_t(c.bcdUsb), uint8_t(c.bcdUsb >> 8), 0, 0, 0, c.maxPacket0, 0x09, 0x12,
                      0x01, 0x00, 0, 1, 1, 2, 0, 1};
        // A configuration descriptor and one vendor-class interface with one endpoint;
        // wTotalLength 25 is 9 + 9 + the 7-byte endpoint appended below.
        raw.configuration = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0};
        const uint16_t packet = c.bulkPacket != 0 ? c.bulkPacket : 64;  // else an interrupt endpoint
        // bmAttributes 2 makes the endpoint bulk and 3 interrupt; wMaxPacketSize follows low byte
        // first.
        raw.configuration.insert(raw.configuration.end(), {7, 5, 0x81, uint8_t(c.bulkPacket != 0 ? 2 : 3),
                                                           uint8_t(packet), uint8_t(packet >> 8), 4});
        EXPECT_EQ(sim::DescriptorsAllowHighSpeed(raw), c.highSpeed) << std::hex << c.bcdUsb << " " << c.bulkPacket;
    }
    // Speeds are in Mb/s as sysfs writes them; a trailing newline is accepted and 5000 still
    // counts as high speed.
    EXPECT_EQ(sim::ParseSysfsSpeed("480\n"), true);
    EXPECT_EQ(sim::ParseSysfsSpeed("5000"), true);
    EXPECT_EQ(sim::ParseSysfsSpeed("12\n"), false);
    EXPECT_EQ(sim::ParseSysfsSpeed("1.5"), false);
    // Empty text, words, units after the number and an out-of-range value give no answer at all
    // rather than false.
    for (const char* bad : {"", "\n", "fast", ".", "480 Mb/s", "123456789"}) {
        EXPECT_EQ(sim::ParseSysfsSpeed(bad), std::nullopt) << bad;
    }

    // A copy of the gamepad's sysfs folder that says it runs at full speed, then one that says nothing usable.
    const TempFolder copy("fs-gamepad");
    const std::string folder = copy.Path().string();
    std::filesystem::copy_file(RealDevice("uac1-gamepad-054c-0ce6"), folder + "/descriptors");
    // The descriptors say high speed (see RealUac10Devices), so a false result here can only come
    // from this file.
    std::ofstream(folder + "/speed") << "12\n";
    auto fullSpeed = Describe({"", folder + "/descriptors", {{80, u"Gamepad"}}});
    EXPECT_FALSE(fullSpeed["device"]["highSpeed"].get<bool>());
    // The stream truncates on opening and closes at the end of the statement, so the file holds
    // only the new text before the next device is made.
    std::ofstream(folder + "/speed") << "fast\n";
    sim::Machine machine;
    std::string name, error;
    EXPECT_FALSE(tool::MakeDevice({"", folder + "/descriptors", {}}, &name, &error));
    // An unusable speed file fails the device outright rather than falling back to the
    // descriptors.
    EXPECT_NE(error.find("speed"), std::string::npos) << error;
}

TEST(UsbAudioSimInput, BadOptionsAndFiles)
{
    uint8_t index;
    std::u16string text;
    std::string error;
    EXPECT_TRUE(tool::ParseStringOption("80=Gamepad", &index, &text, &error));
    EXPECT_EQ(index, 80);
    EXPECT_EQ(text, u"Gamepad");
    // The index may also be written in hexadecimal with a 0x prefix.
    EXPECT_TRUE(tool::ParseStringOption("0x32=7241", &index, &text, &error));
    EXPECT_EQ(index, 0x32);
    // Refused: no '=', an empty index, index 0, one above 255, a non-decimal digit without 0x, and
    // a negative.
    for (const char* bad : {"80", "=x", "0=x", "256=x", "8a=x", "-1=x"}) {
        EXPECT_FALSE(tool::ParseStringOption(bad, &index, &text, &error)) << bad;
    }
    // A string descriptor holds at most 255 bytes, two of them header, so (255 − 2) / 2 = 126
    // UTF-16 characters; 127 is one too many.
    EXPECT_FALSE(tool::ParseStringOption("1=" + std::string(127, 'x'), &index, &text, &error));

    sim::Machine machine;
    std::string name;
    // An unknown profile and a missing descriptors file each fail.
    EXPECT_FALSE(tool::MakeDevice({"nosuch", "", {}}, &name, &error));
    EXPECT_FALSE(tool::MakeDevice({"", "/nonexistent/descriptors", {}}, &name, &error));
    const TempFolder folder("truncated-descriptors");
    const std::string truncated = folder.File("descriptors");
    {
        std::ofstream out(truncated, std::ios::binary);
        // Only the start of an 18-byte device descriptor: its length, type and bcdUSB.
        out.write("\x12\x01\x00\x02", 4);
    }
    EXPECT_FALSE(tool::MakeDevice({"", truncated, {}}, &name, &error));
    // A refusal must always say why.
    EXPECT_FALSE(error.empty());
}

}  // namespace
