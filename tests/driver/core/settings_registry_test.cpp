// "Settings" access: lengths, absent values, subkeys created on write, the indexed name, refused types.
#include <gtest/gtest.h>

#include "core/settings_registry.h"
#include "support/driver_key_fixture.h"

class Settings : public DriverKeyTest {};

TEST_F(Settings, AWriteCreatesSettingsAndTheSubkey)
{
    EXPECT_FALSE(Hive().KeyExists(kSettings));
    ULONG v = 0x01020304;
    EXPECT_EQ(RegistryAccessSettings(fdo, REGISTRY_WRITE, &v, 4, u"IniVersion"), STATUS_SUCCESS);
    auto stored = Hive().GetValue(kSettings, u"IniVersion");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{4, 3, 2, 1}));

    WCHAR text[] = u"abc";
    EXPECT_EQ(RegistryAccess(fdo, REGISTRY_WRITE, u"Profile", u"Name", REG_SZ, text, sizeof text), STATUS_SUCCESS);
    auto sz = Hive().GetValue(kSettings + u"\\Profile", u"Name");
    ASSERT_TRUE(sz.has_value());
    EXPECT_EQ(sz->type, static_cast<ULONG>(REG_SZ));
}

TEST_F(Settings, ReadRulesForShortLongAndAbsentValues)
{
    Hive().SetValue(kSettings, u"Short", REG_BINARY, {0x11, 0x22});
    Hive().SetValue(kSettings, u"Long", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    Hive().SetValue(kSettings, u"Longer", REG_BINARY, std::vector<uint8_t>(40, 9));

    struct Case {
        const char16_t* name;
        NTSTATUS status;
        UCHAR expected[4];
    };
    const Case cases[] = {
        {u"Short", STATUS_SUCCESS, {0x11, 0x22, 0xAA, 0xAA}},        // two bytes copied, the rest left alone
        {u"Long", STATUS_UNSUCCESSFUL, {0xAA, 0xAA, 0xAA, 0xAA}},    // fits the query's slack, still too long
        {u"Longer", STATUS_UNSUCCESSFUL, {0xAA, 0xAA, 0xAA, 0xAA}},  // does not fit the query buffer at all
        {u"Absent", STATUS_OBJECT_NAME_NOT_FOUND, {0xAA, 0xAA, 0xAA, 0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToU8(c.name));
        UCHAR buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(RegistryAccessSettings(fdo, REGISTRY_READ, buffer, 4, reinterpret_cast<PCWSTR>(c.name)), c.status);
        EXPECT_EQ(0, std::memcmp(buffer, c.expected, 4));
    }
}

TEST_F(Settings, IndexedNameAndRefusedTypes)
{
    ULONG gain = 7;
    // REG_EXPAND_SZ is refused before any key is opened: the write that would create "Settings" and its subkey
    // creates neither.
    EXPECT_EQ(RegistryAccess(fdo, REGISTRY_WRITE, u"Profile", u"X", REG_EXPAND_SZ, &gain, 4), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Hive().KeyExists(kSettings));

    EXPECT_EQ(RegistryAccessSettingsIndexed(fdo, REGISTRY_WRITE, &gain, 4, u"Gain", 12), STATUS_SUCCESS);
    EXPECT_TRUE(Hive().GetValue(kSettings, u"Gain12").has_value());
    ULONG back = 0;
    EXPECT_EQ(RegistryAccessSettingsIndexed(fdo, REGISTRY_READ, &back, 4, u"Gain", 12), STATUS_SUCCESS);
    EXPECT_EQ(back, 7u);

    // Also where the keys exist: nothing is written.
    EXPECT_EQ(RegistryAccess(fdo, REGISTRY_WRITE, nullptr, u"X", REG_EXPAND_SZ, &gain, 4), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Hive().GetValue(kSettings, u"X").has_value());
}

TEST_F(Settings, AFailedAllocationIsReportedAndLeavesNothingBehind)
{
    Hive().SetValue(kSettings, u"Short", REG_BINARY, {1});
    platform::verifier::FailTag(MakePoolTag('h', 'l', 'e', 'p'));
    UCHAR b = 0;
    EXPECT_EQ(RegistryAccessSettings(fdo, REGISTRY_READ, &b, 1, u"Short"), STATUS_INSUFFICIENT_RESOURCES);
    platform::verifier::ClearFaults();
    EXPECT_EQ(b, 0);
}
