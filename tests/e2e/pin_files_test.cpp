// Wave pins through files on the default headset with the driver loaded: the audio engine opens the wave filter's
// file and a pin on it with a create request that carries a KS connect request, both seen first by the driver's
// own create dispatch; the files hold handles on the device until closed; connect requests that do not hold
// together are refused and hold nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "clients/audio_engine.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"
#include "support/profile_plug.h"
#include "support/wave_format_builders.h"
#include "usb/usb_physical_device.h"

namespace {

std::atomic<int> g_creates{0};
PDRIVER_DISPATCH g_create = nullptr;

NTSTATUS CountCreate(PDEVICE_OBJECT device, PIRP irp)
{
    g_creates++;
    return g_create(device, irp);
}

class PinFiles : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
        plugged = PlugProfile(machine, "headset", profile, bus);
        ASSERT_EQ(plugged->state, sim::DeviceState::Started);
        fdo = plugged->pdo->AttachedDevice;
        PDRIVER_OBJECT driver = machine.Pnp().Driver();
        g_create = driver->MajorFunction[IRP_MJ_CREATE];
        driver->MajorFunction[IRP_MJ_CREATE] = CountCreate;
        g_creates = 0;
        for (const auto& s : platform::portcls::Subdevices(fdo)) {
            if (IsEqualGUID(s.portClass, CLSID_PortWaveCyclic) && s.name.find(u"Out") != std::u16string::npos) {
                render = s.name;
            } else if (IsEqualGUID(s.portClass, CLSID_PortTopology)) {
                topology = s.name;
            }
        }
        ASSERT_FALSE(render.empty());
    }
    void TearDown() override
    {
        if (plugged != nullptr) {
            EXPECT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
        }
    }
    // An open file of a filter, through the first enabled interface that names it.
    PFILE_OBJECT OpenFilter(const std::u16string& name)
    {
        for (const auto& r : platform::DeviceInterfaces()) {
            PFILE_OBJECT file = nullptr;
            if (r.enabled && r.referenceString == name && r.physicalDevice == plugged->pdo &&
                NT_SUCCESS(platform::OpenDeviceInterfaceFile(r.link, &file))) {
                return file;
            }
        }
        ADD_FAILURE() << "no interface of the filter";
        return nullptr;
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::u16string render;
    std::u16string topology;
};

}  // namespace

// The engine's filter and pin each come through the driver's create dispatch; the stream reaches the device; the
// files hold handles on the device, and closing them gives every one back.
TEST_F(PinFiles, TheEngineOpensFilterAndPinThroughCreateRequests)
{
    const LONG before = platform::StackHandles(plugged->pdo);
    {
        sim::AudioEngine engine(machine.Kernel());
        ASSERT_EQ(engine.Open(fdo, render, KsPinFormat(2, 48000, 16), {},
                              [](UCHAR* data, size_t bytes) { std::memset(data, 0x21, bytes); }),
                  STATUS_SUCCESS);
        EXPECT_EQ(g_creates.load(), 2) << "the filter's file, then the pin's";
        EXPECT_GT(platform::StackHandles(plugged->pdo), before);
        ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
        machine.Kernel().Sleep(100);
        EXPECT_GT(bus->Iso().SinkSize(0x01), 0u);
        EXPECT_GT(engine.PositionBytes(), 0u);
        EXPECT_FALSE(engine.RanBackwards());
        engine.Stop();
        EXPECT_EQ(platform::StackHandles(plugged->pdo), before);
    }
    sim::AudioEngine missing(machine.Kernel());
    EXPECT_EQ(missing.Open(fdo, u"NoSuchFilter", KsPinFormat(2, 48000, 16), {}), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Pin creates that do not hold together are refused, and a refused create holds no handle.
TEST_F(PinFiles, MalformedConnectRequestsAreRefused)
{
    const std::vector<UCHAR> format = KsPinFormat(2, 48000, 16);
    std::vector<UCHAR> oversized = format;
    reinterpret_cast<KSDATAFORMAT*>(oversized.data())->FormatSize = static_cast<ULONG>(format.size() + 64);
    std::vector<UCHAR> analog = format;
    reinterpret_cast<KSDATAFORMAT*>(analog.data())->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    const std::u16string whole = sim::AudioEngine::PinCreateName(0, format);
    struct Case {
        const char* name;
        bool onTopology;
        std::u16string request;
        NTSTATUS status;
    } cases[] = {
        {"a pin the filter does not have", false, sim::AudioEngine::PinCreateName(99, format),
         STATUS_INVALID_PARAMETER},
        {"the bridge pin", false, sim::AudioEngine::PinCreateName(1, format), STATUS_INVALID_PARAMETER},
        {"the connect request without a format", false, whole.substr(0, 39 + sizeof(KSPIN_CONNECT) / 2),
         STATUS_INVALID_PARAMETER},
        {"a format longer than the request", false, sim::AudioEngine::PinCreateName(0, oversized),
         STATUS_INVALID_PARAMETER},
        {"a format outside the pin's ranges", false, sim::AudioEngine::PinCreateName(0, analog), STATUS_NO_MATCH},
        {"another name", false, u"\\{00000000-0000-0000-0000-000000000000}", STATUS_OBJECT_NAME_NOT_FOUND},
        {"a pin on the topology filter", true, whole, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PFILE_OBJECT filter = OpenFilter(c.onTopology ? topology : render);
        ASSERT_NE(filter, nullptr);
        const LONG handles = platform::StackHandles(plugged->pdo);
        PFILE_OBJECT pin = nullptr;
        EXPECT_EQ(platform::OpenRelatedFile(filter, c.request, &pin), c.status);
        EXPECT_EQ(pin, nullptr);
        EXPECT_EQ(platform::StackHandles(plugged->pdo), handles);
        platform::CloseFile(filter);
    }
    // And the whole request opens the pin, whose state requests go through its file.
    PFILE_OBJECT filter = OpenFilter(render);
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(platform::OpenRelatedFile(filter, whole, &pin), STATUS_SUCCESS);
    KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    KSSTATE state = KSSTATE_RUN;
    ULONG returned = 0;
    EXPECT_EQ(platform::DeviceIoControlFile(pin, IOCTL_KS_PROPERTY, &get, sizeof(get), &state, sizeof(state), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);
    EXPECT_EQ(returned, sizeof(state));
    platform::CloseFile(pin);
    platform::CloseFile(filter);
}
