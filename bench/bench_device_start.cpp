// A device start in CPU time: the default headset plugged into a machine with the driver loaded, from the plug to
// the last filter registered (the PnP manager's Plug returns once IRP_MN_START_DEVICE has completed). The CPU time
// is the whole process's, so the bus's and the machine's threads count with the driver's. Goal: 1 ms or less.
//
// Twice: with the machine's threads on one processor, and free over every processor. A start hands work from
// thread to thread about fifty times (a synchronous request's submitter waits while the bus thread completes it,
// the driver's system threads start). On one processor each hand-over is a switch there; spread, the thread woken
// often sits on an idle processor, and on a virtual machine waking one costs the host many microseconds that count
// as this process's time. The first figure is the start's own work, the second what this host adds to it.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <memory>

#include "core/driver_entry.h"
#include "devices/device_profiles.h"
#include "machine/machine.h"
#include "platform/host/portcls_host.h"
#include "usb/usb_physical_device.h"

namespace {

// Keeps the calling thread, and every thread it starts while this lives, on the processor it runs on now.
class OneProcessor {
public:
    OneProcessor()
    {
        m_pinned = sched_getaffinity(0, sizeof m_before, &m_before) == 0;
        const int cpu = sched_getcpu();
        if (m_pinned && cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            m_pinned = sched_setaffinity(0, sizeof one, &one) == 0;
        }
    }
    ~OneProcessor()
    {
        if (m_pinned) {
            sched_setaffinity(0, sizeof m_before, &m_before);
        }
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t m_before{};
    bool m_pinned = false;
};

void StartDevices(benchmark::State& state)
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

void BM_DeviceStart(benchmark::State& state)
{
    if (state.range(0) != 0) {
        OneProcessor pin;  // before the machine starts its threads
        StartDevices(state);
    } else {
        StartDevices(state);
    }
}

}  // namespace

BENCHMARK(BM_DeviceStart)->ArgName("one_processor")->Arg(1)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
