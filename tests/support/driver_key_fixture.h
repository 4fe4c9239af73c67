// A fixture with a device stack (bus PDO with its device node, our FDO on it) whose driver key holds "Settings".
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/registry_hive.h"
#include "support/kernel_fixture.h"

// Each test gets a bus driver's physical device object bound to a device node whose driver key is
// kDriverKey, with a function device object of the usbaudio driver attached above it; Stored and
// Store read and write binary values in that key's "Settings" subkey in the kernel's registry
// hive.
class DriverKeyTest : public KernelTest {
protected:
    static inline const std::u16string kDriverKey =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}"
        u"\\0000";
    // Both Stored and Store go through this path, so every value a test sees lives below the
    // node's driver key.
    static inline const std::u16string kSettings = kDriverKey + u"\\Settings";

    void SetUp() override
    {
        KernelTest::SetUp();
        bus = platform::CreateDriverObject(u"\\Driver\\bus");
        driver = platform::CreateDriverObject(u"\\Driver\\usbaudio");
        // The bus device needs no extension; a failed ASSERT_EQ returns from SetUp at once,
        // leaving the later members null.
        ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
        platform::DeviceNode node;
        node.instancePath = u"USB\\VID_0D8C&PID_0102\\1";
        node.driverKeyPath = kDriverKey;
        node.enumKeyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_0D8C&PID_0102\\1";
        node.deviceKeyPath = node.enumKeyPath + u"\\Device Parameters";
        // The node is bound to the physical device before the function device is attached, so the
        // stack is complete with its registry paths as soon as it exists.
        platform::SetDeviceNode(pdo, node);
        // The function device gets 64 bytes of device extension.
        ASSERT_EQ(IoCreateDevice(driver, 64, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo), STATUS_SUCCESS);
        IoAttachDeviceToDeviceStack(fdo, pdo);
    }
    void TearDown() override
    {
        // Teardown runs in reverse: IoDetachDevice takes the lower device and removes the function
        // device from it, devices go before their driver objects, and the kernel goes last since
        // everything above lives in it.
        IoDetachDevice(pdo);
        IoDeleteDevice(fdo);
        IoDeleteDevice(pdo);
        platform::DeleteDriverObject(driver);
        platform::DeleteDriverObject(bus);
        KernelTest::TearDown();
    }
    platform::RegistryHive& Hive() { return kernel->Registry(); }

    // The bytes of a REG_BINARY value in "Settings", absent when there is none.
    std::optional<std::vector<uint8_t>> Stored(const char16_t* name)
    {
        // A missing value gives nullopt; a value of another type records a non-fatal failure but
        // its bytes are still returned.
        auto value = Hive().GetValue(kSettings, name);
        if (!value.has_value()) {
            return std::nullopt;
        }
        EXPECT_EQ(value->type, static_cast<ULONG>(REG_BINARY));
        return value->data;
    }
    // Writing a name that already exists replaces its value.
    void Store(const char16_t* name, std::vector<uint8_t> bytes) { Hive().SetValue(kSettings, name, REG_BINARY, bytes); }
    // The four little-endian bytes of a 32-bit value.
    static std::vector<uint8_t> Bytes(ULONG v)
    {
        // memcpy copies the host's byte order: on a little-endian host Bytes(48000) gives 80 BB 00
        // 00.
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    }

    PDRIVER_OBJECT bus = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};
