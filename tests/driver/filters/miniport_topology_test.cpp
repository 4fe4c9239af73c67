// The topology filter's description: pins, nodes and connections built from the HAL's node graph.
#include <cstring>
#include <tuple>

#include "platform/host/verifier.h"
#include "topology_fixture.h"

namespace {

using Connection = std::tuple<ULONG, ULONG, ULONG, ULONG>;
// Stands for the filter itself at either end of a connection tuple, so {F, 1, ...} reads as filter
// pin 1 and {0, 0, ...} as node 0's pin 0.
constexpr ULONG F = PCFILTER_NODE;

// Copies the description's ConnectionCount entries into (FromNode, FromNodePin, ToNode, ToNodePin)
// tuples, keeping the array order, so a whole wiring can be compared with one EXPECT_EQ. Because
// the vectors are compared whole, the order of the connections is checked along with their
// content.
std::vector<Connection> Connections(const PCFILTER_DESCRIPTOR* d)
{
    std::vector<Connection> out;
    for (ULONG i = 0; i < d->ConnectionCount; ++i) {
        const auto& c = d->Connections[i];
        out.emplace_back(c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin);
    }
    return out;
}

TEST_F(TopologyTest, RenderChainBecomesTwoBridgePinsAndAChainOfNodes)
{
    RenderChain();
    // Start has to succeed before the description is read, so its status and the pointer are
    // asserted: a failure stops the test instead of dereferencing a null description.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* d = Description();
    ASSERT_NE(d, nullptr);
    // The element sizes are checked against fixed byte counts, so any change to the descriptor
    // layouts the filter reports shows up here.
    EXPECT_EQ(d->PinSize, 112u);
    EXPECT_EQ(d->NodeSize, 32u);
    ASSERT_EQ(d->CategoryCount, 3u);
    EXPECT_EQ(d->Categories[2], sim::KSCATEGORY_ControlPanelEnum);
    EXPECT_EQ(d->AutomationTable->PropertyCount, 5u);

    // Pin 0 takes data in under the generic audio category. Pin 1 sends it out under the speaker
    // category and has no name, so its Name stays null.
    ASSERT_EQ(d->PinCount, 2u);
    EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(*d->Pins[0].KsPinDescriptor.Category, KSCATEGORY_AUDIO);
    EXPECT_EQ(d->Pins[1].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(*d->Pins[1].KsPinDescriptor.Category, KSNODETYPE_SPEAKER);
    EXPECT_EQ(d->Pins[1].KsPinDescriptor.Name, nullptr);
    // The input pin's only data range is a bare 64-byte range of analog sub-format, with no audio
    // limits in it.
    EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataRanges[0]->FormatSize, 64u);
    EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);

    // Node ids run against the HAL's order: the mute is node 0, the volume node 1.
    ASSERT_EQ(d->NodeCount, 2u);
    EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_MUTE);
    EXPECT_EQ(*d->Nodes[1].Type, KSNODETYPE_VOLUME);
    EXPECT_EQ(d->Nodes[1].Name, nullptr);
    // In the reverse of their creation, which walks up from the output pin.
    EXPECT_EQ(Connections(d), (std::vector<Connection>{{0, 0, F, 1}, {1, 0, 0, 1}, {F, 0, 1, 1}}));

    PWSTR name = nullptr;
    // GetName hands back a pointer to the filter's own name rather than filling a caller buffer,
    // and that same pointer is later passed to RegisterFilter.
    ASSERT_EQ(info->GetName(&name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"GlobalTopo");
    // FindBridgePin is in-out: it takes a HAL unit id and overwrites it with the pin index, so
    // unit 4 here becomes pin 1, the output pin.
    ULONG pin = 4;
    EXPECT_EQ(info->FindBridgePin(&pin), STATUS_SUCCESS);
    EXPECT_EQ(pin, 1u);
    pin = 2;  // a volume node is no terminal
    EXPECT_EQ(info->FindBridgePin(&pin), STATUS_UNSUCCESSFUL);
    // On failure the value is set to 0 rather than left at 2, so a caller must check the status
    // before using the pin.
    EXPECT_EQ(pin, 0u);
    EXPECT_EQ(info->GetName(nullptr), STATUS_INVALID_PARAMETER);

    // The control panel finds the filter once it is registered as a subdevice.
    ASSERT_EQ(platform::ks::RegisterFilter(fdo, name, port), STATUS_SUCCESS);
    // Exactly one filter is expected, listed under the same name that GetName returned.
    auto filters = sim::ControlPanel::FindFilters(fdo);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].name, u"GlobalTopo");
}

TEST_F(TopologyTest, StreamingTerminalsComeFirstInReverseOrder)
{
    // Traced through the table below: the streaming input terminals 2 and 4 take pins 0 and 1 in
    // the reverse of their HAL order, so 4 comes first. The other terminals then follow in HAL
    // order: output 1 becomes pin 2 and microphone 3 becomes pin 3.
    hal->Add(1, NODE_KIND_OUTPUT_TERMINAL, {2}, ENDPOINT_KIND_SPK);
    hal->Add(2, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
    hal->Add(3, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_MIC);
    hal->Add(5, NODE_KIND_CLOCK);
    hal->Add(4, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
    // Add returns the fake node, so its terminal flag can be cleared after creation. Unit 6 then
    // gets no pin, and the four expected pins come from units 1 to 4.
    hal->Add(6, NODE_KIND_INPUT_TERMINAL)->terminal = false;  // no terminal interface: skipped
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* d = Description();
    ASSERT_EQ(d->PinCount, 4u);
    // Each row is {HAL unit id, expected pin index}. The id is written into pin before each call
    // because FindBridgePin overwrites it.
    const ULONG expected[][2] = {{4, 0}, {2, 1}, {1, 2}, {3, 3}};
    for (const auto& e : expected) {
        ULONG pin = e[0];
        EXPECT_EQ(info->FindBridgePin(&pin), STATUS_SUCCESS);
        EXPECT_EQ(pin, e[1]) << "unit " << e[0];
    }
    EXPECT_EQ(d->NodeCount, 0u);  // the clock has no place in the description
    // With no nodes the Nodes array is null, not an empty allocation.
    EXPECT_EQ(d->Nodes, nullptr);
    // The input terminal wired straight to the output: one pin-to-pin connection.
    EXPECT_EQ(Connections(d), (std::vector<Connection>{{F, 1, F, 2}}));
}

TEST_F(TopologyTest, SelectorsMixersAndSharedPaths)
{
    hal->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_LINE);
    hal->Add(2, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_MIC);
    hal->Add(3, NODE_KIND_VOLUME, {1});
    hal->Add(4, NODE_KIND_MIXER, {3, 3});      // fed twice from the same path
    hal->Add(5, NODE_KIND_SELECTOR, {4, 2});   // a MUX: inputs 1 and 2 in source order
    hal->Add(6, NODE_KIND_SELECTOR, {5});      // a single source: DEV_SPECIFIC
    hal->Add(7, NODE_KIND_OUTPUT_TERMINAL, {6}, ENDPOINT_KIND_HP);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* d = Description();
    ASSERT_EQ(d->NodeCount, 4u);  // node ids: 6 -> 0, 5 -> 1, 4 -> 2, 3 -> 3
    // A selector with one source becomes a device-specific node whose Name is also the
    // device-specific GUID. A selector with two sources becomes a MUX. Both get an automation
    // table with no events.
    EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_DEV_SPECIFIC);
    EXPECT_EQ(*d->Nodes[0].Name, KSNODETYPE_DEV_SPECIFIC);
    EXPECT_EQ(d->Nodes[0].AutomationTable->EventCount, 0u);
    EXPECT_EQ(*d->Nodes[1].Type, KSNODETYPE_MUX);
    EXPECT_EQ(d->Nodes[1].AutomationTable->EventCount, 0u);
    EXPECT_EQ(*d->Nodes[2].Type, KSNODETYPE_SUM);
    // The SUM node has no automation table at all, while the volume node (node 3) has a table with
    // one event.
    EXPECT_EQ(d->Nodes[2].AutomationTable, nullptr);
    EXPECT_EQ(d->Nodes[3].AutomationTable->EventCount, 1u);
    EXPECT_EQ(*d->Pins[2].KsPinDescriptor.Category, KSNODETYPE_HEADPHONES);
    // Traced: node 0 feeds headphone pin 2, and the MUX (node 1) feeds node 0's input 1. The mic
    // (pin 1) enters the MUX at input 2 and the mixer (node 2) at input 1. Node 3 reaches the
    // mixer on both inputs 2 and 1, once for each entry of {3, 3}, and line pin 0 feeds node 3's
    // input 1. Inputs are numbered from 1 in the order the sources are listed.
    EXPECT_EQ(Connections(d), (std::vector<Connection>{{0, 0, F, 2},
                                                       {1, 0, 0, 1},
                                                       {F, 1, 1, 2},
                                                       {2, 0, 1, 1},
                                                       {3, 0, 2, 2},
                                                       {3, 0, 2, 1},
                                                       {F, 0, 3, 1}}));
}

TEST_F(TopologyTest, NodeKindsMapToTypesAndNames)
{
    // The two custom rows use distinct GUIDs, which shows that a custom node's name comes from the
    // node itself, not from its kind.
    const GUID customA = {0xA1, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const GUID customB = {0xB2, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    struct Row {
        ULONG kind;
        const GUID* type;
        const GUID* name;
    } rows[] = {
        {NODE_KIND_AGC, &KSNODETYPE_AGC, nullptr},
        {NODE_KIND_LOUDNESS, &KSNODETYPE_LOUDNESS, nullptr},
        {NODE_KIND_GAIN_PAD, &KSNODETYPE_DEV_SPECIFIC, &EFFECT_GAIN_PAD},
        {NODE_KIND_BASS, &KSNODETYPE_TONE, &KSAUDFNAME_BASS},
        {NODE_KIND_MID, &KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE},
        {NODE_KIND_TREBLE, &KSNODETYPE_TONE, &KSAUDFNAME_TREBLE},
        {NODE_KIND_OUTPUT_TYPE_SELECTOR, &KSNODETYPE_DEV_SPECIFIC, &EFFECT_OUTPUT_TYPE_SELECTOR},
        {NODE_KIND_VENDOR_SWITCH, &KSNODETYPE_DEV_SPECIFIC, &EFFECT_VENDOR_SWITCH},
        {NODE_KIND_HAL_SWITCH, &KSNODETYPE_DEV_SPECIFIC, &EFFECT_HAL_SWITCH},
        {NODE_KIND_CUSTOM, &KSNODETYPE_DEV_SPECIFIC, &customA},
        {NODE_KIND_CUSTOM, &KSNODETYPE_DEV_SPECIFIC, &customB},
    };
    const ULONG n = ARRAYSIZE(rows);
    hal->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
    for (ULONG i = 0; i < n; ++i) {
        // The nodes form one chain: row 0 (unit 10) reads from streaming input 1 and each later
        // row reads from the one before. Every kind therefore lies on the path to output terminal
        // 2, which is added below.
        FakeNode* node = hal->Add(10 + i, rows[i].kind, {i == 0 ? 1 : 10 + i - 1});
        // Only the custom rows set the fake's name; rows are picked by the address of their name
        // GUID, not by its value.
        if (rows[i].name == &customA || rows[i].name == &customB) {
            node->name = *rows[i].name;
        }
    }
    hal->Add(2, NODE_KIND_OUTPUT_TERMINAL, {10 + n - 1}, ENDPOINT_KIND_SPK);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* d = Description();
    ASSERT_EQ(d->NodeCount, n);
    for (ULONG i = 0; i < n; ++i) {
        // Node ids run against HAL order, so row i is node n - 1 - i. With n = 11, the AGC row
        // (unit 10) is node 10 and the second custom row is node 0.
        const PCNODE_DESCRIPTOR& node = d->Nodes[n - 1 - i];
        EXPECT_EQ(*node.Type, *rows[i].type) << "kind " << rows[i].kind;
        if (rows[i].name == nullptr) {
            EXPECT_EQ(node.Name, nullptr) << "kind " << rows[i].kind;
        } else {
            ASSERT_NE(node.Name, nullptr);
            EXPECT_EQ(*node.Name, *rows[i].name) << "kind " << rows[i].kind;
        }
    }
}

// One parameter row holds the HAL endpoint kind and whether the terminal under test is an output.
// It also says whether the kernel reports a Windows 10 version rather than XP, and gives the
// expected pin category and name, null when no name is expected.
struct PinCase {
    ULONG endpointKind;
    bool output;
    bool vista;
    const GUID* category;
    const GUID* name;
};

class PinNames : public TopologyTest, public testing::WithParamInterface<PinCase> {};

// These are the expected default pin names. The settings test below also expects kSpdifOutName
// when no setting overrides it.
DEFINE_GUID(kAuxName, 0x5F4BB488, 0xA646, 0x408A, 0x92, 0x65, 0x86, 0x47, 0xF9, 0xC3, 0x74, 0xD4);
DEFINE_GUID(kStereoMixName, 0x8C5716E6, 0xC984, 0x492E, 0xA2, 0xFB, 0x13, 0x85, 0xF2, 0xD0, 0xF3, 0xC9);
DEFINE_GUID(kHdmiName, 0x387BFC03, 0xE7EF, 0x4901, 0x86, 0xE0, 0x35, 0xB7, 0xC3, 0x2B, 0x00, 0xEF);
DEFINE_GUID(kSpdifOutName, 0x12C15946, 0xBA58, 0x42C1, 0x9F, 0x11, 0x83, 0x41, 0xE2, 0x19, 0x86, 0x22);
DEFINE_GUID(kSpdifInName, 0x017D895C, 0x7AE7, 0x4F4D, 0xB7, 0x8C, 0xCD, 0x1F, 0xFC, 0x0C, 0xE7, 0x76);

TEST_P(PinNames, CategoryAndNameByEndpointKind)
{
    const PinCase& c = GetParam();
    // The version changes some results: in the table below, AUX and STEREOMIX pins get a name only
    // on the newer version, and STEREOMIX's category differs between the two.
    kernel->SetNtddiVersion(c.vista ? NTDDI_WIN10 : NTDDI_WINXP);
    // Pin 0: a streaming input feeding the output directly; pin 1: the terminal under test.
    if (c.output) {
        hal->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
        hal->Add(2, NODE_KIND_OUTPUT_TERMINAL, {1}, c.endpointKind);
    } else {
        hal->Add(1, NODE_KIND_OUTPUT_TERMINAL, {2}, ENDPOINT_KIND_STREAM);
        hal->Add(2, NODE_KIND_INPUT_TERMINAL, {}, c.endpointKind);
    }
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const KSPIN_DESCRIPTOR& pin = Description()->Pins[1].KsPinDescriptor;
    EXPECT_EQ(*pin.Category, *c.category);
    if (c.name == nullptr) {
        EXPECT_EQ(pin.Name, nullptr);
    } else {
        ASSERT_NE(pin.Name, nullptr);
        EXPECT_EQ(*pin.Name, *c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PinNames,
    testing::Values(PinCase{ENDPOINT_KIND_FHP, true, true, &KSNODETYPE_HEADPHONES, nullptr},
                    PinCase{ENDPOINT_KIND_SPDIF, true, true, &KSNODETYPE_SPDIF_INTERFACE, &kSpdifOutName},
                    PinCase{ENDPOINT_KIND_SPDIF, false, true, &KSNODETYPE_SPDIF_INTERFACE, &kSpdifInName},
                    PinCase{ENDPOINT_KIND_HDMI, true, true, &KSNODETYPE_HDMI_INTERFACE, &kHdmiName},
                    PinCase{ENDPOINT_KIND_LINE, false, true, &KSNODETYPE_LINE_CONNECTOR, nullptr},
                    PinCase{ENDPOINT_KIND_AUX, false, true, &KSNODETYPE_ANALOG_CONNECTOR, &kAuxName},
                    PinCase{ENDPOINT_KIND_AUX, false, false, &KSNODETYPE_ANALOG_CONNECTOR, nullptr},
                    PinCase{ENDPOINT_KIND_STEREOMIX, false, true, &KSNODETYPE_ANALOG_CONNECTOR, &kStereoMixName},
                    PinCase{ENDPOINT_KIND_STEREOMIX, false, false, &KSAUDFNAME_STEREO_MIX, nullptr},
                    PinCase{ENDPOINT_KIND_SPEAKERPHONE, false, true, &KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION,
                            nullptr}));

TEST_F(TopologyTest, PinNamesReadFromSettingsAreKeptPerPin)
{
    // The name GUIDs differ only in their first field, so swapped names between pins still show.
    const GUID in3 = {0x33, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID in2 = {0x22, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID line = {0x44, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The value name ends in the pin index, not the HAL unit id: unit 3 is pin 2 and reads
    // SpdifInName_02, unit 4 (pin 3) reads _03, and unit 5 (pin 4) reads LineInName_04. Writing
    // the settings in another order does not change the result.
    SetSetting(u"SpdifInName_03", in3);
    SetSetting(u"SpdifInName_02", in2);
    SetSetting(u"LineInName_04", line);
    hal->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
    hal->Add(2, NODE_KIND_OUTPUT_TERMINAL, {1}, ENDPOINT_KIND_SPDIF);  // "SpdifOutName" absent: the default
    hal->Add(3, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_SPDIF);
    hal->Add(4, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_SPDIF);
    hal->Add(5, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_LINE);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* d = Description();
    ASSERT_EQ(d->PinCount, 5u);
    EXPECT_EQ(*d->Pins[1].KsPinDescriptor.Name, kSpdifOutName);
    EXPECT_EQ(*d->Pins[2].KsPinDescriptor.Name, in2);
    EXPECT_EQ(*d->Pins[3].KsPinDescriptor.Name, in3);
    EXPECT_EQ(*d->Pins[4].KsPinDescriptor.Name, line);
}

TEST_F(TopologyTest, GraphsThatCannotBeDescribedFailInit)
{
    // Each case builds a graph through a lambda on the fake HAL and names the status that Start
    // must return for it.
    struct Case {
        const char* what;
        std::function<void(FakeHal*)> build;
        NTSTATUS status;
    } cases[] = {
        {"a Rec terminal",
         [](FakeHal* h) {
             h->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_REC);
             h->Add(2, NODE_KIND_OUTPUT_TERMINAL, {1}, ENDPOINT_KIND_SPK);
         },
         STATUS_INVALID_PARAMETER},
        {"a node of kind 14",
         [](FakeHal* h) {
             h->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
             h->Add(2, 14, {1});
             h->Add(3, NODE_KIND_OUTPUT_TERMINAL, {2}, ENDPOINT_KIND_SPK);
         },
         STATUS_INVALID_PARAMETER},
        {"no output terminal",
         [](FakeHal* h) {
             h->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
             h->Add(2, NODE_KIND_VOLUME, {1});
         },
         STATUS_UNSUCCESSFUL},
        {"a source that is neither pin nor node",
         [](FakeHal* h) {
             h->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
             h->Add(2, NODE_KIND_VOLUME, {9});
             h->Add(3, NODE_KIND_OUTPUT_TERMINAL, {2}, ENDPOINT_KIND_SPK);
         },
         STATUS_UNSUCCESSFUL},
        {"a cycle",
         [](FakeHal* h) {
             h->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
             h->Add(2, NODE_KIND_VOLUME, {3});
             h->Add(3, NODE_KIND_MUTE, {2});
             h->Add(4, NODE_KIND_OUTPUT_TERMINAL, {3}, ENDPOINT_KIND_SPK);
         },
         STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Releases and clears the previous case's nodes, so each graph is built from an empty HAL.
        for (ITopoNode* n : hal->nodes) n->Release();
        hal->nodes.clear();
        c.build(hal);
        EXPECT_EQ(Start(), c.status);
        PPCFILTER_DESCRIPTOR d = nullptr;
        PMINIPORT miniport = nullptr;
        ASSERT_EQ(info->QueryInterface(IID_IMiniport, reinterpret_cast<PVOID*>(&miniport)), STATUS_SUCCESS);
        // After a failed Start the miniport gives STATUS_DEVICE_CONFIGURATION_ERROR instead of a
        // partial description.
        EXPECT_EQ(miniport->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
        miniport->Release();
        // The failed miniport gives back the HAL at once, and its destructor releases nothing twice.
        EXPECT_EQ(hal->References(), 1);
        EXPECT_EQ(hal->registrations, 0);
        // Drops this case's miniport and port before the next case starts.
        info->Release();
        info = nullptr;
        port->Release();
        port = nullptr;
    }
}

TEST_F(TopologyTest, ANodeWithoutSourcesStaysUnconnectedInsteadOfFailingTheFilter)
{
    // Selector 2 has no sources, so it gets no incoming connection. Its output to pin 1 is still
    // described, and filter pin 0 is left unconnected.
    hal->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
    hal->Add(2, NODE_KIND_SELECTOR, {});
    hal->Add(3, NODE_KIND_OUTPUT_TERMINAL, {2}, ENDPOINT_KIND_SPK);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Connections(Description()), (std::vector<Connection>{{0, 0, F, 1}}));
}

TEST_F(TopologyTest, PoolExhaustionAnywhereInInitFailsCleanly)
{
    RenderChain();
    hal->Add(5, NODE_KIND_OUTPUT_TERMINAL, {1}, ENDPOINT_KIND_SPDIF);
    // Each pass rebuilds the port and fails the n-th pool allocation, for n = 1, 2 and so on. The
    // loop ends on the first pass where Start makes fewer than n allocations.
    for (uint64_t n = 1;; ++n) {
        ASSERT_EQ(platform::ks::NewPortTopology(&port), STATUS_SUCCESS);
        const uint64_t failedBefore = platform::verifier::FailedAllocations();
        platform::verifier::FailAllocationNumber(n);
        NTSTATUS status = Start();
        // hit says whether the armed failure was reached during Start.
        const bool hit = platform::verifier::FailedAllocations() != failedBefore;
        platform::verifier::ClearFaults();
        // Every object that could hold the HAL is dropped here, so the reference count check below
        // covers both failed and successful passes.
        panel.reset();
        if (info != nullptr) {
            info->Release();
            info = nullptr;
        }
        platform::ks::ReleaseMiniport(port);
        port->Release();
        port = nullptr;
        EXPECT_EQ(hal->References(), 1) << "allocation " << n;
        // If no failure was injected, Start made all its allocations and must have succeeded;
        // every smaller n has already been tried.
        if (!hit) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        // A pin name that cannot be read from "Settings" (the registry key objects or the read's buffer) keeps its
        // default; every other failure fails Init.
        const ULONG tag = platform::verifier::LastFailedTag();
        if (tag == MakePoolTag('h', 'l', 'e', 'p') || tag == MakePoolTag('P', 'c', 'R', 'k')) {
            EXPECT_EQ(status, STATUS_SUCCESS) << "allocation " << n;
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n << " tag "
                                                             << platform::verifier::TagText(tag);
        }
        // Limits the loop to 200 passes, so a Start that keeps allocating fails the test instead
        // of looping on.
        ASSERT_LT(n, 200u);
    }
}

TEST_F(TopologyTest, PowerNotificationsKeepOnlyDeviceStates)
{
    RenderChain();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PPOWERNOTIFY power = nullptr;
    ASSERT_EQ(info->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&power)), STATUS_SUCCESS);
    // Casts the interface to the concrete class to read the stored power state.
    auto* miniport = static_cast<CMiniportTopology*>(power);
    const struct {
        DEVICE_POWER_STATE in;
        DEVICE_POWER_STATE kept;
    } steps[] = {{PowerDeviceD3, PowerDeviceD3}, {PowerDeviceUnspecified, PowerDeviceD3},
                 {PowerDeviceMaximum, PowerDeviceD3}, {PowerDeviceD0, PowerDeviceD0}};
    for (const auto& s : steps) {
        POWER_STATE state;
        state.DeviceState = s.in;
        power->PowerChangeNotify(state);
        EXPECT_EQ(miniport->GetPowerState(), s.kept);
    }
    power->Release();
    PVOID other = nullptr;
    // The miniport does not offer IPortEvents, and on refusal it clears the out pointer.
    EXPECT_EQ(info->QueryInterface(IID_IPortEvents, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
}

}  // namespace
