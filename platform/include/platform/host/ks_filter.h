// The host's side of the KS layer: the filters the subdevices of a device present, and the property and event
// requests a client sends to them, delivered to the port as IOCTL_KS_PROPERTY, IOCTL_KS_ENABLE_EVENT and
// IOCTL_KS_DISABLE_EVENT would deliver them. Driver code never includes this.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/portcls_topology.h"

namespace platform::ks {

// The topology port (what PcNewPort gives for CLSID_PortTopology), with one reference.
NTSTATUS NewPortTopology(PPORT* OutPort);

// A reference on a port: the port object stays while it is held (its miniport need not).
class PortRef {
public:
    PortRef() = default;
    explicit PortRef(PUNKNOWN port);  // takes a reference of its own
    PortRef(const PortRef& other) : PortRef(other.m_port) {}
    PortRef(PortRef&& other) noexcept : m_port(other.m_port) { other.m_port = nullptr; }
    PortRef& operator=(PortRef other) noexcept
    {
        std::swap(m_port, other.m_port);
        return *this;
    }
    ~PortRef();

    PUNKNOWN get() const { return m_port; }
    operator PUNKNOWN() const { return m_port; }
    PUNKNOWN operator->() const { return m_port; }

private:
    PUNKNOWN m_port = nullptr;
};

// A registered subdevice's filter, as it was when listed.
struct Filter {
    PDEVICE_OBJECT device = nullptr;
    std::u16string name;
    PortRef port;  // held: the port outlives the filter's registration while the caller keeps this
    std::vector<GUID> categories;
};

// Registers an initialised port as the filter of a subdevice (PcRegisterSubdevice's part): takes a reference.
NTSTATUS RegisterFilter(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN port);
// Unregisters one filter: its port lets its miniport go and the registration's reference is dropped.
void UnregisterFilter(PDEVICE_OBJECT device, PUNKNOWN port);
// Unregisters every filter of a device: each port lets its miniport go and drops the registration's reference.
void UnregisterFilters(PDEVICE_OBJECT device);
// The filters of a device, in registration order; with a category, only those that list it. Each port is held
// while its categories are read, so that a removal on another thread cannot free them meanwhile.
std::vector<Filter> FiltersOf(PDEVICE_OBJECT device, const GUID* category = nullptr);

class FilterInstance;

// A filter's description, held for as long as it is read: an open instance of the filter (see FilterInstance)
// keeps the port, its miniport whose description it is, and a handle on its device. Empty when the port has
// none (not initialised, or its miniport is gone).
class HeldDescription {
public:
    HeldDescription() = default;
    HeldDescription(std::shared_ptr<FilterInstance> instance, const PCFILTER_DESCRIPTOR* description)
        : m_instance(std::move(instance)), m_description(description)
    {
    }
    const PCFILTER_DESCRIPTOR* get() const { return m_description; }
    const PCFILTER_DESCRIPTOR* operator->() const { return m_description; }
    explicit operator bool() const { return m_description != nullptr; }
    bool operator==(std::nullptr_t) const { return m_description == nullptr; }

private:
    std::shared_ptr<FilterInstance> m_instance;
    const PCFILTER_DESCRIPTOR* m_description = nullptr;
};

// The description of a port the caller holds (after a successful Init); empty when it has none.
HeldDescription DescriptionOf(PUNKNOWN port);

// A property request: in holds the KSPROPERTY (KSNODEPROPERTY with KSPROPERTY_TYPE_TOPOLOGY, KSP_PIN, ...)
// and its instance data, value the GET result or the SET value. returned gets the request's ValueSize.
NTSTATUS Property(PUNKNOWN port, const void* in, ULONG inSize, void* value, ULONG valueSize, ULONG* returned);
// Enables an event (in: KSEVENT or KSE_NODE with KSEVENT_TYPE_TOPOLOGY) for the client's data, which must stay
// in place until the event is disabled; a KSEVENT_TYPE_BASICSUPPORT request only asks whether it is supported.
// An event belongs to the file it was enabled on (owner; NULL for a client without a file): only a request on
// that file disables it, and DisableEventsOf disables what is left of a file's events when it closes.
// The request comes from mode: a user-mode client names its event or semaphore by a handle of its process (the
// current one), which is referenced until the event is disabled; a kernel-mode one may also hand over a kernel
// handle or the object itself.
NTSTATUS EnableEvent(PUNKNOWN port, const void* in, ULONG inSize, const KSEVENTDATA* data,
                     const void* owner = nullptr, KPROCESSOR_MODE mode = KernelMode);
NTSTATUS DisableEvent(PUNKNOWN port, const KSEVENTDATA* data, const void* owner = nullptr);
void DisableEventsOf(PUNKNOWN port, const void* owner);

// Lets the miniport go, as PortCls does when the subdevice goes away; the port lives on while referenced, and
// an open instance of its filter keeps the miniport until it closes.
void ReleaseMiniport(PUNKNOWN port);

// An open instance of a port's filter: what the file object of a create request on one of the filter's
// interfaces holds, and what each pin opened on the filter holds in turn. It keeps the port, and the port its
// miniport, until the last holder lets it go, even when the subdevice is unregistered meanwhile; and it is a
// handle open on the port's device, so that the device's removal waits for it.
class FilterInstance {
public:
    // Opens an instance of an initialised port's filter; STATUS_INVALID_DEVICE_STATE once its miniport is gone.
    static NTSTATUS Open(PUNKNOWN port, std::shared_ptr<FilterInstance>* instance);
    ~FilterInstance();
    FilterInstance(const FilterInstance&) = delete;
    FilterInstance& operator=(const FilterInstance&) = delete;

    PUNKNOWN Port() const { return m_port; }

private:
    FilterInstance() = default;
    PUNKNOWN m_port = nullptr;
    PDEVICE_OBJECT m_device = nullptr;
};

}  // namespace platform::ks
