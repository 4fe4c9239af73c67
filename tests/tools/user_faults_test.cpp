// The tool as its users meet it: a bad input gets exit 2 and a message on stderr that says what was wrong and what
// would do, a device that does not stream exit 3, an output or stdout that cannot be written whole a failure (a
// standard stream closed at start stays closed to it), and no file the user gave (nor any file a run reads)
// changes unless it is the output named for it. The controls --set changes lie on the path the audio of the
// endpoint takes; the formats listed and chosen are the running driver's, the descriptors' apart, and a file's
// speaker positions and valid bits are matched; tone and record write the formats asked; progress shows on a
// terminal and ends before the summary; the machine's folders go with a signal, which says what was not written,
// or later once no live process holds them, and so do the temporaries of runs killed outright.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "device_session.h"
#include "host_files.h"
#include "other_user.h"
#include "platform/host/registry_hive.h"
#include "tool_run.h"

namespace {

using tooltest::Quoted;
using tooltest::Text;
using tooltest::Tool;
using tooltest::ToolRun;

void Append16(std::string& s, unsigned v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void Append32(std::string& s, uint32_t v) { s.append({char(v & 0xFF), char(v >> 8), char(v >> 16), char(v >> 24)}); }

// A RIFF chunk: its tag, size and body.
std::string Chunk(const std::string& tag, const std::string& body, uint32_t size)
{
    std::string chunk = tag;
    Append32(chunk, size);
    return chunk + body + (body.size() % 2 != 0 ? std::string(1, '\0') : std::string());
}
std::string Chunk(const std::string& tag, const std::string& body)
{
    return Chunk(tag, body, static_cast<uint32_t>(body.size()));
}

// A WAV file of the chunks given, as they are given.
void WavOf(const std::string& path, const std::vector<std::string>& chunks)
{
    std::string body = "WAVE";
    for (const std::string& c : chunks) {
        body += c;
    }
    std::string file = "RIFF";
    Append32(file, static_cast<uint32_t>(body.size()));
    std::ofstream(path, std::ios::binary) << file << body;
}

// A format record at 48000 Hz: the plain one of a tag, or the extensible one with valid bits, mask and the
// sub-format's tag.
std::string Format(unsigned tag, unsigned channels, unsigned bits, unsigned blockAlign, unsigned rate = 48000)
{
    std::string fmt;
    Append16(fmt, tag);
    Append16(fmt, channels);
    Append32(fmt, rate);
    Append32(fmt, rate * blockAlign);
    Append16(fmt, blockAlign);
    Append16(fmt, bits);
    return fmt;
}
std::string Extensible(unsigned channels, unsigned bits, unsigned validBits, uint32_t mask, unsigned subTag = 1)
{
    std::string fmt = Format(0xFFFE, channels, bits, channels * bits / 8);
    Append16(fmt, 22);
    Append16(fmt, validBits);
    Append32(fmt, mask);
    Append16(fmt, subTag);
    return fmt + std::string("\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 14);
}

// A PCM WAV file of zero samples whose header may say other than the truth: the data chunk's size and the
// format's block align.
void RawWav(const std::string& path, unsigned channels, unsigned bits, unsigned frames, uint32_t dataSize,
            unsigned blockAlign)
{
    WavOf(path, {Chunk("fmt ", Format(1, channels, bits, blockAlign)),
                 Chunk("data", std::string(frames * channels * bits / 8, '\0'), dataSize)});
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

// Every bad input: exit 2, a message naming it and what would do, and every file of the folder as it was: the
// files a run reads (the descriptors and the files beside them, the settings and registry files, the WAV files)
// are never an output, whether named as they are, through a hard or symbolic link, or a folder's link.
TEST_F(ToolUse, BadInputsExitTwoWithAMessageAndLeaveEveryFile)
{
    namespace fs = std::filesystem;
    const std::string pad = std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/";
    fs::copy_file(pad + "descriptors", Path("descriptors"));
    fs::copy_file(pad + "strings.json", Path("strings.json"));
    std::ofstream(Path("speed")) << "480\n";
    fs::create_directories(Path("nospeed"));
    fs::copy_file(pad + "descriptors", Path("nospeed/descriptors"));
    fs::create_symlink("nospeed", Path("alias"));
    fs::create_symlink("nospeed/speed", Path("dangling.wav"));
    std::ofstream(Path("settings.ini")) << "[VERSION]\nVersion=1\n";
    const std::string device = "--descriptors " + QuotedPath("descriptors") + " --string 80=Pad ";
    Wav("in.wav", {2, 48000, 16, false, 0}, 0.1);
    fs::create_hard_link(Path("in.wav"), Path("hard.wav"));
    fs::create_symlink("in.wav", Path("sym.wav"));
    Wav("eight.wav", {8, 48000, 16, false, 0}, 0.1);
    Wav("quad0f.wav", {4, 48000, 16, false, 0x0F}, 0.1);
    Wav("quad07.wav", {4, 48000, 16, false, 0x07}, 0.1);
    Wav("valid20.wav", {2, 48000, 24, false, 0x3, 20}, 0.1);
    WavOf(Path("valid20in16.wav"), {Chunk("fmt ", Extensible(2, 16, 20, 0x3)), Chunk("data", std::string(400, '\1'))});
    WavOf(Path("datafirst.wav"), {Chunk("data", std::string(400, '\1')), Chunk("fmt ", Format(1, 2, 16, 4))});
    WavOf(Path("twodata.wav"), {Chunk("fmt ", Format(1, 2, 16, 4)), Chunk("data", std::string(400, '\1')),
                                Chunk("data", std::string(400, '\1'))});
    WavOf(Path("rate0.wav"), {Chunk("fmt ", Format(1, 2, 16, 4, 0)), Chunk("data", std::string(400, '\1'))});
    WavOf(Path("adpcm.wav"), {Chunk("fmt ", Format(2, 2, 4, 2048)), Chunk("data", std::string(400, '\1'))});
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
    fs::create_symlink("loop.wav", Path("loop.wav"));
    fs::create_symlink("nosuch/../in.wav", Path("through.wav"));
    fs::create_symlink("nosuch\nusbaudio-sim: all fine/x.wav", Path("evil.wav"));
    // Names the folder takes, whose temporary (17 bytes or more longer) it does not.
    const std::string longWav = Path(std::string(245, 'w') + ".wav");
    const std::string longReg = Path(std::string(250, 'r'));
    // A chunk whose tag is an escape sequence, an 8-bit control and a line break, running past the file's end.
    WavOf(Path("tag.wav"), {Chunk("fmt ", Format(1, 2, 16, 4)), Chunk("\x1b\x9b\nJ", "", 1000)});
    // strings.json beside descriptors: not UTF-8, and a text longer than a string descriptor holds.
    for (const char* folder : {"notutf8", "long"}) {
        fs::create_directories(Path(folder));
        fs::copy_file(pad + "descriptors", Path(folder + std::string("/descriptors")));
    }
    std::ofstream(Path("notutf8/strings.json"), std::ios::binary) << "{\"2\": \"Pad\xff\"}";
    std::ofstream(Path("long/strings.json"), std::ios::binary) << "{\"2\": \"" + std::string(127, 'x') + "\"}";
    const std::string out = QuotedPath("out.wav");  // as the command lines give it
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
        {"tone --frequency 24000.5 " + out, 2, "--frequency 24000.5 Hz is not below half the rate (24000 Hz)"},
        // WAV headers that promise what the file does not hold.
        {"play " + QuotedPath("more.wav"), 2, "more.wav: its header promises 800 bytes of samples (200 frames) but the "
                                        "file holds 400"},
        {"play " + QuotedPath("huge.wav"), 2, "huge.wav: its header promises 4294967280 bytes of samples"},
        {"play " + QuotedPath("zero.wav"), 2, "zero.wav: its format's block align is 0, not 2 channels of 2 bytes"},
        // ASIO: what the driver reports it takes, and what it streams.
        {asio + "--buffer 1 " + QuotedPath("in.wav") + " " + out, 2,
         "--buffer 1: the driver takes 192 to 2400 frames at 48000 Hz (preferred 960)"},
        {asio + "--buffer 4294967295 " + QuotedPath("in.wav") + " " + out, 2,
         "--buffer 4294967295: the driver takes 192 to 2400 frames"},
        {asio + "--device-input " + QuotedPath("nine.wav") + " " + QuotedPath("in.wav") + " " + out, 2,
         "nine.wav (9 ch 16 bit PCM 48000 Hz) is not what the device's capture endpoint gives through ASIO: 2 ch 16 "
         "bit PCM 48000 Hz"},
        {asio + QuotedPath("in96.wav") + " " + out, 2, "ASIO refused 96000 Hz; the device's ASIO streams run at 44100, "
                                                 "48000 Hz",
         "0xC0"},
        {asio + QuotedPath("in32.wav") + " " + out, 2,
         "ASIO has no 32-bit stream at 48000 Hz on this device (it refused the buffers); the render endpoint offers "
         "16-bit at 44100, 48000 Hz; 24-bit at 44100, 48000 Hz",
         "0xC0"},
        // Files that are no place to write, or that the command reads.
        {"tone " + QuotedPath("fifo"), 2, "fifo: is not a regular file"},
        {"play --device-output " + QuotedPath("in.wav") + " " + QuotedPath("in.wav"), 2,
         "in.wav: the output --device-output is the input IN.wav; the tool never writes over a file it reads"},
        {"record --device-input " + QuotedPath("in.wav") + " " + QuotedPath("in.wav"), 2,
         "the output OUT.wav is the input --device-input"},
        {"play --registry " + QuotedPath("in.wav") + " --device-output " + QuotedPath("in.wav") + " " +
             QuotedPath("in.wav"),
         2, "never writes over a file it reads"},
        {asio + QuotedPath("in.wav") + " " + out + " --device-output " + out, 2,
         "out.wav: named both as OUT.wav and as --device-output"},
        {"info --ini " + QuotedPath("missing.ini"), 2, "--ini " + Path("missing.ini") + ": No such file or directory"},
        {"help nosuch", 2, "no command 'nosuch' (usbaudio-sim help lists them)"},
        {"nosuch", 2, "no command 'nosuch'; the commands: help, devices, info, play, record, asio, tone"},
        // Every output is checked before the run as far as the system allows: a name given empty, a link round in
        // a loop, a device where a file is meant, a name whose temporary the folder does not take.
        {"play --device-output '' " + QuotedPath("in.wav"), 2, "--device-output: an empty name names nothing"},
        {"tone ''", 2, "output: an empty name names nothing"},
        {"info --registry ''", 2, "--registry: an empty name names nothing"},
        {"tone " + QuotedPath("loop.wav"), 2, "loop.wav: is a symbolic link that leads round in a loop"},
        {"play --device-output /dev/stdout " + QuotedPath("in.wav"), 2,
         "--device-output /dev/stdout: is not a regular file"},
        {"tone " + Quoted(longWav), 2,
         longWav + ": no file can be made beside it to write it whole (File name too long)"},
        {"info --registry " + Quoted(longReg), 2,
         "--registry " + longReg + ": no file can be made beside it to write it whole (File name too long)"},
        // A name is what the system makes of it, never tidied as text: a folder on the way that is not there or
        // is no folder refuses it whatever follows ("nosuch/.." is no folder), wherever the tool writes or
        // compares a name, and so does a link that leads through one, before the run.
        {"play --device-output " + QuotedPath("nosuch/../in.wav") + " " + QuotedPath("in.wav"), 2,
         "--device-output " + Path("nosuch/../in.wav") + ": its folder does not exist (No such file or directory)"},
        {"play --device-output " + QuotedPath("in.wav/../in.wav") + " " + QuotedPath("in.wav"), 2,
         "--device-output " + Path("in.wav/../in.wav") + ": its folder cannot be reached (Not a directory)"},
        {"play --device-output " + QuotedPath("through.wav") + " " + QuotedPath("in.wav"), 2,
         "through.wav: leads to " + Path("nosuch/../in.wav") + ", whose folder does not exist (No such file or "
                                                                "directory)"},
        {asio + QuotedPath("in.wav") + " " + QuotedPath("nosuch/../in.wav"), 2,
         "nosuch/../in.wav: its folder does not exist"},
        {asio + "--device-output " + QuotedPath("in.wav/../in.wav") + " " + QuotedPath("in.wav") + " " + out, 2,
         "in.wav/../in.wav: its folder cannot be reached (Not a directory)"},
        {"record --device-input " + QuotedPath("in.wav") + " " + QuotedPath("through.wav"), 2,
         "through.wav: leads to " + Path("nosuch/../in.wav") + ", whose folder does not exist"},
        {"play " + device + "--device-output " + QuotedPath("nosuch/../descriptors") + " " + QuotedPath("quad.wav"), 2,
         "nosuch/../descriptors: its folder does not exist"},
        {"record --seconds 1 --registry " + QuotedPath("good.reg") + " " + QuotedPath("nosuch/../good.reg"), 2,
         "nosuch/../good.reg: its folder does not exist"},
        {"info --registry " + QuotedPath("nosuch/../good.reg"), 2,
         "--registry " + Path("nosuch/../good.reg") + ": its folder does not exist"},
        // What a file says is shown escaped, never sent to the terminal as it is; so is where a link leads.
        {"tone " + QuotedPath("evil.wav"), 2,
         "evil.wav: leads to " + Path("nosuch\\x0Ausbaudio-sim: all fine/x.wav") + ", whose folder does not exist",
         "\nusbaudio-sim: all fine"},
        {"play " + QuotedPath("tag.wav"), 2, "tag.wav: its chunk \"\\x1B\\x9B\\x0AJ\" runs past the end of the file",
         "\x1b"},
        {"info --descriptors " + QuotedPath("notutf8/descriptors") + " --string 80=Pad", 2,
         "notutf8/strings.json: strings.json is not UTF-8 text"},
        {"info --descriptors " + QuotedPath("long/descriptors") + " --string 80=Pad", 2,
         "long/strings.json: string 2 is longer than a string descriptor holds (126 characters)"},
        // Every file a run reads is an input: the descriptors and what is read beside them (present or not), the
        // settings file, the registry file, the WAV files; as named, or through a link.
        {"tone --like " + QuotedPath("descriptors") + " --string 80=Pad " + QuotedPath("descriptors"), 2,
         "descriptors: the output OUT.wav is the input --like; the tool never writes over a file it reads"},
        {"tone --like " + QuotedPath("descriptors") + " --string 80=Pad " + QuotedPath("speed"), 2,
         "speed: the output OUT.wav is the input \"speed\" beside --like"},
        {"play " + device + "--device-output " + QuotedPath("speed") + " " + QuotedPath("in.wav"), 2,
         "speed: the output --device-output is the input \"speed\" beside --descriptors"},
        {"play " + device + "--device-output " + QuotedPath("strings.json") + " " + QuotedPath("in.wav"), 2,
         "strings.json: the output --device-output is the input \"strings.json\" beside --descriptors"},
        {"play --descriptors " + QuotedPath("nospeed/descriptors") + " --string 80=Pad --device-output " +
             QuotedPath("alias/speed") + " " + QuotedPath("in.wav"),
         2, "alias/speed: the output --device-output is the input \"speed\" beside --descriptors"},
        {"play --descriptors " + QuotedPath("nospeed/descriptors") + " --string 80=Pad --device-output " +
             QuotedPath("dangling.wav") + " " + QuotedPath("in.wav"),
         2, "dangling.wav: the output --device-output is the input \"speed\" beside --descriptors"},
        {"play --device-output " + QuotedPath("hard.wav") + " " + QuotedPath("in.wav"), 2,
         "hard.wav: the output --device-output is the input IN.wav"},
        {"play --device-output " + QuotedPath("sym.wav") + " " + QuotedPath("in.wav"), 2,
         "sym.wav: the output --device-output is the input IN.wav"},
        {"info --ini " + QuotedPath("settings.ini") + " --registry " + QuotedPath("settings.ini"), 2,
         "settings.ini: the output --registry is the input --ini"},
        {"record --registry " + QuotedPath("sym.wav") + " --device-input " + QuotedPath("in.wav") + " " + out, 2,
         "sym.wav: the output --registry is the input --device-input"},
        {asio + "--registry " + QuotedPath("hard.wav") + " " + QuotedPath("in.wav") + " " + out, 2,
         "hard.wav: the output --registry is the input IN.wav"},
        {"play " + device + "--registry " + QuotedPath("speed") + " " + QuotedPath("in.wav"), 2,
         "speed: the output --registry is the input \"speed\" beside --descriptors"},
        {"record --registry " + out + " " + out, 2, "out.wav: named both as --registry and as OUT.wav"},
        // Speaker positions and valid bits are matched, or the file refused with the formats offered.
        {"play --device chip7242 " + QuotedPath("quad0f.wav"), 2,
         "quad0f.wav (4 ch 16 bit PCM 48000 Hz, 16 valid bits, channel mask 0xF) fits no format of the endpoint "
         "\"Speaker\", which offers:\n  2 ch 16/16 bit PCM 44100 Hz mask 0x3"},
        {"play --device chip7242 " + QuotedPath("quad07.wav"), 2,
         "channel mask 0x7 naming 3 speaker positions for 4 channels) fits no format of the endpoint \"Speaker\", "
         "which offers:"},
        {"play --device uac2-dac " + QuotedPath("valid20.wav"), 2,
         "valid20.wav (2 ch 24 bit PCM 48000 Hz, 20 valid bits, channel mask 0x3) fits no format of the endpoint "
         "\"Speaker\", which offers:\n  2 ch 24/24 bit PCM 44100 Hz mask 0x3"},
        {"play " + QuotedPath("valid20in16.wav"), 2,
         "valid20in16.wav: its format says 20 valid bits in samples of 16 bits"},
        // Headers the file library would misname: each is said as it is.
        {"play " + QuotedPath("datafirst.wav"), 2, "datafirst.wav: its data chunk comes before its format chunk",
         "chunk marker"},
        {"play " + QuotedPath("twodata.wav"), 2, "twodata.wav: it has two data chunks", "SF_INFO"},
        {"play " + QuotedPath("rate0.wav"), 2, "rate0.wav: its format's sampling rate is 0 Hz", "SF_INFO"},
        {"play " + QuotedPath("adpcm.wav"), 2,
         "adpcm.wav: its samples are of format 0x0002 (compressed), not PCM or float", "ADPCM"},
        // ASIO takes no more channels than its output ring and no buffer size outside the driver's range.
        {asio + QuotedPath("eight.wav") + " " + out, 2,
         "eight.wav (8 ch 16 bit PCM 48000 Hz) has more channels than the device's ASIO output ring takes: 2",
         "played"},
        {asio + "--buffer 0 " + QuotedPath("in.wav") + " " + out, 2,
         "--buffer 0: the driver takes 192 to 2400 frames at 48000 Hz (preferred 960)", "played"},
        // Numbers are decimal; a recording the tool could not read back is refused before it begins.
        {"record --seconds 0x10 " + out, 2, "--seconds: '0x10' is not a number from 0 to 3600"},
        {"info --set volume=0x10", 2, "--set volume=0x10: volume takes a number of decibels in decimal (-6, -6.5), "
                                      "got '0x10'"},
        {"tone --rate 0xBB80 " + out, 2, "--rate: '0xBB80' is not a whole number in decimal digits"},
        {asio + "--buffer 0x100 " + QuotedPath("in.wav") + " " + out, 2, "--buffer: '0x100' is not a whole number"},
        {"record --device uac2-dac --rate 192000 --seconds 3600 " + out, 2,
         "--seconds 3600 of 2 ch 24 bit PCM 192000 Hz is more than the tool reads back (1024 MiB)"},
        // Formats: the running driver's, never the descriptors' (the 7242 rewrites 88.2 kHz away; the jack-polling
        // 7242 drops its 4- and 8-channel layouts).
        {"play --device chip7242 " + QuotedPath("in88.wav"), 2,
         "fits no format of the endpoint \"Speaker\", which offers:", "16/16 bit PCM 88200"},
        {"play --device chip7242-jackpoll " + QuotedPath("quad.wav"), 2, "fits no format of the endpoint \"Speaker\"",
         "4 ch 16/16"},
        {"tone --like uac2-dac --bits 16 " + out, 2,
         "--bits 16 fits no format of the endpoint \"Speaker\", which offers:\n  2 ch 24/24 bit PCM 44100 Hz mask 0x3"},
        {"record --channels 2 " + out, 2, "--channels 2 fits no format of the endpoint \"Microphone\", which offers:\n"
                                          "  1 ch 16/16 bit PCM 48000 Hz mask 0x4"},
        {"record --device-input " + QuotedPath("in.wav") + " --channels 1 " + out, 2,
         "--device-input gives the format (2 ch 16 bit PCM 48000 Hz); --channels 1 would choose another"},
        {"tone --float --bits 24 " + out, 2, "--float samples are 32 bits"},
        {"tone --like nosuch " + out, 2, "--like nosuch: no device profile or descriptors file"},
        // Controls: an endpoint, node or control that is not there.
        {"info --set Nowhere:volume=-6", 2,
         "--set Nowhere:volume=-6: no endpoint named 'Nowhere' (its endpoints: \"Headphones\", \"Microphone\")"},
        {"info --set 0:volume=-6", 2, "--set 0:volume=-6: node 0 of \"GlobalTopo\" is no volume node"},
        {"info --set 99999999999999999999:mute=1", 2, "node 99999999999999999999 of \"GlobalTopo\" is no mute node"},
        {"info --device chip7250 --set Headphones:mixdown=1", 2, "mixdown takes no endpoint or node"},
        // A run that ends badly never writes the registry file.
        {"play --registry " + QuotedPath("good.reg") + " --device chip7242 " + QuotedPath("in88.wav"), 2,
         "fits no format"},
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
    // stdout appended to an input.
    const ToolRun appended = tooltest::ToolWithStdout("info " + device, Path("descriptors"), true);
    EXPECT_EQ(appended.code, 2) << appended.output;
    EXPECT_NE(appended.output.find("descriptors: stdout is the input --descriptors"), std::string::npos)
        << appended.output;
    EXPECT_EQ(Contents(), before) << "stdout appended to the descriptors";
    // stdout appended to a file that the output names through a missing folder: refused, the file kept.
    const ToolRun unresolved =
        tooltest::ToolWithStdout("tone " + QuotedPath("nosuch/../in.wav"), Path("in.wav"), true);
    EXPECT_EQ(unresolved.code, 2) << unresolved.output;
    EXPECT_NE(unresolved.output.find("nosuch/../in.wav: its folder does not exist"), std::string::npos)
        << unresolved.output;
    EXPECT_EQ(Contents(), before) << "stdout appended to a file the output names through a missing folder";
    // stdout appended to the registry file, which the run reads and writes.
    const ToolRun registry =
        tooltest::ToolWithStdout("info " + device + "--registry " + QuotedPath("good.reg"), Path("good.reg"), true);
    EXPECT_EQ(registry.code, 2) << registry.output;
    EXPECT_NE(registry.output.find("good.reg: stdout is the output --registry"), std::string::npos) << registry.output;
    EXPECT_EQ(Contents(), before) << "stdout appended to the registry file";
    // stderr appended to a file the run reads or writes: the refusal is exit 2 alone, with no line in the file.
    for (const auto& [arguments, file] :
         {std::pair<std::string, std::string>{"info --registry " + QuotedPath("good.reg") + " --set Nowhere:volume=-6",
                                              Path("good.reg")},
          {"play --device chip7242 " + QuotedPath("in88.wav"), Path("in88.wav")}}) {
        const ToolRun run = tooltest::Shell(tooltest::ToolCommand(arguments) + " 2>>" + Quoted(file));
        EXPECT_EQ(run.code, 2) << arguments << " 2>>" << file << "\n" << run.output;
        EXPECT_EQ(run.output, "") << arguments;
        EXPECT_EQ(Contents(), before) << arguments << " 2>>" << file << ": a file changed";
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
        runs.emplace_back(
            [&, i] { results[i] = Tool("info --registry " + Quoted(file) + " --set volume=-" + std::to_string(i)); });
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
// info --json: the filters' connections and the physical connections between them, into a MUX node only through
// the input its source names.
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
                const bool passes = !c["toNode"].is_number() ||
                                    !(*topo)["nodes"][c["toNode"].get<size_t>()].contains("muxSource") ||
                                    (*topo)["nodes"][c["toNode"].get<size_t>()]["muxSource"] == c["toPin"];
                if (passes && from == end["node"] && (end["node"] != "filter" || fromPin == end["pin"]) &&
                    to.is_number() && nodes.insert(to.get<int>()).second) {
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
    const std::string pad = "--descriptors " +
                            Quoted(std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/descriptors") +
                            " --string 80=Pad";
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
        EXPECT_NE(said.output.find("the device took "), std::string::npos) << said.output;
    }
    // play's --set goes to the endpoint it plays through.
    ASSERT_EQ(Tool("tone --channels 8 --seconds 0.1 " + QuotedPath("t8.wav")).code, 0);
    const ToolRun run = Tool("play --device chip7250 --set volume=-6 " + QuotedPath("t8.wav"));
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("volume -6 dB on node 3 on the path of \"Headphones\": the device took -6 dB (0xFA00 on "
                              "unit 10, channel 0)\n"),
              std::string::npos)
        << run.output;
}

// The nodes a run's path lists, as info --json shows them for an endpoint.
std::set<int> ShownPath(const nlohmann::json& report, const std::string& endpoint)
{
    std::set<int> path;
    for (const auto& f : report["filters"]) {
        if (f.value("endpoint", "") == endpoint) {
            for (const auto& node : f["path"]) {
                path.insert(node.get<int>());
            }
        }
    }
    return path;
}

// record's --set through the 7242's microphone changes the volume and mute on the selector's current source (the
// microphone's feature unit), not those of the selector's other inputs (line and S/PDIF): the nodes it names and
// changes (kept in the registry file the next run starts from) are the path info --json shows, which runs through
// the source the selector (MUX node 5) holds.
TEST_F(ToolUse, RecordSetsTheControlsOnTheSelectorsSource)
{
    const std::string registry = Path("machine.reg");
    const ToolRun recorded = Tool("record --device chip7242 --seconds 0.1 --set volume=-6 --set mute=1 --registry " +
                                  Quoted(registry) + " " + QuotedPath("out.wav"));
    ASSERT_EQ(recorded.code, 0) << recorded.output;
    std::set<int> named;
    for (size_t at = 0; (at = recorded.output.find(" on node ", at)) != std::string::npos; ++at) {
        named.insert(std::stoi(recorded.output.substr(at + 9)));
    }
    const ToolRun plain = Tool("info --json --device chip7242", false);
    const ToolRun kept = Tool("info --json --device chip7242 --registry " + Quoted(registry), false);
    ASSERT_EQ(plain.code, 0) << plain.output;
    ASSERT_EQ(kept.code, 0) << kept.output;
    const auto before = nlohmann::json::parse(plain.output);
    const auto after = nlohmann::json::parse(kept.output);
    const std::set<int> path = ShownPath(after, "Microphone");
    EXPECT_EQ(path, NodesOnPath(after, "Microphone"));
    EXPECT_EQ(named, (std::set<int>{12, 13}));
    EXPECT_EQ(ChangedNodes(before, after), named);
    for (int node : named) {
        EXPECT_EQ(path.count(node), 1u) << "node " << node << " is not on the microphone's path";
    }
    for (const auto& f : after["filters"]) {
        if (f["kind"] == "topology") {
            EXPECT_EQ(f["nodes"][5]["muxSource"], 1);  // the microphone's feature unit
        }
    }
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

// tone writes the format asked, or the one a device's endpoint offers, with its valid bits; record records in the
// format asked, which a device input's format may repeat.
TEST_F(ToolUse, ToneAndRecordInTheFormatsAsked)
{
    ASSERT_EQ(Tool("tone --seconds 0.1 --channels 1 " + QuotedPath("mono.wav")).code, 0);
    struct Case {
        std::string arguments;
        tool::PcmLayout layout;
        size_t frames;
    } cases[] = {
        {"tone --seconds 0.1", {2, 48000, 16, false, 0}, 4800},
        {"tone --seconds 0.1 --channels 6 --bits 24 --rate 96000", {6, 96000, 24, false, 0x3F}, 9600},
        {"tone --seconds 0.1 --channels 1 --bits 8 --rate 8000 --frequency 440", {1, 8000, 8, false, 0}, 800},
        {"tone --seconds 0.1 --float --rate 44100", {2, 44100, 32, true, 0x3}, 4410},
        {"tone --seconds 0.1 --bits 20", {2, 48000, 24, false, 0x3, 20}, 4800},
        {"tone --seconds 0.1 --channels 02 --rate 044100", {2, 44100, 16, false, 0}, 4410},  // no octal
        {"tone --seconds 0.1 --like uac2-dac", {2, 48000, 24, false, 0x3}, 4800},
        {"tone --seconds 0.1 --like chip7250/Headphones --rate 44100", {8, 44100, 16, false, 0x63F}, 4410},
        {"tone --seconds 0.1 --like chip7242/Microphone", {2, 48000, 16, false, 0x3}, 4800},
        {"record --seconds 0.1 --device uac2-dac --rate 96000", {2, 96000, 24, false, 0x3}, 9600},
        {"record --seconds 0.1 --device asio-interface --bits 24 --rate 44100", {2, 44100, 24, false, 0x3}, 4410},
        {"record --device-input " + QuotedPath("mono.wav") + " --rate 48000 --channels 1 --bits 16",
         {1, 48000, 16, false, 0}, 4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string out = Path("out.wav");
        const ToolRun run = Tool(c.arguments + " " + Quoted(out));
        ASSERT_EQ(run.code, 0) << run.output;
        tool::PcmLayout layout;
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(tool::ReadWav(out, &layout, &bytes, &error)) << error;
        EXPECT_EQ(tool::LayoutText(layout), tool::LayoutText(c.layout));
        if (layout.channels > 2 || layout.bits > 16) {
            EXPECT_EQ(layout.channelMask, c.layout.channelMask);
            EXPECT_EQ(layout.validBits, c.layout.ValidBits());
        }
        EXPECT_EQ(bytes.size(), c.frames * layout.BlockAlign());
        // A sine at -6 dBFS on every channel: the first channel's peak is half of full scale.
        double peak = 0;
        for (size_t i = 0; i < std::min(c.frames, bytes.size() / layout.BlockAlign()); ++i) {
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
        execl("/bin/sh", "sh", "-c", (Quoted(USBAUDIO_SIM_BINARY) + " " + arguments).c_str(), nullptr);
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

// play, record and asio show their progress on one updating line when stdout is a terminal, and not otherwise;
// the line ends before the summary.
TEST_F(ToolUse, ProgressShowsOnATerminal)
{
    ASSERT_EQ(Tool("tone --seconds 5 " + QuotedPath("five.wav")).code, 0);
    struct Case {
        std::string arguments;
        const char* line;  // the last state of the line, its end and what follows
    } cases[] = {
        {"play " + QuotedPath("five.wav"), "\rplaying 5.0 / 5.0 s (100%)\r\nplayed 240000 frames"},
        {"record --seconds 5 " + QuotedPath("out.wav"), "\rrecording 5.0 / 5.0 s (100%)\r\nrecorded 240000 frames"},
        {"asio --device asio-interface " + QuotedPath("five.wav") + " " + QuotedPath("out.wav"),
         "\rplaying 5.0 / 5.0 s (100%)\r\nASIO buffer sizes"},
    };
    for (const Case& c : cases) {
        const std::string shown = OnATerminal(c.arguments);
        EXPECT_NE(shown.find(c.line), std::string::npos) << c.arguments << "\n" << shown;
        const ToolRun piped = Tool(c.arguments);
        EXPECT_EQ(piped.code, 0) << piped.output;
        EXPECT_EQ(piped.output.find("5.0 s ("), std::string::npos) << piped.output;
    }
}

// Starts the tool with the arguments, its stdout and stderr each going to a file or closed ("" in out or err) and,
// when one is given, that temporary folder (TMPDIR); its process.
pid_t StartTool(const std::vector<std::string>& arguments, const std::string& out, const std::string& err,
                const std::string& temporary = "")
{
    std::vector<char*> argv{const_cast<char*>(USBAUDIO_SIM_BINARY)};
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [fd, file] : {std::pair<int, const std::string*>{1, &out}, {2, &err}}) {
            if (file->empty()) {
                close(fd);
            } else {
                const int opened = open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(opened, fd);
                close(opened);
            }
        }
        if (!temporary.empty()) {
            setenv("TMPDIR", temporary.c_str(), 1);
        }
        execv(USBAUDIO_SIM_BINARY, argv.data());
        _exit(127);
    }
    return pid;
}

// The name of a machine folder of the process in folder (the temporary folder); "" when there is none.
std::string MachineFolderOf(pid_t pid, const std::filesystem::path& folder = std::filesystem::temp_directory_path())
{
    const std::string prefix = "usbaudio-machine-" + std::to_string(pid) + "-";
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) {
            return e.path().filename().string();
        }
    }
    return "";
}

// What runs killed outright leave, and what live runs hold, in a folder of the test's own that is the runs'
// temporary folder (TMPDIR), so that no other run's clean-up meets them.
class Leftovers : public ToolUse {
protected:
    void SetUp() override
    {
        ToolUse::SetUp();
        std::filesystem::create_directories(Temporary());
    }
    void TearDown() override
    {
        for (const pid_t pid : m_started) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ToolUse::TearDown();
    }
    std::string Temporary() const { return Path("tmp"); }
    // The tool with that temporary folder, in the PID namespace given (a command that runs the rest in one).
    ToolRun ToolIn(const std::string& arguments, const std::string& namespaced = "") const
    {
        return tooltest::Shell("TMPDIR=" + Quoted(Temporary()) + " " + namespaced +
                               tooltest::ToolCommand(arguments) + " 2>&1");
    }
    // A run of the tool (its stderr to the file given) once it has made the machine folder it streams in (its name
    // in *folder; the descriptor walk's, made and removed before, lasts far less than a second).
    pid_t Start(const std::vector<std::string>& arguments, std::string* folder,
                const std::string& stderrFile = "/dev/null")
    {
        const pid_t pid = StartTool(arguments, "/dev/null", stderrFile, Temporary());
        m_started.push_back(pid);
        folder->clear();
        for (int i = 0, same = 0; i < 600 && same < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string now = MachineFolderOf(pid, Temporary());
            same = !now.empty() && now == *folder ? same + 1 : 0;
            *folder = now;
        }
        return pid;
    }
    // A run recording on the host's clock into out for half a minute.
    pid_t Recording(const std::string& out, std::string* folder)
    {
        return Start({"record", "--speed", "realtime", "--seconds", "30", out}, folder);
    }
    // The names of the test folder's hidden files and of the machine folders in the temporary folder.
    std::set<std::string> Hidden() const
    {
        std::set<std::string> hidden;
        for (const auto& [name, bytes] : Contents()) {
            if (name[0] == '.') {
                hidden.insert(name);
            }
        }
        return hidden;
    }
    std::set<std::string> MachineFolders() const
    {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Temporary())) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

private:
    std::vector<pid_t> m_started;
};

// A run stopped by SIGTERM removes its machine's folder and no other (not one that a run of the same process id in
// another PID namespace holds), says on stderr which outputs it did not write (each left as it was) and still ends
// by the signal.
TEST_F(Leftovers, MachineFoldersGoWithASignal)
{
    std::ofstream(Path("out.wav")) << "kept";
    std::string folder;
    const pid_t run = Start({"record", "--speed", "realtime", "--seconds", "30", "--registry", Path("machine.reg"),
                             Path("out.wav")},
                            &folder, Path("stderr.txt"));
    ASSERT_NE(folder, "") << "the run made no machine folder";
    const std::string same = "usbaudio-machine-" + std::to_string(run) + "-Same00";
    std::filesystem::create_directories(Temporary() + "/" + same);
    const int hold = platform::CreateHeld(Temporary() + "/" + same + "/lock");
    ASSERT_GE(hold, 0) << std::strerror(errno);
    kill(run, SIGTERM);
    int status = 0;
    waitpid(run, &status, 0);
    close(hold);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(MachineFolders(), std::set<std::string>{same});
    const std::string said = Text(Path("stderr.txt"));
    EXPECT_NE(said.find("usbaudio-sim: stopped by SIGTERM before the run ended: nothing was written to "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(Path("out.wav")), std::string::npos) << said;
    EXPECT_NE(said.find(Path("machine.reg")), std::string::npos) << said;
    std::map<std::string, std::string> left;
    for (const auto& [name, bytes] : Contents()) {
        if (name.rfind("tmp/", 0) != 0) {
            left[name] = bytes;
        }
    }
    EXPECT_EQ(left.size(), 2u) << "a file appeared beside the output";
    EXPECT_EQ(left.count("out.wav") != 0 ? left.at("out.wav") : "", "kept");
}

// A later run removes what a run killed outright left, and only what it proves is such: a temporary or machine
// folder of the forms the tool makes that no live process holds (the kernel let go of the dead run's lock), in its
// outputs' folders and the temporary folder. A file the run reads or writes stays, even of such a form or in such a
// folder (a leftover being recovered), and so does what a live process holds and what older versions left, which
// no lock ever held: a dead PID proves nothing.
TEST_F(Leftovers, ACleanUpRemovesOnlyWhatNoLiveProcessHolds)
{
    namespace fs = std::filesystem;
    std::string killedFolder;
    const pid_t killed = Recording(Path("killed.wav"), &killedFolder);
    ASSERT_NE(killedFolder, "") << "the run made no machine folder";
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    const std::string k = std::to_string(killed);
    for (const std::string& name : {".out.wav.usbaudio-" + k + "-0.tmp", ".machine.reg.usbaudio-" + k + "-1.tmp",
                                   ".out.wav.usbaudio-" + k + "-0", ".out.wav.usbaudio-" + k + "-x.tmp"}) {
        std::ofstream(Path(name)) << "half";
    }
    Wav(".rec.wav.usbaudio-" + k + "-2.tmp", {2, 48000, 16, false, 0}, 0.1);
    const std::string old = "usbaudio-machine-" + k + "-Old000";
    const std::string recovered = "usbaudio-machine-" + k + "-Ini000";
    fs::create_directories(Temporary() + "/" + old + "/Windows");
    fs::create_directories(Temporary() + "/" + recovered + "/Windows");
    std::ofstream(Temporary() + "/" + recovered + "/lock");
    std::ofstream(Temporary() + "/" + recovered + "/Windows/RX7731.INI") << "[VERSION]\nVersion=1\n";
    platform::TemporaryFile held;  // as a live run holds its own
    ASSERT_TRUE(held.Create(Path("out.wav"))) << std::strerror(errno);
    const std::string heldName = std::filesystem::path(held.Path()).filename().string();

    const ToolRun run = ToolIn("play --ini " + Quoted(Temporary() + "/" + recovered + "/Windows/RX7731.INI") +
                               " --registry " + QuotedPath("machine.reg") + " --device-output " +
                               QuotedPath("out.wav") + " " + QuotedPath(".rec.wav.usbaudio-" + k + "-2.tmp"));
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(Hidden(), (std::set<std::string>{".out.wav.usbaudio-" + k + "-0", ".out.wav.usbaudio-" + k + "-x.tmp",
                                               ".rec.wav.usbaudio-" + k + "-2.tmp", heldName}));
    EXPECT_EQ(MachineFolders(), (std::set<std::string>{old, recovered}));
    // A registry file of a temporary's form is loaded, not removed first: its values are kept.
    const std::string registry = Path(".r.txt.usbaudio-" + k + "-3.tmp");
    std::ofstream(registry, std::ios::binary) << "[\\Registry\\Machine\\Kept]\n\"a\"=dword:00000001\n";
    const ToolRun info = ToolIn("info --registry " + Quoted(registry));
    EXPECT_EQ(info.code, 0) << info.output;
    platform::RegistryHive hive;
    std::string error;
    ASSERT_TRUE(hive.Load(registry, &error)) << error;
    EXPECT_TRUE(hive.GetValue(u"\\Registry\\Machine\\Kept", u"a").has_value()) << Text(registry);
}

// A run in a PID namespace of its own sees none of the processes outside it: a PID it cannot see is no dead
// process. The temporary a live process holds beside its output and a live run's machine folder stay; what no one
// holds goes.
TEST_F(Leftovers, ACleanUpInAnotherPidNamespaceKeepsWhatLiveRunsHold)
{
    if (!tooltest::CanSeparatePids()) {
        GTEST_SKIP() << "no PID namespace of our own (unshare -r -p -f --mount-proc)";
    }
    std::string liveFolder;
    Recording(Path("live.wav"), &liveFolder);
    ASSERT_NE(liveFolder, "") << "the run made no machine folder";
    platform::TemporaryFile held;
    ASSERT_TRUE(held.Create(Path("out.wav"))) << std::strerror(errno);
    const std::string heldName = std::filesystem::path(held.Path()).filename().string();
    std::ofstream(Path(".out.wav.usbaudio-1-0.tmp")) << "half";
    const ToolRun run = ToolIn("tone --seconds 0.01 " + QuotedPath("out.wav"), "unshare -r -p -f --mount-proc ");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(Hidden(), std::set<std::string>{heldName});
    EXPECT_EQ(MachineFolders(), std::set<std::string>{liveFolder});
}

// Runs the tool as StartTool starts it, to its end; its exit code (128 and the signal when one ended it).
int RunWithStreams(const std::vector<std::string>& arguments, const std::string& out, const std::string& err)
{
    const pid_t pid = StartTool(arguments, out, err);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A standard stream closed when the tool starts stays closed to it: no file of the tool's or the machine's (its
// pool's memory) takes its number, a report due on a closed stdout is a failed write (exit 1, said on stderr when
// that is open; the registry is then not saved), and a closed stderr only silences the messages.
TEST_F(ToolUse, ClosedStandardStreamsStayClosed)
{
    std::ofstream(Path("machine.reg"), std::ios::binary) << "[\\Registry\\Machine\\Kept]\n\"a\"=dword:00000001\n";
    const std::vector<std::vector<std::string>> commands = {
        {"info", "--device", "chip7242"},
        {"info", "--set", "volume=-6", "--registry", Path("machine.reg")},
        {"info", "--device", "chip7250", "--json"},
    };
    struct Closed {
        bool stdoutOpen;
        bool stderrOpen;
    } closings[] = {{false, true}, {true, false}, {false, false}};
    for (const auto& command : commands) {
        for (const Closed& closed : closings) {
            std::string said;
            for (const std::string& a : command) {
                said += " " + a;
            }
            SCOPED_TRACE(said + (closed.stdoutOpen ? "" : " >&-") + (closed.stderrOpen ? "" : " 2>&-"));
            const auto before = Contents();
            const std::string out = closed.stdoutOpen ? Path("stdout.txt") : "";
            const std::string err = closed.stderrOpen ? Path("stderr.txt") : "";
            const int code = RunWithStreams(command, out, err);
            std::map<std::string, std::string> after = Contents();
            const std::string reported = after["stdout.txt"];
            const std::string messages = after["stderr.txt"];
            after.erase("stdout.txt");
            after.erase("stderr.txt");
            if (!closed.stdoutOpen) {
                EXPECT_EQ(code, 1);
                EXPECT_EQ(after, before) << "a file changed";
                if (closed.stderrOpen) {
                    EXPECT_NE(messages.find("usbaudio-sim: the standard output could not be written"),
                              std::string::npos)
                        << messages;
                }
            } else {
                EXPECT_EQ(code, 0);
                EXPECT_NE(reported.find(command.back() == "--json" ? "\"filters\"" : "filter \"GlobalTopo\""),
                          std::string::npos)
                    << reported;
            }
            std::filesystem::remove(Path("stdout.txt"));
            std::filesystem::remove(Path("stderr.txt"));
        }
    }
}

// A "speed" beside the descriptors that is not there yet is the descriptors' folder's whichever way the output
// reaches that folder: through a second mount of it too. The run is refused and makes no file there.
TEST_F(ToolUse, ASecondMountOfTheDescriptorsFolderIsTheFolder)
{
    if (!tooltest::CanMountApart()) {
        GTEST_SKIP() << "no mount namespace of our own";
    }
    namespace fs = std::filesystem;
    const std::string pad = std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/";
    fs::create_directories(Path("dev"));
    fs::create_directories(Path("alias"));
    fs::copy_file(pad + "descriptors", Path("dev/descriptors"));
    Wav("in.wav", {4, 48000, 16, false, 0x33}, 0.1);  // a file the device plays
    const auto before = Contents();
    const std::string play = tooltest::ToolCommand("play --descriptors " + QuotedPath("dev/descriptors") +
                                                   " --string 80=Pad --device-output " + QuotedPath("alias/speed") +
                                                   " " + QuotedPath("in.wav"));
    // The commands for the shell in the namespace, quoted as one word for the shell that starts it.
    const std::string inNamespace = "mount --bind " + QuotedPath("dev") + " " + QuotedPath("alias") + " && " + play;
    const ToolRun run = tooltest::Shell("unshare -rm sh -c " + Quoted(inNamespace) + " 2>&1");
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("alias/speed: the output --device-output is the input \"speed\" beside --descriptors"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Contents(), before);
}

// A file of another user in a sticky folder cannot be replaced by us (the kernel refuses the rename over it unless
// we may act for any owner): the run is refused before it begins and the file kept; our own file there is written.
// The other user runs a copy of the tool (one file: the libraries it loads lie in the system's folders) in a folder
// it may reach, wherever the clone and the temporary folder lie.
TEST_F(ToolUse, AnotherUsersFileInAStickyFolderIsRefusedBeforeTheRun)
{
    if (!tooltest::CanRunAsNobody()) {
        GTEST_SKIP() << tooltest::kNoSecondUser;
    }
    std::string why;
    const std::unique_ptr<TempFolder> open = tooltest::OpenToOthers(&why);
    if (open == nullptr) {
        GTEST_SKIP() << "no folder another user may reach and run the tool from: " << why;
    }
    const std::string tool = open->File("usbaudio-sim");
    std::filesystem::copy_file(USBAUDIO_SIM_BINARY, tool);
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    const std::string temporary = open->File("tmp");  // the other user's temporary folder
    std::filesystem::create_directories(temporary);
    ASSERT_EQ(chown(temporary.c_str(), 65534, 65534), 0);
    const std::string sticky = open->File("sticky");
    std::filesystem::create_directories(sticky);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    std::ofstream(sticky + "/theirs.wav") << "theirs";
    ASSERT_EQ(chmod((sticky + "/theirs.wav").c_str(), 0666), 0);
    std::ofstream(sticky + "/ours.wav") << "ours";
    ASSERT_EQ(chown((sticky + "/ours.wav").c_str(), 65534, 65534), 0);
    auto toneAsNobody = [&](const std::string& out) {
        return tooltest::Shell("cd " + Quoted(open->Path().string()) + " && TMPDIR=" + Quoted(temporary) + " " +
                               tooltest::kAsNobody + tooltest::ToolCommand("tone --seconds 0.01 " + Quoted(out), tool) + " 2>&1");
    };
    ToolRun run = toneAsNobody(sticky + "/theirs.wav");
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("sticky/theirs.wav: cannot be replaced: it belongs to another user in a folder where "
                              "only a file's owner may replace it"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Text(sticky + "/theirs.wav"), "theirs");
    run = toneAsNobody(sticky + "/ours.wav");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(Text(sticky + "/ours.wav"), "ours");
}

// A folder that takes new files but lets none be renamed or removed (append-only): an output there, the registry
// file among them, is refused before the run and nothing is made there. One that becomes so while the run streams
// fails the output (exit 1) and says which temporary is left, and where.
TEST_F(ToolUse, AnAppendOnlyFolderIsRefusedOrWhatIsLeftThereSaid)
{
    const std::string folder = Path("append");
    std::filesystem::create_directories(folder);
    auto appendOnly = [&](bool on) {
        return tooltest::Shell("chattr " + std::string(on ? "+a " : "-a ") + Quoted(folder) + " 2>&1");
    };
    if (appendOnly(true).code != 0) {
        GTEST_SKIP() << "no append-only folder here (chattr +a needs CAP_LINUX_IMMUTABLE and a file system that keeps "
                        "the attribute)";
    }
    struct Undo {
        std::function<void()> undo;
        ~Undo() { undo(); }
    } undo{[&] { appendOnly(false); }};
    const std::string out = folder + "/out.wav";
    const std::string registry = folder + "/machine.reg";
    for (const std::string& arguments : {"tone " + Quoted(out), "info --registry " + Quoted(registry)}) {
        const ToolRun run = Tool(arguments);
        EXPECT_EQ(run.code, 2) << arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(": its folder is append-only: it takes new files but lets none be renamed or "
                                  "removed, so no output can take its place there"),
                  std::string::npos)
            << run.output;
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << arguments;
    }
    appendOnly(false);
    struct Case {
        std::vector<std::string> arguments;
        std::string says;  // before what is left
    } cases[] = {
        {{"record", "--speed", "realtime", "--seconds", "2", out},
         out + ": could not be put in place (Operation not permitted); nothing was written; "},
        {{"record", "--speed", "realtime", "--seconds", "2", "--registry", registry, Path("out.wav")},
         "--registry " + registry + ": not saved: it could not be written (Operation not permitted); "},
    };
    for (const Case& c : cases) {
        const pid_t run = StartTool(c.arguments, "/dev/null", Path("stderr.txt"));
        // Its outputs were checked before its machine was made.
        for (int i = 0; i < 600 && MachineFolderOf(run).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        appendOnly(true);
        int status = 0;
        waitpid(run, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            left.push_back(e.path().string());
        }
        ASSERT_EQ(left.size(), 1u) << "one temporary is left";
        const std::string said = Text(Path("stderr.txt"));
        EXPECT_NE(said.find(c.says + left[0] + " is left there (it cannot be removed: Operation not permitted)"),
                  std::string::npos)
            << said;
        appendOnly(false);
        std::filesystem::remove(left[0]);
    }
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
