#include "settings_fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/device_context.h"
#include "core/driver_entry.h"
#include "core/usb_audio_device.h"
#include "devices/chip_7242.h"
#include "function/node_interfaces.h"
#include "function/node_kinds.h"
#include "function/uac_entity.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "fuzz_leak_check.h"
#include "hal/uac_hal_core.h"
#include "machine/machine.h"
#include "platform/host/kernel_host.h"
#include "platform/host/portcls_host.h"
#include "platform/host/registry_hive.h"
#include "support/switchable_device.h"

namespace {

// The built-in profiles, and a generic device whose output terminal the device switches between types (the
// built-in ones switch only on the 7242, in its own way).
constexpr const char* kProfiles[] = {"headset", "chip7242", "chip7250", "switchable"};
constexpr const char* kSwitchable = "switchable";
// An entity's kind is its descriptor's subtype.
constexpr ULONG kOutputTerminalEntity = 3;
// The name the driver looks for in the Windows folder unless "ModuleName" names another.
constexpr const char* kFileName = "RX7731.INI";

// The device object's start-up import, reachable from here.
class ImportingDevice : public CUsbAudioDevice {
public:
    using CUsbAudioDevice::CUsbAudioDevice;
    using CUsbAudioDevice::ImportSettingsFile;
};

struct Device {
    const char* profile;
    FuzzDevice device;
    std::shared_ptr<sim::Uac1AudioControl> model;  // the switchable device's AudioControl interface
    std::u16string settings;  // the path of its driver key's "Settings"
    std::string baseline;     // "Settings" as the first start left them, in the hive's text form
    // The output kind the device runs on now (0 for a device without output types to switch), and the driver's
    // live allocations of the whole machine after a start on each kind, all other devices as they were: a start on
    // another kind holds other formats, so the leak check counts from the kind an input leaves.
    ULONG kind = 0;
    std::map<ULONG, size_t> allocationsOnKind;
};

// An output terminal of the device: its entity id (its kind is stored as "UACUnit" and the id), the kind it
// started on and the kinds of its types, and, for a terminal that switches between types, the id of its
// output-type selector node (whose own kind is stored as "Unit", the id and "_").
struct OutputTerminal {
    ULONG id = 0;
    ULONG kind = 0;
    std::vector<ULONG> kinds;
    ULONG selector = 0;
};

std::vector<OutputTerminal> FindOutputTerminals(PDEVICE_OBJECT fdo)
{
    std::vector<OutputTerminal> found;
    IAudioHal* hal = GetDeviceContext(fdo)->m_pHal;
    IUacHal* uac = nullptr;
    if (hal == nullptr || !NT_SUCCESS(hal->QueryInterface(IID_IUacHal, reinterpret_cast<PVOID*>(&uac)))) {
        return found;
    }
    CUacHalCore* core = static_cast<CUacHalCore*>(uac);
    uac->Release();  // the device holds the HAL
    POSITION position = core->Units()->GetHeadPosition();
    PVOID data = nullptr;
    while (core->Units()->GetNext(&position, &data)) {
        ITopoNode* unit = static_cast<ITopoNode*>(data);
        ITerminalNode* terminal = nullptr;
        if (unit->GetKind() != kOutputTerminalEntity ||
            !NT_SUCCESS(unit->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        OutputTerminal t;
        t.id = unit->GetId();
        ULONG count = 0;
        terminal->GetKindCount(&count);
        t.kinds.resize(count);
        terminal->GetKinds(t.kinds.data());
        terminal->GetKind(&t.kind);
        terminal->Release();
        auto* entity = static_cast<CUacEntity*>(static_cast<CTopoNode*>(unit));
        ULONG nodes = 0;
        entity->GetNodeCount(&nodes);
        for (ULONG i = 0; i < nodes; ++i) {
            ITopoNode* node = nullptr;
            if (NT_SUCCESS(entity->GetNode(i, &node)) && node->GetKind() == NODE_KIND_OUTPUT_TYPE_SELECTOR) {
                t.selector = node->GetId();
            }
        }
        if ((count > 1) != (t.selector != 0)) {
            std::fprintf(stderr, "settings fuzz: output terminal %u has %u types and %s output-type selector\n",
                         static_cast<unsigned>(t.id), static_cast<unsigned>(count), t.selector != 0 ? "an" : "no");
            std::abort();
        }
        found.push_back(std::move(t));
    }
    return found;
}

// The terminal that switches between output types (the devices have one at most).
std::optional<OutputTerminal> FindSwitchable(const std::vector<OutputTerminal>& terminals)
{
    std::optional<OutputTerminal> found;
    for (const OutputTerminal& t : terminals) {
        if (t.selector == 0) {
            continue;
        }
        if (found.has_value()) {
            std::fprintf(stderr, "settings fuzz: the device has more than one output-type selector\n");
            std::abort();
        }
        found = t;
    }
    return found;
}

// A level or switch node's channel count and the value of each channel.
template <class TNode, class TValue>
void ObserveChannels(std::ostream& out, ITopoNode* node, REFIID iid)
{
    TNode* control = nullptr;
    if (!NT_SUCCESS(node->QueryInterface(iid, reinterpret_cast<PVOID*>(&control)))) {
        return;
    }
    ULONG count = 0;
    control->GetChannelCount(&count);
    out << " channels " << count << ":";
    for (ULONG c = 0; c < count; ++c) {
        TValue value = 0;
        control->GetValue(c, &value);
        out << " " << static_cast<LONG>(value);
    }
    control->Release();
}

// What a start of the device left for Windows and on the device: the wave filters' names; every node of the HAL
// with its kind, its channels and values, its current input or kind, and its jacks; and the device's own state
// (its feature units' and selectors' controls, the 7242's chip registers).
std::string Observe(const Device& d)
{
    std::ostringstream out;
    PDEVICE_OBJECT fdo = d.device.Fdo();
    for (const auto& s : platform::portcls::Subdevices(fdo)) {
        // The number in a wave filter's name counts the device's starts: the kind and the direction are compared.
        std::string name;
        for (char c : platform::ToU8(s.name)) {
            const bool digit = c >= '0' && c <= '9';
            if (!digit || name.empty() || name.back() != '#') {
                name += digit ? '#' : c;
            }
        }
        out << "subdevice " << name << "\n";
    }
    IAudioHal* hal = GetDeviceContext(fdo)->m_pHal;
    for (ULONG i = 0; hal != nullptr && i < hal->GetNodeCount(); ++i) {
        ITopoNode* node = nullptr;
        if (!NT_SUCCESS(hal->GetNode(i, &node))) {
            continue;
        }
        out << "node " << node->GetId() << " kind " << node->GetKind();
        ISelectorNode* selector = nullptr;
        IOutputTypeSelector* output = nullptr;
        ICustomNode* custom = nullptr;
        ITerminalNode* terminal = nullptr;
        ObserveChannels<ILevelNode, LONG>(out, node, IID_ILevelNode);
        ObserveChannels<ISwitchNode, BYTE>(out, node, IID_ISwitchNode);
        if (NT_SUCCESS(node->QueryInterface(IID_ISelectorNode, reinterpret_cast<PVOID*>(&selector)))) {
            ULONG input = 0;
            selector->GetValue(&input);
            out << " input " << input;
            selector->Release();
        }
        if (NT_SUCCESS(node->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&output)))) {
            ULONG kind = 0;
            output->GetKind(&kind);
            out << " output kind " << kind;
            output->Release();
        }
        if (NT_SUCCESS(node->QueryInterface(IID_ICustomNode, reinterpret_cast<PVOID*>(&custom)))) {
            BYTE on = 0;
            custom->GetValue(&on);
            out << " on " << unsigned(on);
            custom->Release();
        }
        if (NT_SUCCESS(node->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
            ULONG kind = 0;
            ULONG jacks = 0;
            terminal->GetKind(&kind);
            out << " endpoint kind " << kind;
            if (NT_SUCCESS(terminal->GetJackCount(&jacks, 0)) && jacks > 0) {
                std::vector<JackRecord> records(jacks);
                if (NT_SUCCESS(terminal->GetJackDescriptions(ULONG(jacks * sizeof(JackRecord)), records.data(), 0))) {
                    out << " jacks";
                    for (const JackRecord& r : records) {
                        out << " " << r.ChannelMapping << (r.IsConnected != 0 ? "+" : "-");
                    }
                }
            }
            terminal->Release();
        }
        out << "\n";
    }
    const sim::ProfileDevice& profile = *d.device.profile;
    for (const auto& unit : profile.featureUnits) {
        out << "feature unit " << unsigned(unit->UnitId()) << ":";
        for (uint8_t cs = 1; cs <= 10; ++cs) {
            for (uint8_t cn = 0; cn <= 16; ++cn) {
                if (unit->Has(cs, cn)) {
                    out << " " << unsigned(cs) << "/" << unsigned(cn) << "=" << unit->Current(cs, cn);
                }
            }
        }
        out << "\n";
    }
    if (d.model != nullptr) {
        out << "output type " << d.model->CurrentOutputType(switchable_device::kTerminal) << "\n";
    }
    for (const auto& [unit, state] : profile.selectors) {
        out << "selector unit " << unsigned(unit) << " input " << unsigned(state.first) << "\n";
    }
    if (std::strcmp(d.profile, "chip7242") == 0) {
        const auto& chip = static_cast<const sim::Chip7242&>(*profile.chip);
        out << "chip registers:";
        for (int r = 0; r < sim::Chip7242::kRegisters; ++r) {
            out << " " << chip.Register(r);
        }
        out << "\n";
    }
    return out.str();
}

struct World {
    sim::Machine machine;
    std::vector<Device> devices;

    World()
    {
        if (machine.LoadDriver(u"usbaudio", DriverEntry) != STATUS_SUCCESS) {
            std::fprintf(stderr, "settings fuzz: the driver does not load\n");
            std::abort();
        }
        for (const char* name : kProfiles) {
            std::shared_ptr<sim::Uac1AudioControl> model;
            std::unique_ptr<sim::ProfileDevice> made;
            if (std::strcmp(name, kSwitchable) == 0) {
                switchable_device::Device g = switchable_device::Make(switchable_device::kHeadphoneType);
                model = g.model;
                made = std::move(g.device);
            } else {
                made = sim::FindProfile(name)->make();
            }
            Device d{name, PlugStartedDevice(machine, std::move(made), name), model};
            d.settings = d.device.plugged->node.driverKeyPath + u"\\Settings";
            d.baseline = machine.Registry().Export(d.settings);
            devices.push_back(std::move(d));
        }
    }
    ~World()
    {
        for (auto& d : devices) {
            if (d.device.plugged->state == sim::DeviceState::Started) {
                machine.Unplug(d.device.plugged);
            }
        }
    }
};

World* g_world = nullptr;

// The import as the device object runs it at start.
void Import(PDEVICE_OBJECT fdo)
{
    auto* importer = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) ImportingDevice(nullptr);
    importer->AddRef();
    const NTSTATUS status = importer->ImportSettingsFile(fdo);
    importer->Release();
    if (status != STATUS_SUCCESS) {
        std::fprintf(stderr, "settings fuzz: the import fails (%08x)\n", static_cast<unsigned>(status));
        std::abort();
    }
}

// Stops the device and starts it again: the start imports the file and the HAL applies "Settings".
void Restart(World& w, Device& device)
{
    const NTSTATUS status = w.machine.Pnp().Rebalance(device.device.plugged);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "settings fuzz: the device does not start again (%08x)\n", static_cast<unsigned>(status));
        std::abort();
    }
}

// "Settings" as the text gives them (and no newer version of the file recorded than the text's).
void PutSettings(World& w, Device& device, const std::string& text)
{
    w.machine.Registry().DeleteKey(device.settings);
    w.machine.Registry().Import(text);
}

// The next input starts from the same "Settings".
void RestoreSettings(World& w, Device& device) { PutSettings(w, device, device.baseline); }

void SetUlong(World& w, Device& device, const std::u16string& name, ULONG value)
{
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    w.machine.Registry().SetValue(device.settings, name, REG_BINARY, bytes);
}

// "Settings" as the text gives them, with every output terminal's stored kind the kind it is on (none stored for
// the end of a capture stream), a switchable terminal's selector's kind the same, and the device's own type not
// asked for: values that agree on the kinds the terminals are on.
void PutAgreeingSettings(World& w, Device& device, const std::string& text, const std::vector<OutputTerminal>& terminals)
{
    PutSettings(w, device, text);
    for (const OutputTerminal& t : terminals) {
        char terminal[16];
        std::snprintf(terminal, sizeof terminal, "UACUnit%02u", static_cast<unsigned>(t.id));
        if (t.kind == ENDPOINT_KIND_STREAM) {
            w.machine.Registry().DeleteValue(device.settings, platform::ToU16(terminal));
        } else {
            SetUlong(w, device, platform::ToU16(terminal), t.kind);
        }
        if (t.selector != 0) {
            char selector[16];
            std::snprintf(selector, sizeof selector, "Unit%02u_", static_cast<unsigned>(t.selector));
            SetUlong(w, device, platform::ToU16(selector), t.kind);
        }
    }
    w.machine.Registry().DeleteValue(device.settings, u"INITOTTYPEBYSEL");
}

// A device started on each of its kinds from values that agree on it: the allocations each start holds. The device
// is then started again from the first start's values, as every input finds it.
void LearnKinds(World& w, Device& device)
{
    std::vector<OutputTerminal> terminals = FindOutputTerminals(device.device.Fdo());
    const std::optional<OutputTerminal> s = FindSwitchable(terminals);
    if (s.has_value()) {
        for (ULONG kind : s->kinds) {
            for (OutputTerminal& t : terminals) {
                t.kind = t.id == s->id ? kind : t.kind;
            }
            PutAgreeingSettings(w, device, device.baseline, terminals);
            Restart(w, device);
            device.allocationsOnKind[kind] = platform::verifier::LiveAllocationCount();
        }
    }
    RestoreSettings(w, device);
    Restart(w, device);
    RestoreSettings(w, device);
    const std::optional<OutputTerminal> now = FindSwitchable(FindOutputTerminals(device.device.Fdo()));
    device.kind = now.has_value() ? now->kind : 0;
    device.allocationsOnKind[device.kind] = platform::verifier::LiveAllocationCount();
}

}  // namespace

void RunSettingsFuzzInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384) {
        return;
    }
    if (g_world == nullptr) {
        g_world = new World();
        // The machine runs until the fuzzing process ends, which leaves it without stopping its threads.
        std::atexit(LeaveRunningMachine);
        // Each device started on every kind it has, then again with "Settings" as its first start left them: the
        // restart that an input leaving them so would ask for.
        for (auto& d : g_world->devices) {
            LearnKinds(*g_world, d);
        }
    }
    World& w = *g_world;
    Device& device = w.devices[(data[0] & 3) % w.devices.size()];
    // A restart costs a whole device start: one input in sixteen asks for it (and has it when its file changed
    // "Settings").
    const bool restart = (data[0] & 0xF0) == 0x80;
    {
        std::ofstream file(w.machine.WindowsFolder() / kFileName, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }

    FuzzLeakCheck leaks;
    const ULONG kindBefore = device.kind;
    auto& registry = w.machine.Registry();
    Import(device.device.Fdo());
    // A restart runs this same import inside the device's start, then the HAL applies what "Settings" hold. When
    // the file left them as they were, that start is the one every such restart makes (run once when the world
    // was made): only a file that changed them is worth the restart.
    const std::string fileValues = registry.Export(device.settings);
    if (fileValues != device.baseline) {
        RestoreSettings(w, device);
        if (restart) {
            Restart(w, device);
            // Whatever the file stored for the terminals, the selector and the device's own type, each output
            // terminal starts on a kind one of its types has, and the start is the same, in everything the driver
            // and the device show, as a start from the file's values agreeing on those kinds: a stored kind a
            // terminal cannot take changes nothing.
            const std::vector<OutputTerminal> terminals = FindOutputTerminals(device.device.Fdo());
            for (const OutputTerminal& t : terminals) {
                if (std::find(t.kinds.begin(), t.kinds.end(), t.kind) == t.kinds.end()) {
                    std::fprintf(stderr, "settings fuzz: %s started output terminal %u on kind %u, which none of its "
                                         "types has\n",
                                 device.profile, static_cast<unsigned>(t.id), static_cast<unsigned>(t.kind));
                    std::abort();
                }
            }
            const std::string started = Observe(device);
            std::filesystem::remove(w.machine.WindowsFolder() / kFileName);
            PutAgreeingSettings(w, device, fileValues, terminals);
            Restart(w, device);
            const std::string agreeing = Observe(device);
            if (started != agreeing) {
                std::fprintf(stderr, "settings fuzz: %s started from the file's values:\n%s"
                                     "and from values that agree on its terminals' kinds:\n%s",
                             device.profile, started.c_str(), agreeing.c_str());
                std::abort();
            }
            const std::optional<OutputTerminal> s = FindSwitchable(terminals);
            device.kind = s.has_value() ? s->kind : 0;
            RestoreSettings(w, device);
        }
    }
    w.machine.Kernel().ClearDebugLog();
    // The device holds what a start on its new kind holds, no more.
    leaks.Check("settings fuzz", device.allocationsOnKind.at(device.kind), device.allocationsOnKind.at(kindBefore));
}

void EndSettingsFuzz()
{
    delete g_world;
    g_world = nullptr;
}
