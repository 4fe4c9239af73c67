// The registry file as the tool keeps it: a device's strings are values in it and never its structure, text that
// is not UTF-8 is refused rather than read as something else, a symbolic link to the file is written through and
// stays a link, and a save that fails leaves the file as it was, with exit 1 and the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <set>

#include "platform/host/kernel_host.h"
#include "platform/host/registry_hive.h"
#include "platform/registry.h"
#include "tool_run.h"

namespace {

using tooltest::Quoted;
using tooltest::Text;
using tooltest::Tool;
using tooltest::ToolRun;
using RegistryFile = tooltest::ToolFolder;

// The gamepad's descriptors, as one shell word.
const std::string kPad = Quoted(std::string(USBAUDIO_TEST_DATA) + "/realdev/uac1-gamepad-054c-0ce6/descriptors");

// Every value of a hive, by key path and name.
std::map<std::pair<std::u16string, std::u16string>, platform::RegistryValue> Values(
    const platform::RegistryHive& hive)
{
    std::map<std::pair<std::u16string, std::u16string>, platform::RegistryValue> values;
    std::vector<std::u16string> pending{u"\\Registry"};
    while (!pending.empty()) {
        const std::u16string key = pending.back();
        pending.pop_back();
        for (const auto& name : hive.ValueNames(key)) {
            values[{key, name}] = *hive.GetValue(key, name);
        }
        for (const auto& sub : hive.SubKeyNames(key)) {
            pending.push_back(key + u"\\" + sub);
        }
    }
    return values;
}

// The value named so under whichever key holds it; none when no key or more than one does.
std::optional<platform::RegistryValue> Only(const platform::RegistryHive& hive, const std::u16string& name)
{
    std::optional<platform::RegistryValue> found;
    for (const auto& [at, value] : Values(hive)) {
        if (at.second == name) {
            if (found) {
                return std::nullopt;
            }
            found = value;
        }
    }
    return found;
}

std::vector<uint8_t> Terminated(const std::u16string& text)
{
    std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

// Where a symbolic link leads; "(no link)" for anything else.
std::string LinkTarget(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path to = std::filesystem::read_symlink(path, ec);
    return ec ? "(no link)" : to.string();
}

std::set<std::string> Names(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The product string with lines that read as a section and a value: the file keeps it as the device's
// FriendlyName, makes no key of it, and loads again in the next run; the info view shows it on one line, whole (as
// long as a string descriptor holds it).
TEST_F(RegistryFile, DeviceStringsAreValuesNeverTheFilesStructure)
{
    const std::string file = Path("r.txt");
    for (const std::string product : {std::string("Evil\n[\\Registry\\Machine\\Injected]\n\"Pwned\"=dword:1"),
                                      std::string("Evil\nline"), std::string(120, 'L') + "-tail!"}) {
        std::filesystem::remove(file);
        ToolRun run = Tool("info --descriptors " + kPad + " --string 80=X --string " + Quoted("2=" + product) +
                           " --registry " + Quoted(file));
        ASSERT_EQ(run.code, 0) << run.output;
        // The text report keeps the string on its own line, each line break written as an escape.
        std::string shown;
        for (char c : product) {
            shown += c == '\n' ? std::string("\\x0A") : std::string(1, c);
        }
        EXPECT_NE(run.output.find("\n  string 2: " + shown + "\n"), std::string::npos) << run.output;
        platform::RegistryHive hive;
        std::string error;
        ASSERT_TRUE(hive.Load(file, &error)) << error << "\n" << Text(file);
        EXPECT_FALSE(hive.KeyExists(u"\\Registry\\Machine\\Injected")) << Text(file);
        EXPECT_FALSE(Only(hive, u"Pwned").has_value()) << Text(file);
        const auto friendly = Only(hive, u"FriendlyName");
        ASSERT_TRUE(friendly.has_value()) << Text(file);
        EXPECT_EQ(friendly->type, static_cast<ULONG>(REG_SZ));
        EXPECT_EQ(friendly->data, Terminated(platform::ToU16(product))) << Text(file);

        const std::string saved = Text(file);
        run = Tool("info --descriptors " + kPad + " --string 80=X --string " + Quoted("2=" + product) +
                   " --registry " + Quoted(file));
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_EQ(Text(file), saved) << "the same run saves the same file";
    }

    // A string that is not UTF-8 is refused, never read as '?', and the file stays as it was.
    const std::string saved = Text(file);
    const ToolRun run = Tool("info --descriptors " + kPad + " --string 80=X --string " + Quoted("2=Ab\xff\xfe") +
                             " --registry " + Quoted(file));
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("--string 2=: the text is not valid UTF-8"), std::string::npos) << run.output;
    EXPECT_EQ(Text(file), saved);
}

// A --registry path that is a symbolic link (a relative one, a link to a link) is written through: the file it
// leads to is saved and the links stay links. A link that leads nowhere a file can be made, or round in a loop,
// is refused with exit 2 and the reason, and left as it was.
TEST_F(RegistryFile, SymbolicLinksAreWrittenThroughOrRefused)
{
    std::filesystem::create_directory(dir / "real");
    ASSERT_EQ(symlink("real/machine.reg", Path("link.reg").c_str()), 0);
    ASSERT_EQ(symlink("link.reg", Path("chain.reg").c_str()), 0);
    for (const char* name : {"link.reg", "chain.reg"}) {
        const ToolRun run = Tool("info --registry " + QuotedPath(name) + " --set volume=-6");
        ASSERT_EQ(run.code, 0) << name << "\n" << run.output;
        EXPECT_EQ(LinkTarget(Path("link.reg")), "real/machine.reg") << name;
        EXPECT_EQ(LinkTarget(Path("chain.reg")), "link.reg") << name;
        EXPECT_EQ(Names(dir / "real"), std::set<std::string>{"machine.reg"}) << name;
        platform::RegistryHive hive;
        std::string error;
        EXPECT_TRUE(hive.Load(Path("real/machine.reg"), &error)) << error;
        EXPECT_TRUE(Only(hive, u"FriendlyName").has_value()) << name;
    }

    ASSERT_EQ(symlink("missing/folder/machine.reg", Path("nowhere.reg").c_str()), 0);
    ASSERT_EQ(symlink("loop.reg", Path("loop.reg").c_str()), 0);
    // A link into a folder that is not there, or one that loops, is refused before the run.
    struct Case {
        const char* name;
        const char* target;
        std::string says;
    } cases[] = {
        {"nowhere.reg", "missing/folder/machine.reg",
         ": leads to " + (dir / "missing/folder/machine.reg").string() + ", whose folder does not exist"},
        {"loop.reg", "loop.reg", ": is a symbolic link that leads round in a loop"},
    };
    for (const Case& c : cases) {
        const std::set<std::string> before = Names(dir);
        const ToolRun run = Tool("info --registry " + QuotedPath(c.name));
        EXPECT_EQ(run.code, 2) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find("--registry " + Path(c.name) + c.says), std::string::npos) << run.output;
        EXPECT_EQ(LinkTarget(Path(c.name)), c.target);
        EXPECT_EQ(Names(dir), before) << c.name;
    }
}

// A file that a text editor began with a UTF-8 byte-order mark loads as the text after it; the run keeps its
// values.
TEST_F(RegistryFile, AByteOrderMarkIsPassedOver)
{
    const std::string file = Path("marked.reg");
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF[\\Registry\\Machine\\Kept]\n\"a\"=dword:0000002a\n";
    const ToolRun run = Tool("info --registry " + Quoted(file));
    ASSERT_EQ(run.code, 0) << run.output;
    platform::RegistryHive hive;
    std::string error;
    ASSERT_TRUE(hive.Load(file, &error)) << error;
    const auto kept = hive.GetValue(u"\\Registry\\Machine\\Kept", u"a");
    ASSERT_TRUE(kept.has_value()) << Text(file);
    EXPECT_EQ(kept->data, (std::vector<uint8_t>{0x2a, 0, 0, 0}));
}

// A file that loads but that the run's own values would take past what a machine loads: the save fails, as every
// failed write of an output does, with exit 1 and its reason, and the file keeps every byte.
TEST_F(RegistryFile, RefusedSaveLeavesTheFileByteForByte)
{
    const std::string file = Path("big.reg");
    std::string text = "[\\Registry\\Machine\\Big]\n\"Blob\"=hex(3):00";
    const size_t size = (16u << 20) - 64;
    text.reserve(size);
    while (text.size() + 4 <= size) {
        text += ",ab";
    }
    text += "\n";
    std::ofstream(file, std::ios::binary) << text;
    const ToolRun run = Tool("info --registry " + Quoted(file));
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("--registry " + file + ": not saved: the registry's text would be "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("more than the 16 MiB a machine loads; the file is left as it is"), std::string::npos)
        << run.output;
    EXPECT_TRUE(Text(file) == text) << "the file was changed";
    EXPECT_EQ(Names(dir), std::set<std::string>{"big.reg"});
}

}  // namespace
