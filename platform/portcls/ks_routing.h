// What every PortCls port shares: routing a KS property or event request through a filter description's
// automation tables to the miniport's handlers, and the port's list of enabled events.
#pragma once

#include "platform/portcls_topology.h"

namespace platform::portcls {

// The port's side of a filter that KS requests reach (the host's Property, EnableEvent and DisableEvent).
DEFINE_GUID(IID_IKsFilterPort, 0x5C1E0B7A, 0x2F4D, 0x4E61, 0x9A, 0x0B, 0x3E, 0x55, 0x7D, 0x12, 0x64, 0xC8);
struct IKsFilterPort : public IUnknown {
    virtual const PCFILTER_DESCRIPTOR* Description() = 0;
    virtual NTSTATUS HandleProperty(const void* in, ULONG inSize, void* value, ULONG valueSize, ULONG* returned) = 0;
    virtual NTSTATUS EnableEvent(const void* in, ULONG inSize, const KSEVENTDATA* data, const void* owner,
                                 KPROCESSOR_MODE mode) = 0;
    virtual NTSTATUS DisableEvent(const KSEVENTDATA* data, const void* owner) = 0;
    virtual void DisableEventsOf(const void* owner) = 0;
    virtual void ReleaseChildren() = 0;
};

// Checks a description as a port does before it serves the filter: counts and arrays agree, and every
// connection names an existing pin or node.
NTSTATUS ValidateDescription(const PCFILTER_DESCRIPTOR* d);

// Routes one property request (IOCTL_KS_PROPERTY) to its item's handler.
NTSTATUS RouteProperty(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, const void* in, ULONG inSize,
                       void* value, ULONG valueSize, ULONG* returned);

// The enabled events of one filter. Lists are guarded by a spin lock so that events can be raised at up to
// DISPATCH_LEVEL.
class EventList {
public:
    EventList();
    ~EventList();  // frees every entry left
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;

    // An event belongs to the file it was enabled on (owner): only a request on that file disables it, and the
    // file's close disables what is left of its events (DisableOwnedBy). A request from user mode names its
    // event or semaphore by a handle of the current process; the object stays referenced while enabled.
    NTSTATUS Enable(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, const void* in, ULONG inSize,
                    const KSEVENTDATA* data, const void* owner, KPROCESSOR_MODE mode);
    NTSTATUS Disable(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, const KSEVENTDATA* data, const void* owner);
    void DisableOwnedBy(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, const void* owner);
    void Arm(PKSEVENT_ENTRY entry);
    void Generate(const GUID* set, ULONG id, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent, ULONG nodeId);
    // Frees every entry, telling no handler (the filter is going away).
    void Clear();

private:
    // Takes the first enabled entry that matches out of both lists; NULL when none does.
    PKSEVENT_ENTRY TakeEntry(const KSEVENTDATA* data, const void* owner, bool anyData);
    // Tells the handler that the event goes, then frees its entry.
    static void Remove(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, PKSEVENT_ENTRY entry);
    // Frees an entry and lets go of the object its handle named.
    static void FreeEntry(PKSEVENT_ENTRY entry);

    KSPIN_LOCK m_Lock;
    LIST_ENTRY m_Enabled;
    LIST_ENTRY m_Armed;
};

}  // namespace platform::portcls
