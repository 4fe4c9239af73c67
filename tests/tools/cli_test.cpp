// The tool as a person runs it: exit codes and messages for the files it is given (a registry file that does not
// parse is named with its line and left as it is; paths that cannot be saved, FIFOs and devices are refused
// without waiting), --set values outside a control's range, formats an endpoint does not offer, and recordings
// of exactly the length asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_files.h"

namespace {

struct ToolRun {
    int code;
    std::string output;  // stdout and stderr
};

// Runs the tool with the arguments (a shell word list); a run that takes more than 120 s is killed.
ToolRun Tool(const std::string& arguments)
{
    const std::string command = "timeout 120 " + std::string(USBAUDIO_SIM_BINARY) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ToolRun run{-1, ""};
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ToolCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() / ("usbaudio-cli-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Path(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
};

TEST_F(ToolCli, RegistryFileThatDoesNotParseIsNamedAndLeftAsItIs)
{
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"[\\Registry\\Machine\\X]\n\"a\"=dword:00000001\n\"b\"=dword:zz\n", "line 3"},
        {"[\\Registry\\Machine\\X]\n\"a\"=dword:123456789\n", "line 2"},
        {"[\\Registry\\Machine\\X]\n\"a\"=hex(3):1,2,xyz\n", "line 2"},
        {"[\\Registry\\Machine\\X\n", "line 1"},
        {"\"a\"=sz:text\n", "line 1"},
    };
    for (const Case& c : cases) {
        const std::string file = Path("bad.reg");
        std::ofstream(file, std::ios::binary) << c.text;
        const ToolRun run = Tool("info --registry " + file);
        EXPECT_EQ(run.code, 2) << c.text << run.output;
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
        {"info --registry " + dir.string(), "is a folder"},
        {"info --registry " + Path("missing/folder.reg"), "folder does not exist"},
        {"info --registry " + fifo, "is not a regular file"},
        {"info --descriptors /dev/zero", "/dev/zero: is not a regular file"},
        {"info --descriptors " + fifo, "is not a regular file"},
        {"play " + fifo, "is not a regular file"},
        {"record --device-input /dev/zero " + Path("out.wav"), "is not a regular file"},
        {"record " + dir.string(), "is a folder"},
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
    ToolRun run = Tool("info --registry " + file + " --set volume=-6");
    ASSERT_EQ(run.code, 0) << run.output;
    const std::string saved = Text(file);
    EXPECT_NE(saved.find("FriendlyName"), std::string::npos);
    run = Tool("info --registry " + file);
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));
}

TEST_F(ToolCli, SetSaysWhatWasAppliedAndMuteTakesZeroOrOne)
{
    ToolRun run = Tool("info --set volume=-100");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("volume -100 dB on node 1 on the path of \"Headphones\": -64 dB applied"), std::string::npos) << run.output;
    run = Tool("info --set mute=2");
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("mute takes 0 or 1"), std::string::npos) << run.output;
}

TEST_F(ToolCli, PlayAndRecordInTheEndpointsFormats)
{
    std::string error;
    // The 4-channel render endpoint of the real controller offers mask 0x33 only.
    const std::string quad = Path("quad.wav");
    ASSERT_TRUE(tool::WriteWav(quad, {4, 48000, 16, false, 0}, std::vector<uint8_t>(4 * 2 * 4800, 1), &error)) << error;
    const std::string pad = std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/descriptors --string 80=Pad";
    ToolRun run = Tool("play --descriptors " + pad + " " + quad);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("mask 0x33"), std::string::npos) << run.output;

    // A file no offered format fits: exit 2 with the offered formats.
    const std::string deep = Path("deep.wav");
    ASSERT_TRUE(tool::WriteWav(deep, {2, 48000, 24, false, 0x3}, std::vector<uint8_t>(6 * 480, 1), &error)) << error;
    run = Tool("play " + deep);
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("fits no format"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("2 ch 16/16 bit PCM 44100 Hz mask 0x3"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("2 ch 16/16 bit PCM 48000 Hz mask 0x3"), std::string::npos) << run.output;

    // Exactly S x rate frames, at both ends of the same device.
    const std::string recorded = Path("recorded.wav");
    for (const std::string& device : {std::string(""), "--descriptors " + pad}) {
        run = Tool("record " + device + " --seconds 1 " + recorded);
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
    ToolRun run = Tool("asio " + in + " " + Path("out.wav"));
    EXPECT_EQ(run.code, 3) << run.output;
    EXPECT_NE(run.output.find("no endpoint the driver serves to ASIO"), std::string::npos) << run.output;

    const std::string floats = Path("float.wav");
    ASSERT_TRUE(tool::WriteWav(floats, {2, 48000, 32, true, 0}, std::vector<uint8_t>(8 * 480, 0), &error)) << error;
    run = Tool("asio --device asio-interface " + floats + " " + Path("out.wav"));
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("16, 24 and 32-bit integer samples"), std::string::npos) << run.output;
}
