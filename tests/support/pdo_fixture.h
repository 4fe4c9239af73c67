// A fixture with one physical device object of a bus driver, bound to a USB device node whose Enum keys exist.
#pragma once

#include "platform/host/registry_hive.h"
#include "support/kernel_fixture.h"

// Each test gets one bus physical device object with no extension, bound to a node with an
// instance path, two hardware IDs and Enum key paths; its "Device Parameters" key is created in
// the hive up front. No function device or driver key is set up.
class PdoTest : public KernelTest {
protected:
    static constexpr const char16_t* kInstancePath = u"USB\\VID_0D8C&PID_0102\\5&1234&0&1";
    static std::u16string EnumKey()
    {
        return std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\") + kInstancePath;
    }

    void SetUp() override
    {
        KernelTest::SetUp();
        driver = platform::CreateDriverObject(u"\\Driver\\bus");
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
        platform::DeviceNode node;
        node.instancePath = kInstancePath;
        node.hardwareIds = {u"USB\\VID_0D8C&PID_0102&REV_0100", u"USB\\VID_0D8C&PID_0102"};
        node.enumKeyPath = EnumKey();
        node.deviceKeyPath = EnumKey() + u"\\Device Parameters";
        platform::SetDeviceNode(pdo, node);
        // Only the device key is created here; the node merely names the Enum key path.
        kernel->Registry().CreateKey(node.deviceKeyPath);
    }
    void TearDown() override
    {
        // The device is deleted before the driver object that owns it, and both before the kernel.
        IoDeleteDevice(pdo);
        platform::DeleteDriverObject(driver);
        KernelTest::TearDown();
    }
    void SetHardwareIds(std::vector<std::u16string> ids)
    {
        // The node is copied, only its hardware IDs replaced and bound again, so its paths stay as
        // SetUp set them; it relies on the node SetUp bound.
        platform::DeviceNode node = *platform::GetDeviceNode(pdo);
        node.hardwareIds = std::move(ids);
        platform::SetDeviceNode(pdo, node);
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};
