// Values on the device's hardware key: found through the hardware ID that equals the device ID.
#include <gtest/gtest.h>

#include "core/device_registry.h"
#include "platform/host/registry_hive.h"
#include "support/pdo_fixture.h"

namespace {

// Every test starts with two hardware IDs: the first ends in a comma tail, the second equals the
// device ID.
class DeviceRegistry : public PdoTest {
protected:
    void SetUp() override
    {
        PdoTest::SetUp();
        // The first ID carries a comma tail that must be cut; the second equals the device ID.
        SetHardwareIds({u"USB\\VID_0D8C&PID_0102&REV_0100,x", u"USB\\VID_0D8C&PID_0102"});
    }
    const std::u16string kEnum = EnumKey();
};

TEST_F(DeviceRegistry, WritesTheInstanceKey)
{
    // The expected bytes are UTF-16 little-endian, with the terminating zero character stored as
    // part of the REG_SZ data.
    EXPECT_EQ(WriteDeviceHardwareString(pdo, u"FriendlyName", u"Headset"), STATUS_SUCCESS);
    auto v = kernel->Registry().GetValue(kEnum, u"FriendlyName");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, static_cast<ULONG>(REG_SZ));
    std::vector<uint8_t> expected = {'H', 0, 'e', 0, 'a', 0, 'd', 0, 's', 0, 'e', 0, 't', 0, 0, 0};
    EXPECT_EQ(v->data, expected);
}

TEST_F(DeviceRegistry, ReadsDeviceParametersOnlyWhenTheValueFits)
{
    ULONG value = 0;
    // Before any value exists, the read fails and leaves the output untouched.
    EXPECT_NE(ReadDeviceParameter(pdo, u"SelectiveSuspendEnabled", &value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    kernel->Registry().SetDword(kEnum + u"\\Device Parameters", u"SelectiveSuspendEnabled", 1);
    EXPECT_EQ(ReadDeviceParameter(pdo, u"SelectiveSuspendEnabled", &value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    // An eight-byte binary value does not fit the four-byte buffer. The read fails with
    // STATUS_UNSUCCESSFUL and writes nothing.
    kernel->Registry().SetValue(kEnum + u"\\Device Parameters", u"SelectiveSuspendEnabled", REG_BINARY,
                                {1, 2, 3, 4, 5, 6, 7, 8});
    value = 0;
    EXPECT_EQ(ReadDeviceParameter(pdo, u"SelectiveSuspendEnabled", &value, sizeof(value)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, 0u);
}

TEST_F(DeviceRegistry, NoKeyForAnyHardwareId)
{
    // The only ID left carries a revision tail, so none equals the device ID. No key is found, the
    // write fails, and nothing reaches the instance key.
    SetHardwareIds({u"USB\\VID_0D8C&PID_0102&REV_0100"});
    EXPECT_NE(WriteDeviceHardwareString(pdo, u"Mfg", u"Maker"), STATUS_SUCCESS);
    EXPECT_FALSE(kernel->Registry().GetValue(kEnum, u"Mfg").has_value());
}

}  // namespace
