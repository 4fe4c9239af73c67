// The control panel: a user-mode companion that finds the filters of a device through the enumeration
// interface class, reads and sets node properties (the standard audio set and the private sets), asks for basic
// support with any value size, reads the jacks of each pin, and counts the control-change events of the nodes it
// listens to. It is a user process of its own: it reaches the driver only through a file it opened on one of
// the filter's device interfaces and the KS requests sent on it, and it is told of events through semaphores
// it hands over by handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/ks_filter.h"
#include "platform/process.h"

namespace sim {

// The interface class under which the device's filters are enumerated for the control panel.
DEFINE_GUID(KSCATEGORY_ControlPanelEnum, 0xBDF95D27, 0xB92C, 0x4A93, 0xB3, 0x82, 0x2E, 0xFF, 0xB5, 0x4B, 0x9A, 0xD1);

class ControlPanel {
public:
    // The filters of a device that the control panel can open.
    static std::vector<platform::ks::Filter> FindFilters(PDEVICE_OBJECT device);

    // Opens the filter a device registered under a name, through an enabled interface of it; Opened() tells
    // whether that succeeded (every request fails otherwise).
    ControlPanel(PDEVICE_OBJECT device, const std::u16string& filterName);
    // A filter's port that no device registered (the miniport's own tests): the same requests, handed to the
    // port as its file would hand them.
    explicit ControlPanel(PUNKNOWN unregisteredPort);
    ~ControlPanel();  // disables every event it enabled, closes the file and ends its process
    NTSTATUS Opened() const { return m_OpenStatus; }
    ControlPanel(const ControlPanel&) = delete;
    ControlPanel& operator=(const ControlPanel&) = delete;

    // The filter's description, held while the result is kept.
    platform::ks::HeldDescription Description() const { return platform::ks::DescriptionOf(m_Port); }
    PEPROCESS Process() const { return m_Process; }

    // A node request: KSNODEPROPERTY followed by the instance bytes; value is read or written in place.
    NTSTATUS Node(ULONG node, const GUID& set, ULONG id, ULONG verb, const void* instance, ULONG instanceSize,
                  void* value, ULONG valueSize, ULONG* returned = nullptr);
    // A per-channel node request (KSNODEPROPERTY_AUDIO_CHANNEL).
    NTSTATUS Channel(ULONG node, const GUID& set, ULONG id, ULONG verb, LONG channel, void* value, ULONG valueSize,
                     ULONG* returned = nullptr);
    NTSTATUS GetLevel(ULONG node, ULONG id, LONG channel, LONG* level);
    NTSTATUS SetLevel(ULONG node, ULONG id, LONG channel, LONG level);
    NTSTATUS GetSwitch(ULONG node, ULONG id, LONG channel, BOOLEAN* on);
    NTSTATUS SetSwitch(ULONG node, ULONG id, LONG channel, BOOLEAN on);
    // Basic support of a per-channel node property with a buffer of valueSize bytes.
    NTSTATUS BasicSupport(ULONG node, const GUID& set, ULONG id, ULONG valueSize, std::vector<uint8_t>* out,
                          ULONG* returned);

    // A filter property of one pin (KSP_PIN); GET asks the size first (ValueSize 0), then reads the whole value.
    NTSTATUS Pin(const GUID& set, ULONG id, ULONG verb, ULONG pin, void* value, ULONG valueSize,
                 ULONG* returned = nullptr);
    NTSTATUS ReadPin(const GUID& set, ULONG id, ULONG pin, std::vector<uint8_t>* value);
    NTSTATUS ReadJacks(ULONG pin, std::vector<KSJACK_DESCRIPTION>* jacks);
    NTSTATUS ReadJacks2(ULONG pin, std::vector<KSJACK_DESCRIPTION2>* jacks);
    // A filter property without an instance (KSPROPERTY alone).
    NTSTATUS Filter(const GUID& set, ULONG id, ULONG verb, void* value, ULONG valueSize, ULONG* returned = nullptr);

    // KSEVENT_CONTROL_CHANGE on a node: support query, enable, and the number of events raised since enabled.
    NTSTATUS ControlChangeSupported(ULONG node);
    NTSTATUS ListenToControlChange(ULONG node);
    NTSTATUS StopListening(ULONG node);
    LONG ControlChanges(ULONG node) const;

private:
    struct Listener {
        HANDLE semaphore;  // counts the events raised
        KSEVENTDATA data;  // stays in place while the event is enabled: it names the event on disable
    };
    NTSTATUS Request(ULONG code, const void* in, ULONG inSize, void* out, ULONG outSize, ULONG* returned = nullptr);

    platform::ks::PortRef m_Port;  // the filter's description is read from its port
    PEPROCESS m_Process = nullptr;
    HANDLE m_File = nullptr;
    NTSTATUS m_OpenStatus = STATUS_OBJECT_NAME_NOT_FOUND;
    std::map<ULONG, std::unique_ptr<Listener>> m_Listeners;
};

}  // namespace sim
