// Low resources on the start path: with the driver loaded in the machine, every device the machine knows (each
// built-in profile and each real device of tests/data) is plugged once for every allocation the driver makes from
// the plug to its last filter registered, that allocation failing. Each time the start fails with
// STATUS_INSUFFICIENT_RESOURCES and nothing else, the device is removed leaving no pool behind and no verifier
// report, and the next plug of the same device without faults starts whole. A start that goes on without the
// allocation (a part the device can do without) must itself show every filter, and its wave filters stream: the
// first such start of each pool tag is streamed through, every switch of the device on.
// A device's sweep is cut into slices (every k-th allocation) so that the slices run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "clients/audio_engine.h"
#include "core/device_context.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "function/node_interfaces.h"
#include "machine/machine.h"
#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"
#include "platform/host/verifier.h"
#include "stream/istream_engine.h"
#include "support/real_device.h"
#include "usb/usb_physical_device.h"

namespace {

using platform::verifier::Capture;

// One device to plug: a built-in profile, or a real device's descriptors with the strings it needs to start.
struct Subject {
    std::string name;
    std::function<std::unique_ptr<sim::ProfileDevice>()> make;
    unsigned slice = 0;   // this part of the sweep: the allocations n with n % slices == slice
    unsigned slices = 1;
};

// The devices whose sweep is long enough to be cut, and into how many slices.
const std::map<std::string, unsigned> kSlices = {
    {"chip7250", 6}, {"chip7242", 6}, {"chip7242-jackpoll", 5}, {"asio-interface", 3}, {"chip7241", 3},
    {"chip7243", 3}, {"headset", 3}, {"uac2-dac", 3}, {"uac2dac", 3}, {"djplayer", 2}, {"gamepad", 2},
};

std::vector<Subject> Subjects()
{
    std::vector<Subject> all;
    for (const auto& d : EveryDevice()) {
        const auto cut = kSlices.find(d.name);
        const unsigned slices = cut != kSlices.end() ? cut->second : 1;
        for (unsigned k = 0; k < slices; ++k) {
            all.push_back({d.name, d.make, k, slices});
        }
    }
    return all;
}

void PrintTo(const Subject& s, std::ostream* out) { *out << s.name << " " << s.slice + 1 << "/" << s.slices; }

// What a started device shows the system: its filters and the interfaces enabled on it, and the kinds of pool
// it holds (tag and size of every live driver allocation).
struct StartedShape {
    std::vector<std::string> filters;
    std::vector<std::string> interfaces;
    std::multiset<std::pair<ULONG, size_t>> pool;

    bool operator==(const StartedShape&) const = default;
};

std::string Describe(const StartedShape& s)
{
    std::string text = "filters:";
    for (const auto& f : s.filters) {
        text += " " + f;
    }
    text += "\ninterfaces:";
    for (const auto& i : s.interfaces) {
        text += " " + i;
    }
    std::map<std::string, int> tags;
    for (const auto& [tag, size] : s.pool) {
        tags[platform::verifier::TagText(tag) + "/" + std::to_string(size)]++;
    }
    text += "\npool:";
    for (const auto& [t, n] : tags) {
        text += " " + t + "x" + std::to_string(n);
    }
    return text;
}

class LowResourcesStart : public testing::TestWithParam<Subject> {
protected:
    void SetUp() override { ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS); }
    void TearDown() override
    {
        platform::verifier::ClearFaults();
        if (plugged != nullptr) {
            machine.Unplug(plugged);
            plugged = nullptr;
        }
        bus.reset();
        device.reset();
    }

    // Plugs a fresh instance of the device (the same instance path each time: one driver key).
    void Plug()
    {
        device = GetParam().make();
        ASSERT_NE(device, nullptr);
        bus = std::make_unique<sim::UsbPhysicalDevice>(*device->usb);
        sim::UsbPhysicalDevice* b = bus.get();
        device->endpointRequests = [b](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
            return b->Iso().EndpointRequest(setup, data);
        };
        plugged = machine.Plug(*bus);
    }
    void Unplug()
    {
        machine.Unplug(plugged);
        plugged = nullptr;
        bus.reset();
        device.reset();
    }

    StartedShape Shape()
    {
        StartedShape s;
        for (const auto& sub : platform::portcls::Subdevices(plugged->pdo->AttachedDevice)) {
            s.filters.push_back(platform::ToU8(sub.name));
        }
        for (const auto& r : platform::DeviceInterfaces()) {
            if (r.physicalDevice == plugged->pdo && r.enabled) {
                s.interfaces.push_back(platform::ToU8(r.referenceString));
            }
        }
        std::sort(s.interfaces.begin(), s.interfaces.end());
        // What the device holds for good once its threads have run a while: the allocations still live a while
        // later (a polling thread's request in flight comes and goes).
        machine.Kernel().Sleep(60);
        std::set<uint64_t> first;
        for (const auto& a : platform::verifier::LiveAllocations()) {
            first.insert(a.sequence);
        }
        machine.Kernel().Sleep(60);
        for (const auto& a : platform::verifier::LiveAllocations()) {
            if (!platform::verifier::IsMachineTag(a.tag) && first.count(a.sequence) != 0) {
                s.pool.insert({a.tag, a.size});
            }
        }
        return s;
    }

    // Every wave filter the device registered streams: its engine's first format opens a pin that runs, and the
    // position moves.
    void ExpectStreams()
    {
        PDEVICE_OBJECT fdo = plugged->pdo->AttachedDevice;
        IAudioHal* hal = GetDeviceContext(fdo)->m_pHal;
        ASSERT_NE(hal, nullptr);
        const auto registered = platform::portcls::Subdevices(fdo);
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
            IStreamEngine* engine = nullptr;
            ASSERT_EQ(hal->GetStreamEngine(i, &engine), STATUS_SUCCESS);
            WCHAR name[STREAM_ENGINE_NAME_CHARS] = {};
            ASSERT_EQ(engine->GetName(name), STATUS_SUCCESS);
            const std::u16string filter = std::u16string(name) + u"Wave";
            if (std::none_of(registered.begin(), registered.end(), [&](const auto& r) { return r.name == filter; })) {
                continue;  // an endpoint that is not present has no filter
            }
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
            ASSERT_EQ(engine->GetFormat(0, &format.WaveFormatExt), STATUS_SUCCESS);
            format.DataFormat.FormatSize = sizeof(format);
            format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            format.DataFormat.SubFormat = format.WaveFormatExt.SubFormat;
            format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            std::vector<UCHAR> bytes(sizeof(format));
            std::memcpy(bytes.data(), &format, sizeof(format));
            sim::AudioEngine client(machine.Kernel());
            auto silence = [](UCHAR* data, size_t n) { std::memset(data, 0, n); };
            ASSERT_EQ(client.Open(fdo, filter, bytes, {}, engine->IsCapture() ? sim::AudioEngine::Source{} : silence),
                      STATUS_SUCCESS)
                << platform::ToU8(filter);
            ASSERT_EQ(client.Start(), STATUS_SUCCESS) << platform::ToU8(filter);
            machine.Kernel().Sleep(15);
            EXPECT_GT(client.PositionBytes(), 0u) << platform::ToU8(filter);
            client.Stop();
        }
    }

    // Every switch of the device on (kept in its settings), so that the starts that follow run every effect.
    void SwitchEverythingOn()
    {
        IAudioHal* hal = GetDeviceContext(plugged->pdo->AttachedDevice)->m_pHal;
        ASSERT_NE(hal, nullptr);
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i) {
            ITopoNode* node = nullptr;
            ICustomNode* custom = nullptr;
            if (NT_SUCCESS(hal->GetNode(i, &node)) &&
                NT_SUCCESS(node->QueryInterface(IID_ICustomNode, reinterpret_cast<PVOID*>(&custom)))) {
                custom->SetValue(1);
                custom->Release();
            }
        }
    }

    // A plug without faults: it starts, as whole as the reference.
    void CleanPlug(const StartedShape& reference)
    {
        Plug();
        ASSERT_EQ(plugged->state, sim::DeviceState::Started) << std::hex << plugged->startStatus;
        StartedShape s = Shape();
        EXPECT_EQ(s, reference) << Describe(s) << "\nexpected\n" << Describe(reference);
        Unplug();
        EXPECT_EQ(platform::verifier::LeakReport(), "");
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> device;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
};

}  // namespace

TEST_P(LowResourcesStart, EveryAllocationFailedInTurnFailsTheStartCleanly)
{
    // The first plug writes the device's settings; the second is the reference every later one is held to.
    Plug();
    ASSERT_EQ(plugged->state, sim::DeviceState::Started) << std::hex << plugged->startStatus;
    SwitchEverythingOn();
    Unplug();
    const uint64_t before = platform::verifier::DriverAllocationCount();
    Plug();
    const uint64_t allocations = platform::verifier::DriverAllocationCount() - before;
    ASSERT_EQ(plugged->state, sim::DeviceState::Started);
    const StartedShape reference = Shape();
    ASSERT_FALSE(reference.filters.empty());
    ExpectStreams();
    Unplug();
    ASSERT_EQ(platform::verifier::LeakReport(), "");
    ASSERT_GT(allocations, 0u);

    std::map<std::string, int> optional;  // allocations the start went on without, by tag
    for (uint64_t n = 1 + GetParam().slice; n <= allocations; n += GetParam().slices) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
        {
            Capture reports;
            const uint64_t failedBefore = platform::verifier::FailedAllocations();
            platform::verifier::FailDriverAllocationNumber(n);
            Plug();
            platform::verifier::ClearFaults();
            const bool failed = platform::verifier::FailedAllocations() != failedBefore;
            const std::string tag = platform::verifier::TagText(platform::verifier::LastFailedTag());
            SCOPED_TRACE("tag '" + tag + "'");
            if (!failed) {
                // The start took another road and asked for fewer: it must be whole all the same.
                EXPECT_EQ(plugged->state, sim::DeviceState::Started);
            } else if (plugged->state == sim::DeviceState::Started) {
                StartedShape s = Shape();
                EXPECT_EQ(s.filters, reference.filters);
                EXPECT_EQ(s.interfaces, reference.interfaces);
                if (optional[tag]++ == 0) {
                    ExpectStreams();
                }
            } else if (plugged->state == sim::DeviceState::NoDriver) {
                EXPECT_EQ(plugged->addStatus, STATUS_INSUFFICIENT_RESOURCES) << std::hex << plugged->addStatus;
            } else {
                EXPECT_EQ(plugged->state, sim::DeviceState::StartFailed);
                EXPECT_EQ(plugged->startStatus, STATUS_INSUFFICIENT_RESOURCES) << std::hex << plugged->startStatus;
            }
            Unplug();
            EXPECT_EQ(platform::verifier::LeakReport(), "");
            for (const auto& r : reports.Reports()) {
                ADD_FAILURE() << platform::verifier::ViolationName(r.kind) << " in " << r.call << " from " << r.caller
                              << " tag '" << platform::verifier::TagText(r.tag) << "': " << r.text;
            }
        }
        if (HasFailure()) {
            // One fault is enough to mend; the rest of the sweep would repeat it.
            return;
        }
        CleanPlug(reference);
        if (HasFailure()) {
            return;
        }
    }
    for (const auto& [tag, count] : optional) {
        std::printf("%s %u/%u: started without an allocation of '%s' (%d)\n", GetParam().name.c_str(),
                    GetParam().slice + 1, GetParam().slices, tag.c_str(), count);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, LowResourcesStart, testing::ValuesIn(Subjects()),
                         [](const testing::TestParamInfo<Subject>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             if (info.param.slices > 1) {
                                 name += "_" + std::to_string(info.param.slice + 1) + "of" +
                                         std::to_string(info.param.slices);
                             }
                             return name;
                         });
