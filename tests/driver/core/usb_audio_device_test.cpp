// The USB device object on the simulated bus: start-up from the descriptors (configuration, bus interface,
// device strings, ASIO settings), the synchronous URB path with its time-out and the device that leaves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/driver_entry.h"
#include "core/usb_audio_device.h"
#include "hal/iuac_hal.h"
#include "machine/machine.h"
#include "support/function_stack.h"
#include "platform/host/kernel_host.h"
#include "platform/host/verifier.h"
#include "platform/ks.h"
#include "usb/descriptor_builder.h"
#include "usb/sysfs_descriptors.h"
#include "usb/usb_physical_device.h"

namespace {

using sim::UsbDevice;
using sim::UsbFault;

constexpr ULONG kTestTag = MakePoolTag('T', 'E', 'S', 'T');

// A device HAL that parses nothing and offers two stream engines, the second one ASIO-capable when asked.
class CFakeDeviceHal : public CAudioHal {
public:
    CFakeDeviceHal(PUNKNOWN outer, bool asio) : CAudioHal(outer), m_asio(asio) {}
    NTSTATUS InitFromDescriptors() override { return STATUS_SUCCESS; }
    void PowerChangeState(POWER_STATE) override {}
    ULONG GetStreamEngineCount() override { return 2; }
    NTSTATUS GetStreamEngineCapabilities(ULONG index, HalCapabilities* caps) override
    {
        RtlZeroMemory(caps, sizeof(*caps));
        caps->Flags = (m_asio && index == 1) ? HAL_CAPABILITY_ASIO : 0;
        return STATUS_SUCCESS;
    }

private:
    bool m_asio;
};

// The device object with the fake HAL aggregated the way the HAL factory aggregates a device HAL.
class CTestUsbAudioDevice : public CUsbAudioDevice {
public:
    explicit CTestUsbAudioDevice(bool asio) : CUsbAudioDevice(nullptr), m_asio(asio) {}
    NTSTATUS CreateHal() override
    {
        m_ControlInterface = 0;
        auto* hal = new (NonPagedPoolNx, kTestTag) CFakeDeviceHal(GetOuterUnknown(), m_asio);
        if (hal == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        hal->NonDelegatingAddRef();
        m_pHalUnknown = hal->GetNonDelegatingUnknown();
        NTSTATUS status = m_pHalUnknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pDeviceHal));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_pDeviceHal->Release();
        status = m_pHalUnknown->QueryInterface(IID_IAdapterPowerManagement,
                                               reinterpret_cast<PVOID*>(&m_pDeviceHalPower));
        if (NT_SUCCESS(status)) {
            m_pDeviceHalPower->Release();
        }
        return status;
    }
    ULONG InterfaceCount() const { return m_InterfaceCount; }
    // Whether the idle timer has come due since it was set.
    bool IdleTimerDue() { return KeReadStateTimer(&m_IdleTimer) != FALSE; }
    // The idle request's parts, as the work item and a request through the device object use them.
    NTSTATUS SubmitIdle() { return SubmitIdleRequest(); }
    PKSPIN_LOCK IdleLock() { return &m_IdleLock; }
    LONG IdleIrpRefs() const { return ReadLongAcquire(&m_IdleIrpRefs); }
    // No idle request is out: none pending, and nothing to wait for.
    bool IdleRequestGone() { return ReadLongAcquire(&m_bIdleRequestPending) == 0 && KeReadStateEvent(&m_IdleIrpDone) != 0; }
    const USBD_INTERFACE_INFORMATION* InterfaceInfo(ULONG i) const { return m_ppInterfaceInfo[i]; }

private:
    bool m_asio;
};

struct DeviceIdentity {
    USHORT vid = 0x0D8C;
    USHORT pid = 0x0102;
    UCHAR iManufacturer = 1;
    UCHAR iProduct = 2;
};

class UsbAudioDevice : public testing::Test {
protected:
    void TearDown() override { Unplug(); }

    // Plugs a device whose interfaces are numbered 0, 2 and 3 (bNumInterfaces 3), with a function stack of one
    // device object above the bus's.
    void Plug(const DeviceIdentity& identity = {})
    {
        sim::DescriptorBuilder b;
        b.Device(identity.vid, identity.pid, identity.iManufacturer, identity.iProduct)
            .Interface(0, 0, 0, 1, 1, 0)
            .Descriptor({0x24, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x02, 2, 3})
            .Interface(2, 0, 0, 1, 2, 0)
            .Interface(2, 1, 1, 1, 2, 0)
            .Endpoint(0x01, 0x09, 192, 1)
            .Interface(3, 0, 0, 1, 2, 0)
            .Interface(3, 1, 1, 1, 2, 0)
            .Endpoint(0x82, 0x05, 96, 1);
        PlugModel(std::make_unique<UsbDevice>(
            b.DeviceDescriptor(), b.ConfigurationDescriptor(),
            std::map<uint8_t, std::u16string>{{1, u"Maker Inc.  "}, {2, u"USB Headset   "}}));
    }
    void PlugModel(std::unique_ptr<UsbDevice> device)
    {
        model = std::move(device);
        stack.Plug(machine, *model);
        bus = stack.bus.get();
        plugged = stack.plugged;
        fdo = stack.fdo;
        lower = stack.lower;
    }
    void Unplug()
    {
        Release();
        stack.Unplug();
        bus = nullptr;
        plugged = nullptr;
        fdo = nullptr;
        lower = nullptr;
    }
    NTSTATUS Start(bool asio = false)
    {
        device = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) CTestUsbAudioDevice(asio);
        device->AddRef();
        return device->Init(nullptr, fdo, lower, plugged->pdo);
    }
    void Release()
    {
        if (device != nullptr) {
            EXPECT_EQ(device->Release(), 0u);
            device = nullptr;
        }
    }
    std::optional<std::u16string> EnumString(const std::u16string& name)
    {
        auto v = machine.Registry().GetValue(plugged->node.enumKeyPath, name);
        if (!v) {
            return std::nullopt;
        }
        std::u16string s(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2);
        EXPECT_FALSE(s.empty());
        EXPECT_EQ(s.back(), u'\0') << "stored with its terminator";
        s.pop_back();
        return s;
    }
    std::optional<ULONG> Setting(const std::u16string& name)
    {
        auto v = machine.Registry().GetValue(plugged->node.driverKeyPath + u"\\Settings", name);
        if (!v || v->data.size() != 4) {
            return std::nullopt;
        }
        return v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (ULONG(v->data[3]) << 24);
    }
    // A GET_DESCRIPTOR request for the device descriptor through the device object.
    NTSTATUS ReadDeviceDescriptor()
    {
        USB_DEVICE_DESCRIPTOR d{};
        URB urb{};
        UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     &d, nullptr, sizeof(d), nullptr);
        return device->SubmitUrb(&urb);
    }

    sim::Machine machine;
    std::unique_ptr<UsbDevice> model;
    FunctionStack stack;
    sim::UsbPhysicalDevice* bus = nullptr;
    sim::PluggedDevice* plugged = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    CTestUsbAudioDevice* device = nullptr;
};

TEST_F(UsbAudioDevice, StartsFromTheDescriptors)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    // Descriptors: the device descriptor, the configuration header, then the whole configuration.
    std::vector<sim::UsbRequest> r = model->Requests();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0].setup.wValue, 0x0100);
    EXPECT_EQ(r[0].setup.wLength, 18);
    EXPECT_EQ(r[1].setup.wValue, 0x0200);
    EXPECT_EQ(r[1].setup.wLength, 9);
    EXPECT_EQ(r[2].setup.wLength, model->ConfigurationBytes().size());
    EXPECT_EQ(r[3].function, URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_NE(device->GetConfigurationDescriptor(), nullptr);
    EXPECT_EQ(device->GetConfigurationDescriptor()->wTotalLength, model->ConfigurationBytes().size());

    // Interfaces 0, 2 and 3 are all selected, each at alternate setting 0.
    EXPECT_EQ(model->ConfigurationValue(), 1);
    ASSERT_EQ(device->InterfaceCount(), 3u);
    const UCHAR numbers[] = {0, 2, 3};
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(device->InterfaceInfo(i)->InterfaceNumber, numbers[i]);
        EXPECT_EQ(model->AlternateSetting(numbers[i]), 0);
    }
    EXPECT_NE(device->GetConfigurationHandle(), nullptr);
    EXPECT_EQ(device->GetControlInterfaceNumber(), 0);

    // The bus interface: queried once and kept referenced; the frame follows machine time.
    EXPECT_EQ(bus->BusInterfaceReferences(), 1);
    EXPECT_TRUE(device->IsHighSpeed());
    ULONG f1 = 0;
    ULONG f2 = 0;
    ASSERT_EQ(device->GetCurrentFrame(&f1), STATUS_SUCCESS);
    machine.Kernel().Sleep(8);
    ASSERT_EQ(device->GetCurrentFrame(&f2), STATUS_SUCCESS);
    EXPECT_EQ(f2 - f1, 8u);

    // The device strings, without their trailing blanks.
    EXPECT_EQ(EnumString(u"FriendlyName"), u"USB Headset");
    EXPECT_EQ(EnumString(u"Mfg"), u"Maker Inc.");

    // The HAL part forwards to the device HAL; the component id comes from the device descriptor.
    EXPECT_EQ(device->GetStreamEngineCount(), 2u);
    KSCOMPONENTID id;
    ASSERT_EQ(device->GetComponentId(&id), STATUS_SUCCESS);
    GUID mid;
    INIT_USBAUDIO_MID(&mid, 0x0D8C);
    EXPECT_EQ(id.Manufacturer, mid);
    EXPECT_EQ(id.Component, KSCOMPONENTID_USBAUDIO);
    EXPECT_EQ(id.Name, GUID{});
}

TEST_F(UsbAudioDevice, RealDevicesStart)
{
    struct Case {
        const char* folder;
        bool highSpeed;
        std::vector<UCHAR> interfaces;
        const char16_t* product;
        const char16_t* maker;
    } cases[] = {
        {"uac1-gamepad-054c-0ce6", true, {0, 1, 2, 3}, u"Wireless Controller", u"Sony Interactive Entertainment"},
        {"uac1-djplayer-08e4-0157", false, {0, 1, 2, 3, 4}, u"PIONEER CDJ-850", u"PIONEER Corporation."},
        {"uac2-dac-2d87-c002", true, {0, 1}, u"Cayin RU7", u"Cayin"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto dev = sim::LoadSysfsDevice(std::string(USBAUDIO_TEST_DATA) + "/realdev/" + c.folder, c.highSpeed, &error);
        ASSERT_NE(dev, nullptr) << error;
        PlugModel(std::move(dev));
        ASSERT_EQ(Start(), STATUS_SUCCESS) << c.folder;
        ASSERT_EQ(device->InterfaceCount(), c.interfaces.size()) << c.folder;
        for (ULONG i = 0; i < c.interfaces.size(); ++i) {
            EXPECT_EQ(device->InterfaceInfo(i)->InterfaceNumber, c.interfaces[i]);
            EXPECT_EQ(device->InterfaceInfo(i)->AlternateSetting, 0);
        }
        EXPECT_EQ(device->IsHighSpeed(), c.highSpeed ? TRUE : FALSE);
        EXPECT_EQ(EnumString(u"FriendlyName"), c.product);
        EXPECT_EQ(EnumString(u"Mfg"), c.maker);
        Unplug();
    }
}

TEST_F(UsbAudioDevice, AnswersItsInterfaces)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PVOID p = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_IUsbDevice, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, static_cast<IUsbDevice*>(device));
    static_cast<IUsbDevice*>(p)->Release();
    ASSERT_EQ(device->QueryInterface(IID_IUnknown, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, static_cast<IAudioHal*>(device));
    static_cast<IAudioHal*>(p)->Release();
    // The fake device HAL has no USB Audio Class view.
    p = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(device->QueryInterface(IID_IUacHal, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(p, nullptr);
}

TEST_F(UsbAudioDevice, ManufacturerStringFollowsTheVendorRule)
{
    struct Case {
        DeviceIdentity identity;
        bool friendly;
        bool mfg;
    } cases[] = {
        {{0x1A7E, 0x0068, 1, 2}, true, true},
        {{0x1A7E, 0x0070, 1, 2}, true, false},
        {{0x0D8C, 0x0070, 1, 2}, true, true},
        {{0x0D8C, 0x0102, 1, 0}, false, true},
        {{0x0D8C, 0x0102, 0, 2}, true, false},
    };
    for (const Case& c : cases) {
        Plug(c.identity);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(EnumString(u"FriendlyName").has_value(), c.friendly) << std::hex << c.identity.vid << ":" << c.identity.pid;
        EXPECT_EQ(EnumString(u"Mfg").has_value(), c.mfg) << std::hex << c.identity.vid << ":" << c.identity.pid;
        machine.Registry().DeleteValue(plugged->node.enumKeyPath, u"FriendlyName");
        machine.Registry().DeleteValue(plugged->node.enumKeyPath, u"Mfg");
        Unplug();
    }
}

TEST_F(UsbAudioDevice, MalformedStringDescriptorsGiveSafeLengths)
{
    struct Case {
        std::vector<uint8_t> raw;
        std::u16string text;
    } cases[] = {
        {{1, 3}, u""},                        // shorter than its header
        {{0, 3, 'A', 0}, u""},                // a zero length
        {{40, 3, 'A', 0, 'B', 0}, u"AB"},     // claims more than the transfer brings
        {{5, 3, 'A', 0, 'B', 0}, u"A"},       // an odd length: whole characters only
        {{255, 3}, u""},                      // claims the most, brings nothing
    };
    for (const Case& c : cases) {
        Plug();
        model->SetRawString(2, c.raw);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(EnumString(u"FriendlyName"), c.text);
        machine.Registry().DeleteValue(plugged->node.enumKeyPath, u"FriendlyName");
        Unplug();
    }
    // A full-length string is kept whole: 126 characters.
    Plug();
    model->SetString(2, std::u16string(126, u'x'));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(EnumString(u"FriendlyName"), std::u16string(126, u'x'));
}

TEST_F(UsbAudioDevice, AsioSampleTypeQuirkIsStoredAndReadBack)
{
    struct Case {
        USHORT vid;
        USHORT pid;
        bool asio;
        ULONG type;
        std::optional<ULONG> stored;
    } cases[] = {
        {0x0B05, 0x17F3, true, 17, 17},
        {0x0B05, 0x17CD, true, 27, 27},
        {0x1043, 0x8592, true, 27, 27},
        {0x0B05, 0x17F3, false, 16, std::nullopt},
        {0x0D8C, 0x0102, true, 16, std::nullopt},
    };
    for (const Case& c : cases) {
        Plug({c.vid, c.pid, 1, 2});
        machine.Registry().DeleteValue(plugged->node.driverKeyPath + u"\\Settings", u"ASIOMLDataBitDepth");
        ASSERT_EQ(Start(c.asio), STATUS_SUCCESS);
        EXPECT_EQ(device->GetAsioSampleType(), c.type) << std::hex << c.vid << ":" << c.pid;
        EXPECT_EQ(device->GetAsioRequestedSampleType(), c.type);
        EXPECT_EQ(device->GetAsioLatencyIndex(), 4u);
        EXPECT_EQ(device->GetAsioSampleRate(), 48000u);
        EXPECT_EQ(Setting(u"ASIOMLDataBitDepth"), c.stored);
        Unplug();
    }

    // A second start reads the stored value back; stored values win over the quirk.
    Plug({0x0B05, 0x17F3, 1, 2});
    ULONG stored = 17;
    machine.Registry().SetValue(plugged->node.driverKeyPath + u"\\Settings", u"ASIOMLDataBitDepth", REG_BINARY,
                                {17, 0, 0, 0});
    machine.Registry().SetValue(plugged->node.driverKeyPath + u"\\Settings", u"ASIOMLSampleRate", REG_BINARY,
                                {0x88, 0x58, 0x01, 0x00});
    ASSERT_EQ(Start(false), STATUS_SUCCESS);
    EXPECT_EQ(device->GetAsioSampleType(), stored);
    EXPECT_EQ(device->GetAsioSampleRate(), 88200u);
    Unplug();

    // A value that is there but cannot be read (longer than its 4 bytes) is no absent value: the quirk stays
    // away from it and the user's value is not overwritten.
    Plug({0x0B05, 0x17F3, 1, 2});
    const std::vector<uint8_t> unreadable = {18, 0, 0, 0, 0, 0, 0, 0};
    machine.Registry().SetValue(plugged->node.driverKeyPath + u"\\Settings", u"ASIOMLDataBitDepth", REG_BINARY,
                                unreadable);
    ASSERT_EQ(Start(true), STATUS_SUCCESS);
    EXPECT_EQ(device->GetAsioSampleType(), 16u);
    EXPECT_EQ(machine.Registry().GetValue(plugged->node.driverKeyPath + u"\\Settings", u"ASIOMLDataBitDepth")->data,
              unreadable);
}

TEST_F(UsbAudioDevice, UnusableStoredAsioSettingsKeepTheDefaults)
{
    // Each stored value is used only when the service can work with it; the first row of each pair is the
    // smallest value that is refused, the second the nearest that is used.
    struct Case {
        const char16_t* name;
        ULONG value;
        bool used;
    } cases[] = {
        {u"ASIOMLSampleRate", 999, false},      {u"ASIOMLSampleRate", 1000, true},
        {u"ASIOMLDataLatency", 8, false},       {u"ASIOMLDataLatency", 7, true},
        {u"ASIOMLDataLatency", 0xFFFFFFFF, false},
        {u"ASIOMLDataBitDepth", 33, false},     {u"ASIOMLDataBitDepth", 0, false},
        {u"ASIOMLDataBitDepth", 25, true},
    };
    for (const Case& c : cases) {
        Plug({0x0D8C, 0x0102, 1, 2});
        std::vector<uint8_t> raw = {uint8_t(c.value), uint8_t(c.value >> 8), uint8_t(c.value >> 16),
                                    uint8_t(c.value >> 24)};
        machine.Registry().SetValue(plugged->node.driverKeyPath + u"\\Settings", c.name, REG_BINARY, raw);
        ASSERT_EQ(Start(true), STATUS_SUCCESS);
        std::u16string name = c.name;
        ULONG rate = device->GetAsioSampleRate();
        ULONG index = device->GetAsioLatencyIndex();
        ULONG type = device->GetAsioSampleType();
        EXPECT_EQ(rate, name == u"ASIOMLSampleRate" && c.used ? c.value : 48000u) << c.value;
        EXPECT_EQ(index, name == u"ASIOMLDataLatency" && c.used ? c.value : 4u) << c.value;
        EXPECT_EQ(type, name == u"ASIOMLDataBitDepth" && c.used ? c.value : 16u) << c.value;
        EXPECT_EQ(device->GetAsioRequestedSampleType(), type);
        machine.Registry().DeleteValue(plugged->node.driverKeyPath + u"\\Settings", c.name);
        Unplug();
    }
}

TEST_F(UsbAudioDevice, UnansweredRequestIsCancelledAfterHalfASecond)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    model->InjectFault(UsbFault::NoAnswer, UsbDevice::DescriptorType(USB_DEVICE_DESCRIPTOR_TYPE), 1);
    int64_t t0 = machine.Kernel().Now();
    EXPECT_EQ(ReadDeviceDescriptor(), STATUS_CANCELLED);
    int64_t waited = machine.Kernel().Now() - t0;
    EXPECT_GE(waited, 500 * 10000);
    EXPECT_LT(waited, 600 * 10000);
    EXPECT_TRUE(device->IsPresent());
    EXPECT_EQ(ReadDeviceDescriptor(), STATUS_SUCCESS);
}

TEST_F(UsbAudioDevice, DeviceNotConnectedMarksItAbsent)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    model->InjectFault(UsbFault::NotConnected, {}, 1);
    EXPECT_EQ(ReadDeviceDescriptor(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(device->IsPresent());
    size_t seen = model->Requests().size();
    EXPECT_EQ(ReadDeviceDescriptor(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(model->Requests().size(), seen) << "an absent device is not asked";
    EXPECT_TRUE(device->CheckPortStatus());
}

TEST_F(UsbAudioDevice, PortChecksAskTheBus)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_FALSE(device->CheckPortStatus()) << "a device on its port is present";
    EXPECT_TRUE(device->IsPresent());
    bus->Disconnect();
    EXPECT_TRUE(device->CheckPortStatus()) << "the port status shows the device gone";
    EXPECT_FALSE(device->IsPresent());
    EXPECT_EQ(ReadDeviceDescriptor(), STATUS_UNSUCCESSFUL) << "an absent device is not asked";
}

TEST_F(UsbAudioDevice, StartFailures)
{
    // A bus without the USBDI interface.
    Plug();
    bus->RefuseBusInterface(true);
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    Unplug();

    // A configuration descriptor the device refuses, and one that never comes.
    struct Case {
        UsbFault fault;
        NTSTATUS status;
    } cases[] = {{UsbFault::Stall, STATUS_UNSUCCESSFUL}, {UsbFault::NoAnswer, STATUS_CANCELLED}};
    for (const Case& c : cases) {
        Plug();
        model->InjectFault(c.fault, UsbDevice::DescriptorType(USB_CONFIGURATION_DESCRIPTOR_TYPE));
        EXPECT_EQ(Start(), c.status);
        EXPECT_EQ(model->ConfigurationValue(), 0);
        Unplug();
    }

    // The configuration cannot be selected.
    Plug();
    model->InjectFault(UsbFault::Fail, UsbDevice::Function(URB_FUNCTION_SELECT_CONFIGURATION));
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
}

TEST_F(UsbAudioDevice, SelectiveSuspendArmsTheIdleTimerUntilTheObjectGoes)
{
    const struct {
        ULONG enabled;
        bool armed;
    } cases[] = {{1, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled);
        Plug();
        machine.Registry().SetDword(plugged->node.deviceKeyPath, u"SelectiveSuspendEnabled", c.enabled);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        machine.Kernel().Sleep(USB_IDLE_PERIOD_MS - 100);
        EXPECT_FALSE(device->IdleTimerDue());
        // The period passes twice; releasing the object then cancels the timer (the verifier reports a timer or
        // DPC left queued in freed memory).
        machine.Kernel().Sleep(USB_IDLE_PERIOD_MS + 600);
        EXPECT_EQ(device->IdleTimerDue(), c.armed);
        Unplug();
    }
}

// The idle request between its submission and the submitter's second look at the object: a request through the
// device object on another thread (CancelIdle) takes the IRP from its slot there, and the submitter, finding the
// object busy, undoes the request. Both orders, each step placed by the release of the idle lock: the canceller is
// done with the IRP before the undo runs, or the undo runs while the canceller still holds it and has yet to
// cancel it. Either way the IRP is cancelled while it exists, freed once, and the next request may go out.
TEST_F(UsbAudioDevice, AnIdleRequestUndoneBesideACancellerIsFreedOnce)
{
    thread_local int t_role = 0;  // 1 the submitter, 2 the canceller
    for (const bool cancellerFirst : {true, false}) {
        SCOPED_TRACE(cancellerFirst ? "the canceller is done first" : "the undo runs while the canceller holds it");
        Plug();
        machine.Registry().SetDword(plugged->node.deviceKeyPath, u"SelectiveSuspendEnabled", 1);
        ASSERT_EQ(Start(), STATUS_SUCCESS);

        // 1: the IRP is in its slot; 2: the canceller took it; 3: the submitter's undo is done.
        std::mutex lock;
        std::condition_variable changed;
        int step = 0;
        auto reach = [&](int s) {
            std::lock_guard<std::mutex> g(lock);
            step = s;
            changed.notify_all();
        };
        auto await = [&](int s) {
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return step >= s; });
        };
        auto at = [&](int s) {
            std::lock_guard<std::mutex> g(lock);
            return step == s;
        };
        platform::SetSpinLockReleaseHook(device->IdleLock(), [&] {
            if (t_role == 1 && at(0)) {
                reach(1);
                await(2);
                if (cancellerFirst) {
                    // The canceller has cancelled the IRP and dropped its reference.
                    while (device->IdleIrpRefs() != 1) {
                        std::this_thread::yield();
                    }
                }
            } else if (t_role == 2 && at(1)) {
                reach(2);
                if (!cancellerFirst) {
                    await(3);
                }
            }
        });
        NTSTATUS submitted = STATUS_PENDING;
        std::thread submitter = machine.Kernel().StartThread([&] {
            t_role = 1;
            submitted = device->SubmitIdle();
            reach(3);
        });
        std::thread canceller = machine.Kernel().StartThread([&] {
            t_role = 2;
            await(1);
            device->CancelIdle();
        });
        submitter.join();
        canceller.join();
        platform::SetSpinLockReleaseHook(nullptr, {});

        EXPECT_EQ(submitted, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(device->IdleRequestGone());
        Unplug();
        EXPECT_EQ(platform::verifier::LeakReport(), "");
    }
}

TEST_F(UsbAudioDevice, NewDeviceHoldsTheTimerResolution)
{
    ULONG before = machine.Kernel().TimerResolutionHolders();
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(NewUsbAudioDevice(&unknown), STATUS_SUCCESS);
    EXPECT_EQ(machine.Kernel().TimerResolutionHolders(), before + 1);
    IAudioHal* hal = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal)), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<PUNKNOWN>(hal), unknown);
    hal->Release();
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(machine.Kernel().TimerResolutionHolders(), before);
}

}  // namespace

namespace {

// The driver loaded into the machine: start-up creates the device object, which reads the descriptors, selects
// the configuration and queries the bus through the adapter's stack; a 1.0 device without an identification
// string that the generic HAL does not know by its ids fails there and leaves nothing behind.
TEST(UsbAudioDeviceInTheMachine, StartReachesTheBusThroughTheAdapterStack)
{
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS);
    sim::DescriptorBuilder b;
    b.Device(0x0D8C, 0x0102, 1, 2).Interface(0, 0, 0, 1, 1, 0).Interface(1, 0, 0, 1, 2, 0);
    UsbDevice model(b.DeviceDescriptor(), b.ConfigurationDescriptor(), {{1, u"Maker"}, {2, u"Headset"}});
    sim::UsbPhysicalDevice bus(model);
    sim::PluggedDevice* plugged = machine.Plug(bus);
    EXPECT_EQ(plugged->state, sim::DeviceState::StartFailed);
    EXPECT_EQ(plugged->startStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(model.ConfigurationValue(), 1);
    EXPECT_EQ(model.AlternateSetting(1), 0);
    EXPECT_EQ(bus.BusInterfaceReferences(), 1);
    machine.Unplug(plugged);
}

}  // namespace

namespace {

// The HAL factory inside start-up: which identification strings it and the generic HAL read, which HAL it asks
// for, and that a HAL not yet available fails the start cleanly.
TEST_F(UsbAudioDevice, HalFactoryChoosesByProtocolAndIdentification)
{
    struct Case {
        UCHAR protocol;
        std::map<uint8_t, std::u16string> strings;
        NTSTATUS status;
        const char* line;                  // expected on the debugger
        std::vector<uint8_t> stringsRead;  // identification indexes requested, in order
    } cases[] = {
        {0, {{0x50, u"7241 rev B"}}, STATUS_SUCCESS, "[Tavo] Create CreateHal7241", {0x50}},
        {0, {{0x32, u"7243"}}, STATUS_SUCCESS, "[Tavo] Create CreateHal7243", {0x50, 0x32}},
        // The 7250 HAL reads the text again for the chip variant, which a bare "KVQ411" lacks.
        {0, {{0x50, u"KVQ411"}}, STATUS_UNSUCCESSFUL, "[Tavo] Create CreateHal7250", {0x50, 0x50}},
        {0, {{0x50, u"724"}}, STATUS_SUCCESS, "[Tavo] Create CreateHalUAC10 2", {0x50, 0x50}},
        // Unknown to the generic HAL without a text: it fails with the second string request's status.
        {0, {}, STATUS_UNSUCCESSFUL, "[Tavo] Create CreateHalUAC10 3", {0x50, 0x32, 0x50, 0x32}},
        // Protocol 0x20 is the 2.0 HAL's, whatever the text; it reads none.
        {0x20, {{0x50, u"7241"}}, STATUS_SUCCESS, nullptr, {}},
        {0x30, {}, STATUS_UNSUCCESSFUL, nullptr, {}},
    };
    for (const auto& c : cases) {
        sim::DescriptorBuilder b;
        b.Device(0x0D8C, 0x0102).Interface(0, 0, 0, 1, 1, c.protocol).Interface(1, 0, 0, 1, 2, c.protocol);
        PlugModel(std::make_unique<UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(), c.strings));
        machine.Kernel().ClearDebugLog();
        auto* real = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) CUsbAudioDevice(nullptr);
        ASSERT_NE(real, nullptr);
        real->AddRef();
        EXPECT_EQ(real->Init(nullptr, fdo, lower, plugged->pdo), c.status) << c.line;
        if (c.line != nullptr) {
            EXPECT_TRUE(machine.Kernel().DebugLogContains(c.line)) << c.line;
        }
        std::vector<uint8_t> read;
        for (const auto& r : model->Requests()) {
            const uint8_t index = r.setup.wValue & 0xFF;
            if (r.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && (r.setup.wValue >> 8) == 3 &&
                (index == 0x50 || index == 0x32)) {
                read.push_back(index);
            }
        }
        EXPECT_EQ(read, c.stringsRead) << c.line;
        EXPECT_EQ(real->Release(), 0u);
        Unplug();
    }
}

}  // namespace
