// A device in the simulated machine with the driver loaded: plugged, started through the driver's own PnP path,
// and streamed through its wave filters by the simulated audio engine.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devices/device_profiles.h"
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
    // Sets a node through the control panel on the device's topology filter: "volume" in dB, "mute" 0/1 (on
    // channel 0, the master). false with the reason for an unknown node, a bad value or a refused request.
    bool Set(const std::string& node, const std::string& value, std::string* error);
    // The wave filters the driver registered.
    std::vector<platform::portcls::Subdevice> WaveFilters() const;
    // Plays interleaved PCM (the format's frames) through a wave filter's pin; the bytes the device's OUT
    // endpoint received come back in received. false with the reason when the stream does not run.
    bool Play(const platform::portcls::Subdevice& filter, WORD channels, DWORD rate, WORD bits,
              const std::vector<uint8_t>& pcm, UCHAR endpoint, std::vector<uint8_t>* received, std::string* error);

    // What Windows sees of the running driver: every filter ("GlobalTopo" and the wave filters) with its pins,
    // nodes (type, name, current value and range of each control read through the control panel), connections
    // and jacks, and the registry values under the device's driver key and Enum key.
    nlohmann::json Running();
    // Records from a capture wave filter's pin for ms milliseconds while the device's IN endpoint produces
    // bytesPerFrame bytes a USB frame from the signal; what the engine read comes back in captured.
    bool Record(const platform::portcls::Subdevice& filter, WORD channels, DWORD rate, WORD bits, ULONG ms,
                UCHAR endpoint, std::function<void(uint8_t* data, ULONG bytes)> signal,
                std::vector<uint8_t>* captured, std::string* error);
    // When set, called every 100 ms of machine time during Play with the fraction of the stream done.
    std::function<void(double)> progress;

private:
    std::unique_ptr<sim::Machine> m_machine;
    std::unique_ptr<sim::ProfileDevice> m_device;
    std::unique_ptr<sim::UsbPhysicalDevice> m_bus;
    sim::PluggedDevice* m_plugged = nullptr;
};

}  // namespace tool
