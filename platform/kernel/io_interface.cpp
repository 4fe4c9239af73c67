// Device interfaces: registration on a physical device, enabling and disabling, and the host's record of them.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "kernel_private.h"
#include "platform/host/io_host.h"

namespace platform {

namespace {

// Tag of the link buffers that IoRegisterDeviceInterface hands to its caller.
constexpr ULONG kLinkTag = MakePoolTag('I', 'o', 'D', 'i');

// A status injected for one interface class. SetFault keeps at most one per class in each list.
struct Fault {
    GUID classGuid;
    NTSTATUS status;
};

// Guards g_interfaces, g_byLink and both fault lists.
std::mutex g_lock;
// One record per link, in registration order. A pointer into it holds only under g_lock and only
// until the next push_back.
std::vector<DeviceInterfaceRecord> g_interfaces;
// Where each link's record is in g_interfaces: a device restarted many times, or many devices, leave many links.
std::unordered_map<std::u16string, size_t> g_byLink;
// Injected failures for IoRegisterDeviceInterface, by class.
std::vector<Fault> g_registerFaults;
// Injected failures for IoSetDeviceInterfaceState, by class.
std::vector<Fault> g_stateFaults;

// Notifications are called under their own lock, never under g_lock, so that a client may read the records.
std::mutex g_notifyLock;
// Callbacks, each with the id that unregisters it, called in registration order.
std::vector<std::pair<int, DeviceInterfaceNotification>> g_notifications;
// Ids start at 1 and only grow, so a removed id is never handed out again.
int g_nextNotification = 1;

void Notify(const DeviceInterfaceRecord& record)
{
    // The record is the caller's copy, so callbacks run without g_lock held.
    std::lock_guard<std::mutex> l(g_notifyLock);
    for (const auto& n : g_notifications) {
        n.second(record);
    }
}

// Formats in lowercase hex inside braces. The 38 characters plus the terminating zero fit the
// 40-byte buffer. Data1 0x1A prints as 0000001a.
std::u16string GuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return ToU16(text);
}

// The caller holds g_lock. Returns STATUS_SUCCESS when the class has no fault.
NTSTATUS FaultOf(const std::vector<Fault>& faults, const GUID& g)
{
    for (const auto& f : faults) {
        if (f.classGuid == g) {
            return f.status;
        }
    }
    return STATUS_SUCCESS;
}

// Replaces the class's fault, and setting STATUS_SUCCESS removes it.
void SetFault(std::vector<Fault>& faults, const GUID& g, NTSTATUS status)
{
    std::lock_guard<std::mutex> l(g_lock);
    std::erase_if(faults, [&](const Fault& f) { return f.classGuid == g; });
    if (status != STATUS_SUCCESS) {
        faults.push_back(Fault{g, status});
    }
}

// The caller holds g_lock. The match is exact, including case.
DeviceInterfaceRecord* RecordOfLink(const std::u16string& link)
{
    const auto found = g_byLink.find(link);
    return found == g_byLink.end() ? nullptr : &g_interfaces[found->second];
}

// \??\<instance path with '#' for '\'>#: what every link of a device instance begins with.
std::u16string LinkPrefix(std::u16string instance)
{
    std::replace(instance.begin(), instance.end(), u'\\', u'#');
    return u"\\??\\" + instance + u"#";
}

std::u16string Text(PCUNICODE_STRING s)
{
    // Length is in bytes and no terminating zero is needed. A null string or a null buffer reads
    // as empty.
    if (s == nullptr || s->Buffer == nullptr) {
        return {};
    }
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace

std::vector<DeviceInterfaceRecord> DeviceInterfaces()
{
    std::lock_guard<std::mutex> l(g_lock);
    // Returns a snapshot copy, which later changes do not reach.
    return g_interfaces;
}

// Returns the first record matching both class and reference string, otherwise a
// default-constructed record.
DeviceInterfaceRecord FindDeviceInterface(const GUID& classGuid, const std::u16string& referenceString)
{
    std::lock_guard<std::mutex> l(g_lock);
    for (const auto& r : g_interfaces) {
        if (r.classGuid == classGuid && r.referenceString == referenceString) {
            return r;
        }
    }
    return DeviceInterfaceRecord{};
}

void FailDeviceInterfaceRegistration(const GUID& classGuid, NTSTATUS status)
{
    // Until it is cleared, registration of that class returns status before any record changes.
    // STATUS_SUCCESS clears it.
    SetFault(g_registerFaults, classGuid, status);
}

// Works the same way for enabling and disabling interfaces of the class.
void FailDeviceInterfaceState(const GUID& classGuid, NTSTATUS status) { SetFault(g_stateFaults, classGuid, status); }

void ClearDeviceInterfaceFaults()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_registerFaults.clear();
    g_stateFaults.clear();
}

// The returned id is what UnregisterDeviceInterfaceNotification takes.
int RegisterDeviceInterfaceNotification(DeviceInterfaceNotification notification)
{
    std::lock_guard<std::mutex> l(g_notifyLock);
    g_notifications.emplace_back(g_nextNotification, std::move(notification));
    return g_nextNotification++;
}

void UnregisterDeviceInterfaceNotification(int id)
{
    std::lock_guard<std::mutex> l(g_notifyLock);
    // An unknown id removes nothing.
    std::erase_if(g_notifications, [id](const auto& n) { return n.first == id; });
}

// ReferenceCount serves as the device's count of open handles. IoDeleteDevice expects it to be
// zero, and StackHandles sums it over a stack.
void OpenDeviceHandle(PDEVICE_OBJECT device) { InterlockedIncrement(&device->ReferenceCount); }

void CloseDeviceHandle(PDEVICE_OBJECT device)
{
    // Going below zero is reported, and the count stays negative.
    if (InterlockedDecrement(&device->ReferenceCount) < 0) {
        detail::Violate(verifier::Violation::BadObject, "CloseDeviceHandle", __builtin_return_address(0), 0,
                        "a handle closed that was not open");
    }
}

// Sums handles from pdo up through every attached device. Taking StackLock means the sum cannot
// interleave with the check-and-open of the file create path, so once SetRemovePending has run, a
// zero here is not followed by a handle opened through that path.
LONG StackHandles(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> l(detail::StackLock());
    LONG handles = 0;
    for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) {
        handles += __atomic_load_n(&d->ReferenceCount, __ATOMIC_SEQ_CST);
    }
    return handles;
}

void SetRemovePending(PDEVICE_OBJECT pdo, bool pending)
{
    std::lock_guard<std::mutex> l(detail::StackLock());
    // Marks every device of the stack, so a create on any of them is refused with
    // STATUS_DELETE_PENDING, and false lifts the mark. Devices without a record are skipped.
    for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) {
        if (detail::DeviceRecord* record = detail::RecordOf(d); record != nullptr) {
            record->removePending.store(pending);
        }
    }
}

void ForgetDeviceInterfaces(const std::u16string& instancePath)
{
    // Removes only this instance's records that are disabled and no longer have a physical device.
    // Enabled records, or records still bound to a device, stay.
    const std::u16string prefix = LinkPrefix(instancePath);
    std::lock_guard<std::mutex> l(g_lock);
    const size_t before = g_interfaces.size();
    std::erase_if(g_interfaces, [&](const DeviceInterfaceRecord& r) {
        // The trailing # of the prefix keeps instance ROOT\X\1 from matching the links of
        // ROOT\X\10.
        return r.physicalDevice == nullptr && !r.enabled && r.link.starts_with(prefix);
    });
    if (g_interfaces.size() != before) {
        // Erasing shifts later records down, so every index is rebuilt. When nothing was erased,
        // the map is still correct.
        g_byLink.clear();
        for (size_t i = 0; i < g_interfaces.size(); ++i) {
            g_byLink.emplace(g_interfaces[i].link, i);
        }
    }
}

namespace detail {
// Returns the top of the stack above the record's physical device, referenced for the caller, and
// fills referenceString. Returns null for an unknown or disabled link, or one whose device is
// gone. g_lock is taken here before the StackLock inside IoGetAttachedDeviceReference.
PDEVICE_OBJECT ReferenceInterfaceDevice(const std::u16string& link, std::u16string* referenceString)
{
    // Under the lock a record's physical device cannot be deleted (the deletion forgets it here first).
    std::lock_guard<std::mutex> l(g_lock);
    const DeviceInterfaceRecord* found = RecordOfLink(link);
    if (found == nullptr || !found->enabled || found->physicalDevice == nullptr) {
        return nullptr;
    }
    *referenceString = found->referenceString;
    return IoGetAttachedDeviceReference(found->physicalDevice);
}

// Registered notifications are kept.
void ResetDeviceInterfaces()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_interfaces.clear();
    g_byLink.clear();
    g_registerFaults.clear();
    g_stateFaults.clear();
}

// Records are kept with a null device, so enabled state and counts carry over when the instance
// registers again.
void ForgetPhysicalDevice(PDEVICE_OBJECT PhysicalDeviceObject)
{
    std::lock_guard<std::mutex> l(g_lock);
    for (auto& r : g_interfaces) {
        if (r.physicalDevice == PhysicalDeviceObject) {
            r.physicalDevice = nullptr;
        }
    }
}
}  // namespace detail

}  // namespace platform

using namespace platform;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    PAGED_CODE();
    if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a physical device object carries a device node; interfaces belong to it.
    const DeviceNode* node = detail::RecordOf(PhysicalDeviceObject)->node.get();
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string reference = Text(ReferenceString);
    // <prefix>{class}[\reference]
    std::u16string link = LinkPrefix(node->instancePath) + GuidText(*InterfaceClassGuid);
    if (!reference.empty()) {
        link += u"\\" + reference;
    }
    {
        std::lock_guard<std::mutex> l(g_lock);
        // An injected fault is returned before any record changes.
        NTSTATUS fault = FaultOf(g_registerFaults, *InterfaceClassGuid);
        if (fault != STATUS_SUCCESS) {
            return fault;
        }
        // An interface stays registered for its device instance; the instance plugged in again has a new
        // physical device object.
        if (DeviceInterfaceRecord* known = RecordOfLink(link); known != nullptr) {
            // The record's enabled state and counts stay as they were.
            known->physicalDevice = PhysicalDeviceObject;
        } else {
            // The new record's index is the vector's size before push_back.
            g_byLink.emplace(link, g_interfaces.size());
            DeviceInterfaceRecord r;
            r.link = link;
            r.classGuid = *InterfaceClassGuid;
            r.referenceString = reference;
            r.physicalDevice = PhysicalDeviceObject;
            g_interfaces.push_back(r);
        }
    }
    size_t bytes = link.size() * sizeof(WCHAR);
    // If this allocation fails, the record stays registered but the caller gets no name.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kLinkTag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Copies the terminating zero too. Length leaves it out and MaximumLength counts it.
    std::memcpy(buffer, link.c_str(), bytes + sizeof(WCHAR));
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes);
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Only a change of state counts. Enabling an enabled link gives STATUS_OBJECT_NAME_EXISTS and
// disabling a disabled one gives STATUS_OBJECT_NAME_NOT_FOUND, neither with a notification.
// Whether the record still has a physical device is not checked.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    PAGED_CODE();
    std::u16string link = Text(SymbolicLinkName);
    DeviceInterfaceRecord changed;
    {
        std::lock_guard<std::mutex> l(g_lock);
        DeviceInterfaceRecord* r = RecordOfLink(link);
        if (r == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        NTSTATUS fault = FaultOf(g_stateFaults, r->classGuid);
        if (fault != STATUS_SUCCESS) {
            return fault;
        }
        if (Enable) {
            if (r->enabled) {
                return STATUS_OBJECT_NAME_EXISTS;
            }
            r->enabled = true;
            r->enableCount++;
        } else {
            if (!r->enabled) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            r->enabled = false;
            r->disableCount++;
        }
        // Copied out so that Notify runs after g_lock is released, which lets callbacks call
        // DeviceInterfaces.
        changed = *r;
    }
    Notify(changed);
    return STATUS_SUCCESS;
}
