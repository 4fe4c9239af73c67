// The port side of the USB device object: port status, the retry and reset after a hub that lost the device for
// a moment, and the one port cycle.
#include <gtest/gtest.h>

#include <vector>

#include "core/usb_port_recovery.h"
#include "support/iso_bus.h"
#include "support/kernel_fixture.h"

namespace {

// Every case builds its own IsoBus from this, so queued failures and an unplug never carry into
// the next case.
sim::DescriptorBuilder Device()
{
    sim::DescriptorBuilder b;
    b.Device(0x0D8C, 0x0102).Interface(0, 0, 0, 1, 1, 0);
    return b;
}

// Records each power state the port object reports through the callback, in order, so a case can
// compare the whole sequence with its expected list.
struct PowerLog {
    std::vector<DEVICE_POWER_STATE> states;
    static void OnChange(PVOID context, DEVICE_POWER_STATE state)
    {
        static_cast<PowerLog*>(context)->states.push_back(state);
    }
};

class PortRecovery : public KernelTest {};

TEST_F(PortRecovery, PortStatusAnswers)
{
    // Each row queues status failures and gives the expected outcome. One STATUS_NO_SUCH_DEVICE
    // fails the first request and lets the retry succeed: two requests, one reset, D3 then D0, and
    // the device stays present. A second such failure ends in a cycle and the device is reported
    // absent instead.
    struct Case {
        const char* name;
        std::vector<NTSTATUS> failures;  // answers of the next status requests
        bool unplugAfterFirst;
        BOOLEAN gone;
        unsigned requests, resets, cycles;
        std::vector<DEVICE_POWER_STATE> power;
    } cases[] = {
        {"connected", {}, false, FALSE, 1, 0, 0, {}},
        {"lost for a moment, reset", {STATUS_NO_SUCH_DEVICE}, false, FALSE, 2, 1, 0, {PowerDeviceD3, PowerDeviceD0}},
        {"lost twice, cycled", {STATUS_NO_SUCH_DEVICE, STATUS_NO_SUCH_DEVICE}, false, TRUE, 2, 0, 1, {}},
        {"lost, then disconnected", {STATUS_NO_SUCH_DEVICE}, true, TRUE, 2, 0, 0, {}},
        {"other failure, no retry", {STATUS_UNSUCCESSFUL}, false, TRUE, 1, 0, 0, {}},
    };
    for (const Case& c : cases) {
        IsoBus bus(Device());
        PowerLog power;
        CUsbPortRecovery port;
        port.Init(bus.Pdo(), PowerLog::OnChange, &power);
        for (NTSTATUS s : c.failures) {
            bus.FailPortStatus(s);
        }
        if (c.unplugAfterFirst) {
            bus.Unplug();
        }
        // The kernel clock counts 100-ns units, so the 100 ms retry wait is 100 * 10000 =
        // 1,000,000 units, and only the two-request cases should pass it.
        int64_t before = kernel->Now();
        EXPECT_EQ(port.CheckPortStatus(), c.gone) << c.name;
        EXPECT_EQ(bus.PortStatusRequests(), c.requests) << c.name;
        EXPECT_EQ(bus.PortResets(), c.resets) << c.name;
        EXPECT_EQ(bus.PortCycles(), c.cycles) << c.name;
        EXPECT_EQ(power.states, c.power) << c.name;
        // The retry waits 100 ms.
        EXPECT_EQ(kernel->Now() - before >= 100 * 10000, c.requests == 2) << c.name;
        if (c.gone) {
            // Absent is final: the next check answers at once.
            EXPECT_TRUE(port.CheckPortStatus());
            EXPECT_EQ(bus.PortStatusRequests(), c.requests);
        }
    }
}

// After the first cycle the port reports absent. The second call returns TRUE without cycling
// again, and a later status check answers without sending any request.
TEST_F(PortRecovery, APortIsCycledOnce)
{
    IsoBus bus(Device());
    CUsbPortRecovery port;
    port.Init(bus.Pdo(), nullptr, nullptr);
    EXPECT_TRUE(port.CyclePort());
    EXPECT_FALSE(port.IsPresent());
    EXPECT_TRUE(port.CyclePort());
    EXPECT_EQ(bus.PortCycles(), 1u);
    EXPECT_TRUE(port.CheckPortStatus());
    EXPECT_EQ(bus.PortStatusRequests(), 0u);
}

}  // namespace
