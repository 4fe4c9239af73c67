#include "ks_fuzz.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "filters/miniport_topology.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "fuzz_leak_check.h"
#include "machine/machine.h"
#include "platform/host/kernel_host.h"
#include "platform/host/portcls_host.h"
#include "platform/host/process_host.h"
#include "platform/ks_audio.h"

namespace {

// Between them these reach every node kind: feature-unit volume and mute, selectors and mixers (headset),
// the 7250's effect (custom) nodes and chip switches, the 2.0 clock and terminals, the 7242's output-type
// selector and gain pads.
constexpr const char* kProfiles[] = {"headset", "chip7250", "uac2-dac", "chip7242"};

// The private set that no node of this driver carries; requests for it must be refused like any stranger's.
DEFINE_GUID(kUnservedSet, 0x561BABB8, 0xE02F, 0x4500, 0x9B, 0xEF, 0xE0, 0xBE, 0x8B, 0x7C, 0x46, 0x30);

// Every set the automation tables of both filters name (the wave filter's private set is the topology's first
// private set), the sets the port itself answers, and a stranger.
const GUID* const kSets[] = {
    &KSPROPSETID_Audio,         &KSPROPSETID_TopologyPrivate, &KSPROPSETID_EndpointCapabilities,
    &KSPROPSETID_EffectId,      &KSPROPSETID_OutputType,      &KSPROPSETID_CustomNode,
    &KSPROPSETID_Jack,          &KSEVENTSETID_AudioControlChange, &KSPROPSETID_Connection,
    &kUnservedSet,
};

constexpr ULONG kPropertyFlags[] = {
    KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_BASICSUPPORT,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
};
constexpr ULONG kEventFlags[] = {
    KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY,
    KSEVENT_TYPE_BASICSUPPORT | KSEVENT_TYPE_TOPOLOGY,
    KSEVENT_TYPE_ONESHOT | KSEVENT_TYPE_TOPOLOGY,
    KSEVENT_TYPE_ENABLE,
    KSEVENT_TYPE_BASICSUPPORT,
};
// Value sizes that the handlers' size rules turn on: nothing, short, one ULONG, a GUID, a description without
// and with members, a jack list, a parameter run, and large ones.
constexpr ULONG kValueSizes[] = {0, 1, 3, 4, 8, 12, 16, 24, 32, 36, 39, 40, 56, 64, 72, 80, 88, 92, 120, 4096};

constexpr ULONG kMaxRequests = 16;
constexpr ULONG kMaxBuffer = 8192;

// One plugged and started device with the interface links of its filters.
struct Device {
    FuzzDevice device;
    std::vector<std::u16string> links;
};

// The machine and its devices, made at the first input and kept: each input closes what it opened, and the
// leak check after it holds the driver to its baseline.
struct World {
    sim::Machine machine;
    PEPROCESS process = nullptr;
    std::vector<Device> devices;

    World()
    {
        if (machine.LoadDriver(u"usbaudio", DriverEntry) != STATUS_SUCCESS) {
            std::fprintf(stderr, "ks fuzz: the driver does not load\n");
            std::abort();
        }
        for (const char* name : kProfiles) {
            Device d{PlugStartedDevice(machine, name), {}};
            for (const auto& s : platform::portcls::Subdevices(d.device.Fdo())) {
                if (!s.interfaces.empty()) {
                    d.links.push_back(s.interfaces.front());
                }
            }
            devices.push_back(std::move(d));
        }
        process = platform::CreateUserProcess("ksclient", platform::ProcessBits::Bits64);
    }
    ~World()
    {
        platform::EndUserProcess(process);
        for (auto& d : devices) {
            machine.Unplug(d.device.plugged);
        }
    }
};

World* g_world = nullptr;

// The 7242's output type (speakers, headphones, S/PDIF) picks which wave filter its device registers, and the
// S/PDIF one holds more than the speakers' do: an input that switched it is put back to the speakers, so that the
// pool check after it compares like with like. The profile's output-type node is node 6 of its topology filter.
constexpr ULONG kOutputTypeNode7242 = 6;
constexpr UCHAR kOutputTypeSpeakers = 1;

void PutOutputTypeBack(World& w, Device& device, const std::u16string& link)
{
    if (&device != &w.devices.back() || link != device.links.front()) {
        return;  // only the 7242 (the last profile) through its topology filter (its first)
    }
    HANDLE file = nullptr;
    if (!NT_SUCCESS(platform::OpenUserFile(w.process, link, &file))) {
        return;
    }
    KSNODEPROPERTY p{};
    p.Property.Set = KSPROPSETID_Audio;
    p.Property.Id = KSPROPERTY_AUDIO_DEV_SPECIFIC;
    p.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    p.NodeId = kOutputTypeNode7242;
    UCHAR value[39] = {kOutputTypeSpeakers};
    ULONG returned = 0;
    platform::UserDeviceIoControl(w.process, file, IOCTL_KS_PROPERTY, &p, sizeof(p), value, sizeof(value),
                                  &returned);
    platform::CloseUserHandle(w.process, file);
}

// The client's event records: each KSEVENTDATA stays in place while its event is enabled, and names one of the
// process's handles.
struct Listener {
    HANDLE semaphore = nullptr;
    HANDLE event = nullptr;
    KSEVENTDATA data;
    bool enabled = false;
};
constexpr ULONG kListeners = 4;
// A handle value that no process was ever given (a process's handles count up from 4 in steps of 4).
const HANDLE kMadeUpHandle = reinterpret_cast<HANDLE>(uintptr_t(0x7FFF0));

class KsClient {
public:
    KsClient(PEPROCESS process, HANDLE file) : m_process(process), m_file(file)
    {
        for (auto& l : m_listeners) {
            platform::CreateUserSemaphore(process, 0, 0x7FFFFFFF, SEMAPHORE_ALL_ACCESS, &l.semaphore);
            platform::CreateUserEvent(process, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &l.event);
        }
        // An event the process may wait for but not set, and a handle it has closed.
        platform::CreateUserEvent(process, NotificationEvent, FALSE, SYNCHRONIZE, &m_waitOnly);
        platform::CreateUserEvent(process, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &m_closed);
        platform::CloseUserHandle(process, m_closed);
    }
    ~KsClient()
    {
        for (auto& l : m_listeners) {
            platform::CloseUserHandle(m_process, l.semaphore);
            platform::CloseUserHandle(m_process, l.event);
        }
        platform::CloseUserHandle(m_process, m_waitOnly);
    }
    KsClient(const KsClient&) = delete;
    KsClient& operator=(const KsClient&) = delete;

    // Once every event is gone (disabled or its file closed), nothing but the process's own handles may hold
    // the objects they name.
    void CheckReferencesLetGo() const
    {
        for (const auto& l : m_listeners) {
            for (HANDLE h : {l.semaphore, l.event}) {
                if (const LONG refs = platform::UserObjectReferences(m_process, h); refs != 1) {
                    std::fprintf(stderr, "ks fuzz: an event's object keeps %d references after its file closed\n",
                                 static_cast<int>(refs));
                    std::abort();
                }
            }
        }
    }

    void Run(FuzzInput& in)
    {
        const uint8_t op = in.Byte();
        switch (op % 4) {
        case 0:
        case 1:
            Property(in, (op & 0x80) != 0);
            break;
        case 2:
            Enable(in, (op & 0x80) != 0);
            break;
        default:
            Disable(in);
            break;
        }
    }

    void DisableAll()
    {
        for (auto& l : m_listeners) {
            if (l.enabled) {
                Send(IOCTL_KS_DISABLE_EVENT, &l.data, sizeof(l.data), nullptr, 0);
                l.enabled = false;
            }
        }
    }

private:
    static GUID Set(FuzzInput& in)
    {
        const uint8_t pick = in.Byte();
        if (pick < ARRAYSIZE(kSets)) {
            return *kSets[pick];
        }
        GUID set{};
        in.Bytes(&set, sizeof(set));
        return set;
    }
    static ULONG Small(FuzzInput& in)
    {
        const uint8_t b = in.Byte();
        return b == 0xFF ? in.U32() : b;
    }
    static ULONG ValueSize(FuzzInput& in)
    {
        const uint8_t b = in.Byte();
        if (b < ARRAYSIZE(kValueSizes)) {
            return kValueSizes[b];
        }
        return b == 0xFF ? in.U32() % kMaxBuffer : b;
    }

    // The request's input: its header, the instance bytes, and (sometimes) cut short of either.
    static std::vector<uint8_t> Head(FuzzInput& in, const void* header, ULONG headerSize, bool cut)
    {
        const ULONG instanceSize = in.Byte() % 72;
        std::vector<uint8_t> bytes(headerSize + instanceSize);
        std::memcpy(bytes.data(), header, headerSize);
        in.Bytes(bytes.data() + headerSize, instanceSize);
        if (cut) {
            bytes.resize(in.Byte() % (bytes.size() + 1));
        }
        return bytes;
    }

    NTSTATUS Send(ULONG code, const void* in, ULONG inSize, void* out, ULONG outSize)
    {
        ULONG returned = 0;
        NTSTATUS status = platform::UserDeviceIoControl(m_process, m_file, code, in, inSize, out, outSize, &returned);
        if (!NT_ERROR(status) && returned > outSize && code == IOCTL_KS_PROPERTY && status != STATUS_BUFFER_OVERFLOW) {
            std::fprintf(stderr, "ks fuzz: %u bytes reported into a %u-byte buffer (status %08x)\n", returned,
                         outSize, static_cast<unsigned>(status));
            std::abort();
        }
        return status;
    }

    void Property(FuzzInput& in, bool cut)
    {
        KSNODEPROPERTY p{};
        p.Property.Set = Set(in);
        p.Property.Id = Small(in);
        const uint8_t f = in.Byte();
        p.Property.Flags = f < ARRAYSIZE(kPropertyFlags) ? kPropertyFlags[f] : (f == 0xFF ? in.U32() : f);
        const bool topology = (p.Property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
        if (topology) {
            p.NodeId = Small(in);
        }
        std::vector<uint8_t> head =
            Head(in, &p, topology ? sizeof(KSNODEPROPERTY) : sizeof(KSPROPERTY), cut);
        // A value of exactly its size, so that the copies in and out are held to it; a SET's bytes from the input.
        const ULONG valueSize = ValueSize(in);
        std::unique_ptr<uint8_t[]> value(valueSize != 0 ? new uint8_t[valueSize] : nullptr);
        if (valueSize != 0) {
            std::memset(value.get(), 0, valueSize);
            if ((p.Property.Flags & KSPROPERTY_TYPE_SET) != 0) {
                in.Bytes(value.get(), valueSize);
            }
        }
        Send(IOCTL_KS_PROPERTY, head.empty() ? nullptr : head.data(), static_cast<ULONG>(head.size()), value.get(),
             valueSize);
    }

    void Enable(FuzzInput& in, bool cut)
    {
        KSE_NODE e{};
        e.Event.Set = Set(in);
        e.Event.Id = Small(in);
        const uint8_t f = in.Byte();
        e.Event.Flags = f < ARRAYSIZE(kEventFlags) ? kEventFlags[f] : (f == 0xFF ? in.U32() : f);
        const bool topology = (e.Event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
        if (topology) {
            e.NodeId = Small(in);
        }
        std::vector<uint8_t> head = Head(in, &e, topology ? sizeof(KSE_NODE) : sizeof(KSEVENT), cut);
        Listener& l = m_listeners[in.Byte() % kListeners];
        if (l.enabled) {
            return;  // its record is in use; a client never hands one record to two events
        }
        const uint8_t how = in.Byte();
        // The handle: mostly the listener's own; else one without the right to signal, one of another type (the
        // filter's file), one never given or one closed.
        HANDLE own = how % 3 == 0 ? l.semaphore : l.event;
        const HANDLE handles[] = {own, own, own, own, m_waitOnly, m_file, kMadeUpHandle, m_closed};
        const HANDLE handle = handles[(how >> 2) & 7];
        l.data = {};
        if (how % 3 == 0) {
            l.data.NotificationType = KSEVENTF_SEMAPHORE_HANDLE;
            l.data.SemaphoreHandle.Semaphore = handle;
            l.data.SemaphoreHandle.Adjustment = 1;
        } else if (how % 3 == 1) {
            l.data.NotificationType = KSEVENTF_EVENT_HANDLE;
            l.data.EventHandle.Event = handle;
        } else {
            l.data.NotificationType = in.U32();
            l.data.EventHandle.Event = handle;
        }
        const ULONG outSize = (how & 0x80) != 0 ? in.Byte() % (sizeof(KSEVENTDATA) + 8) : sizeof(KSEVENTDATA);
        const NTSTATUS status = Send(IOCTL_KS_ENABLE_EVENT, head.empty() ? nullptr : head.data(),
                                     static_cast<ULONG>(head.size()), outSize != 0 ? &l.data : nullptr, outSize);
        const bool support = (e.Event.Flags & KSEVENT_TYPE_BASICSUPPORT) != 0;
        l.enabled = NT_SUCCESS(status) && !support && outSize != 0;
    }

    void Disable(FuzzInput& in)
    {
        const uint8_t pick = in.Byte();
        if (pick < kListeners) {
            Listener& l = m_listeners[pick];
            if (NT_SUCCESS(Send(IOCTL_KS_DISABLE_EVENT, &l.data, sizeof(l.data), nullptr, 0))) {
                l.enabled = false;
            }
            return;
        }
        // A record that no enable was given: the event it names is not found.
        KSEVENTDATA stranger{};
        in.Bytes(&stranger, sizeof(stranger));
        const ULONG size = pick == 0xFF ? in.Byte() % (sizeof(stranger) + 1) : sizeof(stranger);
        Send(IOCTL_KS_DISABLE_EVENT, &stranger, size, nullptr, 0);
    }

    PEPROCESS m_process;
    HANDLE m_file;
    std::array<Listener, kListeners> m_listeners;
    HANDLE m_waitOnly = nullptr;
    HANDLE m_closed = nullptr;
};

}  // namespace

void RunKsFuzzInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 16384) {
        return;
    }
    if (g_world == nullptr) {
        g_world = new World();
        // The machine runs until the fuzzing process ends, which leaves it without stopping its threads.
        std::atexit(LeaveRunningMachine);
    }
    World& w = *g_world;
    FuzzInput in(data, size);
    Device& device = w.devices[in.Byte() % w.devices.size()];
    const uint8_t filterByte = in.Byte();
    const std::u16string& link = device.links[(filterByte & 0x7F) % device.links.size()];
    const bool disableBeforeClose = (filterByte & 0x80) == 0;

    FuzzLeakCheck leaks;
    {
        HANDLE file = nullptr;
        if (!NT_SUCCESS(platform::OpenUserFile(w.process, link, &file))) {
            std::fprintf(stderr, "ks fuzz: the filter does not open\n");
            std::abort();
        }
        KsClient client(w.process, file);
        for (ULONG i = 0; i < kMaxRequests && !in.Empty(); ++i) {
            client.Run(in);
        }
        if (disableBeforeClose) {
            client.DisableAll();
        }
        // Events left enabled go with the file.
        platform::CloseUserHandle(w.process, file);
        client.CheckReferencesLetGo();
    }
    w.machine.Kernel().ClearDebugLog();
    PutOutputTypeBack(w, device, link);

    leaks.Check("ks fuzz");
}

void EndKsFuzz()
{
    delete g_world;
    g_world = nullptr;
}
