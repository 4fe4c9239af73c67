// A device in the simulated machine with the driver loaded: plugged, started through the driver's own PnP path,
// and streamed through its wave filters by the simulated audio engine.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
#include "endpoint_format.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "usb/usb_physical_device.h"

namespace tool {

class DeviceSession {
public:
    DeviceSession(const sim::MachineOptions& options, std::unique_ptr<sim::ProfileDevice> device);
    ~DeviceSession();

    // Loads the driver and plugs the device; false with the reason when the device does not start.
    bool Start(std::string* error);
    sim::Machine& Machine() { return *m_machine; }
    sim::ProfileDevice& Device() { return *m_device; }
    // The device's place on the bus, with its isochronous schedule (after Start).
    sim::UsbPhysicalDevice& Bus() { return *m_bus; }
    // The device's physical device object (after Start).
    PDEVICE_OBJECT PhysicalDevice() const { return m_plugged != nullptr ? m_plugged->pdo : nullptr; }
    // Sets a node through the control panel on the device's topology filter: "volume" in dB, "mute" 0 or 1 (on
    // channel 0, the master). false with the reason for an unknown node, a bad value or a refused request. A
    // volume the driver does not take as it is (outside the control's range) is applied as the driver clamps it;
    // applied then says what the control holds and its range.
    bool Set(const std::string& node, const std::string& value, std::string* applied, std::string* error);
    // The wave filters the driver registered.
    std::vector<platform::portcls::Subdevice> WaveFilters() const;
    // Plays interleaved samples of the format through a wave filter's pin; the bytes the device's OUT endpoint
    // received come back in received: the stream's lead of silence, the samples and 200 ms after them. false
    // with the reason when the stream does not run or the device does not receive it all.
    bool Play(const platform::portcls::Subdevice& filter, const PinFormat& format, const std::vector<uint8_t>& pcm,
              UCHAR endpoint, std::vector<uint8_t>* received, std::string* error);

    // What Windows sees of the running driver: every filter ("GlobalTopo" and the wave filters) with its pins,
    // nodes (type, name, current value and range of each control read through the control panel), connections
    // and jacks, and the registry values under the device's driver key and Enum key.
    nlohmann::json Running();
    // Records exactly frames frames of the format from a capture wave filter's pin while the device's IN endpoint
    // sends, packet by packet, what the signal gives (the bytes of whole frames of its selected setting); what the
    // engine read comes back in captured. false with the reason when the stream does not run or falls short.
    bool Record(const platform::portcls::Subdevice& filter, const PinFormat& format, size_t frames, UCHAR endpoint,
                std::function<void(uint8_t* data, ULONG bytes)> signal, std::vector<uint8_t>* captured,
                std::string* error);
    // When set, called during Play as the fraction of the stream the device received grows (at least 1 % at a
    // time), ending at 1.
    std::function<void(double)> progress;

private:
    std::unique_ptr<sim::Machine> m_machine;
    std::unique_ptr<sim::ProfileDevice> m_device;
    std::unique_ptr<sim::UsbPhysicalDevice> m_bus;
    sim::PluggedDevice* m_plugged = nullptr;
};

}  // namespace tool
