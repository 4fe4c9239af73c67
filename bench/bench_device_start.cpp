// A device start in CPU time: the default headset plugged into a machine with the driver loaded, from the plug to
// the last filter registered (the PnP manager's Plug returns once IRP_MN_START_DEVICE has completed). The CPU time
// is the whole process's, so the bus's and the machine's threads count with the driver's. Goal: 1 ms or less.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "usb/usb_physical_device.h"

namespace {

void BM_DeviceStart(benchmark::State& state)
{
    sim::Machine machine;
    if (!NT_SUCCESS(machine.LoadDriver(u"usbaudio", DriverEntry))) {
        state.SkipWithError("the driver did not load");
        return;
    }
    size_t filters = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<sim::ProfileDevice> device = sim::BuiltInProfiles().front().make();
        auto bus = std::make_unique<sim::UsbPhysicalDevice>(*device->usb);
        sim::UsbPhysicalDevice* b = bus.get();
        device->endpointRequests = [b](const sim::ControlSetup& setup, std::vector<uint8_t>& data) {
            return b->Iso().EndpointRequest(setup, data);
        };
        state.ResumeTiming();

        sim::PluggedDevice* plugged = machine.Plug(*bus);

        state.PauseTiming();
        if (plugged == nullptr || plugged->state != sim::DeviceState::Started) {
            state.SkipWithError("the device did not start");
            break;
        }
        filters = platform::portcls::Subdevices(plugged->pdo->AttachedDevice).size();
        machine.Unplug(plugged);
        bus.reset();
        state.ResumeTiming();
    }
    state.counters["filters"] = static_cast<double>(filters);
}

}  // namespace

BENCHMARK(BM_DeviceStart)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
