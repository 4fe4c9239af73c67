// What the tool shows of a device: its identity and strings, the HAL that serves it, its AudioControl entities
// and every endpoint with its formats, read with the driver's own descriptor walks; as JSON, as text, and as a
// Graphviz picture of the topology.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "usb/usb_device.h"

namespace tool {

// The report of a device. A descriptor walk that fails leaves "error" set (with the NTSTATUS) and what came
// before it in place.
nlohmann::json DescribeDevice(sim::UsbDevice& device);
// The report as text; its error is the caller's to say.
std::string ReportText(const nlohmann::json& report);
std::string ReportDot(const nlohmann::json& report);

// The running driver's filters and registry values (DeviceSession::Running) as text, and its "GlobalTopo"
// filter as a Graphviz picture.
std::string RunningText(const nlohmann::json& running);
std::string RunningDot(const nlohmann::json& running);

}  // namespace tool
