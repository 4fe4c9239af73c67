// The tool as a person runs it: exit codes and messages for the files it is given (a registry file that does not
// parse is named with its line and left as it is; paths that cannot be saved, FIFOs and devices are refused
// without waiting), --set values outside a control's range, formats an endpoint does not offer, recordings of
// exactly the length asked for, errors on stderr, writes that fail, and the README's examples as written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "host_files.h"
#include "tool_run.h"

namespace {

using tooltest::Quoted;
using tooltest::Text;
using tooltest::Tool;
using tooltest::ToolRun;
using ToolCli = tooltest::ToolFolder;

TEST_F(ToolCli, RegistryFileThatDoesNotParseIsNamedAndLeftAsItIs)
{
    std::string deep = "[\\Registry";
    for (int i = 0; i < 200000; ++i) {
        deep += "\\k";
    }
    struct Case {
        std::string text;
        const char* says;
    } cases[] = {
        {"[\\Registry\\Machine\\X]\n\"a\"=dword:00000001\n\"b\"=dword:zz\n", "line 3"},
        {"[\\Registry\\Machine\\X]\n\"a\"=dword:123456789\n", "line 2"},
        {"[\\Registry\\Machine\\X]\n\"a\"=hex(3):1,2,xyz\n", "line 2"},
        {"[\\Registry\\Machine\\X\n", "line 1"},
        {"\"a\"=sz:text\n", "line 1"},
        // What the machine cannot keep: keys it never saves again, a nesting deeper than Windows holds.
        {"[\\Registry\\Machine\\X]\n\"a\"=dword:1\n[\\Other\\Y]\n\"b\"=dword:2\n",
         "line 3: a key outside \\Registry (the machine keeps and saves only keys below it)"},
        {deep + "]\n\"a\"=dword:1\n", "line 1: a key nested deeper than 512 levels"},
        {"[\\Registry\\" + std::string(300, 'n') + "]\n", "line 1: a key name longer than 255 characters"},
    };
    for (const Case& c : cases) {
        const std::string file = Path("bad.reg");
        std::ofstream(file, std::ios::binary) << c.text;
        const ToolRun run = Tool("info --registry " + Quoted(file));
        EXPECT_EQ(run.code, 2) << c.text.substr(0, 80) << run.output;
        EXPECT_NE(run.output.find(file + ": " + c.says), std::string::npos) << run.output;
        EXPECT_EQ(Text(file), c.text) << "the file was written over";
    }
}

TEST_F(ToolCli, RegistryPathsThatCannotBeSavedAndInputsThatAreNotFiles)
{
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string arguments;
        const char* says;
    } cases[] = {
        {"info --registry " + Quoted(dir.string()), "is a folder"},
        {"info --registry " + QuotedPath("missing/folder.reg"), "folder does not exist"},
        {"info --registry " + Quoted(fifo), "is not a regular file"},
        {"info --descriptors /dev/zero", "/dev/zero: is not a regular file"},
        {"info --descriptors " + Quoted(fifo), "is not a regular file"},
        {"play " + Quoted(fifo), "is not a regular file"},
        {"record --device-input /dev/zero " + QuotedPath("out.wav"), "is not a regular file"},
        {"record " + Quoted(dir.string()), "is a folder"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool(c.arguments);
        EXPECT_EQ(run.code, 2) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
    }
}

TEST_F(ToolCli, RegistryIsSavedAndLoadedAgain)
{
    const std::string file = Path("machine.reg");
    ToolRun run = Tool("info --registry " + Quoted(file) + " --set volume=-6");
    ASSERT_EQ(run.code, 0) << run.output;
    const std::string saved = Text(file);
    EXPECT_NE(saved.find("FriendlyName"), std::string::npos);
    run = Tool("info --registry " + Quoted(file));
    ASSERT_EQ(run.code, 0) << run.output;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), "machine.reg") << "left beside the file";
    }
}

TEST_F(ToolCli, SetSaysWhatWasAppliedAndMuteTakesZeroOrOne)
{
    ToolRun run = Tool("info --set volume=-100");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("volume -100 dB on node 1 on the path of \"Headphones\": the device took -64 dB"),
              std::string::npos)
        << run.output;
    run = Tool("info --set mute=2");
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("mute takes 0 or 1"), std::string::npos) << run.output;
}

// tone says the frequency it made as it was given, however near the largest the rate allows.
TEST_F(ToolCli, ToneSaysTheFrequencyItMade)
{
    for (const std::string frequency : {"1000", "440.5", "23999.999"}) {
        const ToolRun run = Tool("tone --seconds 0.01 --frequency " + frequency + " " + QuotedPath("out.wav"));
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_NE(run.output.find(" of a " + frequency + " Hz sine into "), std::string::npos) << run.output;
    }
}

TEST_F(ToolCli, PlayAndRecordInTheEndpointsFormats)
{
    std::string error;
    // The 4-channel render endpoint of the real controller offers mask 0x33 only.
    const std::string quad = Path("quad.wav");
    ASSERT_TRUE(tool::WriteWav(quad, {4, 48000, 16, false, 0}, std::vector<uint8_t>(4 * 2 * 4800, 1), &error)) << error;
    const std::string pad =
        Quoted(std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/descriptors") + " --string 80=Pad";
    ToolRun run = Tool("play --descriptors " + pad + " " + Quoted(quad));
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("mask 0x33"), std::string::npos) << run.output;
    // A repeatable option takes one value each time: the file after it, with an option after the file, is still
    // the file to play.
    run = Tool("play --descriptors " + pad + " --set volume=-6 " + Quoted(quad) + " --device-output " +
               QuotedPath("got.wav"));
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("mask 0x33"), std::string::npos) << run.output;

    // A file no offered format fits: exit 2 with the offered formats.
    const std::string deep = Path("deep.wav");
    ASSERT_TRUE(tool::WriteWav(deep, {2, 48000, 24, false, 0x3}, std::vector<uint8_t>(6 * 480, 1), &error)) << error;
    run = Tool("play " + Quoted(deep));
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("fits no format"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("2 ch 16/16 bit PCM 44100 Hz mask 0x3"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("2 ch 16/16 bit PCM 48000 Hz mask 0x3"), std::string::npos) << run.output;

    // Exactly S x rate frames, at both ends of the same device.
    const std::string recorded = Path("recorded.wav");
    for (const std::string& device : {std::string(""), "--descriptors " + pad}) {
        run = Tool("record " + device + " --seconds 1 " + Quoted(recorded));
        ASSERT_EQ(run.code, 0) << run.output;
        tool::PcmLayout layout;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(tool::ReadWav(recorded, &layout, &bytes, &error)) << error;
        EXPECT_EQ(bytes.size() / layout.BlockAlign(), 48000u) << device;
    }
}

}  // namespace

TEST_F(ToolCli, AsioNeedsADeviceThatServesAsioAndIntegerSamples)
{
    std::string error;
    const std::string in = Path("in.wav");
    ASSERT_TRUE(tool::WriteWav(in, {2, 48000, 16, false, 0}, std::vector<uint8_t>(4 * 480, 1), &error)) << error;
    ToolRun run = Tool("asio " + Quoted(in) + " " + QuotedPath("out.wav"));
    EXPECT_EQ(run.code, 3) << run.output;
    EXPECT_NE(run.output.find("no endpoint the driver serves to ASIO"), std::string::npos) << run.output;

    const std::string floats = Path("float.wav");
    ASSERT_TRUE(tool::WriteWav(floats, {2, 48000, 32, true, 0}, std::vector<uint8_t>(8 * 480, 0), &error)) << error;
    run = Tool("asio --device asio-interface " + Quoted(floats) + " " + QuotedPath("out.wav"));
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("16, 24 and 32-bit integer samples"), std::string::npos) << run.output;
}

// Errors go to stderr: what a device's descriptors show goes to stdout (the JSON view's report keeps its error as
// data), why it does not start to stderr (exit 3); a bad input leaves stdout empty.
TEST_F(ToolCli, ErrorsGoToStderr)
{
    const std::string pad =
        "--descriptors " + Quoted(std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/descriptors");
    const char* why = "usbaudio-sim: no identification string (index 0x50 or 0x32)";
    for (const std::string& view : {std::string("info "), std::string("info --json ")}) {
        const ToolRun out = Tool(view + pad, false);
        const ToolRun err = tooltest::ToolWithStdout(view + pad, "/dev/null");
        EXPECT_EQ(out.code, 3) << out.output;
        EXPECT_EQ(err.code, 3) << err.output;
        EXPECT_NE(out.output.find("VID_054C&PID_0CE6"), std::string::npos) << out.output;
        EXPECT_NE(err.output.find(why), std::string::npos) << err.output;
    }
    EXPECT_EQ(Tool("info " + pad, false).output.find("identification string"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(Tool("info --json " + pad, false).output).contains("error"));
    const ToolRun bad = Tool("play " + QuotedPath("missing.wav"), false);
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.output, "");
}

// A write that fails is a failure (exit 1, said on stderr), never success: stdout that takes nothing (a full
// device), after which the registry is not saved; an output file that cannot be written whole (the file size
// limit stands for a full disk), which is then not there, and a file of its name keeps what it held.
TEST_F(ToolCli, WriteFailuresAreFailures)
{
    const std::string registry = Path("machine.reg");
    for (const std::string& arguments : {"info --json --registry " + Quoted(registry), std::string("info --dot"),
                                         std::string("info"), std::string("devices"), std::string("help")}) {
        const ToolRun run = tooltest::ToolWithStdout(arguments, "/dev/full");
        EXPECT_EQ(run.code, 1) << arguments << "\n" << run.output;
        EXPECT_NE(run.output.find("usbaudio-sim: the standard output could not be written"), std::string::npos)
            << arguments << "\n" << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(registry)) << "a run that failed saved the registry";

    const std::string out = Path("out.wav");
    for (const bool existing : {false, true}) {
        if (existing) {
            std::ofstream(out) << "kept";
        }
        const ToolRun run =
            tooltest::Shell("ulimit -f 8; trap '' XFSZ; " + tooltest::ToolCommand("tone " + Quoted(out)) + " 2>&1");
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_NE(run.output.find(out + ": could not be written whole (File too large); nothing was written"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(Contents(), (existing ? std::map<std::string, std::string>{{"out.wav", "kept"}}
                                        : std::map<std::string, std::string>{}));
    }
}

// On a full disk every output fails alike: exit 1 with the system's reason, the file there keeps its bytes and no
// temporary is left beside it; the registry file as much as a WAV file.
TEST_F(ToolCli, AFullDiskFailsEveryOutputAlike)
{
    if (!tooltest::CanMountApart()) {
        GTEST_SKIP() << "no mount namespace of our own";
    }
    // A file system of two pages, both taken by the files already there.
    const std::string disk = Path("disk");
    std::filesystem::create_directories(disk);
    std::ofstream(Path("machine.reg"), std::ios::binary) << "[\\Registry\\Machine\\Kept]\n\"a\"=dword:00000001\n";
    struct Case {
        std::string arguments;
        std::string says;
    } cases[] = {
        {"tone " + Quoted(disk + "/out.wav"),
         disk + "/out.wav: could not be written whole (No space left on device); nothing was written"},
        {"info --registry " + Quoted(disk + "/machine.reg"),
         "--registry " + disk + "/machine.reg: not saved: it could not be written (No space left on device)"},
    };
    for (const Case& c : cases) {
        // The commands for the shell in the namespace, its paths quoted for it; then that shell's command line
        // quoted as one word for the shell that starts it.
        const std::string inNamespace =
            "mount -t tmpfs -o size=8k tmpfs " + Quoted(disk) + " && printf kept > " + Quoted(disk + "/out.wav") +
            " && cp " + QuotedPath("machine.reg") + " " + Quoted(disk + "/") + " && " +
            tooltest::ToolCommand(c.arguments) + " >/dev/null; echo \"exit $?\"; ls -A " + Quoted(disk) + "; cat " +
            Quoted(disk + "/out.wav") + "; echo; cat " + Quoted(disk + "/machine.reg");
        const ToolRun run = tooltest::Shell("unshare -rm sh -c " + Quoted(inNamespace) + " 2>&1");
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find("exit 1\nmachine.reg\nout.wav\nkept\n" + Text(Path("machine.reg"))),
                  std::string::npos)
            << c.arguments << "\n" << run.output;
    }
}

// Every example of the README (each `usbaudio-sim ...` in its text) runs as written, from the project's folder.
TEST(ToolReadme, EveryExampleRuns)
{
    const auto root = std::filesystem::path(USBAUDIO_TEST_DATA).parent_path().parent_path();
    const std::string readme = tooltest::Text((root / "README.md").string());
    const std::regex example("`usbaudio-sim ([^`]*)`");
    size_t examples = 0;
    for (auto m = std::sregex_iterator(readme.begin(), readme.end(), example); m != std::sregex_iterator(); ++m) {
        std::string arguments = (*m)[1];
        std::replace(arguments.begin(), arguments.end(), '\n', ' ');  // a span broken over lines is one command
        SCOPED_TRACE(arguments);
        ++examples;
        const ToolRun run = tooltest::Shell("cd " + Quoted(root.string()) + " && " +
                                            tooltest::ToolCommand(arguments) + " 2>&1 >/dev/null");
        EXPECT_EQ(run.code, 0) << run.output;
    }
    EXPECT_GT(examples, 0u);
}
