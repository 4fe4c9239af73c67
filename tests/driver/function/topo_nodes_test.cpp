// Generic terminal, mixer, selector, output-type selector, clock and custom nodes: what Init accepts, the kind
// and jack records, the mixer's stereo-mix terminal mode, the order in which listeners hear a change, and the
// clock's bound on its rates.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/function/test_node_doubles.h"
#include "function/topo_clock_node.h"
#include "function/topo_custom_node.h"
#include "function/topo_mixer_node.h"
#include "function/topo_output_type_selector_node.h"
#include "function/topo_selector_node.h"
#include "function/topo_terminal_node.h"
#include "platform/host/verifier.h"
#include "support/kernel_fixture.h"

namespace {

// Builds a node in nonpaged pool, passing a null outer unknown ahead of the test's arguments. It
// then takes the one reference that the test gives back with Release.
template <class T, class... Args>
T* Make(Args... args)
{
    T* node = new (NonPagedPoolNx, kDoubleTag) T(nullptr, args...);
    node->AddRef();
    return node;
}

// A connected jack with only its channel mapping and color set; every other field stays zero.
JackRecord Jack(ULONG mapping, ULONG color)
{
    JackRecord jack = {};
    jack.ChannelMapping = mapping;
    jack.Color = color;
    jack.IsConnected = 1;
    return jack;
}

using GenericNodes = KernelTest;

TEST_F(GenericNodes, TerminalsTakeOneToFiveKindsAndTheirJacks)
{
    // Six kinds, one more than a terminal accepts, so the six-kind case can pass the same array.
    const ULONG kinds[6] = {ENDPOINT_KIND_SPK, ENDPOINT_KIND_HP, ENDPOINT_KIND_SPDIF, ENDPOINT_KIND_LINE,
                            ENDPOINT_KIND_HDMI, ENDPOINT_KIND_FHP};
    const JackRecord jacks[2] = {Jack(3, 0x00FF00), Jack(12, 0x0000FF)};
    // Each case runs through both terminals. One kind, and five kinds with two jacks, succeed. No
    // kinds, six kinds, a null kind array, or a jack count with null jacks are rejected.
    struct Case {
        ULONG kindCount;
        const ULONG* kinds;
        ULONG jackCount;
        const JackRecord* jacks;
        NTSTATUS expected;
    } cases[] = {
        {1, kinds, 0, nullptr, STATUS_SUCCESS},  {5, kinds, 2, jacks, STATUS_SUCCESS},
        {0, kinds, 0, nullptr, STATUS_INVALID_PARAMETER}, {6, kinds, 0, nullptr, STATUS_INVALID_PARAMETER},
        {2, nullptr, 0, nullptr, STATUS_INVALID_PARAMETER}, {2, kinds, 1, nullptr, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kindCount << " kinds, " << c.jackCount << " jacks");
        auto* input = Make<CTopoInputTerminalNode>(3u);
        auto* output = Make<CTopoOutputTerminalNode>(4u);
        EXPECT_EQ(input->Init(c.kindCount, c.kinds, c.jackCount, c.jacks), c.expected);
        // The output terminal takes a source id first, here 2, which GetSources returns. The input
        // terminal has no source at all.
        EXPECT_EQ(output->Init(2, c.kindCount, c.kinds, c.jackCount, c.jacks), c.expected);
        if (NT_SUCCESS(c.expected)) {
            ULONG count = 0, current = 99, got[5] = {};
            output->GetKindCount(&count);
            // The cast picks the terminal's endpoint-kind GetKind over CTopoNode's node-kind
            // GetKind, which takes no argument.
            static_cast<ITerminalNode*>(output)->GetKind(&current);
            output->GetKinds(got);
            EXPECT_EQ(count, c.kindCount);
            EXPECT_EQ(current, kinds[0]) << "the first kind is current";
            // Compares kindCount four-byte ULONGs, so only the kinds passed in are checked.
            EXPECT_EQ(std::memcmp(got, kinds, c.kindCount * 4), 0);
            EXPECT_EQ(input->GetSourceCount(), 0u);
            ULONG source = 0, room = 1;
            output->GetSources(&room, &source);
            EXPECT_EQ(source, 2u);
            // Type index 7 lies past every kind, yet the count still comes back, so the generic
            // terminal's jack count does not depend on the index.
            output->GetJackCount(&count, 7);
            EXPECT_EQ(count, c.jackCount);
            EXPECT_EQ(input->GetKind(), static_cast<ULONG>(NODE_KIND_INPUT_TERMINAL));
            EXPECT_EQ(output->GetKind(), static_cast<ULONG>(NODE_KIND_OUTPUT_TERMINAL));
        }
        input->Release();
        output->Release();
    }
}

TEST_F(GenericNodes, TerminalKindAndJackCopies)
{
    const ULONG kinds[2] = {ENDPOINT_KIND_SPK, ENDPOINT_KIND_HP};
    const JackRecord jacks[2] = {Jack(3, 0x00FF00), Jack(12, 0x0000FF)};
    auto* terminal = Make<CTopoOutputTerminalNode>(4u);
    ASSERT_EQ(terminal->Init(0, 2, kinds, 2, jacks), STATUS_SUCCESS);

    ULONG current = 0;
    // ENDPOINT_KIND_SPDIF is not among the two kinds given to Init.
    EXPECT_EQ(terminal->SetKind(ENDPOINT_KIND_SPDIF), STATUS_INVALID_PARAMETER);
    static_cast<ITerminalNode*>(terminal)->GetKind(&current);
    EXPECT_EQ(current, static_cast<ULONG>(ENDPOINT_KIND_SPK)) << "an unlisted kind changes nothing";
    EXPECT_EQ(terminal->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    static_cast<ITerminalNode*>(terminal)->GetKind(&current);
    EXPECT_EQ(current, static_cast<ULONG>(ENDPOINT_KIND_HP));

    // The smaller of the size given and the jacks held.
    for (ULONG size : {40u, 100u}) {
        // The test takes 72 bytes as the two records together. Size 40 copies 40 bytes, including
        // part of the second record, and size 100 copies 72, so out[40] and out[72] keep the 0xEE
        // fill.
        uint8_t out[100];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(terminal->GetJackDescriptions(size, reinterpret_cast<JackRecord*>(out), 0), STATUS_SUCCESS);
        const ULONG copied = size < 72 ? size : 72;
        EXPECT_EQ(std::memcmp(out, jacks, copied), 0) << size;
        EXPECT_EQ(out[copied], 0xEE) << "nothing past " << copied << " bytes";
    }
    JackRecord out[2];
    // A zero size or a null buffer is rejected before anything is copied.
    EXPECT_EQ(terminal->GetJackDescriptions(0, out, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->GetJackDescriptions(72, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->GetCapabilities(nullptr), STATUS_INVALID_PARAMETER);
    HalCapabilities caps;
    // The 0xAB fill shows that Flags was written rather than left as it was.
    std::memset(&caps, 0xAB, sizeof caps);
    EXPECT_EQ(terminal->GetCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Flags, 0u) << "zero unless a subclass copies one in";
    terminal->Release();

    // A terminal without jacks has no descriptions to give.
    auto* bare = Make<CTopoInputTerminalNode>(5u);
    ASSERT_EQ(bare->Init(1, kinds, 0, nullptr), STATUS_SUCCESS);
    // 36 bytes is one record's room, so the rejection can only come from the missing jacks.
    EXPECT_EQ(bare->GetJackDescriptions(36, out, 0), STATUS_INVALID_PARAMETER);
    bare->Release();
}

TEST_F(GenericNodes, MixerStandsInForAStereoMixTerminal)
{
    auto* mixer = Make<CTopoMixerNode>(6u);
    const ULONG sources[3] = {2, 3, 4};
    ASSERT_EQ(mixer->SetSources(3, sources), STATUS_SUCCESS);
    ITerminalNode* terminal = nullptr;
    // In mixer mode the terminal interface is refused and the out pointer is cleared.
    EXPECT_EQ(mixer->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal, nullptr) << "not a terminal in mixer mode";

    IMixerNode* control = nullptr;
    ASSERT_EQ(mixer->QueryInterface(IID_IMixerNode, reinterpret_cast<PVOID*>(&control)), STATUS_SUCCESS);
    // Terminal mode turns the node into an input terminal with no sources and a single stereo-mix
    // kind.
    EXPECT_EQ(control->SetTerminalMode(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(mixer->GetKind(), static_cast<ULONG>(NODE_KIND_INPUT_TERMINAL));
    EXPECT_EQ(mixer->GetSourceCount(), 0u);
    ASSERT_EQ(mixer->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)), STATUS_SUCCESS);
    ULONG kind = 0, count = 0;
    terminal->GetKind(&kind);
    terminal->GetKindCount(&count);
    EXPECT_EQ(kind, static_cast<ULONG>(ENDPOINT_KIND_STEREOMIX));
    EXPECT_EQ(count, 1u);
    JackRecord jack = {};
    ASSERT_EQ(terminal->GetJackDescriptions(sizeof jack, &jack, 0), STATUS_SUCCESS);
    // The one jack the stereo-mix terminal reports, compared byte for byte.
    const JackRecord expected = {3, 0, 7, 14, 1, 1, 0, 1, 0};
    EXPECT_EQ(std::memcmp(&jack, &expected, sizeof jack), 0);
    // Drops the reference that QueryInterface added.
    terminal->Release();

    // Leaving terminal mode restores the mixer kind and the three sources that were set before.
    EXPECT_EQ(control->SetTerminalMode(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(mixer->GetKind(), static_cast<ULONG>(NODE_KIND_MIXER));
    ULONG back[3] = {}, room = 3;
    // On return, room holds the number of sources written.
    mixer->GetSources(&room, back);
    EXPECT_EQ(room, 3u);
    EXPECT_EQ(back[2], 4u) << "the sources come back";
    // Terminal mode can come and go again, and the sources can be set again, without leaking the stereo-mix parts.
    control->SetTerminalMode(TRUE);
    control->SetTerminalMode(FALSE);
    // A count of 2 after the earlier 3 shows that SetSources replaces the list rather than adding
    // to it.
    EXPECT_EQ(mixer->SetSources(2, sources), STATUS_SUCCESS);
    EXPECT_EQ(mixer->GetSourceCount(), 2u);
    control->Release();
    mixer->Release();
}

TEST_F(GenericNodes, SelectorTellsItsListenersBeforeAndAfterInOrder)
{
    std::vector<std::string> log;
    auto* selector = Make<CTopoSelectorNode>(8u);
    ULONG input = 0;
    // Before any sources are set, the selector reports input 1.
    selector->GetValue(&input);
    EXPECT_EQ(input, 1u);
    const ULONG sources[3] = {1, 2, 3};
    ASSERT_EQ(selector->SetSources(3, sources), STATUS_SUCCESS);
    CRecordingListener* a = MakeListener(&log, "a");
    CRecordingListener* b = MakeListener(&log, "b");
    EXPECT_EQ(selector->AddListener(a), STATUS_SUCCESS);
    EXPECT_EQ(selector->AddListener(b), STATUS_SUCCESS);
    EXPECT_EQ(selector->AddListener(nullptr), STATUS_INVALID_PARAMETER);

    // With three sources, 4 is out of range, and no listener is told.
    EXPECT_EQ(selector->SetValue(4), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(selector->SetValue(3), STATUS_SUCCESS);
    // Every listener hears the change as (new, old), in the order added, before any listener hears
    // the selection.
    EXPECT_EQ(log, (std::vector<std::string>{"a:changing(3,1)", "b:changing(3,1)", "a:selection(3)", "b:selection(3)"}));

    // Input 0 is taken; a failing listener stops the ones after it and is not reported.
    log.clear();
    // The log shows that a still gets the selection call after failing its changing call, and that
    // the new value is taken.
    a->m_status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(selector->SetValue(0), STATUS_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"a:changing(0,3)", "a:selection(0)"}));
    selector->GetValue(&input);
    EXPECT_EQ(input, 0u);
    ULONG count = 0;
    // The input count equals the number of sources.
    selector->GetInputCount(&count);
    EXPECT_EQ(count, 3u);

    selector->Release();  // releases the listeners it holds
    // These are the test's own references, held since MakeListener.
    a->Release();
    b->Release();
}

TEST_F(GenericNodes, SelectorListenerListFailures)
{
    std::vector<std::string> log;
    CRecordingListener* a = MakeListener(&log, "a");
    auto* selector = Make<CTopoSelectorNode>(8u);
    // The listener list exists only once sources are set.
    EXPECT_EQ(selector->AddListener(a), STATUS_INSUFFICIENT_RESOURCES) << "no list before the sources";
    {
        // Failing allocations with this tag makes SetSources fail and leaves the source count at
        // zero. Clearing the fault lets the same call succeed.
        platform::verifier::FailTag(MakePoolTag('S', 'e', 'l', 'T'));
        const ULONG sources[2] = {1, 2};
        EXPECT_EQ(selector->SetSources(2, sources), STATUS_INSUFFICIENT_RESOURCES);
        platform::verifier::ClearFaults();
        EXPECT_EQ(selector->GetSourceCount(), 0u);
        ASSERT_EQ(selector->SetSources(2, sources), STATUS_SUCCESS);
    }
    // This time the allocation for the listener list fails instead.
    platform::verifier::FailTag(MakePoolTag('L', 'i', 's', '\0'));
    EXPECT_EQ(selector->AddListener(a), STATUS_INSUFFICIENT_RESOURCES);
    platform::verifier::ClearFaults();
    selector->Release();
    // A result of 0 shows the selector kept no reference to a after the failed add.
    EXPECT_EQ(a->Release(), 0u) << "the dropped reference was given back";
}

TEST_F(GenericNodes, OutputTypeSelectorNotifiesOnlyRealChanges)
{
    std::vector<std::string> log;
    auto* selector = Make<CTopoOutputTypeSelectorNode>(9u);
    const ULONG kinds[3] = {ENDPOINT_KIND_SPK, ENDPOINT_KIND_HP, ENDPOINT_KIND_SPDIF};
    // Six kinds is above the limit and zero is below it.
    EXPECT_EQ(selector->Init(0, 6, kinds), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->Init(0, 0, kinds), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(selector->Init(5, 3, kinds), STATUS_SUCCESS);
    EXPECT_EQ(selector->GetKind(), static_cast<ULONG>(NODE_KIND_OUTPUT_TYPE_SELECTOR));
    CRecordingListener* a = MakeListener(&log, "a");
    CRecordingListener* b = MakeListener(&log, "b");
    selector->AddListener(a);
    selector->AddListener(b);

    // ENDPOINT_KIND_SPK is already current as the first kind, so no listener is called and no
    // change is flagged.
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_SPK), STATUS_SUCCESS);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(selector->IsChanged(), 0u);
    // An unlisted kind is rejected and leaves the flag clear.
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_HDMI), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->IsChanged(), 0u);

    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    // Each listener gets the new kind with a null second argument, in the order added.
    EXPECT_EQ(log, (std::vector<std::string>{"a:kind(2,null)", "b:kind(2,null)"}));
    EXPECT_EQ(selector->IsChanged(), 1u);
    ULONG kind = 0;
    static_cast<IOutputTypeSelector*>(selector)->GetKind(&kind);
    EXPECT_EQ(kind, static_cast<ULONG>(ENDPOINT_KIND_HP));
    // Setting the current kind again calls no listener.
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_HP), STATUS_SUCCESS);
    EXPECT_EQ(selector->IsChanged(), 1u) << "only ClearChanged clears the flag";
    EXPECT_EQ(selector->ClearChanged(), STATUS_SUCCESS);
    EXPECT_EQ(selector->IsChanged(), 0u);

    log.clear();
    a->m_status = STATUS_UNSUCCESSFUL;
    // SetKind still succeeds even though a fails.
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_SPDIF), STATUS_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"a:kind(3,null)"})) << "a failing listener stops the rest";

    selector->Release();
    a->Release();
    b->Release();
}

TEST_F(GenericNodes, ClockKeepsAtMostThirtyRates)
{
    ULONG rates[31];
    // Rates run 8000, 16000 and so on, up to 248000 for the 31st; the 30th is 240000.
    for (ULONG i = 0; i < 31; ++i) {
        rates[i] = 8000 * (i + 1);
    }
    auto* clock = Make<CTopoClockNode>(10u);
    // Thirty-one rates is one too many, and a null rate array fails in the same way.
    EXPECT_EQ(clock->Init(31, rates), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(clock->Init(2, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(clock->Init(30, rates), STATUS_SUCCESS);
    ULONG out[30] = {};
    ULONG room = 29;
    // room must cover all 30 rates, so 29 is refused. On success, room is set to the count
    // written.
    EXPECT_EQ(clock->GetSampleRates(&room, out), STATUS_INVALID_PARAMETER);
    room = 40;
    EXPECT_EQ(clock->GetSampleRates(&room, out), STATUS_SUCCESS);
    EXPECT_EQ(room, 30u);
    EXPECT_EQ(out[29], 240000u);
    ULONG rate = 1;
    clock->GetSampleRate(&rate);
    EXPECT_EQ(rate, 0u) << "no rate until one is set";
    clock->SetSampleRate(48000);
    clock->GetSampleRate(&rate);
    EXPECT_EQ(rate, 48000u);
    BYTE valid = 0;
    // The generic clock always reports itself valid.
    EXPECT_EQ(clock->GetClockValid(&valid), STATUS_SUCCESS);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(clock->GetSourceCount(), 0u);
    clock->Release();
}

TEST_F(GenericNodes, CustomNodeBase)
{
    auto* custom = Make<CTopoCustomNode>(11u);
    ASSERT_EQ(custom->Init(4), STATUS_SUCCESS);
    // The value is stored even though the call fails, as the next GetValue shows.
    EXPECT_EQ(custom->SetValue(1), STATUS_UNSUCCESSFUL) << "kept, but only subclasses really set it";
    BYTE on = 0;
    EXPECT_EQ(custom->GetValue(&on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
    // A null pointer fails with STATUS_UNSUCCESSFUL here, not STATUS_INVALID_PARAMETER.
    EXPECT_EQ(custom->GetValue(nullptr), STATUS_UNSUCCESSFUL);
    GUID name;
    // Filled with 0xFF so that a written zero GUID can be told apart.
    std::memset(&name, 0xFF, sizeof name);
    custom->GetNodeName(&name);
    EXPECT_TRUE(IsEqualGUID(name, GUID{}));
    ULONG count = 7;
    custom->GetParameterCount(&count);
    EXPECT_EQ(count, 0u);
    LONG values[2] = {};
    // With no parameters, every index is out of range.
    EXPECT_EQ(custom->GetParameters(0, 1, values), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(custom->SetParameters(0, 1, values), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(custom->Reserved(), STATUS_INVALID_PARAMETER);
    // Preset to a non-null value so the cleared out pointer can be seen.
    ISwitchNode* wrong = reinterpret_cast<ISwitchNode*>(1);
    EXPECT_EQ(custom->QueryInterface(IID_ISwitchNode, reinterpret_cast<PVOID*>(&wrong)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wrong, nullptr);
    custom->Release();
}

}  // namespace
