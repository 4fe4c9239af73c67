// PortCls for filters and control: the filter description a miniport hands its port (pins, nodes, connections,
// automation tables), the property and event requests the port routes to the miniport's handlers, the port and
// miniport interfaces, the port's event list, and power notification.
#pragma once

#include "platform/ks.h"
#include "platform/portcls.h"

#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR NTSTATUS_VALUE(0xC0000182)
#endif

struct PCPROPERTY_REQUEST;
struct PCEVENT_REQUEST;
struct PCMETHOD_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PPCEVENT_REQUEST = PCEVENT_REQUEST*;
using PPCMETHOD_REQUEST = PCMETHOD_REQUEST*;

using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST PropertyRequest);
using PCPFNEVENT_HANDLER = NTSTATUS (*)(PPCEVENT_REQUEST EventRequest);
using PCPFNMETHOD_HANDLER = NTSTATUS (*)(PPCMETHOD_REQUEST MethodRequest);

// The verbs a property item accepts (the KS request flags).
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
};
static_assert(sizeof(PCPROPERTY_ITEM) == 24, "PCPROPERTY_ITEM is 24 bytes");

#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};
static_assert(sizeof(PCEVENT_ITEM) == 24, "PCEVENT_ITEM is 24 bytes");

struct PCMETHOD_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
};
static_assert(sizeof(PCMETHOD_ITEM) == 24, "PCMETHOD_ITEM is 24 bytes");

struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};
static_assert(sizeof(PCAUTOMATION_TABLE) == 56, "PCAUTOMATION_TABLE is 56 bytes");

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};
using PPCPIN_DESCRIPTOR = PCPIN_DESCRIPTOR*;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112, "PCPIN_DESCRIPTOR is 112 bytes");

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};
using PPCNODE_DESCRIPTOR = PCNODE_DESCRIPTOR*;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "PCNODE_DESCRIPTOR is 32 bytes");

// A connection between node pins; a filter pin is written with the node number PCFILTER_NODE and its pin id.
// A node's output is its pin 0 and its inputs are pins 1, 2, ...
#define PCFILTER_NODE KSFILTER_NODE

struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
using PPCCONNECTION_DESCRIPTOR = PCCONNECTION_DESCRIPTOR*;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCCONNECTION_DESCRIPTOR is 16 bytes");

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80, "PCFILTER_DESCRIPTOR is 80 bytes");

// A property request as the port hands it to an item's handler. MajorTarget is the miniport (its primary
// interface), MinorTarget the stream for pin properties (NULL on a topology filter). Node is the node id of a
// node property and ULONG(-1) for a filter property. Instance follows the request's KSPROPERTY (for a node
// property, its KSNODEPROPERTY); Value is the caller's value buffer. The handler sets ValueSize to the bytes it
// wrote or, with STATUS_BUFFER_OVERFLOW, to the bytes it needs.
struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

// One enabled event: the port's record of a client's KSEVENTDATA. Only the port reads its fields.
struct KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;      // the port's list of enabled events
    LIST_ENTRY ArmedEntry;     // the list GenerateEventList walks (linked by AddEventToEventList)
    BOOLEAN Armed;
    KSEVENTDATA EventData;     // the client's notification, copied
    PVOID Object;              // the event or semaphore a handle named, referenced while the event is enabled
    const KSEVENTDATA* Client; // the client's own record, which identifies the event on disable
    const PCEVENT_ITEM* EventItem;
    ULONG PinId;               // ULONG(-1) unless a pin event
    ULONG NodeId;              // ULONG(-1) unless a node event
    ULONG Signals;             // times the event was raised
    const void* Owner;         // the file the event was enabled on (NULL for a client without one)
};
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;
using PCEVENT_ENTRY = KSEVENT_ENTRY;
using PPCEVENT_ENTRY = KSEVENT_ENTRY*;

#define PCEVENT_VERB_NONE 0
#define PCEVENT_VERB_ADD 1
#define PCEVENT_VERB_REMOVE 2
#define PCEVENT_VERB_SUPPORT 4

struct PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PPCEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// Ports and miniports (IPort, IMiniport and the topology pair) are declared in platform/portcls.h.
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// The port's list of enabled events. AddEventToEventList arms an entry that a handler's ADD verb received;
// GenerateEventList raises every armed entry of the set and id, narrowed to a pin and a node when asked.
struct IPortEvents : public IUnknown {
    virtual void AddEventToEventList(PKSEVENT_ENTRY EventEntry) = 0;
    virtual void GenerateEventList(GUID* Set, ULONG EventId, BOOLEAN PinEvent, ULONG PinId, BOOLEAN NodeEvent,
                                   ULONG NodeId) = 0;
};
using PPORTEVENTS = IPortEvents*;

struct IPowerNotify : public IUnknown {
    virtual void PowerChangeNotify(POWER_STATE PowerState) = 0;
};
using PPOWERNOTIFY = IPowerNotify*;

// The factory a miniport's driver hands to its subdevice installer.
using PFNCREATEMINIPORT = NTSTATUS (*)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                       POOL_TYPE PoolType);
