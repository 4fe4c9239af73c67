// Device-bound terminal, mixer, selector, output-type selector, clock and custom nodes against a simulated
// device: what Init copies and restores, what reaches the device and the registry, the output-type switch with
// its stream renaming, listeners and roll-back, and the custom node's change flags.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/function/bound_unit_fixture.h"
#include "driver/function/test_node_doubles.h"
#include "function/clock_node.h"
#include "function/custom_node.h"
#include "function/mixer_node.h"
#include "function/output_type_selector_node.h"
#include "function/selector_node.h"
#include "function/terminal_node.h"
#include "function/soft_volume_node.h"
#include "function/uac_switch_node.h"
#include "platform/host/verifier.h"

namespace {

// A jack record with connection type 1 and presence detection on; only the channel mapping and the
// connected flag vary.
JackRecord Jack(ULONG mapping, ULONG connected)
{
    JackRecord jack = {};
    jack.ChannelMapping = mapping;
    jack.ConnectionType = 1;
    jack.IsConnected = connected;
    jack.PresenceDetect = 1;
    return jack;
}

// Allocates a node with a null first constructor argument followed by the given ones and takes a
// reference the caller must Release.
template <class T, class... Args>
T* Make(Args... args)
{
    T* node = new (NonPagedPoolNx, kDoubleTag) T(nullptr, args...);
    node->AddRef();
    return node;
}

// The endpoint kind a terminal or an output-type selector answers.
template <class TInterface>
ULONG KindOf(TInterface* node)
{
    // Starts at 99 so a call that fails without writing shows a value no test expects.
    ULONG kind = 99;
    EXPECT_EQ(node->GetKind(&kind), STATUS_SUCCESS);
    return kind;
}
// The two overloads fix which interface the template is instantiated for.
ULONG EndpointKind(ITerminalNode* terminal) { return KindOf(terminal); }
ULONG EndpointKind(IOutputTypeSelector* selector) { return KindOf(selector); }

using BoundTopologyNodes = BoundUnitTest;

TEST_F(BoundTopologyNodes, InputTerminalCopiesItsEntityAndFollowsIt)
{
    const std::vector<uint8_t> descriptor = {12, 0x24, 2, 2, 0x01, 0x02, 0, 2, 0, 0, 0, 0};
    // Entity with three types, MIC, LINE and FMIC, the first with one jack that is not connected.
    auto* entity = new (NonPagedPoolNx, kTag) CTestTerminal(
        2, {{ENDPOINT_KIND_MIC, 0, {Jack(1, 0)}}, {ENDPOINT_KIND_LINE, 0, {}}, {ENDPOINT_KIND_FMIC, 0, {}}});
    entity->AddRef();
    ASSERT_EQ(entity->InitDescriptor(descriptor.data(), hal), STATUS_SUCCESS);
    // The current kind differs from the first type, so the node's answer shows it takes the
    // entity's current kind.
    entity->SetKind(ENDPOINT_KIND_FMIC);
    HalCapabilities caps = {};
    caps.Flags = HAL_CAPABILITY_ASIO;

    auto* node = Make<CInputTerminalNode>(4u);
    // Init copies the types from the entity and the capabilities from the caller.
    ASSERT_EQ(node->Init(static_cast<CUacEntity*>(entity), &caps), STATUS_SUCCESS);
    ULONG count = 0, kinds[5] = {};
    node->GetKindCount(&count);
    node->GetKinds(kinds);
    // All three types become kinds, in the entity's order.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(kinds[1], static_cast<ULONG>(ENDPOINT_KIND_LINE));
    EXPECT_EQ(EndpointKind(node), static_cast<ULONG>(ENDPOINT_KIND_FMIC)) << "the entity's current kind";
    // An input terminal reports no sources.
    EXPECT_EQ(node->GetSourceCount(), 0u);
    HalCapabilities back = {};
    node->GetCapabilities(&back);
    // The capability flags given to Init come back unchanged.
    EXPECT_EQ(back.Flags, HAL_CAPABILITY_ASIO);

    // A plug and a second jack appear, and the entity is another kind now.
    entity->Types()[0].jacks = {Jack(1, 1), Jack(2, 1)};
    entity->SetKind(ENDPOINT_KIND_MIC);
    // A single Refresh picks up both the new kind and the new jacks.
    EXPECT_EQ(node->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(EndpointKind(node), static_cast<ULONG>(ENDPOINT_KIND_MIC));
    node->GetJackCount(&count, 0);
    ASSERT_EQ(count, 2u);
    JackRecord jacks[2] = {};
    node->GetJackDescriptions(sizeof jacks, jacks, 0);
    EXPECT_EQ(jacks[0].IsConnected, 1u);
    EXPECT_EQ(jacks[1].ChannelMapping, 2u);

    // A failing jack count comes back from Refresh as STATUS_INSUFFICIENT_RESOURCES, not as the
    // entity's own status.
    entity->m_jackCountStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(node->Refresh(), STATUS_INSUFFICIENT_RESOURCES);
    node->Release();

    // An entity with more kinds than a terminal holds.
    entity->m_jackCountStatus = STATUS_SUCCESS;
    // With six types the entity has more than Init accepts, and it fails with
    // STATUS_INSUFFICIENT_RESOURCES.
    entity->Types().resize(6, {ENDPOINT_KIND_AUX, 0, {}});
    auto* wide = Make<CInputTerminalNode>(5u);
    EXPECT_EQ(wide->Init(static_cast<CUacEntity*>(entity), &caps), STATUS_INSUFFICIENT_RESOURCES);
    wide->Release();
    // The entity is released after every node that used it.
    entity->Release();
}

TEST_F(BoundTopologyNodes, OutputTerminalStandsForOneTypeOfItsEntity)
{
    // Type 1 of the fixture's output terminal gets two jacks, one connected and one not.
    outputTerminal->Types()[1].jacks = {Jack(3, 1), Jack(3, 0)};
    // Node id 4, standing for the entity's type at index 1.
    auto* node = Make<COutputTerminalNode>(4u, 1u);
    ASSERT_EQ(node->Init(TerminalEntity(), nullptr), STATUS_SUCCESS);
    ULONG count = 0;
    node->GetKindCount(&count);
    // Only one kind: that of its own type.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(EndpointKind(node), static_cast<ULONG>(ENDPOINT_KIND_HP));
    node->GetJackCount(&count, 0);
    EXPECT_EQ(count, 2u);
    JackRecord jacks[2] = {};
    node->GetJackDescriptions(sizeof jacks, jacks, 0);
    EXPECT_EQ(jacks[1].IsConnected, 0u);
    // An output terminal reports one source.
    EXPECT_EQ(node->GetSourceCount(), 1u);

    // The type's jacks go away: Refresh follows with no jacks.
    outputTerminal->Types()[1].jacks.clear();
    // Refresh succeeds on an empty jack list and the count drops to 0.
    EXPECT_EQ(node->Refresh(), STATUS_SUCCESS);
    node->GetJackCount(&count, 0);
    EXPECT_EQ(count, 0u);
    node->Release();

    // A type the entity does not have names no kind.
    auto* past = Make<COutputTerminalNode>(5u, 3u);
    EXPECT_EQ(past->Init(TerminalEntity(), nullptr), STATUS_INVALID_PARAMETER);
    past->Release();
}

TEST_F(BoundTopologyNodes, MixerTakesOnePlaceholderPerInput)
{
    auto* mixer = Make<CMixerNode>(4u);
    // The fixture's selector entity has three inputs, so the mixer has three source slots.
    ASSERT_EQ(mixer->Init(SelectorEntity()), STATUS_SUCCESS);
    // Preset to 9 so that the zeroes below show the mixer wrote every slot.
    ULONG ids[3] = {9, 9, 9}, room = 3;
    mixer->GetSources(&room, ids);
    // All three slots are used.
    EXPECT_EQ(room, 3u);
    EXPECT_EQ(ids[0] | ids[1] | ids[2], 0u);
    EXPECT_EQ(mixer->GetKind(), static_cast<ULONG>(NODE_KIND_MIXER));
    mixer->Release();
}

TEST_F(BoundTopologyNodes, SelectorInitKeepsTheInputInRange)
{
    // device is the selector's current input, stored the persisted value if any, and expected the
    // input the node settles on: nothing stored gives the device's 2, stored 1 overrides it,
    // stored 5 is past 3 inputs and held at 3, and 0 is raised to 1.
    struct Case {
        uint8_t device;
        std::optional<ULONG> stored;
        ULONG expected;
    } cases[] = {{2, std::nullopt, 2}, {2, 1, 1}, {2, 5, 3}, {0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << int(c.device) << " stored " << c.stored.value_or(99));
        // Cleared each round so one case's stored value does not carry into the next.
        Hive().DeleteValue(kSettings, u"Unit07_");
        if (c.stored) {
            Store(u"Unit07_", Bytes(*c.stored));
        }
        selector->SetCurrent(c.device);
        // Cleared so that only Init's requests are counted.
        selector->ClearLog();
        auto* node = Make<CSelectorNode>(7u);
        ASSERT_EQ(node->Init(SelectorEntity(), fdo), STATUS_SUCCESS);
        ULONG input = 0, count = 0;
        node->GetValue(&input);
        node->GetInputCount(&count);
        EXPECT_EQ(input, c.expected);
        EXPECT_EQ(count, 3u);
        // Init makes exactly one request, a read.
        ASSERT_EQ(selector->Log().size(), 1u);
        EXPECT_EQ(selector->Log()[0].request, sim::SelectorUnitControls::GET_CUR) << "nothing is sent";
        node->Release();
    }
}

TEST_F(BoundTopologyNodes, SelectorSendsTellsAndPersists)
{
    std::vector<std::string> log;
    auto* node = Make<CSelectorNode>(7u);
    ASSERT_EQ(node->Init(SelectorEntity(), fdo), STATUS_SUCCESS);
    // The listener records each notice as text under the name "link".
    CRecordingListener* link = MakeListener(&log, "link");
    node->AddListener(link);

    // Inputs run from 1 to 3; 0 and 4 are refused before any request goes out.
    EXPECT_EQ(node->SetValue(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node->SetValue(4), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(selector->Log().size() == 1) << "only Init's read reached the device";

    EXPECT_EQ(node->SetValue(3), STATUS_SUCCESS);
    EXPECT_EQ(selector->Current(), 3);
    // The listener hears the change before the new selection.
    EXPECT_EQ(log, (std::vector<std::string>{"link:changing(3,1)", "link:selection(3)"}));
    // The new input is persisted.
    EXPECT_EQ(Stored(u"Unit07_"), Bytes(3));

    // The device refuses: nothing changes and the refusal is reported.
    log.clear();
    // SET_CUR requests stall from now on.
    selector->StallRequests(sim::SelectorUnitControls::SET_CUR);
    EXPECT_EQ(node->SetValue(2), STATUS_UNSUCCESSFUL);
    ULONG input = 0;
    node->GetValue(&input);
    // The cached input stays 3.
    EXPECT_EQ(input, 3u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(Stored(u"Unit07_"), Bytes(3));
    selector->ClearStalls();

    // The device moves behind the node's back.
    selector->SetCurrent(1);
    EXPECT_EQ(node->ApplyAll(), STATUS_SUCCESS);
    EXPECT_EQ(selector->Current(), 3) << "ApplyAll sends the cached input";
    node->Release();
    link->Release();
}

TEST_F(BoundTopologyNodes, SelectorRefreshTellsTheLinkedNodesAndRefusesImpossibleInputs)
{
    std::vector<std::string> log;
    auto* node = Make<CSelectorNode>(7u);
    ASSERT_EQ(node->Init(SelectorEntity(), fdo), STATUS_SUCCESS);
    CRecordingListener* link = MakeListener(&log, "link");
    node->AddListener(link);

    // A front-panel switch moved the device to input 2: the nodes on the inputs must hear it.
    selector->SetCurrent(2);
    // Refresh reads the device's current input and, because it differs from the cached one, tells
    // the listeners.
    EXPECT_EQ(node->Refresh(), STATUS_SUCCESS);
    ULONG input = 0;
    node->GetValue(&input);
    EXPECT_EQ(input, 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"link:changing(2,1)", "link:selection(2)"}));

    log.clear();
    // A second Refresh with the same device value.
    EXPECT_EQ(node->Refresh(), STATUS_SUCCESS);
    EXPECT_TRUE(log.empty()) << "no change, nothing told";

    // 0, 4 and 200 are outside 1 to 3: each Refresh fails and the cached 2 stays.
    for (uint8_t bad : {0, 4, 200}) {
        selector->SetCurrent(bad);
        EXPECT_EQ(node->Refresh(), STATUS_UNSUCCESSFUL) << int(bad);
        node->GetValue(&input);
        EXPECT_EQ(input, 2u);
    }
    EXPECT_TRUE(log.empty());
    // A failed read also fails Refresh.
    selector->StallRequests(sim::SelectorUnitControls::GET_CUR);
    EXPECT_EQ(node->Refresh(), STATUS_UNSUCCESSFUL);
    node->Release();
    link->Release();
}

// Fixture adding a UAC HAL double and subscribing to its callback object, recording the node id of
// every change notification published through it.
class OutputTypeSwitch : public BoundUnitTest {
protected:
    void SetUp() override
    {
        BoundUnitTest::SetUp();
        uacHal = new (NonPagedPoolNx, kTag) CTestUacHal();
        uacHal->AddRef();
        // The callback object comes from the double; the handle is kept for ExUnregisterCallback.
        registration = ExRegisterCallback(uacHal->Callback(), &OutputTypeSwitch::Published, &published);
    }
    void TearDown() override
    {
        // Unregistered before the double that owns the callback object is released.
        ExUnregisterCallback(registration);
        uacHal->Release();
        BoundUnitTest::TearDown();
    }
    COutputTypeSelectorNode* MakeSelector()
    {
        // Node id 9, bound to the fixture's terminal entity.
        auto* node = Make<COutputTypeSelectorNode>(9u);
        EXPECT_EQ(node->Init(TerminalEntity(), fdo, static_cast<IUacHal*>(uacHal)), STATUS_SUCCESS);
        return node;
    }
    static void Published(PVOID context, PVOID argument1, PVOID)
    {
        // argument1 carries a NodeChangeNotification; only its node id is kept.
        static_cast<std::vector<ULONG>*>(context)->push_back(static_cast<NodeChangeNotification*>(argument1)->NodeId);
    }

    CTestUacHal* uacHal = nullptr;
    PVOID registration = nullptr;
    std::vector<ULONG> published;  // node ids of the change notifications
};

TEST_F(OutputTypeSwitch, SwitchesTheDeviceRenamesTheStreamsAndReloadsTheNodesUpstream)
{
    std::vector<std::string> log;
    COutputTypeSelectorNode* node = MakeSelector();
    // Mute node 4 on the feature entity, added as a listener so the kind switch reaches it.
    CMuteNode* mute = Make<CMuteNode>(4u);
    ASSERT_EQ(mute->Init(FeatureEntity(), CS_MUTE, fdo), STATUS_SUCCESS);
    CRecordingListener* listener = MakeListener(&log, "l");
    node->AddListener(mute);
    node->AddListener(listener);
    Store(u"Unit04_ 2_0", {1});  // the mute chosen for headphones

    EXPECT_EQ(EndpointKind(node), static_cast<ULONG>(ENDPOINT_KIND_SPK));
    // The kind already in use succeeds without renaming or telling anyone.
    EXPECT_EQ(node->SetKind(ENDPOINT_KIND_SPK), STATUS_SUCCESS);
    EXPECT_TRUE(uacHal->m_named.empty()) << "the current kind renames nothing";
    EXPECT_TRUE(log.empty());

    EXPECT_EQ(node->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    // The device's output code is switched to headphones.
    EXPECT_EQ(DeviceOutputCode(), CODE_HP);
    EXPECT_EQ(uacHal->m_named, std::vector<ULONG>{3}) << "renamed with the terminal's id";
    // The node marks itself changed after a switch.
    EXPECT_EQ(node->IsChanged(), 1u);
    EXPECT_EQ(log, std::vector<std::string>{"l:kind(2,cb)"});
    EXPECT_EQ(feature->Current(CS_MUTE, 1), 1) << "the mute node reloaded the headphones' value and sent it";
    // The published notification names node 4, the mute node.
    EXPECT_EQ(published, std::vector<ULONG>{4});
    // The new kind is persisted under the selector's id.
    EXPECT_EQ(Stored(u"Unit09_"), Bytes(ENDPOINT_KIND_HP));
    EXPECT_EQ(EndpointKind(node), static_cast<ULONG>(ENDPOINT_KIND_HP));

    node->Release();
    mute->Release();
    listener->Release();
}

TEST_F(OutputTypeSwitch, AFailureAfterTheSwitchPutsTheDeviceBack)
{
    // Each case names the step that fails and gives the statuses the double returns for the rename
    // and for the callback-object step.
    struct Case {
        const char* what;
        NTSTATUS name;
        NTSTATUS callback;
    } cases[] = {{"renaming", STATUS_DEVICE_NOT_CONNECTED, STATUS_SUCCESS},
                 {"callback object", STATUS_SUCCESS, STATUS_UNSUCCESSFUL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        COutputTypeSelectorNode* node = MakeSelector();
        CRecordingListener* listener = MakeListener(&log, "l");
        node->AddListener(listener);
        // Set on the double for this case.
        uacHal->m_nameStatus = c.name;
        uacHal->m_callbackStatus = c.callback;
        // Cleared so that only this case's kind settings are compared.
        outputTerminal->m_setKinds.clear();

        // The first failing step's status is returned: the rename's if it failed, else the
        // callback's.
        EXPECT_EQ(node->SetKind(ENDPOINT_KIND_SPDIF), NT_SUCCESS(c.name) ? c.callback : c.name);
        // The terminal was set to SPDIF, then back to SPK when the later step failed.
        EXPECT_EQ(outputTerminal->m_setKinds, (std::vector<ULONG>{ENDPOINT_KIND_SPDIF, ENDPOINT_KIND_SPK}));
        EXPECT_EQ(DeviceOutputCode(), CODE_SPK);
        EXPECT_EQ(EndpointKind(node), static_cast<ULONG>(ENDPOINT_KIND_SPK));
        EXPECT_TRUE(log.empty());
        // Nothing is persisted for a failed switch.
        EXPECT_FALSE(Stored(u"Unit09_").has_value());
        node->Release();
        listener->Release();
    }

    // The entity refuses a kind it does not offer: nothing is renamed.
    uacHal->m_nameStatus = STATUS_SUCCESS;
    // Both statuses are reset and the rename list cleared before the last check.
    uacHal->m_callbackStatus = STATUS_SUCCESS;
    uacHal->m_named.clear();
    COutputTypeSelectorNode* node = MakeSelector();
    // HDMI is not among the kinds the terminal offers; the entity refuses and renaming is never
    // reached.
    EXPECT_EQ(node->SetKind(ENDPOINT_KIND_HDMI), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(uacHal->m_named.empty());
    EXPECT_EQ(DeviceOutputCode(), CODE_SPK);
    node->Release();
}

TEST_F(OutputTypeSwitch, APersistedKindIsRestoredOnlyWhenTheTerminalOffersIt)
{
    // The stored kind is read by Init.
    Store(u"Unit09_", Bytes(ENDPOINT_KIND_SPDIF));
    COutputTypeSelectorNode* node = MakeSelector();
    EXPECT_EQ(DeviceOutputCode(), CODE_SPK) << "Init sends nothing";
    // ApplyAll sends the stored SPDIF.
    EXPECT_EQ(node->ApplyAll(), STATUS_SUCCESS);
    EXPECT_EQ(DeviceOutputCode(), CODE_SPDIF);
    node->Release();

    // A kind stored for a terminal that no longer has it would fail ApplyAll and with it the device's start.
    outputTerminal->SetKind(ENDPOINT_KIND_SPK);
    // The terminal is on SPK, and HDMI, a kind it lacks, is stored.
    Store(u"Unit09_", Bytes(ENDPOINT_KIND_HDMI));
    node = MakeSelector();
    // The stored kind the terminal lacks is dropped, so the node answers the terminal's SPK.
    EXPECT_EQ(EndpointKind(node), static_cast<ULONG>(ENDPOINT_KIND_SPK));
    EXPECT_EQ(node->ApplyAll(), STATUS_SUCCESS);
    node->Release();
}

TEST_F(OutputTypeSwitch, RefreshFollowsADeviceThatSwitchedByItself)
{
    std::vector<std::string> log;
    COutputTypeSelectorNode* node = MakeSelector();
    CRecordingListener* listener = MakeListener(&log, "l");
    node->AddListener(listener);

    // No change on the device, so nothing is renamed.
    EXPECT_EQ(node->Refresh(), STATUS_SUCCESS);
    EXPECT_TRUE(uacHal->m_named.empty());

    // The vendor request writes the SPDIF code as two bytes, low byte first; the terminal picks it
    // up on SyncWithDevice.
    vendor.Set(3, 0x0800, {CODE_SPDIF & 0xFF, CODE_SPDIF >> 8});
    ASSERT_EQ(outputTerminal->SyncWithDevice(), STATUS_SUCCESS);
    EXPECT_EQ(node->Refresh(), STATUS_SUCCESS);
    // The rename uses terminal id 3, as with SetKind.
    EXPECT_EQ(uacHal->m_named, std::vector<ULONG>{3});
    EXPECT_EQ(log, std::vector<std::string>{"l:kind(3,cb)"});
    // A switch found by Refresh is persisted like one made by SetKind.
    EXPECT_EQ(Stored(u"Unit09_"), Bytes(ENDPOINT_KIND_SPDIF));

    // A failing kind query on the terminal makes Refresh fail.
    outputTerminal->m_kindStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(node->Refresh(), STATUS_UNSUCCESSFUL);
    node->Release();
    listener->Release();
}

TEST_F(BoundTopologyNodes, ClockNodeBindsItsRatesAndAsksTheEntity)
{
    // Clock entity offering three rates.
    auto* entity = new (NonPagedPoolNx, kTag) CTestClock(20, {44100, 48000, 96000});
    entity->AddRef();
    auto* node = Make<CClockNode>(4u);
    ASSERT_EQ(node->Init(static_cast<CUacEntity*>(entity)), STATUS_SUCCESS);
    ULONG rates[3] = {}, room = 3;
    // The rates come back in the entity's order.
    EXPECT_EQ(node->GetSampleRates(&room, rates), STATUS_SUCCESS);
    EXPECT_EQ(rates[2], 96000u);
    EXPECT_EQ(node->SetSampleRate(48000), STATUS_SUCCESS);
    // The rate is forwarded to the entity.
    EXPECT_EQ(entity->m_rate, 48000u);
    // The entity's next set fails.
    entity->m_setStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(node->SetSampleRate(96000), STATUS_UNSUCCESSFUL);
    ULONG rate = 0;
    node->GetSampleRate(&rate);
    EXPECT_EQ(rate, 48000u) << "a refused rate is not cached";
    BYTE valid = 1;
    EXPECT_EQ(node->GetClockValid(&valid), STATUS_SUCCESS);
    EXPECT_EQ(valid, 0) << "the entity's answer, not the base's 1";
    node->Release();
    entity->Release();

    // Each case gives how many rates the entity reports, the status of its rate count and the
    // expected Init result: 31 rates are more than the node takes, 30 fit, none is an error, and a
    // failed count gives STATUS_UNSUCCESSFUL.
    struct Case {
        ULONG rates;
        NTSTATUS countStatus;
        NTSTATUS expected;
    } cases[] = {{31, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES},
                 {30, STATUS_SUCCESS, STATUS_SUCCESS},
                 {0, STATUS_SUCCESS, STATUS_UNSUCCESSFUL},
                 {2, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL}};
    for (const Case& c : cases) {
        // c.rates copies of 48000.
        auto* clock = new (NonPagedPoolNx, kTag) CTestClock(20, std::vector<ULONG>(c.rates, 48000));
        clock->AddRef();
        clock->m_countStatus = c.countStatus;
        auto* bound = Make<CClockNode>(4u);
        EXPECT_EQ(bound->Init(static_cast<CUacEntity*>(clock)), c.expected) << c.rates << " rates";
        bound->Release();
        clock->Release();
    }
}

TEST_F(BoundTopologyNodes, CustomNodeRaisesItsChangeFlagsOnEveryWrite)
{
    // The device's AGC on channel 1 is set to 1 before Init reads it.
    feature->SetCurrent(CS_AGC, 1, 1);
    auto* node = Make<CCustomNode>(12u);
    ASSERT_EQ(node->Init(FeatureEntity(), CS_AGC, fdo), STATUS_SUCCESS);
    BYTE on = 0;
    node->GetValue(&on);
    EXPECT_EQ(on, 1) << "the device's value";
    // Both change flags are down after Init.
    EXPECT_EQ(node->ChangeFlagA() | node->ChangeFlagB(), 0);
    // A custom node reports one source.
    EXPECT_EQ(node->GetSourceCount(), 1u);

    // The device refuses: both flags are up all the same, the old value stays and the failure is returned.
    feature->StallRequests(sim::FeatureUnitControls::SET_CUR);
    EXPECT_EQ(node->SetValue(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node->ChangeFlagA(), 1);
    EXPECT_EQ(node->ChangeFlagB(), 1);
    node->GetValue(&on);
    EXPECT_EQ(on, 1);
    // A refused write is not persisted.
    EXPECT_FALSE(Stored(u"Unit12_").has_value());
    feature->ClearStalls();

    EXPECT_EQ(node->SetValue(0), STATUS_SUCCESS);
    // A granted write reaches the device and the registry.
    EXPECT_EQ(feature->Current(CS_AGC, 1), 0);
    EXPECT_EQ(Stored(u"Unit12_"), std::vector<uint8_t>{0});

    // The device changes by itself.
    feature->SetCurrent(CS_AGC, 1, 1);
    EXPECT_EQ(node->Refresh(), STATUS_SUCCESS);
    node->GetValue(&on);
    EXPECT_EQ(on, 1);
    // Refresh persists what it read.
    EXPECT_EQ(Stored(u"Unit12_"), std::vector<uint8_t>{1});
    // A null out pointer is refused.
    EXPECT_EQ(node->GetValue(nullptr), STATUS_INVALID_PARAMETER);
    node->Release();

    // The persisted value lies over the device's; ApplyAll sends it.
    auto* restored = Make<CCustomNode>(12u);
    // Stored after the node is made but before Init, which reads it.
    Store(u"Unit12_", {0});
    ASSERT_EQ(restored->Init(FeatureEntity(), CS_AGC, fdo), STATUS_SUCCESS);
    EXPECT_EQ(restored->ApplyAll(), STATUS_SUCCESS);
    EXPECT_EQ(feature->Current(CS_AGC, 1), 0);

    // Its stream part keeps the format for the effect subclasses and does nothing to the data.
    IStreamProcessingNode* processing = nullptr;
    // The custom node also answers IStreamProcessingNode.
    ASSERT_EQ(restored->QueryInterface(IID_IStreamProcessingNode, reinterpret_cast<PVOID*>(&processing)), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.nChannels = 2;
    EXPECT_EQ(processing->SetFormat(&format), STATUS_SUCCESS);
    float plane[4] = {1, 1, 1, 1};
    float* planes[1] = {plane};
    // One plane of four samples comes out as it went in.
    EXPECT_EQ(processing->Process(&format, planes, 4), STATUS_SUCCESS);
    EXPECT_EQ(plane[3], 1.0f);
    // SetDspByte is not implemented on the custom node.
    EXPECT_EQ(processing->SetDspByte(1), STATUS_NOT_IMPLEMENTED);
    processing->Release();
    restored->Release();
}

// Every allocation of every Init failing in turn: the node reports it (or copes) and leaks nothing.
TEST_F(BoundTopologyNodes, InitSurvivesEveryFailedAllocation)
{
    // The output terminal's type 1 gets one jack, so its Init has a jack list to copy.
    outputTerminal->Types()[1].jacks = {Jack(3, 1)};
    // A stored selector input gives the selector's Init a registry value to read.
    Store(u"Unit07_", Bytes(2));
    auto* clockEntity = new (NonPagedPoolNx, kTag) CTestClock(20, {44100, 48000});
    clockEntity->AddRef();
    // The deleter releases the reference taken by the AddRef below.
    std::unique_ptr<CTestUacHal, void (*)(CTestUacHal*)> uacHal(new (NonPagedPoolNx, kTag) CTestUacHal(),
                                                                [](CTestUacHal* h) { h->Release(); });
    uacHal->AddRef();
    // One Init per node kind; each hands its node out through out before Init runs, so the loop
    // can release it whatever the result.
    const std::vector<std::function<NTSTATUS(ITopoNode**)>> inits = {
        [&](ITopoNode** out) { auto* n = Make<CInputTerminalNode>(1u); *out = n; return n->Init(TerminalEntity(), nullptr); },
        [&](ITopoNode** out) { auto* n = Make<COutputTerminalNode>(1u, 1u); *out = n; return n->Init(TerminalEntity(), nullptr); },
        [&](ITopoNode** out) { auto* n = Make<CMixerNode>(1u); *out = n; return n->Init(SelectorEntity()); },
        [&](ITopoNode** out) { auto* n = Make<CSelectorNode>(7u); *out = n; return n->Init(SelectorEntity(), fdo); },
        [&](ITopoNode** out) {
            auto* n = Make<COutputTypeSelectorNode>(9u);
            *out = n;
            return n->Init(TerminalEntity(), fdo, static_cast<IUacHal*>(uacHal.get()));
        },
        [&](ITopoNode** out) { auto* n = Make<CClockNode>(1u); *out = n; return n->Init(static_cast<CUacEntity*>(clockEntity)); },
        [&](ITopoNode** out) { auto* n = Make<CCustomNode>(1u); *out = n; return n->Init(FeatureEntity(), CS_AGC, fdo); },
        [&](ITopoNode** out) { auto* n = Make<CSoftVolumeNode>(1u); *out = n; return n->Init(FeatureEntity(), CS_VOLUME, fdo); },
    };
    for (size_t which = 0; which < inits.size(); ++which) {
        // Fails allocation 2, 3 and so on in turn, until an Init makes fewer allocations than n +
        // 1 and none fails.
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "node " << which << ", allocation " << n);
            ITopoNode* node = nullptr;
            // Comparing the verifier's failure count before and after tells whether the chosen
            // allocation was reached.
            const uint64_t failedBefore = platform::verifier::FailedAllocations();
            platform::verifier::FailAllocationNumber(n + 1);  // the node object itself is the first allocation
            NTSTATUS status = inits[which](&node);
            const bool failedOne = platform::verifier::FailedAllocations() != failedBefore;
            platform::verifier::ClearFaults();
            // Out of memory shows as STATUS_INSUFFICIENT_RESOURCES or STATUS_UNSUCCESSFUL, or the
            // node copes and succeeds.
            EXPECT_TRUE(NT_SUCCESS(status) || status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL)
                << std::hex << status;
            // The node is released whether its Init failed or not.
            node->Release();
            // No fault fired, so Init ran with every allocation granted and the loop for this node
            // ends.
            if (!failedOne) {
                EXPECT_EQ(status, STATUS_SUCCESS) << "with every allocation granted";
                break;
            }
        }
    }
    // The clock entity outlives every clock node made above.
    clockEntity->Release();
}

}  // namespace
