// Device properties from the device node, the hardware-profile device key and a key's own name.
#include <gtest/gtest.h>

#include "platform/host/registry_hive.h"
#include "platform/kernel.h"
#include "support/pdo_fixture.h"

namespace {

using DeviceProperty = PdoTest;

// The first call passes no buffer and only learns the size; the second passes exactly that many
// bytes. The expected value is a multi-string, with each ID ending in a NUL and one more NUL
// closing the list.
TEST_F(DeviceProperty, HardwareIdsAsMultiString)
{
    ULONG needed = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
    std::u16string expected = u"USB\\VID_0D8C&PID_0102&REV_0100";
    expected.push_back(0);
    expected += u"USB\\VID_0D8C&PID_0102";
    expected.push_back(0);
    expected.push_back(0);
    // The length is reported in bytes, not characters: 30 + 1 + 21 + 1 + 1 = 54 UTF-16 units make
    // 108 bytes.
    ASSERT_EQ(needed, expected.size() * 2);
    // The buffer is filled with 'x' so that any unit the call fails to write makes the comparison
    // fail.
    std::u16string buf(needed / 2, u'x');
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, needed, buf.data(), &needed), STATUS_SUCCESS);
    EXPECT_EQ(buf, expected);
}

TEST_F(DeviceProperty, HardwareProfileKeyIsNamedByTheInstance)
{
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                      KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
    alignas(8) UCHAR info[128];
    ULONG length = 0;
    // An 8-byte buffer cannot hold even the fixed part of the record, so the call fails outright.
    EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, info, 8, &length), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, info, sizeof(info), &length), STATUS_SUCCESS);
    auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(info);
    // NameLength counts bytes, so it is halved to get the number of char16_t units.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(basic->Name), basic->NameLength / 2), u"5&1234&0&1");
    // Room for the fixed part and one character returns the partial-data status, not the too-small
    // one.
    EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, info, offsetof(KEY_BASIC_INFORMATION, Name) + 2, &length),
              STATUS_BUFFER_OVERFLOW);
    ZwClose(key);
}

}  // namespace
