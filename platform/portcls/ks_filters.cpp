// The host's view of KS filters: registered subdevices by device, and requests delivered to their ports.
#include <mutex>

#include "ks_routing.h"
#include "platform/host/io_host.h"
#include "platform/host/ks_filter.h"
#include "portcls_private.h"

namespace platform::ks {

namespace {

using portcls::IID_IKsFilterPort;
using portcls::IKsFilterPort;

// A registration: the device it belongs under, a name that RegisterFilter keeps unique per device,
// and the port. The list holds one reference on the port from RegisterFilter until Unregister
// drops it.
struct Registered {
    PDEVICE_OBJECT device;
    std::u16string name;
    PUNKNOWN port;
};

// Guards g_filters. Unregister and FiltersOf take what they need out of the list under it and call
// into the ports only after dropping it.
std::mutex g_lock;
std::vector<Registered> g_filters;

// The port's KS side, with a reference the caller releases; NULL when it is no port of ours.
IKsFilterPort* KsPort(PUNKNOWN port)
{
    IKsFilterPort* p = nullptr;
    if (port == nullptr || !NT_SUCCESS(port->QueryInterface(IID_IKsFilterPort, reinterpret_cast<PVOID*>(&p)))) {
        return nullptr;
    }
    return p;
}

}  // namespace

NTSTATUS RegisterFilter(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN port)
{
    // The port is queried only to prove that it is a KS filter port. The reference that the query
    // took is dropped at once, on the failure path or just below.
    IKsFilterPort* p = KsPort(port);
    if (p == nullptr || name == nullptr) {
        if (p != nullptr) {
            p->Release();
        }
        return STATUS_INVALID_PARAMETER;
    }
    p->Release();
    // The duplicate check and the insert happen under one hold of the lock, so of two callers
    // registering the same device and name, only one succeeds. The other gets
    // STATUS_OBJECT_NAME_COLLISION.
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& f : g_filters) {
        if (f.device == device && f.name == name) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // This reference belongs to the registration. Unregister drops it after ReleaseMiniport.
    port->AddRef();
    g_filters.push_back({device, name, port});
    return STATUS_SUCCESS;
}

namespace {
// Takes out the registrations that match, then lets each port go outside the lock.
template <class Match>
void Unregister(Match match)
{
    std::vector<PUNKNOWN> ports;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // erase returns the next element, so the iterator advances only when nothing was erased.
        for (auto it = g_filters.begin(); it != g_filters.end();) {
            if (match(*it)) {
                ports.push_back(it->port);
                it = g_filters.erase(it);
            } else {
                ++it;
            }
        }
    }
    // For each removed port the miniport is let go first, then the registration's reference. While
    // a filter instance is open, the port defers the miniport's release until that instance
    // closes.
    for (PUNKNOWN port : ports) {
        ReleaseMiniport(port);
        port->Release();
    }
}
}  // namespace

void UnregisterFilter(PDEVICE_OBJECT device, PUNKNOWN port)
{
    // Every entry with this exact device and port goes, so a port registered twice under the
    // device with different names loses both entries.
    Unregister([&](const Registered& r) { return r.device == device && r.port == port; });
}

void UnregisterFilters(PDEVICE_OBJECT device)
{
    // Drops every registration under the device, whatever its port.
    Unregister([&](const Registered& r) { return r.device == device; });
}

// Holds one reference for the PortRef's lifetime. A null port is kept as null and neither
// referenced nor released.
PortRef::PortRef(PUNKNOWN port) : m_port(port)
{
    if (m_port != nullptr) {
        m_port->AddRef();
    }
}

PortRef::~PortRef()
{
    if (m_port != nullptr) {
        m_port->Release();
    }
}

std::vector<Filter> FiltersOf(PDEVICE_OBJECT device, const GUID* category)
{
    // Each port is referenced while the registration's own reference still keeps it.
    std::vector<Filter> listed;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (const auto& f : g_filters) {
            if (f.device == device) {
                // The PortRef is taken while the lock is held and the registration still
                // references the port, so a concurrent Unregister cannot free the port before it
                // is described below.
                listed.push_back(Filter{f.device, f.name, PortRef(f.port), {}});
            }
        }
    }
    std::vector<Filter> out;
    for (auto& f : listed) {
        // DescriptionOf fails to an empty result once the miniport is gone. Such a filter then has
        // no categories and is listed only when no category was asked for.
        const HeldDescription d = DescriptionOf(f.port);
        bool wanted = category == nullptr;
        for (ULONG i = 0; d && i < d->CategoryCount; ++i) {
            f.categories.push_back(d->Categories[i]);
            // With a null category, wanted is already true and the short-circuit keeps category
            // from being dereferenced. The loop runs on after a match so that every category is
            // collected.
            wanted = wanted || IsEqualGUID(d->Categories[i], *category);
        }
        if (wanted) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

HeldDescription DescriptionOf(PUNKNOWN port)
{
    IKsFilterPort* p = KsPort(port);
    if (p == nullptr) {
        return {};
    }
    // The early release relies on the caller's own reference on port to keep p valid for the
    // Description call below.
    p->Release();  // the caller holds the port
    std::shared_ptr<FilterInstance> instance;
    // The open instance keeps the miniport bound, and with it the description pointer that
    // HeldDescription carries.
    if (!NT_SUCCESS(FilterInstance::Open(port, &instance))) {
        return {};
    }
    const PCFILTER_DESCRIPTOR* d = p->Description();
    // With no description, the instance is dropped here and closes at once.
    return d != nullptr ? HeldDescription(std::move(instance), d) : HeldDescription();
}

NTSTATUS Property(PUNKNOWN port, const void* in, ULONG inSize, void* value, ULONG valueSize, ULONG* returned)
{
    // Each request queries the KS side afresh and releases it once the port has answered.
    IKsFilterPort* p = KsPort(port);
    if (p == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = p->HandleProperty(in, inSize, value, valueSize, returned);
    p->Release();
    return status;
}

NTSTATUS EnableEvent(PUNKNOWN port, const void* in, ULONG inSize, const KSEVENTDATA* data, const void* owner,
                     KPROCESSOR_MODE mode)
{
    IKsFilterPort* p = KsPort(port);
    if (p == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = p->EnableEvent(in, inSize, data, owner, mode);
    p->Release();
    return status;
}

NTSTATUS DisableEvent(PUNKNOWN port, const KSEVENTDATA* data, const void* owner)
{
    IKsFilterPort* p = KsPort(port);
    if (p == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = p->DisableEvent(data, owner);
    p->Release();
    return status;
}

void DisableEventsOf(PUNKNOWN port, const void* owner)
{
    if (IKsFilterPort* p = KsPort(port)) {
        p->DisableEventsOf(owner);
        p->Release();
    }
}

void ReleaseMiniport(PUNKNOWN port)
{
    IKsFilterPort* p = KsPort(port);
    if (p != nullptr) {
        // The port lets its miniport go now, or marks the release pending while an instance is
        // open.
        p->ReleaseChildren();
        p->Release();
    }
}

NTSTATUS FilterInstance::Open(PUNKNOWN port, std::shared_ptr<FilterInstance>* instance)
{
    // InternalsOf returns no reference, so the port is kept alive by the caller until the AddRef
    // below.
    portcls::detail::PortInternals* internals = portcls::detail::InternalsOf(port);
    if (internals == nullptr || instance == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The miniport is checked and kept in one step: a removal that lets it go now waits for this instance.
    if (!internals->OpenInstance()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::shared_ptr<FilterInstance> open(new FilterInstance());
    open->m_port = port;
    // The instance owns this reference and releases it in its destructor.
    port->AddRef();
    open->m_device = internals->DeviceObject();
    if (open->m_device != nullptr) {
        // The device handle is opened only when the port has a device. The destructor closes it
        // last.
        OpenDeviceHandle(open->m_device);
    }
    *instance = std::move(open);
    return STATUS_SUCCESS;
}

// The last holder closes the instance: a miniport whose subdevice went meanwhile is released now, and only then
// does the handle on the device close.
FilterInstance::~FilterInstance()
{
    // CloseInstance may release the miniport right here when its release was pending and this is
    // the last instance.
    if (portcls::detail::PortInternals* internals = portcls::detail::InternalsOf(m_port)) {
        internals->CloseInstance();
    }
    // The port is released after CloseInstance, which is a call on the port object itself.
    m_port->Release();
    if (m_device != nullptr) {
        CloseDeviceHandle(m_device);
    }
}

}  // namespace platform::ks

namespace platform::portcls::detail {

const PCFILTER_DESCRIPTOR* BoundDescription(PUNKNOWN port)
{
    // Nothing is kept alive for the caller: the pointer stays valid only while the miniport
    // remains bound.
    IKsFilterPort* p = platform::ks::KsPort(port);
    if (p == nullptr) {
        return nullptr;
    }
    const PCFILTER_DESCRIPTOR* d = p->Description();
    p->Release();
    return d;
}

}  // namespace platform::portcls::detail
