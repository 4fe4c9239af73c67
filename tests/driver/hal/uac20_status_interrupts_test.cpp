// Status interrupts of a USB Audio Class 2.0 device in the machine: which AudioControl pipes get the status
// thread, the 6-byte messages the device posts reaching exactly the changed node or, for a connector, the wave
// subdevices, and the thread ending cleanly when stopped or when the device goes away.
#include "function/node_kinds.h"
#include "uac20_machine_fixture.h"

namespace {

using namespace uac20_blocks;

constexpr uint8_t kStreamingTerminal = 1;
constexpr uint8_t kFeatureUnit = 2;
constexpr uint8_t kHeadphones = 3;
constexpr uint8_t kMute = 1;
constexpr uint8_t kVolume = 2;
constexpr uint8_t kBulkEndpoint = 0x84;

// Streaming terminal 1 -> feature unit 2 (master mute and volume) -> headphones 3 with a readable connector.
class Uac20StatusInterrupts : public Uac20MachineTest {
protected:
    // types: the output types the headphones list (fewer than two: a terminal of one type).
    void Plug(uint8_t attributes = 0x03, uint16_t packetSize = 6, bool bulk = false,
              std::vector<uint16_t> types = {0x0302, 0x0301})
    {
        Layout layout;
        layout.controls = {Header(), ClockSource(), InputTerminal(kStreamingTerminal, 0x0101),
                           FeatureUnit(kFeatureUnit, kStreamingTerminal),
                           OutputTerminal(kHeadphones, 0x0302, kFeatureUnit, kClock, 0x04)};
        layout.streaming = {{{{{AsGeneral(kStreamingTerminal, 1, 1, 2, 0x3), FormatType(1, 2, 16)}}}}};
        layout.endpointAttributes = attributes;
        layout.endpointPacketSize = packetSize;
        layout.bulkEndpoint = bulk;
        Uac20MachineTest::Plug(layout, [&types](Uac2TestModel& model) {
            model.SetClockRange(kClock, {{48000, 48000, 0}});
            model.SetRange(kFeatureUnit, kVolume, {{-64 * 256, 0, 256}});
            model.SetOutputTypes(kHeadphones, types);
            model.SetJacks(kHeadphones, {{0x3, 0}});
            model.SetPlugged(kHeadphones, 0x3);
        });
    }
    // The thread's reads out on the bus once the machine has settled.
    bool Held(size_t reads) { return WaitFor([&] { return bus->HeldRequests() == reads; }); }
    // The device reports its output type (selector 8) as reported, then its connector (selector 2), which
    // registers the wave subdevices by presence. The headphone terminal is then on kind, which one of its types
    // has, its endpoint is registered, and the jack pulled takes the endpoint away and plugged again brings it back.
    void ExpectReportedTypeLeavesTheTerminalOn(uint16_t reported, ULONG kind)
    {
        ac->SetCurrentOutputType(kHeadphones, reported);
        ac->SetPlugged(kHeadphones, 0x3);
        ASSERT_TRUE(WaitFor([&] { return usb->PendingInterrupts(kStatusEndpoint) == 0 && bus->HeldRequests() == 1; }));
        machine.Kernel().Sleep(100);  // the thread is done with the reports
        ExpectTerminalOn(kHeadphones, kind);
        const std::vector<std::string> registered = {"GlobalTopo", "HPOut00Wave"};
        EXPECT_EQ(Subdevices(), registered);
        ac->SetPlugged(kHeadphones, 0);
        EXPECT_TRUE(WaitFor([&] { return Subdevices() == std::vector<std::string>{"GlobalTopo"}; }));
        ac->SetPlugged(kHeadphones, 0x3);
        EXPECT_TRUE(WaitFor([&] { return Subdevices() == registered; }));
    }
};

}  // namespace

// Only an interrupt IN pipe of 6-byte packets gets a status thread, at priority 16, with its read out (and one
// on a bulk IN pipe beside it); stopping the HAL cancels the reads and waits for the thread.
TEST_F(Uac20StatusInterrupts, TheThreadRunsOnlyOnAnInterruptPipeOfSixBytePackets)
{
    struct Case {
        const char* name;
        uint8_t attributes;
        uint16_t packetSize;
        bool bulk;
        size_t reads;
    } cases[] = {
        {"interrupt, 6 bytes", 0x03, 6, false, 1},
        {"interrupt, 6 bytes, and bulk", 0x03, 6, true, 2},
        {"interrupt, 2 bytes", 0x03, 2, false, 0},
        {"interrupt, 8 bytes", 0x03, 8, false, 0},
        {"bulk only", 0, 0, true, 0},
        {"no endpoint", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(c.attributes, c.packetSize, c.bulk);
        if (c.reads != 0) {
            ASSERT_NE(hal->StatusThreadObject(), nullptr);
            EXPECT_EQ(KeQueryPriorityThread(hal->StatusThreadObject()), 16);
        } else {
            EXPECT_EQ(hal->StatusThreadObject(), nullptr);
        }
        EXPECT_TRUE(Held(c.reads));
        ASSERT_EQ(machine.SetPower(plugged, PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(hal->StatusThreadObject(), nullptr);
        EXPECT_EQ(bus->HeldRequests(), 0u);
        ASSERT_EQ(machine.SetPower(plugged, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_TRUE(Held(c.reads)) << "D0 starts the thread again";
        Unplug();
    }
}

// A knob turned on the device: only the volume node re-reads its value and is published; messages of another
// attribute, from a vendor or an endpoint, or for another interface are read and ignored, and so is whatever
// the bulk pipe brings; each read goes out again.
TEST_F(Uac20StatusInterrupts, AMessageRefreshesExactlyTheChangedNode)
{
    Plug(0x03, 6, true);
    ASSERT_TRUE(Held(2));
    Listen();
    const auto volumes = NodesOfKind(NODE_KIND_VOLUME);
    ASSERT_EQ(volumes.size(), 1u);

    ac->PostMessage({0x00, 0x02, 0x00, kVolume, 0x00, kFeatureUnit});  // RANGE
    ac->PostMessage({0x01, 0x01, 0x00, kVolume, 0x00, kFeatureUnit});  // vendor-specific
    ac->PostMessage({0x02, 0x01, 0x00, kVolume, 0x00, kFeatureUnit});  // an endpoint
    ac->PostMessage({0x00, 0x01, 0x00, kVolume, 0x01, kFeatureUnit});  // interface 1
    usb->PostInterrupt(kBulkEndpoint, std::vector<uint8_t>(64, 0xA5));
    ASSERT_TRUE(WaitFor([&] {
        return usb->PendingInterrupts(kStatusEndpoint) == 0 && usb->PendingInterrupts(kBulkEndpoint) == 0 &&
               bus->HeldRequests() == 2;
    }));
    EXPECT_TRUE(Changes().empty());

    ac->SetCurrent(kFeatureUnit, kVolume, 0, -10 * 256);
    ASSERT_TRUE(WaitFor([&] { return Changes().size() == 1 && bus->HeldRequests() == 2; }));
    EXPECT_EQ(Changes(), std::vector<ULONG>{volumes[0]});
    ILevelNode* level = nullptr;
    ASSERT_EQ(NodeById(volumes[0])->QueryInterface(IID_ILevelNode, reinterpret_cast<PVOID*>(&level)), STATUS_SUCCESS);
    LONG value = 0;
    EXPECT_EQ(level->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -10 * 65536);
    level->Release();

    ClearChanges();
    ac->SetCurrent(kFeatureUnit, kMute, 0, 1);
    ASSERT_TRUE(WaitFor([&] { return Changes().size() == 1; }));
    EXPECT_EQ(Changes(), NodesOfKind(NODE_KIND_MUTE));

    EXPECT_EQ(hal->OnControlChange(99, kVolume, 0), STATUS_UNSUCCESSFUL) << "no entity of that id";
}

// The connector of the headphones: pulled and plugged again, the engine re-checks its presence and removes, then
// registers, its subdevice.
TEST_F(Uac20StatusInterrupts, AConnectorChangeRegistersOrRemovesTheWaveSubdevice)
{
    Plug();
    ASSERT_TRUE(Held(1));
    const std::vector<std::string> present = {"GlobalTopo", "HPOut00Wave"};
    EXPECT_EQ(Subdevices(), present);
    ac->SetPlugged(kHeadphones, 0);
    EXPECT_TRUE(WaitFor([&] { return Subdevices() == std::vector<std::string>{"GlobalTopo"}; }));
    ac->SetPlugged(kHeadphones, 0x3);
    EXPECT_TRUE(WaitFor([&] { return Subdevices() == present; }));
}

// Switching the output type renames the engine and, "UpdateMiniportDelay" ms of machine time later, registers it
// again; switching back gives the start-up name.
TEST_F(Uac20StatusInterrupts, AnOutputTypeSwitchRenamesTheStreamAfterTheUpdateDelay)
{
    Plug();
    ASSERT_TRUE(Held(1));
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut00Wave"}));
    const ULONG delay = 500;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &delay, bytes.size());
    machine.Registry().SetValue(plugged->node.driverKeyPath + u"\\Settings", u"UpdateMiniportDelay", REG_BINARY, bytes);

    const auto selectors = NodesOfKind(NODE_KIND_OUTPUT_TYPE_SELECTOR);
    ASSERT_EQ(selectors.size(), 1u);
    IOutputTypeSelector* selector = nullptr;
    ASSERT_EQ(NodeById(selectors[0])->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)),
              STATUS_SUCCESS);
    const int64_t before = machine.Kernel().Now();
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_SPK), STATUS_SUCCESS);
    EXPECT_GE(machine.Kernel().Now() - before, int64_t(delay) * 10000) << "the delay is machine time";
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}));
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut00Wave"}));
    selector->Release();
}

// A terminal of one type is always on that type: it follows the speakers its device reports, keeps the kind, and
// keeps its endpoint.
TEST_F(Uac20StatusInterrupts, ATerminalOfOneTypeFollowsTheTypeItsDeviceReports)
{
    Plug(0x03, 6, false, {0x0302});
    ASSERT_TRUE(Held(1));
    ASSERT_EQ(KindsOf(kHeadphones).types, std::vector<ULONG>{ENDPOINT_KIND_HP});
    ExpectReportedTypeLeavesTheTerminalOn(0x0301, ENDPOINT_KIND_SPK);
    EXPECT_EQ(Setting(u"UACUnit03"), (std::vector<uint8_t>{ENDPOINT_KIND_SPK, 0, 0, 0}));
}

// A switchable terminal whose device reports S/PDIF, which it does not list: the terminal stays on the headphones
// and nothing is stored.
TEST_F(Uac20StatusInterrupts, ASwitchableTerminalIgnoresATypeItDoesNotList)
{
    Plug();
    ASSERT_TRUE(Held(1));
    ExpectReportedTypeLeavesTheTerminalOn(0x0605, ENDPOINT_KIND_HP);
    EXPECT_EQ(Setting(u"UACUnit03"), std::nullopt);
}

// The device unplugged while the reads are out: they fail, the thread ends on its own, and removal finds nothing
// left to wait for.
TEST_F(Uac20StatusInterrupts, ADeviceGoneWhileTheReadsAreOutEndsTheThread)
{
    Plug(0x03, 6, true);
    ASSERT_TRUE(Held(2));
    bus->Disconnect();
    EXPECT_TRUE(Held(0));
    ASSERT_EQ(machine.SurpriseRemove(plugged), STATUS_SUCCESS);
    machine.Unplug(plugged);
    plugged = nullptr;
    EXPECT_EQ(bus->HeldRequests(), 0u);
    hal = nullptr;
}
