#include "device_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "clients/audio_engine.h"
#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "hal/uac10_descriptors.h"
#include "machine/machine.h"
#include "platform/host/io_host.h"
#include "platform/host/kernel_host.h"
#include "platform/host/ks_filter.h"
#include "platform/host/registry_hive.h"
#include "platform/host/verifier.h"
#include "support/wave_format_builders.h"
#include "usb/descriptor_builder.h"
#include "usb/usb_physical_device.h"

namespace {

// The vendor and product ids the driver tells devices apart by: the identification rules, the chip HALs'
// capability and quirk rows, the 2.0 HAL's endpoint rows, the devices told of ASIO streaming, the maker's own
// products, and the ids of the built-in and real devices the tests use.
struct IdPair {
    uint16_t vendor;
    uint16_t product;
};
constexpr IdPair kKnownIds[] = {
    {0x1E7D, 0x3750}, {0x5131, 0x001C}, {0x28DA, 0x268E}, {0x1A7E, 0x0163}, {0x1A7E, 0x0053}, {0x1A7E, 0x0078},
    {0x0A1B, 0x0110}, {0x0A6A, 0x0160}, {0x17EF, 0x6073}, {0x264A, 0x7241}, {0x2B0D, 0x0085}, {0x2B0D, 0x0080},
    {0x2B0D, 0x0087}, {0x2B0D, 0x008F}, {0x1A7E, 0x0161}, {0x1B1C, 0x0A06}, {0x1B1C, 0x0A04}, {0x047F, 0xD957},
    {0x09DA, 0x2701}, {0x09DA, 0x2703}, {0x1A7E, 0x0065}, {0x251F, 0x3001}, {0x1A7E, 0x0058}, {0x1A7E, 0x0067},
    {0x1A7E, 0x0068}, {0x0B05, 0x17B1}, {0x0B05, 0x180F}, {0x0B05, 0x17A8}, {0x0B05, 0x17CD}, {0x1043, 0x8593},
    {0x1043, 0x8592}, {0x0B05, 0x17F3}, {0x08E4, 0x0157}, {0x054C, 0x0CE6}, {0x2D87, 0xC002}, {0x1209, 0x7A02},
};

enum Flags : uint8_t {
    FLAG_HIGH_SPEED = 1,
    FLAG_IDS_AS_GIVEN = 2,
    FLAG_CAPTURE = 4,
    FLAG_PULL_WHILE_STREAMING = 8,
};
constexpr size_t kHeaderBytes = 4;
constexpr size_t kMaxInput = 8192;

// What one control request of the script gets.
enum Step : uint8_t {
    STEP_MODEL = 0,
    STEP_DATA = 3,
    STEP_SHORT = 4,
    STEP_STALL = 5,
    STEP_NO_ANSWER = 6,
    STEP_GONE = 7,
};

struct Input {
    uint8_t flags = 0;
    uint8_t idIndex = 0;
    uint8_t captureMs = 1;
    uint8_t behaviour = 0;
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;
    std::map<uint8_t, std::vector<uint8_t>> strings;
    std::vector<uint8_t> script;
    std::vector<uint8_t> replies;
    std::vector<uint8_t> isoData;
};

Input Parse(const uint8_t* data, size_t size)
{
    Input in;
    in.flags = data[0];
    in.idIndex = data[1];
    in.captureMs = static_cast<uint8_t>(1 + data[2] % 8);
    in.behaviour = data[3];
    for (size_t at = kHeaderBytes; at + 3 <= size;) {
        const uint8_t tag = data[at];
        const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        const uint8_t* body = data + at + 3;
        at += 3 + length;
        switch (tag) {
        case 'D': in.device.assign(body, body + length); break;
        case 'C': in.configuration.assign(body, body + length); break;
        case 'S':
            if (length >= 1) {
                in.strings[body[0]].assign(body + 1, body + length);
            }
            break;
        case 'A': in.script.assign(body, body + length); break;
        case 'R': in.replies.assign(body, body + length); break;
        case 'I': in.isoData.assign(body, body + length); break;
        default: break;
        }
    }
    return in;
}

// Answers the device's control requests as the input's script says. Rule 0 of the device's fault list begins each
// request (and matches none); rules 1 to 3 answer it with a stall, no answer or "device gone"; the class and
// vendor handler around the device's model gives data from the input or cuts the model's answer short. All of
// it runs under the device's lock, one request at a time.
class AnswerScript {
public:
    explicit AnswerScript(const Input& in) : m_steps(in.script), m_replies(in.replies) {}

    void Install(sim::UsbDevice& usb, sim::UsbDevice::ControlHandler model)
    {
        usb.InjectFault(sim::UsbFault::Stall, [this](const sim::UsbRequest& r) { Begin(r); return false; });
        usb.InjectFault(sim::UsbFault::Stall, [this](const sim::UsbRequest&) { return Kind() == STEP_STALL; });
        usb.InjectFault(sim::UsbFault::NoAnswer, [this](const sim::UsbRequest&) { return Kind() == STEP_NO_ANSWER; });
        usb.InjectFault(sim::UsbFault::NotConnected, [this](const sim::UsbRequest&) { return Kind() == STEP_GONE; });
        usb.SetControlHandler([this, model](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
            if (Kind() == STEP_DATA) {
                if (setup.In()) {
                    for (auto& byte : data) {
                        byte = m_replies.empty() ? 0 : m_replies[m_nextReply++ % m_replies.size()];
                    }
                }
                return USBD_STATUS(USBD_STATUS_SUCCESS);
            }
            const USBD_STATUS status = model ? model(setup, data) : USBD_STATUS(USBD_STATUS_STALL_PID);
            if (Kind() == STEP_SHORT && setup.In() && data.size() > size_t(m_current >> 3)) {
                data.resize(m_current >> 3);
            }
            return status;
        });
    }
    bool Gone() const { return m_gone; }

private:
    void Begin(const sim::UsbRequest& request)
    {
        if (m_gone) {
            m_current = STEP_GONE;
        } else if (!request.control) {
            m_current = STEP_MODEL;
        } else {
            m_current = m_next < m_steps.size() ? m_steps[m_next++] : uint8_t(STEP_MODEL);
            m_gone = Kind() == STEP_GONE;
        }
    }
    uint8_t Kind() const { return m_current & 7; }

    std::vector<uint8_t> m_steps;
    std::vector<uint8_t> m_replies;
    size_t m_next = 0;
    size_t m_nextReply = 0;
    uint8_t m_current = STEP_MODEL;
    bool m_gone = false;
};

// A capture endpoint's format as its AudioStreaming setting declares it.
struct CaptureFormat {
    uint8_t endpoint = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
};

// The isochronous IN data endpoints of the configuration, with the PCM format of the setting each belongs to.
std::vector<CaptureFormat> CaptureEndpoints(const std::vector<uint8_t>& config)
{
    std::vector<CaptureFormat> found;
    CaptureFormat current;
    bool streaming = false;
    bool uac2 = false;
    for (size_t i = 0; i + 2 <= config.size() && config[i] >= 2 && i + config[i] <= config.size(); i += config[i]) {
        const uint8_t* d = &config[i];
        const uint8_t length = d[0];
        if (d[1] == 0x04 && length >= 9) {  // interface
            streaming = d[5] == 1 && d[6] == 2;
            uac2 = d[7] == 0x20;
            current = {};
        } else if (streaming && d[1] == 0x24 && length >= 11 && d[2] == 1 && uac2) {  // 2.0 AS_GENERAL
            current.channels = d[10];
        } else if (streaming && d[1] == 0x24 && length >= 6 && d[2] == 2 && d[3] == 1) {  // format type I
            if (uac2) {
                current.bits = d[5];
                current.rate = 48000;
            } else if (length >= 11) {
                current.channels = d[4];
                current.bits = d[6];
                current.rate = d[8] | (d[9] << 8) | (d[10] << 16);
            }
        } else if (streaming && d[1] == 0x05 && length >= 7 && (d[2] & 0x80) != 0 && (d[3] & 3) == 1 &&
                   (d[3] & 0x30) == 0) {
            current.endpoint = d[2];
            found.push_back(current);
        }
    }
    return found;
}

std::vector<uint8_t> DefaultDevice()
{
    sim::DescriptorBuilder b;
    b.Device(0x1209, 0x7A02, 1, 2);
    return b.DeviceDescriptor();
}

// The process's machine with the driver loaded, made on first use and kept from run to run (each run leaves it as
// it found it) until StopDeviceFuzzMachine. A fuzzing process never stops it: its thread records go before the
// exit handlers run, so the machine cannot stop then, and the process ends at once at exit instead.
sim::Machine* g_machine = nullptr;

sim::Machine& TheMachine()
{
    if (g_machine == nullptr) {
        g_machine = new sim::Machine;
        if (g_machine->LoadDriver(u"usbaudio", DriverEntry) != STATUS_SUCCESS) {
            std::fprintf(stderr, "the driver did not load\n");
            std::abort();
        }
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit([] {
                if (g_machine != nullptr) {
                    std::fflush(nullptr);
                    std::_Exit(0);
                }
            });
        }
    }
    return *g_machine;
}

// Opens a capture pin of one of the device's wave filters in a format its settings declare and runs it.
void RunCapture(sim::Machine& machine, PDEVICE_OBJECT fdo, const std::vector<CaptureFormat>& formats, ULONG ms,
                sim::UsbPhysicalDevice* pullDuring, sim::PluggedDevice* plugged)
{
    for (const auto& filter : platform::ks::FiltersOf(fdo)) {
        const auto d = platform::ks::DescriptionOf(filter.port);
        if (d == nullptr || d->Pins == nullptr) {
            continue;
        }
        for (ULONG pin = 0; pin < d->PinCount; ++pin) {
            const auto* p =
                reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) + pin * d->PinSize);
            if (p->KsPinDescriptor.DataFlow != KSPIN_DATAFLOW_OUT ||
                p->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK) {
                continue;
            }
            for (const auto& f : formats) {
                if (f.channels == 0 || f.bits == 0 || f.rate == 0) {
                    continue;
                }
                sim::AudioEngine engine(machine.Kernel());
                sim::AudioEngine::Options options;
                options.pin = pin;
                options.periodMs = 1;
                if (engine.Open(fdo, filter.name, KsPinFormat(f.channels, f.rate, f.bits), options) != STATUS_SUCCESS) {
                    continue;
                }
                if (engine.Start() == STATUS_SUCCESS) {
                    machine.Kernel().Sleep(ms);
                    if (pullDuring != nullptr) {
                        pullDuring->Disconnect();
                        machine.SurpriseRemove(plugged);
                        machine.Kernel().WaitFor([&] { return engine.Closed(); }, 100);
                    }
                }
                return;  // the engine stops and closes its pin here
            }
        }
    }
}

void RunWalks(const std::vector<uint8_t>& config)
{
    class NullSink : public uac10::IStreamingSink, public uac10::IControlSink {
    public:
        NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE&, UCHAR) override { return STATUS_SUCCESS; }
        NTSTATUS OnStreamInterface(UCHAR, UCHAR link, bool* capture) override
        {
            *capture = (link & 1) != 0;
            return STATUS_SUCCESS;
        }
        NTSTATUS OnStreamInterfaceEnd(UCHAR) override { return STATUS_SUCCESS; }
        NTSTATUS OnEntity(UCHAR, const UCHAR* d, ULONG length) override
        {
            UCHAR ids[uac10::kMaxSources];
            uac10::EntitySources(d, length, ids, ARRAYSIZE(ids));
            return STATUS_SUCCESS;
        }
    } sink;
    const ULONG length = static_cast<ULONG>(config.size());
    if (length < 9) {
        return;
    }
    const LONG ac = uac10::FindInterface(config.data(), length, 9, 1, 1);
    if (ac >= 0) {
        uac10::WalkControlInterface(config.data() + ac, length - ULONG(ac), &sink);
    }
    const LONG as = uac10::FindInterface(config.data(), length, 9, 1, 2);
    if (as >= 0) {
        uac10::WalkStreamingInterfaces(config.data(), length, ULONG(as), &sink);
    }
}

// Uninstalls the device: removes what plugging it wrote to the registry (its ids' Enum key and its driver key,
// with the settings the driver kept there) and the interfaces the driver registered for it. The next input with
// the same ids meets a machine that never saw them, so every input replays alike whatever ran before it, and a
// long campaign's machine does not grow with every id it tries.
void ForgetDevice(platform::RegistryHive& hive, const platform::DeviceNode& node)
{
    platform::ForgetDeviceInterfaces(node.instancePath);
    const std::u16string& enumKey = node.enumKeyPath;
    const std::u16string& driverKey = node.driverKeyPath;
    const size_t instance = enumKey.rfind(u'\\');
    if (instance != std::u16string::npos) {
        hive.DeleteKey(enumKey.substr(0, instance));
    }
    if (!driverKey.empty()) {
        hive.DeleteKey(driverKey);
    }
}

void RunDevice(const Input& in)
{
    sim::Machine& machine = TheMachine();

    std::vector<uint8_t> device = DefaultDevice();
    for (size_t i = 0; i < in.device.size() && i < device.size(); ++i) {
        device[i] = in.device[i];
    }
    if ((in.flags & FLAG_IDS_AS_GIVEN) == 0) {
        const IdPair& ids = kKnownIds[in.idIndex % (sizeof kKnownIds / sizeof kKnownIds[0])];
        device[8] = uint8_t(ids.vendor);
        device[9] = uint8_t(ids.vendor >> 8);
        device[10] = uint8_t(ids.product);
        device[11] = uint8_t(ids.product >> 8);
    }

    sim::ProfileDevice profile;
    profile.usb = std::make_unique<sim::UsbDevice>(device, in.configuration,
                                                   std::map<uint8_t, std::u16string>{{1, u"Fuzz"}, {2, u"Fuzzed device"}},
                                                   (in.flags & FLAG_HIGH_SPEED) != 0);
    for (const auto& [index, bytes] : in.strings) {
        profile.usb->SetRawString(index, bytes);
    }
    const auto& profiles = sim::BuiltInProfiles();
    if (in.behaviour >= 1 && in.behaviour <= profiles.size()) {
        profile.chip = profiles[in.behaviour - 1].make()->chip;
    }
    sim::InstallUnits(profile);
    AnswerScript script(in);
    script.Install(*profile.usb, profile.usb->Handler());

    sim::UsbPhysicalDevice bus(*profile.usb);
    profile.endpointRequests = [&bus](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
        return bus.Iso().EndpointRequest(setup, data);
    };
    const std::vector<CaptureFormat> captures = CaptureEndpoints(in.configuration);
    const std::vector<uint8_t>& iso = in.isoData;
    for (const auto& c : captures) {
        if (iso.empty()) {
            continue;
        }
        bus.Iso().SetSource(c.endpoint, 0, [&iso](uint8_t* data, ULONG frames, ULONG bytesPerFrame, uint64_t index) {
            const uint64_t start = index * bytesPerFrame;
            for (uint64_t i = 0; i < uint64_t(frames) * bytesPerFrame; ++i) {
                data[i] = iso[(start + i) % iso.size()];
            }
        });
    }

    sim::PluggedDevice* plugged = machine.Plug(bus);
    const platform::DeviceNode node = plugged->node;
    if (script.Gone()) {
        bus.Disconnect();
        if (plugged->state == sim::DeviceState::Started) {
            machine.SurpriseRemove(plugged);
        }
    } else if (plugged->state == sim::DeviceState::Started && (in.flags & FLAG_CAPTURE) != 0 && !captures.empty()) {
        RunCapture(machine, plugged->pdo->AttachedDevice, captures, in.captureMs,
                   (in.flags & FLAG_PULL_WHILE_STREAMING) != 0 ? &bus : nullptr, plugged);
    }
    machine.Unplug(plugged);
    ForgetDevice(machine.Registry(), node);
    // What the kept machine records of each run (its PnP requests, the driver's debug prints) goes with it, or a
    // long campaign's process grows by a kilobyte an input.
    machine.Pnp().ClearLog();
    machine.Kernel().ClearDebugLog();

    // The device is gone and the driver's state of it with it: nothing of the driver may be left in the pool.
    const std::string leaks = platform::verifier::LeakReport();
    if (!leaks.empty()) {
        std::fprintf(stderr, "pool allocations left after the device was removed:\n%s", leaks.c_str());
        std::abort();
    }
}

void Record(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& body)
{
    if (body.empty()) {
        return;
    }
    out.push_back(tag);
    out.push_back(uint8_t(body.size()));
    out.push_back(uint8_t(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

void RunDeviceFuzzInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderBytes || size > kMaxInput) {
        return;
    }
    const Input in = Parse(data, size);
    RunWalks(in.configuration);
    RunDevice(in);
}

void StopDeviceFuzzMachine()
{
    delete g_machine;
    g_machine = nullptr;
}

std::vector<uint8_t> EncodeDeviceFuzzInput(const DeviceFuzzSeed& seed)
{
    std::vector<uint8_t> out{uint8_t(FLAG_IDS_AS_GIVEN | (seed.highSpeed ? FLAG_HIGH_SPEED : 0) |
                                     (seed.capture ? FLAG_CAPTURE : 0)),
                             0, 3, seed.behaviour};
    Record(out, 'D', seed.device);
    Record(out, 'C', seed.configuration);
    for (const auto& [index, text] : seed.strings) {
        std::vector<uint8_t> s{index, uint8_t(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
        for (char16_t c : text) {
            s.push_back(uint8_t(c));
            s.push_back(uint8_t(c >> 8));
        }
        Record(out, 'S', s);
    }
    Record(out, 'A', seed.script);
    Record(out, 'R', seed.replies);
    Record(out, 'I', seed.isoData);
    return out;
}
