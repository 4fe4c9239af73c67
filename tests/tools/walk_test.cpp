// Every built-in profile and every real device, with the tool alone as a user would: tone writes each format the
// running driver offers on a render endpoint and play carries it to the device bit for bit; tone writes each
// capture format as the device's input and record reads it back bit for bit. Short files on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "endpoint_format.h"
#include "host_files.h"
#include "tool_run.h"

namespace {

using tooltest::Quoted;
using tooltest::Tool;
using tooltest::ToolRun;

struct WalkDevice {
    const char* name;
    std::string options;  // how play, record and info name it (shell words)
    std::string like;     // how tone --like names it
    std::string strings;
};

void PrintTo(const WalkDevice& d, std::ostream* os) { *os << d.name; }

std::string RealDevice(const char* folder)
{
    return std::string(USBAUDIO_TEST_DATA) + "/realdev/" + folder + "/descriptors";
}

std::vector<WalkDevice> Devices()
{
    std::vector<WalkDevice> devices;
    for (const char* profile : {"headset", "asio-interface", "chip7241", "chip7243", "chip7250", "chip7242",
                                "chip7242-jackpoll", "uac2-dac"}) {
        devices.push_back({profile, std::string("--device ") + profile, profile, ""});
    }
    devices.push_back({"djplayer", "", RealDevice("uac1-djplayer-08e4-0157"), "--string 80=Player"});
    devices.push_back({"gamepad", "", RealDevice("uac1-gamepad-054c-0ce6"), "--string 80=Pad"});
    devices.push_back({"uac2_realdev", "", RealDevice("uac2-dac-2d87-c002"), ""});
    for (WalkDevice& d : devices) {
        if (d.options.empty()) {
            d.options = "--descriptors " + Quoted(d.like) + " " + d.strings;
        }
    }
    return devices;
}

class ToolWalk : public tooltest::ToolFolder, public testing::WithParamInterface<WalkDevice> {
protected:
    // tone in the format through --like DEVICE/ENDPOINT and the options that pick it; its samples.
    bool Tone(const std::string& endpoint, const tool::PinFormat& f, const std::string& path, tool::PcmLayout* layout,
              std::vector<uint8_t>* samples)
    {
        const WalkDevice& d = GetParam();
        const ToolRun run = Tool("tone --seconds 0.05 --like " + Quoted(d.like + "/" + endpoint) + " " + d.strings +
                                 " --channels " + std::to_string(f.channels) + " --bits " + std::to_string(f.validBits) +
                                 " --rate " + std::to_string(f.rate) + (f.isFloat ? " --float " : " ") +
                                 Quoted(path));
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_NE(run.output.find("(" + tool::FormatText(f) + ")"), std::string::npos) << run.output;
        std::string error;
        EXPECT_TRUE(tool::ReadWav(path, layout, samples, &error)) << error;
        return run.code == 0 && !samples->empty();
    }
};

// Where the frames of want begin in got (the stream's lead of silence before them), or npos.
size_t Find(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, size_t frameBytes)
{
    const size_t probe = std::min(want.size(), 64 * frameBytes);
    const auto at = std::search(got.begin(), got.end(), want.begin(), want.begin() + static_cast<ptrdiff_t>(probe));
    return at == got.end() ? std::string::npos : static_cast<size_t>(at - got.begin());
}

TEST_P(ToolWalk, ToneInEveryOfferedFormatPlaysAndRecordsBitExact)
{
    const WalkDevice& d = GetParam();
    const ToolRun info = Tool("info --json " + d.options, false);
    ASSERT_EQ(info.code, 0) << info.output;
    const auto report = nlohmann::json::parse(info.output);
    size_t walked = 0;
    for (const auto& filter : report["filters"]) {
        if (!filter.contains("endpoint")) {
            continue;
        }
        const std::string endpoint = filter["endpoint"];
        bool capture = false;
        for (const auto& e : report["endpoints"]) {
            if (e["name"] == endpoint) {
                capture = e["capture"].get<bool>();
            }
        }
        const auto formats = tool::FormatsOf(filter["formats"]);
        EXPECT_FALSE(formats.empty()) << endpoint;
        for (const tool::PinFormat& f : formats) {
            SCOPED_TRACE(endpoint + ": " + tool::FormatText(f));
            ++walked;
            tool::PcmLayout layout;
            std::vector<uint8_t> tone;
            const std::string tonePath = Path("tone.wav");
            ASSERT_TRUE(Tone(endpoint, f, tonePath, &layout, &tone));
            const size_t frameBytes = layout.BlockAlign();
            const std::string got = Path("got.wav");
            if (!capture) {
                const ToolRun run = Tool("play " + d.options + " --endpoint " + Quoted(endpoint) + " --device-output " +
                                         Quoted(got) + " " + Quoted(tonePath));
                ASSERT_EQ(run.code, 0) << run.output;
                tool::PcmLayout device;
                std::vector<uint8_t> received;
                std::string error;
                ASSERT_TRUE(tool::ReadWav(got, &device, &received, &error)) << error;
                // The stream's lead, the tone and silence to 200 ms more than the tone, at the device's frame size.
                const size_t frames = tone.size() / frameBytes;
                EXPECT_EQ(received.size() / device.BlockAlign(), frames + f.rate / 5);
                if (device.channels != layout.channels) {
                    // The 7250 folds 7.1 to the headphones' two channels in the driver: the device hears the fold,
                    // not the file (its front pair bit for bit is Chip7250Profile's).
                    EXPECT_EQ(device.channels, 2u);
                    EXPECT_NE(std::count(received.begin(), received.end(), 0), static_cast<long>(received.size()));
                    continue;
                }
                const size_t at = Find(received, tone, frameBytes);
                ASSERT_NE(at, std::string::npos) << "the tone never reached the device";
                ASSERT_GE(received.size() - at, tone.size()) << "the tone reached the device cut short";
                EXPECT_TRUE(std::equal(tone.begin(), tone.end(), received.begin() + static_cast<ptrdiff_t>(at)));
            } else {
                const ToolRun run = Tool("record " + d.options + " --endpoint " + Quoted(endpoint) +
                                         " --device-input " + Quoted(tonePath) + " " + Quoted(got));
                ASSERT_EQ(run.code, 0) << run.output;
                tool::PcmLayout recorded;
                std::vector<uint8_t> read;
                std::string error;
                ASSERT_TRUE(tool::ReadWav(got, &recorded, &read, &error)) << error;
                EXPECT_EQ(tool::LayoutText(recorded), tool::LayoutText(layout));
                ASSERT_EQ(read.size(), tone.size());
                // What the engine read starts where its first read found the device's stream: the device's input
                // from there on, then the silence after it.
                const size_t at = Find(tone, read, frameBytes);
                ASSERT_NE(at, std::string::npos) << "the recording is not the device's input";
                EXPECT_LT(at, tone.size() / 2);
                EXPECT_TRUE(std::equal(tone.begin() + static_cast<ptrdiff_t>(at), tone.end(), read.begin()));
            }
        }
    }
    EXPECT_GT(walked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, ToolWalk, testing::ValuesIn(Devices()),
                         [](const testing::TestParamInfo<WalkDevice>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
