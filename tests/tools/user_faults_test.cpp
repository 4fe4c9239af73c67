// The tool as its users meet it: a bad input gets exit 2 and a message that says what was wrong and what would
// do, a device that does not stream exit 3, and no file the user gave changes unless it is the output named for
// it. The controls --set changes lie on the path of the endpoint it names or streams through; the formats listed
// and chosen are the running driver's, the descriptors' apart; tone and record write the formats asked; progress
// shows on a terminal; the machine's folders go with a signal, or later when their process is gone.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "device_session.h"
#include "host_files.h"
#include "platform/host/registry_hive.h"
#include "tool_run.h"

namespace {

using tooltest::Text;
using tooltest::Tool;
using tooltest::ToolRun;

void Append16(std::string& s, unsigned v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void Append32(std::string& s, uint32_t v) { s.append({char(v & 0xFF), char(v >> 8), char(v >> 16), char(v >> 24)}); }

// A PCM WAV file of zero samples whose header may say other than the truth: the data chunk's size and the
// format's block align.
void RawWav(const std::string& path, unsigned channels, unsigned bits, unsigned frames, uint32_t dataSize,
            unsigned blockAlign)
{
    std::string fmt;
    Append16(fmt, 1);
    Append16(fmt, channels);
    Append32(fmt, 48000);
    Append32(fmt, 48000 * channels * bits / 8);
    Append16(fmt, blockAlign);
    Append16(fmt, bits);
    std::string body = "WAVEfmt ";
    Append32(body, 16);
    body += fmt + "data";
    Append32(body, dataSize);
    body += std::string(frames * channels * bits / 8, '\0');
    std::string file = "RIFF";
    Append32(file, static_cast<uint32_t>(body.size()));
    std::ofstream(path, std::ios::binary) << file << body;
}

class ToolUse : public tooltest::ToolFolder {
protected:
    void Wav(const std::string& name, tool::PcmLayout layout, double seconds)
    {
        std::string error;
        const size_t frames = static_cast<size_t>(seconds * layout.rate);
        std::vector<uint8_t> bytes(frames * layout.BlockAlign());
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        ASSERT_TRUE(tool::WriteWav(Path(name), layout, bytes, &error)) << error;
    }
};

// Every bad input: exit 2, a message naming it and what would do, and every file of the folder as it was.
TEST_F(ToolUse, BadInputsExitTwoWithAMessageAndLeaveEveryFile)
{
    Wav("in.wav", {2, 48000, 16, false, 0}, 0.1);
    Wav("nine.wav", {9, 48000, 16, false, 0}, 0.1);
    Wav("in96.wav", {2, 96000, 16, false, 0}, 0.1);
    Wav("in32.wav", {2, 48000, 32, false, 0}, 0.1);
    Wav("in88.wav", {2, 88200, 16, false, 0}, 0.1);
    Wav("quad.wav", {4, 48000, 16, false, 0x33}, 0.1);
    RawWav(Path("more.wav"), 2, 16, 100, 800, 4);
    RawWav(Path("huge.wav"), 2, 16, 100, 0xFFFFFFF0u, 4);
    RawWav(Path("zero.wav"), 2, 16, 100, 400, 0);
    std::ofstream(Path("good.reg"), std::ios::binary) << "[\\Registry\\Machine\\Kept]\n\"a\"=dword:00000001\n";
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const std::string out = Path("out.wav");
    const std::string asio = "asio --device asio-interface ";
    struct Case {
        std::string arguments;
        int code;
        std::string says;
        std::string never = {};  // what the answer must not hold
    } cases[] = {
        // Numbers that are none.
        {"record --seconds nan " + out, 2, "--seconds: 'nan' is not a number from 0 to 3600"},
        {"tone --frequency nan " + out, 2, "--frequency: 'nan' is not a number from 1 to 384000"},
        {"tone --seconds inf " + out, 2, "--seconds: 'inf' is not a number"},
        {"tone --frequency 30000 " + out, 2, "--frequency 30000 Hz is not below half the rate (24000 Hz)"},
        // WAV headers that promise what the file does not hold.
        {"play " + Path("more.wav"), 2, "more.wav: its header promises 800 bytes of samples (200 frames) but the "
                                        "file holds 400"},
        {"play " + Path("huge.wav"), 2, "huge.wav: its header promises 4294967280 bytes of samples"},
        {"play " + Path("zero.wav"), 2, "zero.wav: its format's block align is 0, not 2 channels of 2 bytes"},
        // ASIO: what the driver reports it takes, and what it streams.
        {asio + "--buffer 1 " + Path("in.wav") + " " + out, 2,
         "--buffer 1: the driver takes 192 to 2400 frames at 48000 Hz (preferred 960)"},
        {asio + "--buffer 4294967295 " + Path("in.wav") + " " + out, 2, "--buffer 4294967295: the driver takes 192 to "
                                                                         "2400 frames"},
        {asio + "--device-input " + Path("nine.wav") + " " + Path("in.wav") + " " + out, 2,
         "nine.wav (9 ch 16 bit PCM 48000 Hz) is not what the device's capture endpoint gives through ASIO: 2 ch 16 "
         "bit PCM 48000 Hz"},
        {asio + Path("in96.wav") + " " + out, 2, "ASIO refused 96000 Hz; the device's ASIO streams run at 44100, "
                                                 "48000 Hz",
         "0xC0"},
        {asio + Path("in32.wav") + " " + out, 2,
         "ASIO has no 32-bit stream at 48000 Hz on this device (it refused the buffers); the render endpoint offers "
         "16-bit at 44100, 48000 Hz; 24-bit at 44100, 48000 Hz",
         "0xC0"},
        // Files that are no place to write, or that the command reads.
        {"tone " + Path("fifo"), 2, "fifo: is not a regular file"},
        {"play --device-output " + Path("in.wav") + " " + Path("in.wav"), 2,
         "in.wav: the output --device-output is the input IN.wav; the tool never writes over a file it reads"},
        {"record --device-input " + Path("in.wav") + " " + Path("in.wav"), 2,
         "the output OUT.wav is the input --device-input"},
        {"play --registry " + Path("in.wav") + " --device-output " + Path("in.wav") + " " + Path("in.wav"), 2,
         "never writes over a file it reads"},
        {asio + Path("in.wav") + " " + out + " --device-output " + out, 2,
         "out.wav: named both as OUT.wav and as --device-output"},
        {"info --ini " + Path("missing.ini"), 2, "--ini " + Path("missing.ini") + ": No such file or directory"},
        {"help nosuch", 2, "no command 'nosuch' (usbaudio-sim help lists them)"},
        // Formats: the running driver's, never the descriptors' (the 7242 rewrites 88.2 kHz away; the jack-polling
        // 7242 drops its 4- and 8-channel layouts).
        {"play --device chip7242 " + Path("in88.wav"), 2, "fits no format of the endpoint \"Speaker\", which offers:",
         "16/16 bit PCM 88200"},
        {"play --device chip7242-jackpoll " + Path("quad.wav"), 2, "fits no format of the endpoint \"Speaker\"",
         "4 ch 16/16"},
        {"tone --like uac2-dac --bits 16 " + out, 2,
         "--bits 16 fits no format of the endpoint \"Speaker\", which offers:\n  2 ch 24/24 bit PCM 44100 Hz mask 0x3"},
        {"record --channels 2 " + out, 2, "--channels 2 fits no format of the endpoint \"Microphone\", which offers:\n"
                                          "  1 ch 16/16 bit PCM 48000 Hz mask 0x4"},
        {"record --device-input " + Path("in.wav") + " --channels 1 " + out, 2,
         "--device-input gives the format (2 ch 16 bit PCM 48000 Hz); --channels 1 would choose another"},
        {"tone --float --bits 24 " + out, 2, "--float samples are 32 bits"},
        {"tone --like nosuch " + out, 2, "--like nosuch: no device profile or descriptors file"},
        // Controls: an endpoint, node or control that is not there.
        {"info --set Nowhere:volume=-6", 2,
         "--set Nowhere:volume=-6: no endpoint named 'Nowhere' (its endpoints: \"Headphones\", \"Microphone\")"},
        {"info --set 0:volume=-6", 2, "--set 0:volume=-6: node 0 of \"GlobalTopo\" is no volume node"},
        {"info --device chip7250 --set Headphones:mixdown=1", 2, "mixdown takes no endpoint or node"},
        // A run that ends badly never writes the registry file.
        {"play --registry " + Path("good.reg") + " --device chip7242 " + Path("in88.wav"), 2, "fits no format"},
    };
    const auto before = Contents();
    for (const Case& c : cases) {
        const ToolRun run = Tool(c.arguments);
        EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
        if (!c.never.empty()) {
            EXPECT_EQ(run.output.find(c.never), std::string::npos) << c.arguments << "\n" << run.output;
        }
        EXPECT_EQ(Contents(), before) << c.arguments << ": a file changed or appeared";
    }
}

// help lists the commands (it is one of them) and shows a command's options.
TEST_F(ToolUse, HelpIsACommand)
{
    ToolRun run = Tool("help");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("Subcommands:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tone"), std::string::npos) << run.output;
    run = Tool("help record");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("--channels"), std::string::npos) << run.output;
}

// Four runs on one registry file at once all save it, each through a temporary file of its own: the file loads
// afterwards and nothing else is left beside it.
TEST_F(ToolUse, RunsOnOneRegistryFileAtOnce)
{
    const std::string file = Path("machine.reg");
    std::vector<std::thread> runs;
    std::vector<ToolRun> results(4);
    for (size_t i = 0; i < results.size(); ++i) {
        runs.emplace_back([&, i] { results[i] = Tool("info --registry " + file + " --set volume=-" + std::to_string(i)); });
    }
    for (auto& t : runs) {
        t.join();
    }
    for (const ToolRun& run : results) {
        EXPECT_EQ(run.code, 0) << run.output;
    }
    platform::RegistryHive hive;
    std::string error;
    EXPECT_TRUE(hive.Load(file, &error)) << error;
    const auto files = Contents();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, "machine.reg");
}

// The topology filter's nodes downstream (render) or upstream (capture) of the pin a wave filter meets, read from
// info --json: the filters' connections and the physical connections between them.
std::set<int> NodesOnPath(const nlohmann::json& report, const std::string& endpoint)
{
    std::string wave;
    for (const auto& f : report["filters"]) {
        if (f.value("endpoint", "") == endpoint) {
            wave = f["name"];
        }
    }
    const nlohmann::json* topo = nullptr;
    for (const auto& f : report["filters"]) {
        if (f["kind"] == "topology") {
            topo = &f;
        }
    }
    std::set<int> nodes;
    if (topo == nullptr || wave.empty()) {
        return nodes;
    }
    for (const auto& pc : report["physicalConnections"]) {
        const bool render = pc["from"] == wave;
        if (!render && pc["to"] != wave) {
            continue;
        }
        // From the topology pin, along the connections in the stream's direction.
        std::vector<nlohmann::json> ends = {{{"node", "filter"}, {"pin", render ? pc["toPin"] : pc["fromPin"]}}};
        while (!ends.empty()) {
            const nlohmann::json end = ends.back();
            ends.pop_back();
            for (const auto& c : (*topo)["connections"]) {
                const auto& from = render ? c["fromNode"] : c["toNode"];
                const auto& fromPin = render ? c["fromPin"] : c["toPin"];
                const auto& to = render ? c["toNode"] : c["fromNode"];
                if (from == end["node"] && (end["node"] != "filter" || fromPin == end["pin"]) && to.is_number() &&
                    nodes.insert(to.get<int>()).second) {
                    ends.push_back({{"node", to}, {"pin", 0}});
                }
            }
        }
    }
    return nodes;
}

// The topology nodes whose volume or mute differs between two info --json views.
std::set<int> ChangedNodes(const nlohmann::json& before, const nlohmann::json& after)
{
    std::set<int> changed;
    for (size_t f = 0; f < after["filters"].size(); ++f) {
        const auto& nodes = after["filters"][f]["nodes"];
        for (size_t n = 0; n < nodes.size(); ++n) {
            for (const char* control : {"volume", "mute"}) {
                if (nodes[n].contains(control) &&
                    nodes[n][control]["value"] != before["filters"][f]["nodes"][n][control]["value"]) {
                    changed.insert(nodes[n]["id"].get<int>());
                }
            }
        }
    }
    return changed;
}

// --set volume and mute change nodes on the path of the endpoint they name, or of info's first render endpoint,
// and nothing elsewhere (the devices where the first such node of the topology lies on another path); the answer
// names the node and what the device took.
TEST_F(ToolUse, SetChangesTheNodesOnTheEndpointsPath)
{
    const std::string pad =
        "--descriptors " + std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/descriptors --string 80=Pad";
    struct Case {
        std::string device;
        std::string sets;
        std::string endpoint;
        size_t changes;
    } cases[] = {
        {"--device chip7250", "--set volume=-6 --set mute=1", "Headphones", 2},
        {pad, "--set volume=-6 --set mute=1", "Speaker", 2},
        {pad, "--set Headset:volume=-6", "Headset", 1},
        {"--device chip7242", "--set volume=-6 --set mute=1", "Speaker", 2},
        {"--device chip7242", "--set Microphone:mute=1", "Microphone", 1},
        {"--device headset", "--set 2:mute=1", "Headphones", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.sets);
        const ToolRun plain = Tool("info --json " + c.device, false);
        const ToolRun set = Tool("info --json " + c.device + " " + c.sets, false);
        ASSERT_EQ(plain.code, 0) << plain.output;
        ASSERT_EQ(set.code, 0) << set.output;
        const auto before = nlohmann::json::parse(plain.output);
        const auto after = nlohmann::json::parse(set.output);
        const std::set<int> changed = ChangedNodes(before, after);
        const std::set<int> path = NodesOnPath(after, c.endpoint);
        EXPECT_EQ(changed.size(), c.changes);
        for (int node : changed) {
            EXPECT_EQ(path.count(node), 1u) << "node " << node << " is not on the path of " << c.endpoint;
        }
        const ToolRun said = Tool("info " + c.device + " " + c.sets);
        EXPECT_NE(said.output.find("; the device took "), std::string::npos) << said.output;
    }
    // play's --set goes to the endpoint it plays through.
    ASSERT_EQ(Tool("tone --channels 8 --seconds 0.1 " + Path("t8.wav")).code, 0);
    const ToolRun run = Tool("play --device chip7250 --set volume=-6 " + Path("t8.wav"));
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("volume -6 dB on node 3 on the path of \"Headphones\": -6 dB applied; the device took "
                              "-6 dB (0xFA00 on unit 10, channel 0)"),
              std::string::npos)
        << run.output;
}

// info lists the running driver's formats with each wave filter and the descriptors' apart: on the 7242 devices
// the descriptors' 88.2 kHz (and the jack-polling one's 4- and 8-channel layouts) are not the driver's.
TEST_F(ToolUse, FormatsAreTheRunningDriversWithTheDescriptorsApart)
{
    struct Case {
        const char* device;
        std::set<unsigned> channels;  // of the render formats the driver offers
    } cases[] = {{"chip7242", {2, 4, 6, 8}}, {"chip7242-jackpoll", {2, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const ToolRun run = Tool(std::string("info --json --device ") + c.device, false);
        ASSERT_EQ(run.code, 0) << run.output;
        const auto report = nlohmann::json::parse(run.output);
        std::set<unsigned> described;
        for (const auto& f : report["endpoints"][0]["descriptorFormats"]) {
            described.insert(f["samplesPerSec"].get<unsigned>());
        }
        EXPECT_EQ(described.count(88200), 1u) << "the descriptors list 88.2 kHz";
        std::set<unsigned> channels, rates;
        for (const auto& f : report["filters"]) {
            if (f.value("endpoint", "") == "Speaker") {
                for (const auto& format : f["formats"]) {
                    channels.insert(format["channels"].get<unsigned>());
                    rates.insert(format["samplesPerSec"].get<unsigned>());
                }
            }
        }
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(rates, (std::set<unsigned>{44100, 48000}));
    }
}

// tone writes the format asked, or the one a device's endpoint offers; record records in the format asked.
TEST_F(ToolUse, ToneAndRecordInTheFormatsAsked)
{
    struct Case {
        std::string arguments;
        tool::PcmLayout layout;
        size_t frames;
    } cases[] = {
        {"tone --seconds 0.1", {2, 48000, 16, false, 0}, 4800},
        {"tone --seconds 0.1 --channels 6 --bits 24 --rate 96000", {6, 96000, 24, false, 0x3F}, 9600},
        {"tone --seconds 0.1 --channels 1 --bits 8 --rate 8000 --frequency 440", {1, 8000, 8, false, 0}, 800},
        {"tone --seconds 0.1 --float --rate 44100", {2, 44100, 32, true, 0x3}, 4410},
        {"tone --seconds 0.1 --like uac2-dac", {2, 48000, 24, false, 0x3}, 4800},
        {"tone --seconds 0.1 --like chip7250/Headphones --rate 44100", {8, 44100, 16, false, 0x63F}, 4410},
        {"tone --seconds 0.1 --like chip7242/Microphone", {2, 48000, 16, false, 0x3}, 4800},
        {"record --seconds 0.1 --device uac2-dac --rate 96000", {2, 96000, 24, false, 0x3}, 9600},
        {"record --seconds 0.1 --device asio-interface --bits 24 --rate 44100", {2, 44100, 24, false, 0x3}, 4410},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string out = Path("out.wav");
        const ToolRun run = Tool(c.arguments + " " + out);
        ASSERT_EQ(run.code, 0) << run.output;
        tool::PcmLayout layout;
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(tool::ReadWav(out, &layout, &bytes, &error)) << error;
        EXPECT_EQ(tool::LayoutText(layout), tool::LayoutText(c.layout));
        if (layout.channels > 2 || layout.bits > 16) {
            EXPECT_EQ(layout.channelMask, c.layout.channelMask);
        }
        EXPECT_EQ(bytes.size(), c.frames * layout.BlockAlign());
        // A sine at -6 dBFS on every channel: the first channel's peak is half of full scale.
        double peak = 0;
        for (size_t i = 0; i < c.frames; ++i) {
            const uint8_t* s = bytes.data() + i * layout.BlockAlign();
            double v;
            if (layout.isFloat) {
                float f;
                std::memcpy(&f, s, 4);
                v = f;
            } else if (layout.bits == 8) {
                v = (s[0] - 128) / 128.0;
            } else {
                int32_t n = 0;
                std::memcpy(reinterpret_cast<uint8_t*>(&n) + 4 - layout.bits / 8, s, layout.bits / 8);
                v = n / 2147483648.0;
            }
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_NEAR(peak, 0.5, 0.01);
    }
}

// Runs the tool on a terminal of its own; what it wrote there.
std::string OnATerminal(const std::string& arguments)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", (std::string(USBAUDIO_SIM_BINARY) + " " + arguments).c_str(), nullptr);
        _exit(127);
    }
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    waitpid(pid, nullptr, 0);
    return output;
}

// play, record and asio show their progress on one updating line when stdout is a terminal, and not otherwise.
TEST_F(ToolUse, ProgressShowsOnATerminal)
{
    ASSERT_EQ(Tool("tone --seconds 5 " + Path("five.wav")).code, 0);
    struct Case {
        std::string arguments;
        const char* line;
    } cases[] = {
        {"play " + Path("five.wav"), "\rplaying 5.0 / 5.0 s (100%)"},
        {"record --seconds 5 " + Path("out.wav"), "\rrecording 5.0 / 5.0 s (100%)"},
        {"asio --device asio-interface " + Path("five.wav") + " " + Path("out.wav"), "\rplaying 5.0 / 5.0 s (100%)"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(OnATerminal(c.arguments).find(c.line), std::string::npos) << c.arguments;
        const ToolRun piped = Tool(c.arguments);
        EXPECT_EQ(piped.code, 0) << piped.output;
        EXPECT_EQ(piped.output.find("5.0 s ("), std::string::npos) << piped.output;
    }
}

bool MachineFolderOf(pid_t pid)
{
    const std::string prefix = "usbaudio-machine-" + std::to_string(pid) + "-";
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A run stopped by SIGTERM removes its machine's folder and still ends by the signal; a later run removes the
// folders of processes that are gone and keeps those of live ones.
TEST_F(ToolUse, MachineFoldersGoWithASignalOrTheirProcess)
{
    ASSERT_EQ(Tool("tone --seconds 30 " + Path("long.wav")).code, 0);
    const pid_t run = fork();
    if (run == 0) {
        execl(USBAUDIO_SIM_BINARY, USBAUDIO_SIM_BINARY, "play", "--speed", "realtime", Path("long.wav").c_str(),
              nullptr);
        _exit(127);
    }
    for (int i = 0; i < 600 && !MachineFolderOf(run); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(MachineFolderOf(run)) << "the run made no machine folder";
    kill(run, SIGTERM);
    int status = 0;
    waitpid(run, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(MachineFolderOf(run));

    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    waitpid(gone, nullptr, 0);
    const auto tmp = std::filesystem::temp_directory_path();
    const auto orphan = tmp / ("usbaudio-machine-" + std::to_string(gone) + "-test");
    const auto live = tmp / ("usbaudio-machine-" + std::to_string(getpid()) + "-test");
    std::filesystem::create_directories(orphan / "Windows");
    std::filesystem::create_directories(live);
    EXPECT_EQ(Tool("devices").code, 0);
    EXPECT_FALSE(std::filesystem::exists(orphan));
    EXPECT_TRUE(std::filesystem::exists(live));
    std::filesystem::remove_all(live);
}

// A stream the device stops taking (every OUT packet fails) or stops giving (every IN packet) ends after a bounded
// stretch of machine time with the reason, not when the whole stream's time has passed.
TEST(ToolStalledStream, EndsAfterABoundedStretchOfMachineTime)
{
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "record" : "play");
        tool::DeviceSession session({}, sim::FindProfile("headset")->make());
        std::string error;
        ASSERT_TRUE(session.Start(&error)) << error;
        const auto filters = session.WaveFilters();
        ASSERT_EQ(filters.size(), 2u);
        const UCHAR endpoint = capture ? 0x82 : 0x01;
        sim::IsoScheduler::FaultPlan plan;
        plan.packetErrors = 1.0;
        session.Bus().Iso().SetFaultPlan(plan);
        const int64_t start = session.Machine().Kernel().Now();
        std::vector<uint8_t> bytes;
        const size_t frames = 48000 * 30;  // half a minute
        const bool done = capture ? session.Record(filters[1], {1, 48000, 16, 16, 0x4, false}, frames, endpoint,
                                                   [](uint8_t* data, ULONG n) { std::memset(data, 1, n); }, &bytes,
                                                   &error)
                                  : session.Play(filters[0], {2, 48000, 16, 16, 0x3, false},
                                                 std::vector<uint8_t>(frames * 4, 1), endpoint, &bytes, &error);
        EXPECT_FALSE(done);
        EXPECT_NE(error.find(std::string(capture ? "the engine read 0 of " : "the device received 0 of ") +
                             std::to_string(capture ? frames * 2 : frames * 4 + 38400) +
                             " bytes and then nothing for 2.0 s of machine time; the stream stopped"),
                  std::string::npos)
            << error;
        const int64_t spentMs = (session.Machine().Kernel().Now() - start) / 10000;
        EXPECT_LT(spentMs, 3 * tool::DeviceSession::kStalledMs) << "ms of machine time";
    }
}

}  // namespace
