// Property and event routing through automation tables, and the port's event list.
#include "ks_routing.h"

#include <cstring>
#include <vector>

#include "platform/host/kernel_host.h"
#include "platform/process.h"

namespace platform::portcls {

namespace {

// The same tag is used when Enable allocates an entry and when FreeEntry frees it.
constexpr ULONG kEventTag = MakePoolTag('K', 's', 'E', 'v');
// Marks "no pin" or "no node". Enable stores it as every entry's PinId, and as NodeId for
// non-topology requests.
constexpr ULONG kNoId = 0xFFFFFFFFu;

// Nodes are stepped by NodeSize, not sizeof, so larger descriptor entries work. For example, with
// NodeSize 48, node 2 starts at byte 96. ValidateDescription ensures the stride covers a whole
// PCNODE_DESCRIPTOR.
const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR* d, ULONG i)
{
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const char*>(d->Nodes) +
                                                      static_cast<size_t>(i) * d->NodeSize);
}

// The object a client's notification names, referenced: a handle is looked up in the caller's handle table
// (from kernel mode also the kernel's) with the right to signal it, as KS does; an object itself is taken only
// from kernel mode.
NTSTATUS ReferenceNotification(const KSEVENTDATA& data, KPROCESSOR_MODE mode, PVOID* object)
{
    *object = nullptr;
    // The handle cases take a reference with the right to signal. The object cases leave object
    // null, because Generate uses the pointer stored in the event data.
    switch (data.NotificationType) {
    case KSEVENTF_EVENT_HANDLE:
        return ObReferenceObjectByHandle(data.EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType, mode, object,
                                         nullptr);
    case KSEVENTF_SEMAPHORE_HANDLE:
        return ObReferenceObjectByHandle(data.SemaphoreHandle.Semaphore, SEMAPHORE_MODIFY_STATE,
                                         *ExSemaphoreObjectType, mode, object, nullptr);
    case KSEVENTF_EVENT_OBJECT:
    case KSEVENTF_SEMAPHORE_OBJECT:
        return mode == KernelMode ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// PCFILTER_NODE means an end on the filter itself, and the pin must be a filter pin index.
// Otherwise only the node index is checked, not the pin.
bool EndOk(const PCFILTER_DESCRIPTOR* d, ULONG node, ULONG pin)
{
    return node == PCFILTER_NODE ? pin < d->PinCount : node < d->NodeCount;
}

// The automation table a request addresses: the node's when the topology flag is set, else the filter's.
NTSTATUS TableFor(const PCFILTER_DESCRIPTOR* d, bool topology, ULONG nodeId, const PCAUTOMATION_TABLE** table)
{
    if (topology) {
        // Bounds the node id before NodeAt reads past the array.
        if (nodeId >= d->NodeCount) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        *table = NodeAt(d, nodeId)->AutomationTable;
    } else {
        *table = d->AutomationTable;
    }
    // A missing table reads as a missing property set.
    return *table == nullptr ? STATUS_PROPSET_NOT_FOUND : STATUS_SUCCESS;
}

// Finds an item of a set and id in an array of items of the given stride. STATUS_PROPSET_NOT_FOUND when no
// item has the set, STATUS_NOT_FOUND when the set is there without the id.
template <typename Item>
NTSTATUS FindItem(const Item* items, ULONG count, ULONG stride, const GUID& set, ULONG id, const Item** found)
{
    bool setSeen = false;
    // A stride of 0 means the items are packed at their own size.
    if (stride == 0) {
        stride = sizeof(Item);
    }
    // A null array with a non-zero count is treated as empty, so the result is
    // STATUS_PROPSET_NOT_FOUND.
    for (ULONG i = 0; i < count && items != nullptr; ++i) {
        const Item* item = reinterpret_cast<const Item*>(reinterpret_cast<const char*>(items) +
                                                         static_cast<size_t>(i) * stride);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set)) {
            setSeen = true;
            // The first item with the set and id wins; any later duplicate is never reached.
            if (item->Id == id) {
                *found = item;
                return STATUS_SUCCESS;
            }
        }
    }
    return setSeen ? STATUS_NOT_FOUND : STATUS_PROPSET_NOT_FOUND;
}

}  // namespace

NTSTATUS ValidateDescription(const PCFILTER_DESCRIPTOR* d)
{
    if (d == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Each non-zero count needs its array, and pins and nodes need a stride at least the size of
    // their struct. Zero counts pass even with null arrays.
    if ((d->PinCount != 0 && (d->Pins == nullptr || d->PinSize < sizeof(PCPIN_DESCRIPTOR))) ||
        (d->NodeCount != 0 && (d->Nodes == nullptr || d->NodeSize < sizeof(PCNODE_DESCRIPTOR))) ||
        (d->ConnectionCount != 0 && d->Connections == nullptr) ||
        (d->CategoryCount != 0 && d->Categories == nullptr)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Connections are walked only after the checks above proved their array present.
    for (ULONG i = 0; i < d->ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
        if (!EndOk(d, c.FromNode, c.FromNodePin) || !EndOk(d, c.ToNode, c.ToNodePin)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RouteProperty(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, const void* in, ULONG inSize,
                       void* value, ULONG valueSize, ULONG* returned)
{
    // Zeroed first, so that early failures report no bytes.
    if (returned != nullptr) {
        *returned = 0;
    }
    if (d == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // value may be null only when valueSize is 0.
    if (in == nullptr || inSize < sizeof(KSPROPERTY) || (valueSize != 0 && value == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSPROPERTY property;
    // The header is copied once: every later check and the request use this copy, not the client's
    // buffer.
    std::memcpy(&property, in, sizeof(property));
    // Exactly one verb must be set. For example, GET|SET equals none of the three values and is
    // refused, and no verb bits gives 0, which is refused too.
    const ULONG verb = property.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool topology = (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    ULONG header = sizeof(KSPROPERTY);
    ULONG node = kNoId;
    if (topology) {
        // A topology request needs the longer node header. The instance data then starts after it.
        if (inSize < sizeof(KSNODEPROPERTY)) {
            return STATUS_INVALID_PARAMETER;
        }
        KSNODEPROPERTY np;
        std::memcpy(&np, in, sizeof(np));
        node = np.NodeId;
        header = sizeof(KSNODEPROPERTY);
    }
    const PCAUTOMATION_TABLE* table = nullptr;
    NTSTATUS status = TableFor(d, topology, node, &table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const PCPROPERTY_ITEM* item = nullptr;
    status = FindItem(table->Properties, table->PropertyCount, table->PropertyItemSize, property.Set, property.Id,
                      &item);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // When the item lacks the verb or a handler, only basic support gets an answer, built here.
    if ((item->Flags & verb) == 0 || item->Handler == nullptr) {
        if (verb != KSPROPERTY_TYPE_BASICSUPPORT) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The default basic support: the access flags, or a description without members.
        const ULONG access = item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
        // A buffer the size of a KSPROPERTY_DESCRIPTION gets one. A buffer of 4 bytes up to one
        // byte short of that gets the ULONG access flags, and anything under 4 bytes gets
        // STATUS_BUFFER_TOO_SMALL.
        if (valueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            KSPROPERTY_DESCRIPTION desc{};
            desc.AccessFlags = access;
            desc.DescriptionSize = sizeof(desc);
            desc.PropTypeSet.Set = KSPROPTYPESETID_General;
            // Zero-initialised, so the description lists no members.
            desc.PropTypeSet.Id = VT_ILLEGAL;
            std::memcpy(value, &desc, sizeof(desc));
            *returned = sizeof(desc);
            return STATUS_SUCCESS;
        }
        if (valueSize >= sizeof(ULONG)) {
            std::memcpy(value, &access, sizeof(access));
            *returned = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }

    // The handler sees buffers of exactly the sizes the client gave, as the probed user buffers would be.
    std::vector<uint8_t> instance(static_cast<const uint8_t*>(in) + header, static_cast<const uint8_t*>(in) + inSize);
    // The handler works on a private copy of the client's value bytes, copied back only on
    // success.
    std::vector<uint8_t> data(valueSize);
    if (valueSize != 0) {
        std::memcpy(data.data(), value, valueSize);
    }
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = majorTarget;
    request.MinorTarget = nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    // For example, a 40-byte request with a 24-byte KSPROPERTY header gives 16 bytes of instance
    // data.
    request.InstanceSize = inSize - header;
    request.Instance = instance.empty() ? nullptr : instance.data();
    request.ValueSize = valueSize;
    request.Value = data.empty() ? nullptr : data.data();
    request.Irp = nullptr;
    // The handler may lower request.ValueSize to report how many bytes it wrote.
    status = item->Handler(&request);
    // A request that failed hands nothing back: neither the value bytes nor a byte count.
    if (NT_ERROR(status)) {
        return status;
    }
    if (valueSize != 0) {
        // On any non-error status, all valueSize bytes are copied back, including those past the
        // reported count.
        std::memcpy(value, data.data(), valueSize);
    }
    if (returned != nullptr) {
        *returned = request.ValueSize;
    }
    return status;
}

EventList::EventList()
{
    // Entries sit on m_Enabled by ListEntry, and also on m_Armed by ArmedEntry while armed. Both
    // lists are guarded by m_Lock.
    KeInitializeSpinLock(&m_Lock);
    InitializeListHead(&m_Enabled);
    InitializeListHead(&m_Armed);
}

// Clear frees the remaining entries without calling any handler.
EventList::~EventList() { Clear(); }

NTSTATUS EventList::Enable(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, const void* in, ULONG inSize,
                           const KSEVENTDATA* data, const void* owner, KPROCESSOR_MODE mode)
{
    if (d == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (in == nullptr || inSize < sizeof(KSEVENT)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSEVENT event;
    std::memcpy(&event, in, sizeof(event));
    const bool topology = (event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
    ULONG node = kNoId;
    if (topology) {
        // A topology event needs the KSE_NODE header to carry its node id.
        if (inSize < sizeof(KSE_NODE)) {
            return STATUS_INVALID_PARAMETER;
        }
        KSE_NODE en;
        std::memcpy(&en, in, sizeof(en));
        node = en.NodeId;
    }
    const PCAUTOMATION_TABLE* table = nullptr;
    NTSTATUS status = TableFor(d, topology, node, &table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const PCEVENT_ITEM* item = nullptr;
    status = FindItem(table->Events, table->EventCount, table->EventItemSize, event.Set, event.Id, &item);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A handler is required for every verb, the support query included.
    if (item->Handler == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PCEVENT_REQUEST request{};
    request.MajorTarget = majorTarget;
    request.Node = node;
    request.EventItem = item;

    // A support query creates no entry and needs no notification object.
    if ((event.Flags & KSEVENT_TYPE_BASICSUPPORT) != 0) {
        if ((item->Flags & PCEVENT_ITEM_FLAG_BASICSUPPORT) == 0) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        request.Verb = PCEVENT_VERB_SUPPORT;
        return item->Handler(&request);
    }
    // The client must ask for enable or one-shot, and the item must allow either one. Which one is
    // not matched between the two.
    if ((event.Flags & (KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT)) == 0 ||
        (item->Flags & (PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_ONESHOT)) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The client's record is read once: what is checked is what is kept.
    const KSEVENTDATA captured = *data;
    PVOID object = nullptr;
    // The object is referenced before allocation, so an allocation failure must drop it again.
    status = ReferenceNotification(captured, mode, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* entry = static_cast<PKSEVENT_ENTRY>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KSEVENT_ENTRY), kEventTag));
    if (entry == nullptr) {
        if (object != nullptr) {
            ObDereferenceObject(object);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(entry, sizeof(*entry));
    // The armed link is made a valid empty node, so removing it is harmless even before the entry
    // is armed. Armed starts false from the zeroing.
    InitializeListHead(&entry->ArmedEntry);
    entry->EventData = captured;
    entry->Object = object;
    // The caller's pointer is kept as an identity only: Disable matches by pointer, not by
    // content.
    entry->Client = data;
    entry->EventItem = item;
    entry->PinId = kNoId;
    entry->NodeId = node;
    entry->Owner = owner;
    // The handler receives the entry and may arm it, which is why the failure path below checks
    // Armed under the lock.
    request.Verb = PCEVENT_VERB_ADD;
    request.EventEntry = entry;
    status = item->Handler(&request);
    if (!NT_SUCCESS(status)) {
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        // An entry armed before the handler failed is unlinked before it is freed, so Generate
        // never walks freed memory.
        if (entry->Armed) {
            RemoveEntryList(&entry->ArmedEntry);
        }
        KeReleaseSpinLock(&m_Lock, old);
        FreeEntry(entry);
        return status;
    }
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    // The entry joins the enabled list only after the handler accepted it.
    InsertTailList(&m_Enabled, &entry->ListEntry);
    KeReleaseSpinLock(&m_Lock, old);
    return STATUS_SUCCESS;
}

PKSEVENT_ENTRY EventList::TakeEntry(const KSEVENTDATA* data, const void* owner, bool anyData)
{
    PKSEVENT_ENTRY found = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    for (PLIST_ENTRY e = m_Enabled.Flink; e != &m_Enabled; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, KSEVENT_ENTRY, ListEntry);
        // Matches the owner and, unless anyData is set, the same client pointer. The first match
        // is taken, in enable order.
        if (entry->Owner == owner && (anyData || entry->Client == data)) {
            found = entry;
            RemoveEntryList(&entry->ListEntry);
            if (entry->Armed) {
                RemoveEntryList(&entry->ArmedEntry);
                entry->Armed = FALSE;
            }
            break;
        }
    }
    KeReleaseSpinLock(&m_Lock, old);
    return found;
}

void EventList::Remove(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, PKSEVENT_ENTRY entry)
{
    PCEVENT_REQUEST request{};
    request.MajorTarget = majorTarget;
    request.Node = entry->NodeId;
    request.EventItem = entry->EventItem;
    request.EventEntry = entry;
    request.Verb = PCEVENT_VERB_REMOVE;
    // The handler is told only while a description is bound. After LetMiniportGo, d is null and
    // the entry is just freed.
    if (d != nullptr && entry->EventItem->Handler != nullptr) {
        entry->EventItem->Handler(&request);
    }
    FreeEntry(entry);
}

void EventList::FreeEntry(PKSEVENT_ENTRY entry)
{
    // The object pointer is read before the pool holding it is freed.
    PVOID object = entry->Object;
    ExFreePoolWithTag(entry, kEventTag);
    if (object != nullptr) {
        ObDereferenceObject(object);
    }
}

NTSTATUS EventList::Disable(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, const KSEVENTDATA* data,
                            const void* owner)
{
    // An event enabled by another owner, or already disabled, gives STATUS_NOT_FOUND.
    PKSEVENT_ENTRY found = TakeEntry(data, owner, false);
    if (found == nullptr) {
        return STATUS_NOT_FOUND;
    }
    Remove(d, majorTarget, found);
    return STATUS_SUCCESS;
}

void EventList::DisableOwnedBy(const PCFILTER_DESCRIPTOR* d, PUNKNOWN majorTarget, const void* owner)
{
    // One entry at a time: TakeEntry drops the spin lock before each handler call, and the loop
    // ends when no entry of the owner is left.
    while (PKSEVENT_ENTRY entry = TakeEntry(nullptr, owner, true)) {
        Remove(d, majorTarget, entry);
    }
}

void EventList::Arm(PKSEVENT_ENTRY entry)
{
    if (entry == nullptr) {
        return;
    }
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    // Arming twice is a no-op, because the flag keeps the entry from being linked twice.
    if (!entry->Armed) {
        InsertTailList(&m_Armed, &entry->ArmedEntry);
        entry->Armed = TRUE;
    }
    KeReleaseSpinLock(&m_Lock, old);
}

void EventList::Generate(const GUID* set, ULONG id, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent, ULONG nodeId)
{
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    for (PLIST_ENTRY e = m_Armed.Flink; e != &m_Armed; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, KSEVENT_ENTRY, ArmedEntry);
        const PCEVENT_ITEM* item = entry->EventItem;
        // A null set matches any set. pinEvent and nodeEvent each restrict the match to entries
        // whose stored pin or node equals the one given.
        if ((set != nullptr && (item->Set == nullptr || !IsEqualGUID(*item->Set, *set))) || item->Id != id ||
            (pinEvent && entry->PinId != pinId) || (nodeEvent && entry->NodeId != nodeId)) {
            continue;
        }
        // Armed entries stay armed, so every later matching Generate signals again and counts
        // again.
        ++entry->Signals;
        const KSEVENTDATA& data = entry->EventData;
        switch (data.NotificationType) {
        case KSEVENTF_EVENT_HANDLE:
            // Handle cases use the object referenced at enable time.
            KeSetEvent(static_cast<PRKEVENT>(entry->Object), IO_NO_INCREMENT, FALSE);
            break;
        case KSEVENTF_SEMAPHORE_HANDLE:
            // A semaphore at its limit stays there: the release past it is refused, not raised.
            platform::ReleaseSemaphoreHandled(static_cast<PKSEMAPHORE>(entry->Object), data.SemaphoreHandle.Adjustment);
            break;
        case KSEVENTF_EVENT_OBJECT:
            KeSetEvent(data.EventObject.Event, data.EventObject.Increment, FALSE);
            break;
        // ReferenceNotification admits only four types, so the remaining case is a semaphore
        // object.
        default:
            platform::ReleaseSemaphoreHandled(data.SemaphoreObject.Semaphore, data.SemaphoreObject.Adjustment);
            break;
        }
    }
    KeReleaseSpinLock(&m_Lock, old);
}

void EventList::Clear()
{
    for (;;) {
        KIRQL old;
        // One entry per hold of the lock, so FreeEntry dereferences its object outside the spin
        // lock.
        KeAcquireSpinLock(&m_Lock, &old);
        if (IsListEmpty(&m_Enabled)) {
            // Resetting the armed head leaves it empty to match the enabled list.
            InitializeListHead(&m_Armed);
            KeReleaseSpinLock(&m_Lock, old);
            return;
        }
        auto* entry = CONTAINING_RECORD(m_Enabled.Flink, KSEVENT_ENTRY, ListEntry);
        RemoveEntryList(&entry->ListEntry);
        if (entry->Armed) {
            RemoveEntryList(&entry->ArmedEntry);
        }
        KeReleaseSpinLock(&m_Lock, old);
        FreeEntry(entry);
    }
}

}  // namespace platform::portcls
