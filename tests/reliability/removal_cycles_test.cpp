// A thousand pulls of a device while it streams, shared over every built-in profile: each cycle plugs the device,
// opens its render and capture wave pins through the audio engine (and, on a device served to ASIO, an ASIO
// session from a user process), pulls the device with everything open, lets the clients close, and removes it.
// Where the removal lands in the stream's life comes from a seeded sequence: before the first transfer
// completes, while running, while the clients stop, or while they are still opening. After every cycle nothing
// is left in the pool, the driver holds no device, and the verifier (which ends the run on any report, a stuck
// machine included) has stayed silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clients/asio_client.h"
#include "clients/audio_engine.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "machine/user_process.h"
#include "platform/host/io_host.h"
#include "platform/host/portcls_host.h"
#include "platform/host/verifier.h"
#include "support/profile_plug.h"
#include "support/wave_format_builders.h"
#include "usb/usb_physical_device.h"

namespace {

// Cycles shared over the profiles; USBAUDIO_REMOVAL_CYCLES sets fewer (the ThreadSanitizer run, where each
// cycle costs many times more).
int TotalCycles()
{
    const char* text = std::getenv("USBAUDIO_REMOVAL_CYCLES");
    const int cycles = text != nullptr ? std::atoi(text) : 0;
    return cycles > 0 ? cycles : 1000;
}
constexpr UCHAR kCaptureEndpoint = 0x82;

struct PinFormatRow {
    WORD channels;
    DWORD rate;
    WORD bits;
    DWORD channelMask;
};

// What each profile's clients open: a format its render and its capture endpoint offer, and whether the device
// is served to ASIO.
struct ProfileRow {
    const char* profile;
    PinFormatRow render;
    PinFormatRow capture;
    bool asio;
};

const ProfileRow kProfiles[] = {
    {"headset", {2, 48000, 16, 0x3}, {1, 48000, 16, 0}, false},
    {"asio-interface", {2, 48000, 16, 0x3}, {2, 48000, 16, 0x3}, true},
    {"chip7241", {2, 48000, 16, 0x3}, {1, 48000, 16, 0}, false},
    {"chip7243", {2, 48000, 16, 0x3}, {1, 48000, 16, 0}, false},
    {"chip7250", {8, 48000, 16, 0x63F}, {1, 48000, 16, 0}, false},
    {"chip7242", {2, 48000, 16, 0x3}, {2, 48000, 16, 0x3}, false},
    {"chip7242-jackpoll", {2, 48000, 16, 0x3}, {2, 48000, 16, 0x3}, false},
    {"uac2-dac", {2, 48000, 24, 0x3}, {2, 48000, 24, 0x3}, false},
};

const ProfileRow* RowOf(const std::string& profile)
{
    for (const ProfileRow& r : kProfiles) {
        if (profile == r.profile) {
            return &r;
        }
    }
    return nullptr;
}

std::vector<UCHAR> PinFormat(const PinFormatRow& row)
{
    std::vector<UCHAR> bytes = KsPinFormat(row.channels, row.rate, row.bits);
    reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(bytes.data())->WaveFormatExt.dwChannelMask = row.channelMask;
    return bytes;
}

// Where in the clients' life the device goes.
enum class Moment {
    BeforeFirstCompletion,  // at once after the pins reach RUN
    Running,                // some milliseconds into the stream
    Stopping,               // while the clients step their pins down and close them
    Opening,                // while the clients open their pins and start
};
constexpr Moment kMoments[] = {Moment::BeforeFirstCompletion, Moment::Running, Moment::Stopping, Moment::Opening};

std::vector<std::string> ProfileNames()
{
    std::vector<std::string> names;
    for (const sim::DeviceProfile& p : sim::BuiltInProfiles()) {
        names.push_back(p.name);
    }
    return names;
}

// One ASIO driver in its own process: configured, buffers created, started, then streaming on a thread of the
// process until the device goes.
class AsioSession {
public:
    explicit AsioSession(platform::Kernel& kernel)
        : m_process(kernel, "asio", platform::ProcessBits::Bits64), m_client(m_process)
    {
    }
    // Every step until the stream runs; false when one is refused (the device may be going).
    bool Open(PDEVICE_OBJECT pdo)
    {
        const std::u16string link = sim::AsioClient::FindInterface(pdo);
        return !link.empty() && NT_SUCCESS(m_client.Open(link)) && NT_SUCCESS(m_client.Configure({})) &&
               NT_SUCCESS(m_client.CreateBuffers()) && NT_SUCCESS(m_client.Start());
    }
    void Stream(platform::Kernel& kernel)
    {
        m_thread = kernel.StartThread([this] {
            m_client.Stream([](size_t, UCHAR* dst, ULONG bytes) { std::memset(dst, 0x35, bytes); },
                            [](size_t, const UCHAR*, ULONG) {}, [this] { return m_told.load(); });
            m_streamed = true;
        });
    }
    // The ASIO driver is told the device is going: its stream thread ends, and it stops, disposes of its
    // buffers and closes as it would for any device that goes away; then its process ends.
    void Close(platform::Kernel& kernel)
    {
        if (m_process.Ended()) {
            return;
        }
        m_told = true;
        if (m_thread.joinable()) {
            kernel.WaitFor([this] { return m_streamed.load(); }, 5000);
            m_thread.join();
        }
        m_client.Stop();
        m_client.DisposeBuffers();
        m_client.Close();
        m_process.Exit();
    }

private:
    sim::UserProcess m_process;
    sim::AsioClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_told{false};
    std::atomic<bool> m_streamed{false};
};

class RemovalCycles : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_EQ(machine.LoadDriver(u"usbaudio", DriverEntry), STATUS_SUCCESS); }
    void TearDown() override
    {
        engines.clear();
        asio.reset();
        if (plugged != nullptr) {
            machine.Unplug(plugged);
        }
        bus.reset();
    }

    // Opens the wave pins and the ASIO session; a client whose pin was refused or did not start closes what
    // it opened, as a client does when the device is going. Answers how many clients run.
    int OpenClients(const ProfileRow& row)
    {
        int running = 0;
        for (const auto& s : platform::portcls::Subdevices(plugged->pdo->AttachedDevice)) {
            if (!IsEqualGUID(s.portClass, CLSID_PortWaveCyclic)) {
                continue;
            }
            const bool capture = s.name.find(u"In") != std::u16string::npos;
            auto engine = std::make_unique<sim::AudioEngine>(machine.Kernel());
            auto source = [](UCHAR* data, size_t bytes) { std::memset(data, 0x21, bytes); };
            if (NT_SUCCESS(engine->Open(plugged->pdo->AttachedDevice, s.name,
                                        PinFormat(capture ? row.capture : row.render), {},
                                        capture ? sim::AudioEngine::Source{} : source))) {
                if (NT_SUCCESS(engine->Start())) {
                    running++;
                } else {
                    engine->Stop();
                }
            }
            engines.push_back(std::move(engine));
        }
        if (row.asio) {
            asio = std::make_unique<AsioSession>(machine.Kernel());
            if (asio->Open(plugged->pdo)) {
                asio->Stream(machine.Kernel());
                running++;
            }
        }
        return running;
    }

    void Cycle(const ProfileRow& row, Moment moment, int64_t delayMs, bool pulledFirst)
    {
        plugged = PlugProfile(machine, row.profile, profile, bus);
        ASSERT_EQ(plugged->state, sim::DeviceState::Started);
        bus->Iso().SetSource(kCaptureEndpoint, 0);

        // The clients open (and for Stopping, stop) on a thread of their own while the device goes; a cycle
        // that fails part way still waits for it.
        std::thread clients;
        std::atomic<bool> clientsDone{moment != Moment::Opening && moment != Moment::Stopping};
        auto joinClients = [&] {
            if (clients.joinable()) {
                machine.Kernel().WaitFor([&] { return clientsDone.load(); }, 5000);
                clients.join();
            }
        };
        struct Joiner {
            std::function<void()> join;
            ~Joiner() { join(); }
        } joiner{joinClients};
        if (moment == Moment::Opening) {
            clients = machine.Kernel().StartThread([&] {
                OpenClients(row);
                clientsDone = true;
            });
        } else {
            ASSERT_EQ(OpenClients(row), row.asio ? 3 : 2);
            ASSERT_TRUE(std::none_of(engines.begin(), engines.end(), [](const auto& e) { return e->Closed(); }));
            if (moment == Moment::Running || moment == Moment::Stopping) {
                machine.Kernel().Sleep(delayMs);
            }
            if (moment == Moment::Stopping) {
                clients = machine.Kernel().StartThread([&] {
                    for (auto& e : engines) {
                        e->Stop();
                    }
                    if (asio != nullptr) {
                        asio->Close(machine.Kernel());
                    }
                    clientsDone = true;
                });
            }
        }
        if (moment == Moment::Opening || moment == Moment::Stopping) {
            machine.Kernel().Sleep(delayMs % 3);
        }

        if (pulledFirst) {
            bus->Disconnect();  // the cable pulled: the device is gone before Windows knows
        }
        machine.Pnp().ClearLog();
        ASSERT_EQ(machine.SurpriseRemove(plugged), STATUS_SUCCESS);
        for (const auto& r : platform::DeviceInterfaces()) {
            ASSERT_FALSE(r.physicalDevice == plugged->pdo && r.enabled) << platform::ToU8(r.link);
        }
        joinClients();
        ASSERT_TRUE(clientsDone.load());
        if (asio != nullptr) {
            asio->Close(machine.Kernel());
        }
        // IRP_MN_REMOVE_DEVICE waits for the wave clients, which close their pins as their interfaces go.
        ASSERT_EQ(machine.Unplug(plugged), STATUS_SUCCESS);
        plugged = nullptr;
        ASSERT_EQ(machine.Pnp().Log(),
                  (std::vector<std::string>{"SURPRISE_REMOVAL 0x00000000", "REMOVE_DEVICE 0x00000000"}));
        engines.clear();
        asio.reset();
        bus.reset();
        ASSERT_EQ(machine.Pnp().Driver()->DeviceObject, nullptr);
        ASSERT_EQ(platform::verifier::LeakReport(), "");
    }

    sim::Machine machine;
    std::unique_ptr<sim::ProfileDevice> profile;
    std::unique_ptr<sim::UsbPhysicalDevice> bus;
    sim::PluggedDevice* plugged = nullptr;
    std::vector<std::unique_ptr<sim::AudioEngine>> engines;
    std::unique_ptr<AsioSession> asio;
};

}  // namespace

// The profile's share of the thousand cycles, each at a moment, after a delay and with the cable pulled first or
// not, as a generator seeded with the profile's name gives them: every run repeats the same sequence.
TEST_P(RemovalCycles, PullWithClientsOpenLeavesNothingBehind)
{
    const ProfileRow* row = RowOf(GetParam());
    ASSERT_NE(row, nullptr) << GetParam() << ": a built-in profile with no formats for its clients here";
    const int profiles = static_cast<int>(sim::BuiltInProfiles().size());
    const int cycles = (TotalCycles() + profiles - 1) / profiles;
    std::seed_seq seed(GetParam().begin(), GetParam().end());
    std::mt19937 random(seed);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const Moment moment = kMoments[random() % std::size(kMoments)];
        const int64_t delayMs = 1 + random() % 40;
        const bool pulledFirst = random() % 2 == 0;
        SCOPED_TRACE("cycle " + std::to_string(cycle) + " moment " + std::to_string(static_cast<int>(moment)) +
                     " delay " + std::to_string(delayMs) + (pulledFirst ? " pulled first" : ""));
        Cycle(*row, moment, delayMs, pulledFirst);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProfile, RemovalCycles, testing::ValuesIn(ProfileNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
