// Status interrupts of a USB Audio Class 1.0 device in the machine: a device whose AudioControl interface has an
// interrupt endpoint, and the device's own changes (a knob, a jack, its output type) reaching the nodes, the
// control-change notifications and the wave subdevices.
#include "uac10_machine_fixture.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "clients/control_panel.h"

namespace {

constexpr uint8_t kStreamingTerminal = 1;
constexpr uint8_t kFeatureUnit = 2;
constexpr uint8_t kHeadphones = 3;
constexpr uint8_t kMute = 1;
constexpr uint8_t kVolume = 2;

// Streaming terminal 1 -> feature unit 2 (master mute and volume) -> headphone terminal 3, which can also be
// switched to speakers; one jack with presence detection.
class StatusInterrupts : public Uac10MachineTest {
protected:
    static Layout Headphones(uint8_t attributes = 0x03, uint16_t packetSize = 2)
    {
        Layout layout;
        layout.controls = {
            {9, 0x24, 1, 0x00, 0x01, 40, 0, 1, 1},
            {12, 0x24, 2, kStreamingTerminal, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0},
            {10, 0x24, 6, kFeatureUnit, kStreamingTerminal, 1, 0x03, 0x00, 0x00, 0},
            {9, 0x24, 3, kHeadphones, 0x02, 0x03, 0, kFeatureUnit, 0},
        };
        layout.streamTerminal = kStreamingTerminal;
        layout.endpointAttributes = attributes;
        layout.endpointPacketSize = packetSize;
        return layout;
    }
    static void Prepare(sim::Uac1AudioControl& model)
    {
        model.Feature(kFeatureUnit)->SetRange(kVolume, {-64 * 256, 0, 256});
        model.SetOutputTypes(kHeadphones, {0x0302, 0x0301});
        model.SetJacks(kHeadphones, {{0x3, 0}});
        model.SetPresence(kHeadphones, 0x3);
    }
    void Plug(uint8_t attributes = 0x03, uint16_t packetSize = 2)
    {
        Uac10MachineTest::Plug(Headphones(attributes, packetSize), Prepare);
    }
    // The headphones as a terminal of one type: the device lists no types to switch between, and answers the type
    // it is on (the headphones) when asked.
    void PlugOneType()
    {
        Uac10MachineTest::Plug(Headphones(), [](sim::Uac1AudioControl& model) {
            Prepare(model);
            model.SetOutputTypes(kHeadphones, {});
            model.SetCurrentOutputType(kHeadphones, 0x0302);
        });
    }
    // The status thread is done with every word the device posted.
    void Settle()
    {
        ASSERT_TRUE(WaitFor([&] { return usb->PendingInterrupts(kStatusEndpoint) == 0 && bus->HeldRequests() == 1; }));
        machine.Kernel().Sleep(100);
    }
    // After the device's reports: the headphone terminal is on kind (one of its types has it, and it is the kind
    // kept for the terminal in "Settings"), its endpoint is registered as wave, and the jack pulled takes the
    // endpoint away and plugged again brings it back.
    void ExpectHeadphonesOn(ULONG kind, const std::string& wave)
    {
        Settle();
        ExpectTerminalOn(kHeadphones, kind);
        EXPECT_EQ(Setting(u"UACUnit03"), (std::vector<uint8_t>{static_cast<uint8_t>(kind), 0, 0, 0}));
        const std::vector<std::string> registered = {"GlobalTopo", wave};
        EXPECT_EQ(Subdevices(), registered);
        ac->SetPresence(kHeadphones, 0);
        EXPECT_TRUE(WaitFor([&] { return Subdevices() == std::vector<std::string>{"GlobalTopo"}; }));
        ac->SetPresence(kHeadphones, 0x3);
        EXPECT_TRUE(WaitFor([&] { return Subdevices() == registered; }));
        Settle();
    }
    // The next read of the device's output type is answered now and delivered late.
    void DelayOutputTypeRead()
    {
        usb->InjectFault(
            sim::UsbFault::Late,
            [](const sim::UsbRequest& r) {
                return r.control && r.setup.In() && r.setup.bRequest == 0x81 && r.setup.wValue == 0x0800 &&
                       (r.setup.wIndex >> 8) == kHeadphones;
            },
            1);
    }
    // Runs a property request on a thread of its own while the status thread waits for a read that the device has
    // answered: the read is delivered 50 ms into the request, and the request's status answered once the thread is
    // done with its report too.
    NTSTATUS RequestDuringLateRead(const std::function<NTSTATUS()>& request)
    {
        std::atomic<NTSTATUS> status{STATUS_PENDING};
        std::thread client = machine.Kernel().StartThread([&] { status = request(); });
        machine.Kernel().Sleep(50);
        bus->DeliverLate();
        EXPECT_TRUE(WaitFor([&] { return status != STATUS_PENDING; }));
        client.join();
        machine.Kernel().Sleep(100);  // the thread is done with the report
        return status;
    }
    // The output-type selector over the headphones' two types, with a reference.
    IOutputTypeSelector* Selector()
    {
        const auto selectors = NodesOfKind(NODE_KIND_OUTPUT_TYPE_SELECTOR);
        EXPECT_EQ(selectors.size(), 1u);
        ITopoNode* node = selectors.empty() ? nullptr : NodeById(selectors[0]);
        IOutputTypeSelector* selector = nullptr;
        if (node != nullptr) {
            EXPECT_EQ(node->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)),
                      STATUS_SUCCESS);
        }
        return selector;
    }
    // The connected word of the jack of the output terminal node that stands for the kind (2 when there is none).
    ULONG JackConnected(ULONG endpointKind)
    {
        ULONG connected = 2;
        for (ULONG id : NodesOfKind(NODE_KIND_OUTPUT_TERMINAL)) {
            ITerminalNode* terminal = nullptr;
            if (!NT_SUCCESS(NodeById(id)->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
                continue;
            }
            ULONG kind = 0;
            JackRecord jack = {};
            if (NT_SUCCESS(terminal->GetKind(&kind)) && kind == endpointKind &&
                NT_SUCCESS(terminal->GetJackDescriptions(sizeof(jack), &jack, 0))) {
                connected = jack.IsConnected;
            }
            terminal->Release();
        }
        return connected;
    }
    size_t AbortRequests() const
    {
        auto requests = usb->Requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const sim::UsbRequest& r) { return r.function == URB_FUNCTION_ABORT_PIPE; });
    }
};

}  // namespace

// Only an interrupt IN pipe of 2-byte packets gets a status thread, which runs at priority 24 with one read out;
// stopping the HAL aborts the pipe and waits for the thread.
TEST_F(StatusInterrupts, TheThreadRunsOnlyOnAnInterruptPipeOfTwoBytePackets)
{
    struct Case {
        const char* name;
        uint8_t attributes;
        uint16_t packetSize;
        bool thread;
    } cases[] = {
        {"interrupt, 2 bytes", 0x03, 2, true},
        {"interrupt, 8 bytes", 0x03, 8, false},
        {"bulk, 2 bytes", 0x02, 2, false},
        {"no endpoint", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(c.attributes, c.packetSize);
        if (c.thread) {
            ASSERT_NE(hal->StatusThreadObject(), nullptr);
            EXPECT_EQ(KeQueryPriorityThread(hal->StatusThreadObject()), 24);
            EXPECT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
        } else {
            EXPECT_EQ(hal->StatusThreadObject(), nullptr);
            EXPECT_EQ(bus->HeldRequests(), 0u);
        }
        // D3 stops the HAL while the device is still there.
        ASSERT_EQ(machine.SetPower(plugged, PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(hal->StatusThreadObject(), nullptr);
        EXPECT_EQ(bus->HeldRequests(), 0u);
        EXPECT_EQ(AbortRequests(), c.thread ? 1u : 0u);
        Unplug();
    }
}

// A knob turned on the device: the feature unit's nodes re-read their values and each is published once; a word
// from a streaming interface or endpoint is read and ignored, and the read goes out again.
TEST_F(StatusInterrupts, AFeatureUnitReportRefreshesAndPublishesItsNodes)
{
    Plug();
    Listen();
    ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
    // The thread's first pass over every entity publishes the unit's nodes once.
    machine.Kernel().Sleep(100);
    ClearChanges();
    const auto volumes = NodesOfKind(NODE_KIND_VOLUME);
    const auto mutes = NodesOfKind(NODE_KIND_MUTE);
    ASSERT_EQ(volumes.size(), 1u);
    ASSERT_EQ(mutes.size(), 1u);

    ac->PostStatus(0x01, kFeatureUnit);
    ac->PostStatus(0x02, kFeatureUnit);
    ASSERT_TRUE(WaitFor([&] { return usb->PendingInterrupts(kStatusEndpoint) == 0 && bus->HeldRequests() == 1; }));
    EXPECT_TRUE(Changes().empty());

    ac->ChangeFeature(kFeatureUnit, kVolume, 0, -10 * 256);
    ASSERT_TRUE(WaitFor([&] { return Changes().size() == 2 && bus->HeldRequests() == 1; }));
    std::vector<ULONG> heard = Changes();
    std::sort(heard.begin(), heard.end());
    std::vector<ULONG> expected = {volumes[0], mutes[0]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heard, expected);
    ITopoNode* node = NodeById(volumes[0]);
    ASSERT_NE(node, nullptr);
    ILevelNode* level = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_ILevelNode, reinterpret_cast<PVOID*>(&level)), STATUS_SUCCESS);
    LONG value = 0;
    EXPECT_EQ(level->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -10 * 65536);
    level->Release();

    // A report that names no entity changes nothing.
    EXPECT_EQ(hal->OnControlChange(99), STATUS_UNSUCCESSFUL);
}

// The same knob seen by the control panel: it opens the topology filter through its interface, listens to every
// node that raises control changes, and hears exactly the feature unit's two nodes, once each.
TEST_F(StatusInterrupts, AFeatureUnitReportReachesTheControlPanelAsControlChanges)
{
    Plug();
    ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
    machine.Kernel().Sleep(100);  // the status thread's first pass

    sim::ControlPanel panel(fdo, u"GlobalTopo");
    ASSERT_EQ(panel.Opened(), STATUS_SUCCESS);
    const auto d = panel.Description();
    ASSERT_NE(d, nullptr);
    std::vector<ULONG> listened;
    std::vector<ULONG> expected;
    for (ULONG i = 0; i < d->NodeCount; ++i) {
        if (panel.ListenToControlChange(i) != STATUS_SUCCESS) {
            continue;
        }
        listened.push_back(i);
        const GUID* type = d->Nodes[i].Type;
        if (type != nullptr && (IsEqualGUID(*type, KSNODETYPE_VOLUME) || IsEqualGUID(*type, KSNODETYPE_MUTE))) {
            expected.push_back(i);
        }
    }
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_GT(listened.size(), expected.size()) << "nodes that must stay quiet are listened to as well";

    ac->ChangeFeature(kFeatureUnit, kVolume, 0, -10 * 256);
    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(expected.begin(), expected.end(), [&](ULONG n) { return panel.ControlChanges(n) >= 1; });
    }));
    machine.Kernel().Sleep(50);  // nothing else follows
    for (ULONG n : listened) {
        const bool changed = std::find(expected.begin(), expected.end(), n) != expected.end();
        EXPECT_EQ(panel.ControlChanges(n), changed ? 1 : 0) << "node " << n;
    }
    LONG level = 0;
    for (ULONG n : expected) {
        if (IsEqualGUID(*d->Nodes[n].Type, KSNODETYPE_VOLUME)) {
            EXPECT_EQ(panel.GetLevel(n, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, &level), STATUS_SUCCESS);
            EXPECT_EQ(level, -10 * 65536);
        }
    }
}

// A jack pulled and plugged again: the engine re-checks its presence and removes, then registers, its subdevice.
TEST_F(StatusInterrupts, AJackChangeRegistersOrRemovesTheWaveSubdevice)
{
    Plug();
    ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut00Wave"}));
    ac->SetPresence(kHeadphones, 0);
    EXPECT_TRUE(WaitFor([&] { return Subdevices() == std::vector<std::string>{"GlobalTopo"}; }));
    ac->SetPresence(kHeadphones, 0x1);
    EXPECT_TRUE(WaitFor([&] { return Subdevices() == std::vector<std::string>{"GlobalTopo", "HPOut00Wave"}; }));
}

// Switching the output type renames the engine from the device's name counters and registers it again; switching
// back gives the start-up name. Nothing changed: nothing is touched.
TEST_F(StatusInterrupts, AnOutputTypeSwitchRenamesTheStream)
{
    Plug();
    ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
    EXPECT_EQ(hal->NameStreams(kHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut00Wave"}));

    IOutputTypeSelector* selector = Selector();
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_SPK), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}));
    EXPECT_EQ(selector->IsChanged(), 0u) << "the change is taken by the renaming";
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut00Wave"}));
    selector->Release();
}

// The device switches its output type by itself and reports it. A terminal of one type is always on that type:
// its kind follows the speakers and the headphones the device reports, and its endpoint keeps its name. Started
// again on the speakers stored for it, which the device contradicts, it follows the device's headphones on the
// status thread's first pass.
TEST_F(StatusInterrupts, ATerminalOfOneTypeFollowsEveryTypeItsDeviceReports)
{
    PlugOneType();
    Settle();
    ASSERT_EQ(KindsOf(kHeadphones).types, std::vector<ULONG>{ENDPOINT_KIND_HP});
    ac->SetCurrentOutputType(kHeadphones, 0x0301);
    ExpectHeadphonesOn(ENDPOINT_KIND_SPK, "HPOut00Wave");
    ac->SetCurrentOutputType(kHeadphones, 0x0302);
    ExpectHeadphonesOn(ENDPOINT_KIND_HP, "HPOut00Wave");

    SetSetting(u"UACUnit03", ENDPOINT_KIND_SPK);
    Restart();
    ExpectHeadphonesOn(ENDPOINT_KIND_HP, "SPKOut00Wave");
}

// A switchable terminal follows a type it lists and ignores one it does not: the device's S/PDIF, reported while
// the terminal is on the speakers, leaves the terminal, the stored kind and the endpoint on the speakers.
TEST_F(StatusInterrupts, ATypeNoneOfTheTerminalsTypesHasChangesNothing)
{
    Plug();
    Settle();
    ac->SetCurrentOutputType(kHeadphones, 0x0301);
    ExpectHeadphonesOn(ENDPOINT_KIND_SPK, "SPKOut00Wave");
    ac->SetCurrentOutputType(kHeadphones, 0x0605);
    ExpectHeadphonesOn(ENDPOINT_KIND_SPK, "SPKOut00Wave");
    IOutputTypeSelector* selector = Selector();
    ASSERT_NE(selector, nullptr);
    ULONG kind = 0;
    EXPECT_EQ(selector->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_SPK);
    selector->Release();
}

// The end of a capture stream stays the stream whatever type its device answers for it, at the status thread's
// first pass and on a report; nothing is stored for it.
TEST_F(StatusInterrupts, TheEndOfACaptureStreamStaysTheStream)
{
    constexpr uint8_t kMicrophone = 4;
    constexpr uint8_t kStreamEnd = 5;
    Layout layout;
    layout.controls = {
        {9, 0x24, 1, 0x00, 0x01, 30, 0, 1, 1},
        {12, 0x24, 2, kMicrophone, 0x01, 0x02, 0, 2, 0x03, 0x00, 0, 0},
        {9, 0x24, 3, kStreamEnd, 0x01, 0x01, 0, kMicrophone, 0},
    };
    layout.streamTerminal = kStreamEnd;
    layout.dataEndpoint = 0x82;
    layout.dataAttributes = 0x05;
    Uac10MachineTest::Plug(layout,
                           [](sim::Uac1AudioControl& model) { model.SetCurrentOutputType(kStreamEnd, 0x0302); });
    Settle();
    ac->PostStatus(0x00, kStreamEnd);
    Settle();
    ExpectTerminalOn(kStreamEnd, ENDPOINT_KIND_STREAM);
    EXPECT_EQ(Setting(u"UACUnit05"), std::nullopt);
}

// A device started often without removal: its name counters have passed 100 (an unsigned byte each, not reset by
// a start). Its endpoint switches to the speakers and back keeping its filter, named with the number its kind's
// counter gives. A switch whose registration is refused fails and leaves the endpoint registered under the name it
// had, the driver and the device on the old type.
TEST_F(StatusInterrupts, SwitchesKeepTheEndpointPastNinetyNineStartsAndWhenRegistrationIsRefused)
{
    Plug();
    for (int start = 1; start <= 100; ++start) {
        Restart();
    }
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut100Wave"}));

    IOutputTypeSelector* selector = Selector();
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_SPK), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}));
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut100Wave"}));

    platform::portcls::FailCall(platform::portcls::Call::RegisterSubdevice, STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_SPK), STATUS_INSUFFICIENT_RESOURCES);
    platform::portcls::ClearFailures();
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut100Wave"}));
    ULONG kind = 0;
    EXPECT_EQ(selector->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_HP);
    EXPECT_EQ(ac->CurrentOutputType(kHeadphones), 0x0302);
    EXPECT_EQ(selector->IsChanged(), 0u);
    // And the next switch goes through.
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_SPK), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}));
    selector->Release();
}

// A read of the status thread answered by the device for the headphones before a property request switches to
// the speakers, and delivered after the switch: the switch stands, and the driver, the device, the terminal
// nodes' jacks and the stream's name agree on the speakers. The output type read back would otherwise undo the
// switch; jacks read for the headphones would show them still plugged (or, read for the speakers while the
// headphones were current, take the endpoint's subdevice away).
TEST_F(StatusInterrupts, AReadAnsweredBeforeASwitchDoesNotUndoIt)
{
    struct Case {
        const char* name;
        uint16_t selector;  // of the vendor read that comes late
    } cases[] = {{"the output type", 0x0800}, {"the jacks", 0x0200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug();
        ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
        machine.Kernel().Sleep(100);  // the status thread's first pass
        IOutputTypeSelector* selector = Selector();
        ASSERT_NE(selector, nullptr);
        ULONG kind = 0;
        ASSERT_EQ(selector->GetKind(&kind), STATUS_SUCCESS);
        ASSERT_EQ(kind, ENDPOINT_KIND_HP);

        usb->InjectFault(
            sim::UsbFault::Late,
            [&c](const sim::UsbRequest& r) {
                return r.control && r.setup.In() && r.setup.bRequest == 0x81 && r.setup.wValue == c.selector &&
                       (r.setup.wIndex >> 8) == kHeadphones;
            },
            1);
        ac->PostStatus(0x00, kHeadphones);
        ASSERT_TRUE(WaitFor([&] { return bus->LateAnswers() == 1; }));
        EXPECT_EQ(RequestDuringLateRead([&] { return selector->SetKind(ENDPOINT_KIND_SPK); }), STATUS_SUCCESS);

        EXPECT_EQ(ac->CurrentOutputType(kHeadphones), 0x0301);
        EXPECT_EQ(selector->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, ENDPOINT_KIND_SPK);
        EXPECT_EQ(JackConnected(ENDPOINT_KIND_HP), 0u);
        EXPECT_EQ(JackConnected(ENDPOINT_KIND_SPK), 1u);
        EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}));
        // The kind is kept in the registry: the next case starts from the headphones again.
        EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
        selector->Release();
        Unplug();
    }
}

// The device switched to the speakers by itself and reports it; while the status thread reads its type (answered
// for the speakers, delivered late) a property request asks for the headphones, the kind the selector still shows.
// The request and the report are one step each, the request second: the driver, the device and the stream end on
// the headphones the request was answered for. Taken apart, the request found the headphones current and did
// nothing, and the report then switched everything to the speakers.
TEST_F(StatusInterrupts, ASwitchRequestedDuringAReportFollowsIt)
{
    Plug();
    ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
    machine.Kernel().Sleep(100);  // the status thread's first pass
    IOutputTypeSelector* selector = Selector();
    ASSERT_NE(selector, nullptr);
    DelayOutputTypeRead();
    ac->SetCurrentOutputType(kHeadphones, 0x0301);
    ASSERT_TRUE(WaitFor([&] { return bus->LateAnswers() == 1; }));
    EXPECT_EQ(RequestDuringLateRead([&] { return selector->SetKind(ENDPOINT_KIND_HP); }), STATUS_SUCCESS);

    EXPECT_EQ(ac->CurrentOutputType(kHeadphones), 0x0302);
    ULONG kind = 0;
    EXPECT_EQ(selector->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_HP);
    EXPECT_EQ(Subdevices(), (std::vector<std::string>{"GlobalTopo", "HPOut00Wave"}));
    selector->Release();
}

// A knob turned on the device while a property request sets the same control: the status thread's read of the
// control, answered with the knob's value before the request's write and delivered after it, does not undo the
// write. The node, the device and the value kept for the next start hold what the request set; a refresh taken over
// after the set kept, reported and persisted the knob's value while the device had the user's.
TEST_F(StatusInterrupts, ARefreshReadBeforeASetDoesNotUndoIt)
{
    struct Case {
        const char* name;
        uint8_t control;  // the feature unit's control selector
        ULONG nodeKind;
        int32_t knob;    // the device's value after the knob
        LONG set;        // what the request sets, in the node's encoding
        int32_t device;  // the same in the device's
        std::vector<uint8_t> stored;
    } cases[] = {
        {"volume", kVolume, NODE_KIND_VOLUME, -10 * 256, -20 * 65536, -20 * 256, {0x00, 0x00, 0xEC, 0xFF}},
        {"mute", kMute, NODE_KIND_MUTE, 1, 0, 0, {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug();
        ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
        machine.Kernel().Sleep(100);  // the status thread's first pass
        const auto ids = NodesOfKind(c.nodeKind);
        ASSERT_EQ(ids.size(), 1u);
        ITopoNode* node = NodeById(ids[0]);
        usb->InjectFault(
            sim::UsbFault::Late,
            [&c](const sim::UsbRequest& r) {
                return r.control && r.setup.In() && r.setup.bRequest == 0x81 && (r.setup.wValue >> 8) == c.control &&
                       (r.setup.wIndex >> 8) == kFeatureUnit;
            },
            1);
        ac->ChangeFeature(kFeatureUnit, c.control, 0, c.knob);
        ASSERT_TRUE(WaitFor([&] { return bus->LateAnswers() == 1; }));
        EXPECT_EQ(RequestDuringLateRead([&] {
                      NTSTATUS status = STATUS_UNSUCCESSFUL;
                      if (c.nodeKind == NODE_KIND_VOLUME) {
                          ILevelNode* level = nullptr;
                          node->QueryInterface(IID_ILevelNode, reinterpret_cast<PVOID*>(&level));
                          status = level->SetValue(0, c.set);
                          level->Release();
                      } else {
                          ISwitchNode* mute = nullptr;
                          node->QueryInterface(IID_ISwitchNode, reinterpret_cast<PVOID*>(&mute));
                          status = mute->SetValue(0, static_cast<BYTE>(c.set));
                          mute->Release();
                      }
                      return status;
                  }),
                  STATUS_SUCCESS);

        EXPECT_EQ(ac->Feature(kFeatureUnit)->Current(c.control, 0), c.device);
        LONG value = 0;
        if (c.nodeKind == NODE_KIND_VOLUME) {
            ILevelNode* level = nullptr;
            ASSERT_EQ(node->QueryInterface(IID_ILevelNode, reinterpret_cast<PVOID*>(&level)), STATUS_SUCCESS);
            EXPECT_EQ(level->GetValue(0, &value), STATUS_SUCCESS);
            level->Release();
        } else {
            ISwitchNode* mute = nullptr;
            BYTE on = 0xFF;
            ASSERT_EQ(node->QueryInterface(IID_ISwitchNode, reinterpret_cast<PVOID*>(&mute)), STATUS_SUCCESS);
            EXPECT_EQ(mute->GetValue(0, &on), STATUS_SUCCESS);
            value = on;
            mute->Release();
        }
        EXPECT_EQ(value, c.set);
        // Kept for the headphones, the output kind the node reloads its values for.
        char name[16];
        std::snprintf(name, sizeof(name), "Unit%02u_%2u_0", static_cast<unsigned>(ids[0]), ENDPOINT_KIND_HP);
        EXPECT_EQ(Setting(platform::ToU16(name)), c.stored);
        Unplug();
    }
}

// The same for a selector unit: the device's knob moves it to the line input and the device reports it; while the
// status thread reads the unit (answered with the line input, delivered late) a property request selects the stream
// again. The request comes second: the node, the device and the input kept for the next start hold the stream. A
// refresh taken over after the selection left the node on the knob's input while the device had the user's.
TEST_F(StatusInterrupts, ARefreshReadBeforeASelectionDoesNotUndoIt)
{
    constexpr uint8_t kLine = 4;
    constexpr uint8_t kSelector = 6;
    constexpr uint8_t kSpeaker = 3;
    Layout layout;
    // Streaming terminal 1 and line input 4 -> selector 6 -> speaker 3.
    layout.controls = {
        {9, 0x24, 1, 0x00, 0x01, 50, 0, 1, 1},
        {12, 0x24, 2, kStreamingTerminal, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0},
        {12, 0x24, 2, kLine, 0x03, 0x06, 0, 2, 0x03, 0x00, 0, 0},
        {8, 0x24, 5, kSelector, 2, kStreamingTerminal, kLine, 0},
        {9, 0x24, 3, kSpeaker, 0x01, 0x03, 0, kSelector, 0},
    };
    layout.streamTerminal = kStreamingTerminal;
    Uac10MachineTest::Plug(layout);
    ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
    machine.Kernel().Sleep(100);  // the status thread's first pass
    const auto ids = NodesOfKind(NODE_KIND_SELECTOR);
    ASSERT_EQ(ids.size(), 1u);
    ISelectorNode* selector = nullptr;
    ASSERT_EQ(NodeById(ids[0])->QueryInterface(IID_ISelectorNode, reinterpret_cast<PVOID*>(&selector)), STATUS_SUCCESS);
    ULONG input = 0;
    ASSERT_EQ(selector->GetValue(&input), STATUS_SUCCESS);
    ASSERT_EQ(input, 1u);

    usb->InjectFault(
        sim::UsbFault::Late,
        [](const sim::UsbRequest& r) {
            return r.control && r.setup.In() && r.setup.bRequest == 0x81 && (r.setup.wIndex >> 8) == kSelector;
        },
        1);
    ac->SetSelectorInput(kSelector, 2);
    ac->PostStatus(0x00, kSelector);
    ASSERT_TRUE(WaitFor([&] { return bus->LateAnswers() == 1; }));
    EXPECT_EQ(RequestDuringLateRead([&] { return selector->SetValue(1); }), STATUS_SUCCESS);

    EXPECT_EQ(ac->SelectorInput(kSelector), 1);
    EXPECT_EQ(selector->GetValue(&input), STATUS_SUCCESS);
    EXPECT_EQ(input, 1u);
    char name[16];
    std::snprintf(name, sizeof(name), "Unit%02u_", static_cast<unsigned>(ids[0]));
    EXPECT_EQ(Setting(platform::ToU16(name)), (std::vector<uint8_t>{1, 0, 0, 0}));
    selector->Release();
}

// PortCls refuses a registration after the port's Init gave the port its miniport, or registers it and the port
// then refuses the query through which the driver keeps it: the topology's at start, which fails the start, and
// the wave filter's when the jack comes back. The port and the miniport hold each other; the driver lets both go, so
// that the device's removal leaves no pool behind (the verifier's leak report at the end of the test) and no thread
// of the stream running. A subdevice registered but not kept is unregistered at once: the engine could never take
// it down again.
TEST_F(StatusInterrupts, ARefusedRegistrationLetsThePortAndTheMiniportGo)
{
    struct Case {
        const char* name;
        platform::portcls::Call call;
        unsigned registrations;  // that the jack's return makes (and the driver undoes)
    } cases[] = {
        {"the registration refused", platform::portcls::Call::RegisterSubdevice, 0},
        {"the port not kept", platform::portcls::Call::QueryPortUnknown, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::portcls::FailCall(c.call, STATUS_INSUFFICIENT_RESOURCES);
        const Layout layout = Headphones();
        const sim::DescriptorBuilder b = Build(layout);
        PlugUsb(std::make_unique<sim::UsbDevice>(b.DeviceDescriptor(), b.ConfigurationDescriptor(),
                                                 std::map<uint8_t, std::u16string>{{0x50, u"Generic"}}),
                layout.controls, false, Prepare);
        EXPECT_EQ(plugged->state, sim::DeviceState::StartFailed);
        EXPECT_EQ(plugged->startStatus, STATUS_INSUFFICIENT_RESOURCES);
        Unplug();
        platform::portcls::ClearFailures();

        Plug();
        ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
        ac->SetPresence(kHeadphones, 0);
        ASSERT_TRUE(WaitFor([&] { return Subdevices() == std::vector<std::string>{"GlobalTopo"}; }));
        // The filter leaves the list before its unregistration is counted: the report is done before the counts are
        // read.
        ASSERT_TRUE(WaitFor([&] { return usb->PendingInterrupts(kStatusEndpoint) == 0 && bus->HeldRequests() == 1; }));
        machine.Kernel().Sleep(100);
        const unsigned registered = platform::portcls::SubdevicesRegistered();
        const unsigned unregistered = platform::portcls::SubdevicesUnregistered();
        platform::portcls::FailCall(c.call, STATUS_INSUFFICIENT_RESOURCES);
        ac->SetPresence(kHeadphones, 0x1);
        ASSERT_TRUE(WaitFor([&] { return usb->PendingInterrupts(kStatusEndpoint) == 0 && bus->HeldRequests() == 1; }));
        machine.Kernel().Sleep(100);  // the thread is done with the report
        EXPECT_EQ(Subdevices(), std::vector<std::string>{"GlobalTopo"});
        EXPECT_EQ(platform::portcls::SubdevicesRegistered(), registered + c.registrations);
        EXPECT_EQ(platform::portcls::SubdevicesUnregistered(), unregistered + c.registrations);
        platform::portcls::ClearFailures();
        // Plugged again with nothing failing, the jack brings its filter back.
        ac->SetPresence(kHeadphones, 0);
        ASSERT_TRUE(WaitFor([&] { return usb->PendingInterrupts(kStatusEndpoint) == 0 && bus->HeldRequests() == 1; }));
        ac->SetPresence(kHeadphones, 0x1);
        EXPECT_TRUE(WaitFor([&] { return Subdevices() == std::vector<std::string>{"GlobalTopo", "HPOut00Wave"}; }));
        Unplug();
    }
}

// The device unplugged while the read is out: the read fails, the thread ends on its own, and removal finds
// nothing left to wait for.
TEST_F(StatusInterrupts, ADeviceGoneWhileTheReadIsOutEndsTheThread)
{
    Plug();
    ASSERT_TRUE(WaitFor([&] { return bus->HeldRequests() == 1; }));
    bus->Disconnect();
    EXPECT_TRUE(WaitFor([&] { return bus->HeldRequests() == 0; }));
    ASSERT_EQ(machine.SurpriseRemove(plugged), STATUS_SUCCESS);
    machine.Unplug(plugged);
    plugged = nullptr;
    EXPECT_EQ(bus->HeldRequests(), 0u);
    hal = nullptr;
}
