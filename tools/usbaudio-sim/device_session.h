// A device in the simulated machine with the driver loaded: plugged, started through the driver's own PnP path,
// and streamed through its wave filters by the simulated audio engine.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "endpoint_format.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "usb/usb_physical_device.h"

namespace tool {

// A status the driver answered, as a sentence with its name and number: "the driver ran short of memory
// (STATUS_INSUFFICIENT_RESOURCES, 0xC000009A)".
std::string StatusText(NTSTATUS status);

// Where a volume or mute is set: the first such node on the path of an endpoint's wave filter (render: from the
// stream towards the outside; capture: from the outside towards the stream), or a node of the topology filter
// by its number.
struct ControlTarget {
    const platform::portcls::Subdevice* endpoint = nullptr;
    std::string endpointName;  // for the answer
    long node = -1;            // used when endpoint is NULL
    std::string nodeText;      // the node as the user gave it, for the answer ("" : node's number)
};

class DeviceSession {
public:
    DeviceSession(const sim::MachineOptions& options, std::unique_ptr<sim::ProfileDevice> device);
    ~DeviceSession();

    // Loads the driver and plugs the device; false with the reason when the device does not start.
    bool Start(std::string* error);
    // Removes the device (the driver sees a whole removal); the machine stays, with its registry.
    void Stop();
    sim::Machine& Machine() { return *m_machine; }
    sim::ProfileDevice& Device() { return *m_device; }
    // The device's place on the bus, with its isochronous schedule (after Start).
    sim::UsbPhysicalDevice& Bus() { return *m_bus; }
    // The device's physical device object (after Start).
    PDEVICE_OBJECT PhysicalDevice() const { return m_plugged != nullptr ? m_plugged->pdo : nullptr; }
    // Sets a control through the control panel on the device's topology filter: "volume" in dB or "mute" 0 or 1
    // (on channel 0, the master) on the target's node, or an effect of a 7250 device. false with the reason for
    // an unknown control, a bad value, a target without such a node or a refused request. applied says which node
    // took what: what the device was sent for it, and the value the driver holds where that differs (a volume
    // outside the control's range is clamped, and the range given).
    bool Set(const std::string& node, const std::string& value, const ControlTarget& target, std::string* applied,
             std::string* error);
    // The wave filters the driver registered.
    std::vector<platform::portcls::Subdevice> WaveFilters() const;
    // The formats a wave filter's streaming pin offers, as the running driver states them: each standard
    // format within the pin's data ranges that the port's intersection with the driver turns into a format of
    // its own (as the system's audio engine asks), PCM before float, then by channels, valid bits and rate.
    std::vector<PinFormat> OfferedFormats(const platform::portcls::Subdevice& filter);
    // The topology filter's nodes on a wave filter's path, nearest the stream first (see ControlTarget): the path
    // the audio takes, through the source each selector (MUX node) has now.
    std::vector<ULONG> PathNodes(const platform::portcls::Subdevice& filter);

    // Plays interleaved samples of the format through a wave filter's pin; the bytes the device's OUT endpoint
    // received come back in received: the stream's lead of silence, the samples and 200 ms after them. false
    // with the reason when the stream does not run or the device stops taking it (nothing arrives for
    // kStalledMs of machine time).
    bool Play(const platform::portcls::Subdevice& filter, const PinFormat& format, const std::vector<uint8_t>& pcm,
              UCHAR endpoint, std::vector<uint8_t>* received, std::string* error);

    // What Windows sees of the running driver: every filter ("GlobalTopo" and the wave filters) with its pins,
    // nodes (type, name, current value and range of each control read through the control panel), connections
    // and jacks, each wave filter's offered formats and the topology nodes on its path, the physical
    // connections between the filters, and the registry values under the device's driver key and Enum key.
    nlohmann::json Running();
    // Records exactly frames frames of the format from a capture wave filter's pin while the device's IN endpoint
    // sends, packet by packet, what the signal gives (the bytes of whole frames of its selected setting); what the
    // engine read comes back in captured. false with the reason when the stream does not run or stops bringing
    // data (nothing for kStalledMs of machine time).
    bool Record(const platform::portcls::Subdevice& filter, const PinFormat& format, size_t frames, UCHAR endpoint,
                std::function<void(uint8_t* data, ULONG bytes)> signal, std::vector<uint8_t>* captured,
                std::string* error);
    // Whether the device's feature units take a volume in the class's 1/256 dB (as the generic HALs and the 7250's
    // send it); the other chips' count in steps of their own, which Set reports as sent.
    bool classVolumeSteps = true;
    // When set, called during Play and Record as the fraction of the stream done grows (at least 1 % at a
    // time), ending at 1.
    std::function<void(double)> progress;

    // How long a stream may move nothing before the tool gives up on it, in machine time.
    static constexpr int64_t kStalledMs = 2000;

private:
    // A class request the device took on its AudioControl side while a control was set.
    struct ClassSet {
        sim::ControlSetup setup;
        std::vector<uint8_t> data;
    };
    // Waits until done() holds; false with the reason when moved() (bytes so far) stands still for kStalledMs
    // or limitMs passes. Reports progress as moved() approaches want.
    bool WaitForStream(const std::function<size_t()>& moved, size_t want, int64_t limitMs, const char* what,
                       std::string* error);

    // Kept while the device lives: its control handler writes to them.
    std::mutex m_setsLock;
    std::atomic<bool> m_loggingSets{false};
    std::vector<ClassSet> m_sets;
    std::unique_ptr<sim::Machine> m_machine;
    std::unique_ptr<sim::ProfileDevice> m_device;
    std::unique_ptr<sim::UsbPhysicalDevice> m_bus;
    sim::PluggedDevice* m_plugged = nullptr;
};

}  // namespace tool
