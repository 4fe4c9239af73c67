// The settings file import: real files in the machine's Windows folder read through the platform's file calls,
// the profile written to "Settings" and its subkeys, "IniVersion" gating the import.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/ini_file.h"
#include "core/settings_registry.h"
#include "core/usb_audio_device.h"
#include "support/driver_key_fixture.h"
#include "support/windows_folder.h"

namespace {

// Builds file text from lines, each ended with CR LF.
std::string Lines(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const auto& l : lines) {
        text += l + "\r\n";
    }
    return text;
}

// Widens each byte to a UTF-16LE code unit by appending a zero high byte, with no terminator, so
// it matches only ASCII text; for example, "A.INI" becomes 10 bytes.
std::vector<uint8_t> Utf16(const std::string& s)
{
    std::vector<uint8_t> out;
    for (char c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// The device object with its start-up import reachable from the test.
class ImportingDevice : public CUsbAudioDevice {
public:
    using CUsbAudioDevice::CUsbAudioDevice;
    using CUsbAudioDevice::ImportSettingsFile;
};

class IniFileTest : public DriverKeyTest {
protected:
    // The kernel runs with the options of m_windows, so the import's file calls find the files
    // this fixture writes into that folder.
    platform::KernelOptions Options() const override { return m_windows.Options(); }
    void SetUp() override
    {
        DriverKeyTest::SetUp();
        // The device node's hardware IDs are replaced with a revision-specific ID and a shorter
        // one; the device map entries in the files are matched against these, and the tests show
        // that the match ignores case but refuses a longer ID that only starts with one of them.
        platform::DeviceNode node = *platform::GetDeviceNode(pdo);
        node.hardwareIds = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
        platform::SetDeviceNode(pdo, node);
    }
    void WriteFile(const std::string& name, const std::string& text) { m_windows.Write(name, text); }
    // Runs the import as the device object does at start.
    void Import()
    {
        // A fresh object for each import, held by one reference across the call; the import is
        // expected to report success even where nothing is imported.
        auto* device = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) ImportingDevice(nullptr);
        device->AddRef();
        EXPECT_EQ(device->ImportSettingsFile(fdo), STATUS_SUCCESS);
        device->Release();
    }
    // Removes every value of "Settings" and of its subkeys.
    void ClearSettings()
    {
        // This also removes "IniVersion" and "ModuleName" from "Settings", so each case starts
        // with no stored version and the default file name.
        for (const auto& key : {kSettings, kSettings + u"\\Extra", kSettings + u"\\Sub"}) {
            for (const auto& name : Hive().ValueNames(key)) {
                Hive().DeleteValue(key, name);
            }
        }
    }
    std::optional<platform::RegistryValue> Value(const std::u16string& key, const char16_t* name)
    {
        return Hive().GetValue(key, name);
    }
    std::optional<ULONG> StoredVersion()
    {
        auto v = Stored(u"IniVersion");
        // Only a value of exactly 4 bytes counts as a version; anything else reads as no version.
        if (!v || v->size() != 4) {
            return std::nullopt;
        }
        ULONG version = 0;
        // The bytes are copied as they are, so {4, 0, 0, 0} reads as 4 on a little-endian host.
        std::memcpy(&version, v->data(), 4);
        return version;
    }

    std::string FileWith(const std::string& version, std::initializer_list<std::string> rest)
    {
        // The device map's first entry uses the lowercase ID and a trailing comment, so it also
        // checks that case is ignored and the comment is cut; the second entry maps another device
        // to "Other", whose section is never imported.
        std::string text = Lines({"[VERSION]", "Version = " + version, "", "[KORVAN]",
                                  "usb\\vid_1234&pid_5678&rev_0100 = StudioA ; the studio headset",
                                  "USB\\VID_9999&PID_0001 = Other"});
        for (const auto& l : rest) {
            text += l + "\r\n";
        }
        return text;
    }

    WindowsFolder m_windows;
};

TEST_F(IniFileTest, ProfileSectionsGoToSettingsAndSubkeysWithTheirTypes)
{
    // Decimal 1 and 300 each take four little-endian bytes, and 0x10 takes one. Blanks inside
    // "Line In" are dropped. "Empty =" gives an empty string. The comment after 0xFFFFFFFF is cut,
    // and "[StudioA:Extra]" writes into the subkey "Extra".
    WriteFile("RX7731.INI", FileWith("4", {"[StudioA]", "Gain = 1, 0x10, 300", "Name = Line In", "Empty =",
                                           "Mask = 0xFFFFFFFF ; all channels", "[Other]", "Gain = 7",
                                           "[StudioA:Extra]", "Level=0x7F,0x80", "Hex = 0x1a2B"}));
    Import();
    // Gain is 1 (4 bytes), then 0x10 (1 byte), then 300 = 0x012C (4 bytes), 9 bytes in all, while
    // Gain = 7 from [Other] is absent.
    EXPECT_EQ(Stored(u"Gain"), (std::vector<uint8_t>{1, 0, 0, 0, 0x10, 0x2C, 0x01, 0, 0}));
    auto name = Value(kSettings, u"Name");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(name->data, Utf16("LineIn"));
    auto empty = Value(kSettings, u"Empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->type, static_cast<ULONG>(REG_SZ));
    EXPECT_TRUE(empty->data.empty());
    EXPECT_EQ(Stored(u"Mask"), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    auto level = Value(kSettings + u"\\Extra", u"Level");
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(level->type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(level->data, (std::vector<uint8_t>{0x7F, 0x80}));
    // The four-digit hex value in mixed case is accepted and is stored as four little-endian
    // bytes.
    EXPECT_EQ(Value(kSettings + u"\\Extra", u"Hex")->data, (std::vector<uint8_t>{0x2B, 0x1A, 0, 0}));
    EXPECT_EQ(StoredVersion(), 4u);
}

TEST_F(IniFileTest, VersionGatesTheImport)
{
    struct Case {
        const char* fileVersion;
        ULONG stored;  // 0: none stored
        bool imports;
        ULONG versionAfter;
    };
    // The import runs only when the file's version is above the stored one or none is stored.
    // "0x10" is read as hex 16, which is above 9. An equal or lower version leaves both the values
    // and "IniVersion" unchanged.
    const Case cases[] = {
        {"3", 3, false, 3}, {"4", 3, true, 4}, {"4", 0, true, 4}, {"0x10", 9, true, 16}, {"2", 0xFFFFFFFF, false, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileVersion);
        ClearSettings();
        // A stored version of 0 is never written here, because 0 in the table means absent.
        if (c.stored != 0) {
            Store(u"IniVersion", Bytes(c.stored));
        }
        WriteFile("RX7731.INI", FileWith(c.fileVersion, {"[StudioA]", "Gain = 1"}));
        Import();
        EXPECT_EQ(Stored(u"Gain").has_value(), c.imports);
        EXPECT_EQ(StoredVersion(), c.versionAfter);
    }
}

TEST_F(IniFileTest, SectionsEndAtBlankLinesCommentsAndRefusedLines)
{
    // The [StudioA] before [VERSION] and [KORVAN] is never found. The profile is searched for only
    // after the device map, and it may then appear in several sections, each of which is read
    // until a blank line, a comment or a line that is not a value ends it.
    WriteFile("RX7731.INI",
              Lines({"[StudioA]", "Before = 1", "[VERSION]", "Version = 5", "[KORVAN]", "USB\\VID_1234&PID_5678&REV_0100=StudioA",
                     "[StudioA]", "A = 1", "", "B = 2", "[StudioA]", "C = 3", "; a comment ends it too", "D = 4",
                     "[StudioA]", "E = 5", "no equals sign here", "F = 6", "[StudioA:Sub]", "G = 7"}));
    Import();
    EXPECT_TRUE(Stored(u"A").has_value());
    EXPECT_FALSE(Stored(u"B").has_value());
    EXPECT_TRUE(Stored(u"C").has_value());
    EXPECT_FALSE(Stored(u"D").has_value());
    EXPECT_TRUE(Stored(u"E").has_value());
    EXPECT_FALSE(Stored(u"F").has_value());
    EXPECT_TRUE(Value(kSettings + u"\\Sub", u"G").has_value());
    // A section of the profile before the device map is never found.
    EXPECT_FALSE(Stored(u"Before").has_value());
    // The version section's one line gives 5 here, although its key is "Version".
    EXPECT_EQ(StoredVersion(), 5u);
}

TEST_F(IniFileTest, FilesThatImportNothing)
{
    struct Case {
        const char* what;
        std::string text;     // empty: no file
        bool versionWritten;  // "IniVersion" updated although nothing was written
    };
    // The version section's key is "V" in these rows, which shows that its name is not checked.
    // Only the row whose device is listed but whose profile has no section records the version; a
    // profile name that is too long or a version line without a number stops the import before any
    // version is written.
    const Case cases[] = {
        {"no file", "", false},
        {"no version section", Lines({"[KORVAN]", "USB\\VID_1234&PID_5678&REV_0100 = StudioA", "[StudioA]", "Gain = 1"}),
         false},
        {"device not listed", Lines({"[VERSION]", "V = 2", "[KORVAN]", "USB\\VID_1234&PID_9999 = StudioA", "[StudioA]",
                                     "Gain = 1"}),
         false},
        {"a longer ID that starts with the device's",
         Lines({"[VERSION]", "V = 2", "[KORVAN]", "USB\\VID_1234&PID_5678&REV_01000 = StudioA", "[StudioA]", "Gain = 1"}),
         false},
        {"device listed, no section of its profile",
         Lines({"[VERSION]", "V = 2", "[KORVAN]", "USB\\VID_1234&PID_5678&REV_0100 = StudioB", "[StudioA]", "Gain = 1"}),
         true},
        {"profile name longer than its buffer",
         Lines({"[VERSION]", "V = 2", "[KORVAN]", "USB\\VID_1234&PID_5678&REV_0100 = " + std::string(60, 'P'),
                "[" + std::string(49, 'P') + "]", "Gain = 1"}),
         false},
        {"version line without a number", Lines({"[VERSION]", "V =", "[KORVAN]", "USB\\VID_1234&PID_5678&REV_0100 = S",
                                                 "[S]", "Gain = 1"}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearSettings();
        // The file from the previous row is removed so that a row with empty text really has no
        // file.
        std::filesystem::remove(m_windows.Path() / "RX7731.INI");
        if (!c.text.empty()) {
            WriteFile("RX7731.INI", c.text);
        }
        Import();
        EXPECT_FALSE(Stored(u"Gain").has_value());
        EXPECT_EQ(StoredVersion().has_value(), c.versionWritten);
    }
}

TEST_F(IniFileTest, MalformedAndOverlongLinesAreRefusedWithinTheirBounds)
{
    const std::string longKey(128, 'K');
    const std::string longToken(80, 't');
    std::string longValue = "Big =";
    // 257 decimal numbers at four bytes each give 1028 bytes, one number past the 1024-byte limit
    // that "fitting" reaches.
    for (int i = 0; i < 257; ++i) {
        longValue += " 1";  // 257 numbers: 1028 bytes
    }
    std::string fitting = "Fits =";
    for (int i = 0; i < 256; ++i) {
        fitting += " 1";  // 1024 bytes
    }
    // A line of 5000 bytes is read as a cut line of 4097 bytes and its rest; neither is a value line.
    std::string huge = "Huge = " + std::string(4993, 'x');
    // Each pair gives the line and whether it is taken. The limits are a 127-character key, a
    // 79-character token and 1024 bytes of data. Digits invalid for their base and an empty key
    // are refused.
    const std::pair<std::string, bool> lines[] = {
        {longKey + " = 1", false},
        {std::string(127, 'k') + " = 1", true},
        {"Token = " + longToken, false},
        {"Token79 = " + std::string(79, 't'), true},
        {longValue, false},
        {fitting, true},
        {"Digits = 12ab", false},
        {"HexDigits = 0x12G4", false},
        {"= 5", false},
        {huge, false},
    };
    for (const auto& [line, accepted] : lines) {
        SCOPED_TRACE(line.substr(0, 20));
        ClearSettings();
        // The line under test is the section's first; "After" follows it in the same section.
        WriteFile("RX7731.INI", FileWith("1", {"[StudioA]", line, "After = 1"}));
        Import();
        // A refused line ends the section as in the earlier test, so "After" is stored only when
        // the line before it was accepted.
        EXPECT_EQ(Stored(u"After").has_value(), accepted);
        // The version is recorded in every case, because a refused line inside the profile does
        // not undo the import.
        EXPECT_EQ(StoredVersion(), 1u);
        if (line == fitting) {
            ASSERT_TRUE(Stored(u"Fits").has_value());
            EXPECT_EQ(Stored(u"Fits")->size(), 1024u);
        }
    }
}

TEST_F(IniFileTest, LastLineWithoutLineEndAndCaseOfTheFileName)
{
    // The file on disk has a lowercase name but is still found under the default name, and its
    // last line has no CR LF; "0x01" is stored as one byte.
    WriteFile("rx7731.ini", FileWith("2", {"[StudioA]"}) + "Last = 0x01");
    Import();
    EXPECT_EQ(Stored(u"Last"), (std::vector<uint8_t>{1}));
}

TEST_F(IniFileTest, ModuleNameChoosesTheFileWithinTheWindowsFolder)
{
    WriteFile("RX7731.INI", FileWith("2", {"[StudioA]", "Default = 1"}));
    WriteFile("A.INI", FileWith("2", {"[StudioA]", "Short = 1"}));
    std::filesystem::create_directories(m_windows.Path() / "sub");
    // The path uses the host's separator to place B.INI in a subfolder of the Windows folder,
    // which the backslash name in "refused" points at.
    WriteFile("sub/B.INI", FileWith("2", {"[StudioA]", "Escaped = 1"}));

    // A name shorter than the default one, stored without its terminator.
    auto setName = [&](const std::string& n) {
        ClearSettings();
        Hive().SetValue(kSettings, u"ModuleName", REG_SZ, Utf16(n));
    };
    setName("A.INI");
    Import();
    EXPECT_TRUE(Stored(u"Short").has_value());
    EXPECT_FALSE(Stored(u"Default").has_value());

    // A separator, a parent step, a drive prefix, an empty name or 40 characters are each refused.
    // A refused name does not fall back to RX7731.INI: no file is read and no version is stored.
    const std::string refused[] = {"sub\\B.INI", "..\\RX7731.INI", "C:B.INI", "", std::string(40, 'N')};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        setName(name);
        Import();
        EXPECT_FALSE(Stored(u"Escaped").has_value());
        EXPECT_FALSE(Stored(u"Default").has_value());
        EXPECT_FALSE(StoredVersion().has_value());
    }
}

TEST_F(IniFileTest, WhatIsNotAFileIsNotRead)
{
    // A directory with the default file name is not read as a file.
    std::filesystem::create_directories(m_windows.Path() / "RX7731.INI");
    Import();
    EXPECT_FALSE(StoredVersion().has_value());
    // The directory is removed first, because mkfifo fails on a name that already exists.
    std::filesystem::remove(m_windows.Path() / "RX7731.INI");
    ASSERT_EQ(::mkfifo((m_windows.Path() / "RX7731.INI").c_str(), 0600), 0);
    Import();  // a FIFO would block a read; it is refused when opened
    EXPECT_FALSE(StoredVersion().has_value());
}

TEST_F(IniFileTest, EveryAllocationOfTheImportFailedInTurn)
{
    WriteFile("RX7731.INI", FileWith("2", {"[StudioA]", "Gain = 1"}));
    // A failed INI_FILE_TAG allocation makes the import fail with STATUS_INSUFFICIENT_RESOURCES. A
    // failed INI_LINE_TAG allocation still returns success but imports nothing. The import is
    // called directly here because Import() expects success.
    for (ULONG tag : {INI_FILE_TAG, INI_LINE_TAG}) {
        ClearSettings();
        platform::verifier::FailTag(tag);
        auto* device = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) ImportingDevice(nullptr);
        device->AddRef();
        EXPECT_EQ(device->ImportSettingsFile(fdo), tag == INI_FILE_TAG ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
        device->Release();
        // Faults are cleared before the check so that the fixture's own registry reads allocate
        // normally.
        platform::verifier::ClearFaults();
        EXPECT_FALSE(StoredVersion().has_value());
    }
}

}  // namespace
