// The control panel's KS requests.
#include "clients/control_panel.h"

#include <cstring>

#include "platform/host/io_host.h"
#include "platform/host/process_host.h"

namespace sim {

namespace {
// The largest count the listener semaphores may reach; each control-change event adds one to its
// node's semaphore.
constexpr LONG kEventLimit = 0x7FFFFFFF;
}

// Filters outside the control panel's enumeration interface class are left out of the list.
std::vector<platform::ks::Filter> ControlPanel::FindFilters(PDEVICE_OBJECT device)
{
    return platform::ks::FiltersOf(device, &KSCATEGORY_ControlPanelEnum);
}

// The port is looked up among the device's filters by name; if two share the name, the last one
// wins. The file is then opened on the first enabled interface with that reference string whose
// stack holds the device. If no interface matches, m_File stays null and m_OpenStatus keeps
// STATUS_OBJECT_NAME_NOT_FOUND, which every Request then returns.
ControlPanel::ControlPanel(PDEVICE_OBJECT device, const std::u16string& filterName)
    : m_Process(platform::CreateUserProcess("control panel", platform::ProcessBits::Bits64))
{
    for (const auto& f : platform::ks::FiltersOf(device)) {
        if (f.name == filterName) {
            m_Port = f.port;
        }
    }
    for (const auto& r : platform::DeviceInterfaces()) {
        if (!r.enabled || r.referenceString != filterName) {
            continue;
        }
        bool ofDevice = false;
        // The walk runs up from the physical device through each attached device, so an interface
        // also counts when the device sits above the PDO in its stack.
        for (PDEVICE_OBJECT d = r.physicalDevice; d != nullptr; d = d->AttachedDevice) {
            ofDevice = ofDevice || d == device;
        }
        if (ofDevice) {
            m_OpenStatus = platform::OpenUserFile(m_Process, r.link, &m_File);
            break;
        }
    }
}

// This panel has no file, and its open status is success, so every Request goes straight to the
// port.
ControlPanel::ControlPanel(PUNKNOWN unregisteredPort)
    : m_Port(unregisteredPort),
      m_Process(platform::CreateUserProcess("control panel", platform::ProcessBits::Bits64)),
      m_OpenStatus(STATUS_SUCCESS)
{
}

// Each event is disabled with the KSEVENTDATA it was enabled with, and only then is its semaphore
// closed. The file is closed after these steps because the disable requests travel through it.
ControlPanel::~ControlPanel()
{
    for (auto& [node, listener] : m_Listeners) {
        Request(IOCTL_KS_DISABLE_EVENT, &listener->data, sizeof(listener->data), nullptr, 0);
        platform::CloseUserHandle(m_Process, listener->semaphore);
    }
    m_Listeners.clear();
    if (m_File != nullptr) {
        platform::CloseUserHandle(m_Process, m_File);
    }
    platform::EndUserProcess(m_Process);
}

// A file, when one was opened, takes every request. Without one, a failed open or a missing port
// returns the open status.
NTSTATUS ControlPanel::Request(ULONG code, const void* in, ULONG inSize, void* out, ULONG outSize, ULONG* returned)
{
    if (m_File != nullptr) {
        return platform::UserDeviceIoControl(m_Process, m_File, code, in, inSize, out, outSize, returned);
    }
    if (!NT_SUCCESS(m_OpenStatus) || m_Port == nullptr) {
        return m_OpenStatus;
    }
    // Straight to the port, as the file would hand the request over from this process.
    platform::ProcessThreadScope scope(m_Process);
    switch (code) {
    case IOCTL_KS_PROPERTY:
        return platform::ks::Property(m_Port, in, inSize, out, outSize, returned);
    case IOCTL_KS_ENABLE_EVENT:
        // For enable, the KSEVENTDATA comes in the output buffer, as IOCTL_KS_ENABLE_EVENT carries
        // it, and it is handed on as user-mode data.
        return platform::ks::EnableEvent(m_Port, in, inSize, static_cast<const KSEVENTDATA*>(out), nullptr, UserMode);
    case IOCTL_KS_DISABLE_EVENT:
        // For disable, the KSEVENTDATA that names the event comes in the input buffer.
        return platform::ks::DisableEvent(m_Port, static_cast<const KSEVENTDATA*>(in));
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS ControlPanel::Node(ULONG node, const GUID& set, ULONG id, ULONG verb, const void* instance,
                            ULONG instanceSize, void* value, ULONG valueSize, ULONG* returned)
{
    // The input is KSNODEPROPERTY followed by the instance; a per-channel request adds 8 bytes for
    // Channel and Reserved. The TOPOLOGY flag in the verb addresses the request to the node.
    std::vector<uint8_t> in(sizeof(KSNODEPROPERTY) + instanceSize);
    KSNODEPROPERTY p{};
    p.Property = {set, id, verb | KSPROPERTY_TYPE_TOPOLOGY};
    p.NodeId = node;
    std::memcpy(in.data(), &p, sizeof(p));
    if (instanceSize != 0) {
        std::memcpy(in.data() + sizeof(p), instance, instanceSize);
    }
    // Request always gets a valid count to fill, even when the caller passed no returned pointer.
    ULONG got = 0;
    NTSTATUS status = Request(IOCTL_KS_PROPERTY, in.data(), static_cast<ULONG>(in.size()), value, valueSize, &got);
    if (returned != nullptr) {
        *returned = got;
    }
    return status;
}

NTSTATUS ControlPanel::Channel(ULONG node, const GUID& set, ULONG id, ULONG verb, LONG channel, void* value,
                               ULONG valueSize, ULONG* returned)
{
    const LONG instance[2] = {channel, 0};  // Channel and Reserved of KSNODEPROPERTY_AUDIO_CHANNEL
    return Node(node, set, id, verb, instance, sizeof(instance), value, valueSize, returned);
}

NTSTATUS ControlPanel::GetLevel(ULONG node, ULONG id, LONG channel, LONG* level)
{
    return Channel(node, KSPROPSETID_Audio, id, KSPROPERTY_TYPE_GET, channel, level, sizeof(*level));
}

NTSTATUS ControlPanel::SetLevel(ULONG node, ULONG id, LONG channel, LONG level)
{
    return Channel(node, KSPROPSETID_Audio, id, KSPROPERTY_TYPE_SET, channel, &level, sizeof(level));
}

NTSTATUS ControlPanel::GetSwitch(ULONG node, ULONG id, LONG channel, BOOLEAN* on)
{
    LONG value = 0;
    // value starts at 0, so a failed request sets *on to false; the status still reports the
    // failure.
    NTSTATUS status = Channel(node, KSPROPSETID_Audio, id, KSPROPERTY_TYPE_GET, channel, &value, sizeof(value));
    *on = value != 0;
    return status;
}

NTSTATUS ControlPanel::SetSwitch(ULONG node, ULONG id, LONG channel, BOOLEAN on)
{
    LONG value = on ? 1 : 0;
    return Channel(node, KSPROPSETID_Audio, id, KSPROPERTY_TYPE_SET, channel, &value, sizeof(value));
}

NTSTATUS ControlPanel::BasicSupport(ULONG node, const GUID& set, ULONG id, ULONG valueSize,
                                    std::vector<uint8_t>* out, ULONG* returned)
{
    out->assign(valueSize, 0);
    // A valueSize of 0 passes a null buffer, so the driver can answer with the size it needs.
    return Channel(node, set, id, KSPROPERTY_TYPE_BASICSUPPORT, -1, out->empty() ? nullptr : out->data(), valueSize,
                   returned);
}

NTSTATUS ControlPanel::Pin(const GUID& set, ULONG id, ULONG verb, ULONG pin, void* value, ULONG valueSize,
                           ULONG* returned)
{
    // KSP_PIN is the property, then the pin id, then a zero Reserved.
    KSP_PIN p{{set, id, verb}, pin, 0};
    ULONG got = 0;
    NTSTATUS status = Request(IOCTL_KS_PROPERTY, &p, sizeof(p), value, valueSize, &got);
    if (returned != nullptr) {
        *returned = got;
    }
    return status;
}

NTSTATUS ControlPanel::ReadPin(const GUID& set, ULONG id, ULONG pin, std::vector<uint8_t>* value)
{
    ULONG size = 0;
    value->clear();
    // The size query has no buffer and must end with STATUS_BUFFER_OVERFLOW and the size in
    // `size`. A success here is turned into STATUS_UNSUCCESSFUL, because it tells no size to read.
    NTSTATUS status = Pin(set, id, KSPROPERTY_TYPE_GET, pin, nullptr, 0, &size);
    if (status != STATUS_BUFFER_OVERFLOW) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    value->assign(size, 0);
    ULONG got = 0;
    status = Pin(set, id, KSPROPERTY_TYPE_GET, pin, value->data(), size, &got);
    // On failure the value is left empty; on success it is trimmed to the bytes actually returned.
    value->resize(NT_SUCCESS(status) ? got : 0);
    return status;
}

namespace {
// The items of a KSMULTIPLE_ITEM list, each of sizeof(T) bytes.
template <typename T>
NTSTATUS Items(NTSTATUS status, const std::vector<uint8_t>& raw, std::vector<T>* items)
{
    items->clear();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KSMULTIPLE_ITEM head{};
    if (raw.size() < sizeof(head)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    std::memcpy(&head, raw.data(), sizeof(head));
    // The header must cover the whole reply and nothing else. For example, 3 items of a 32-byte T
    // need Size = 8 + 3 × 32 = 104, and raw must be 104 bytes long.
    if (head.Size != raw.size() || head.Size != sizeof(head) + head.Count * sizeof(T)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    items->resize(head.Count);
    std::memcpy(items->data(), raw.data() + sizeof(head), head.Count * sizeof(T));
    return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS ControlPanel::ReadJacks(ULONG pin, std::vector<KSJACK_DESCRIPTION>* jacks)
{
    std::vector<uint8_t> raw;
    return Items(ReadPin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, pin, &raw), raw, jacks);
}

NTSTATUS ControlPanel::ReadJacks2(ULONG pin, std::vector<KSJACK_DESCRIPTION2>* jacks)
{
    std::vector<uint8_t> raw;
    return Items(ReadPin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, pin, &raw), raw, jacks);
}

NTSTATUS ControlPanel::Filter(const GUID& set, ULONG id, ULONG verb, void* value, ULONG valueSize, ULONG* returned)
{
    // A bare KSPROPERTY addresses the filter itself, not a pin or a node.
    KSPROPERTY p{set, id, verb};
    ULONG got = 0;
    NTSTATUS status = Request(IOCTL_KS_PROPERTY, &p, sizeof(p), value, valueSize, &got);
    if (returned != nullptr) {
        *returned = got;
    }
    return status;
}

NTSTATUS ControlPanel::ControlChangeSupported(ULONG node)
{
    KSE_NODE e{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                KSEVENT_TYPE_BASICSUPPORT | KSEVENT_TYPE_TOPOLOGY}, node, 0};
    // A support query needs no KSEVENTDATA, so no output buffer is sent.
    return Request(IOCTL_KS_ENABLE_EVENT, &e, sizeof(e), nullptr, 0);
}

NTSTATUS ControlPanel::ListenToControlChange(ULONG node)
{
    // A node already listened to is not enabled a second time; the call succeeds and keeps the
    // existing count.
    if (m_Listeners.count(node) != 0) {
        return STATUS_SUCCESS;
    }
    auto listener = std::make_unique<Listener>();
    // The semaphore starts at 0 and grows by the Adjustment of 1 with each event raised.
    NTSTATUS status = platform::CreateUserSemaphore(m_Process, 0, kEventLimit, SEMAPHORE_ALL_ACCESS,
                                                    &listener->semaphore);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    listener->data = {};
    listener->data.NotificationType = KSEVENTF_SEMAPHORE_HANDLE;
    listener->data.SemaphoreHandle.Semaphore = listener->semaphore;
    listener->data.SemaphoreHandle.Adjustment = 1;
    KSE_NODE e{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
               node, 0};
    // The listener lives on the heap behind unique_ptr, so its KSEVENTDATA keeps its address while
    // the map changes. It enters the map only once enabling succeeds.
    status = Request(IOCTL_KS_ENABLE_EVENT, &e, sizeof(e), &listener->data, sizeof(listener->data));
    if (NT_SUCCESS(status)) {
        m_Listeners[node] = std::move(listener);
    } else {
        // A failed enable leaves nothing behind: the semaphore is closed and the listener is
        // freed.
        platform::CloseUserHandle(m_Process, listener->semaphore);
    }
    return status;
}

NTSTATUS ControlPanel::StopListening(ULONG node)
{
    auto it = m_Listeners.find(node);
    if (it == m_Listeners.end()) {
        return STATUS_NOT_FOUND;
    }
    // The semaphore is closed and the entry erased even if the disable fails; that failure comes
    // back as the status.
    NTSTATUS status = Request(IOCTL_KS_DISABLE_EVENT, &it->second->data, sizeof(it->second->data), nullptr, 0);
    platform::CloseUserHandle(m_Process, it->second->semaphore);
    m_Listeners.erase(it);
    return status;
}

LONG ControlPanel::ControlChanges(ULONG node) const
{
    auto it = m_Listeners.find(node);
    LONG count = 0;
    // Nothing here waits on the semaphore, so its count is the number of events since enabling. An
    // unknown node or a failed query gives 0.
    if (it != m_Listeners.end() && !NT_SUCCESS(platform::QueryUserSemaphore(m_Process, it->second->semaphore, &count))) {
        count = 0;
    }
    return count;
}

}  // namespace sim
