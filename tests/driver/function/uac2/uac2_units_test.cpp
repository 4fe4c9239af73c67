// The USB Audio Class 2.0 selector, mixer and extension units; the AudioControl interface of a real 2.0 device
// built entity by entity; and every entity built while the pool runs out.
#include "driver/function/uac2/uac2_fixture.h"
#include "function/node_kinds.h"
#include "function/uac2/uac2_clock_entity.h"
#include "function/uac2/uac2_feature_unit.h"
#include "function/uac2/uac2_terminals.h"
#include "function/uac2/uac2_units.h"
#include "platform/host/verifier.h"

namespace {

constexpr uint8_t kSelector = 7, kMixer = 8, kExtension = 9;
using Uac2Units = Uac2EntityTest;

TEST_F(Uac2Units, SelectorInputsWithinBounds)
{
    const Block selector = SelectorUnit(kSelector, {2, 3, 4});
    Plug({selector});
    auto* unit = Build<CUac2SelectorUnit>(selector);
    EXPECT_EQ(unit->GetKind(), 5u);
    EXPECT_EQ(Sources(unit), (std::vector<ULONG>{2, 3, 4}));
    ULONG count = 0;
    EXPECT_EQ(unit->GetInputCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(hal->GetNodeCount(), 1u);
    EXPECT_EQ(HalNode(0)->GetKind(), static_cast<ULONG>(NODE_KIND_SELECTOR));

    ac->ClearLog();
    EXPECT_EQ(unit->SetValue(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->SetValue(4), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ac->Log().empty());
    EXPECT_EQ(unit->SetValue(2), STATUS_SUCCESS);
    ASSERT_EQ(ac->Log().size(), 1u);
    EXPECT_EQ(ac->Log()[0].setup.bmRequestType, 0x21);
    EXPECT_EQ(ac->Log()[0].setup.bRequest, 0x01);
    EXPECT_EQ(ac->Log()[0].setup.wValue, 0x0100);
    EXPECT_EQ(ac->Log()[0].setup.wIndex, kSelector << 8 | kControlInterface);
    EXPECT_EQ(ac->Log()[0].data, Block{2});
    EXPECT_EQ(ac->SelectorInput(kSelector), 2);

    // The device's own choice is read as it stands; a failed read writes nothing.
    ac->SetSelectorInput(kSelector, 3);
    ULONG input = 0;
    EXPECT_EQ(unit->GetValue(&input), STATUS_SUCCESS);
    EXPECT_EQ(input, 3u);
    ac->Stall({0x01, 0x0100, kSelector, 1});
    input = 9;
    EXPECT_EQ(unit->GetValue(&input), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(input, 9u);
    EXPECT_EQ(unit->GetValue(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->AddListener(nullptr), STATUS_NOT_IMPLEMENTED);

    // A selector whose control is read-only: the device stalls the write.
    TearDownEntities();
    const Block readOnly = SelectorUnit(kSelector, {2, 3}, 0x01);
    Plug({readOnly});
    unit = Build<CUac2SelectorUnit>(readOnly);
    EXPECT_EQ(unit->SetValue(2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unit->GetValue(&input), STATUS_SUCCESS);
    EXPECT_EQ(input, 1u);
}

TEST_F(Uac2Units, MixerAndExtensionUnitsSourcesAndKinds)
{
    const Block mixer = MixerUnit(kMixer, {5, 6});
    const Block extension = ExtensionUnit(kExtension, {11, 12});
    Plug({mixer, extension});
    auto* m = BuildWith<CUac2GenericEntity>(&CUac2GenericEntity::InitMixerUnit, mixer);
    auto* x = BuildWith<CUac2GenericEntity>(&CUac2GenericEntity::InitExtensionUnit, extension);
    EXPECT_EQ(m->GetKind(), 4u);
    EXPECT_EQ(Sources(m), (std::vector<ULONG>{5, 6}));
    EXPECT_EQ(x->GetKind(), 9u);
    EXPECT_EQ(Sources(x), (std::vector<ULONG>{11, 12}));
    ASSERT_EQ(hal->GetNodeCount(), 2u);
    EXPECT_EQ(HalNode(0)->GetKind(), static_cast<ULONG>(NODE_KIND_MIXER));
    EXPECT_EQ(HalNode(1)->GetKind(), static_cast<ULONG>(NODE_KIND_MIXER));
    const ULONG upstream[2] = {20, 21};
    EXPECT_EQ(x->SetInputSources(2, upstream), STATUS_SUCCESS);
    EXPECT_EQ(Sources(HalNode(1)), (std::vector<ULONG>{20, 21}));
    EXPECT_TRUE(ac->Log().empty());

    // Descriptors of another subtype, or whose source ids run past bLength.
    Block shortExtension = extension;
    shortExtension[0] = 8;
    BuildWith<CUac2GenericEntity>(&CUac2GenericEntity::InitExtensionUnit, shortExtension, STATUS_INVALID_PARAMETER);
    BuildWith<CUac2GenericEntity>(&CUac2GenericEntity::InitMixerUnit, extension, STATUS_INVALID_PARAMETER);
    BuildWith<CUac2GenericEntity>(&CUac2GenericEntity::InitExtensionUnit, mixer, STATUS_INVALID_PARAMETER);
    Build<CUac2SelectorUnit>(mixer, STATUS_INVALID_PARAMETER);
    Build<CUac2SelectorUnit>({6, 0x24, 5, kSelector, 3, 2}, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hal->GetNodeCount(), 2u);
}

TEST_F(Uac2Units, TheRealDacsControlInterface)
{
    // CS5 (frequency read-write, validity read-only); IT1 streaming -> FU3 (master mute and volume, volume on
    // both channels, all read-write) -> OT4 speaker, both on CS5; no connector control anywhere.
    auto descriptors = RealControlDescriptors("uac2-dac-2d87-c002");
    ASSERT_EQ(descriptors.size(), 4u);
    Plug(descriptors).SetClockRange(5, {{44100, 44100, 0},
                                        {48000, 48000, 0},
                                        {88200, 88200, 0},
                                        {96000, 96000, 0},
                                        {176400, 176400, 0},
                                        {192000, 192000, 0},
                                        {352800, 352800, 0},
                                        {384000, 384000, 0}});
    auto* clock = Build<CUac2ClockEntity>(descriptors[0]);
    auto* it1 = Build<CUac2InputTerminal>(descriptors[1]);
    auto* fu3 = Build<CUac2FeatureUnit>(descriptors[2]);
    auto* ot4 = Build<CUac2OutputTerminal>(descriptors[3]);

    const std::vector<ULONG> kinds = {NODE_KIND_CLOCK, NODE_KIND_INPUT_TERMINAL, NODE_KIND_MUTE, NODE_KIND_VOLUME,
                                      NODE_KIND_OUTPUT_TERMINAL};
    ASSERT_EQ(hal->GetNodeCount(), kinds.size());
    for (ULONG i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(HalNode(i)->GetKind(), kinds[i]) << i;
    }
    EXPECT_EQ(NodeRates(HalNode(0)),
              (std::vector<ULONG>{44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}));
    ULONG id = 0, count = 0, kind = 0;
    EXPECT_EQ(it1->GetClockSourceId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(ot4->GetClockSourceId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(ot4->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ENDPOINT_KIND_SPK);
    EXPECT_EQ(Sources(ot4), std::vector<ULONG>{3});
    EXPECT_EQ(fu3->GetChannelCount(2, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(fu3->GetChannelCount(1, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);

    // The streams' use of the clock and the volume.
    EXPECT_EQ(clock->SetSampleRate(176400), STATUS_SUCCESS);
    EXPECT_EQ(ac->Frequency(5), 176400u);
    EXPECT_EQ(fu3->SetValue(2, 1, -10 * 65536), STATUS_SUCCESS);
    EXPECT_EQ(ac->Current(3, 2, 2), -10 * 256);

    // Nothing was asked that the descriptors do not allow: the device stalled only the feature unit's memory
    // read (it has no memory space; the vendor block is optional), and nothing of the terminals.
    for (const auto& l : Stalled()) {
        EXPECT_EQ(l.setup.bRequest, sim::Uac2AudioControl::MEM) << std::hex << l.setup.wValue;
    }
    EXPECT_TRUE(ac->Requests({-1, -1, 1, -1}).empty());
    EXPECT_TRUE(ac->Requests({-1, -1, 4, -1}).empty());
}

// Every allocation while the entities build may fail: each entity then either stands or reports the failure,
// and nothing is left behind (the leak check after the test).
TEST_F(Uac2Units, PoolExhaustionAnywhereWhileBuilding)
{
    const Block clock = ClockSource(5);
    const Block feature = FeatureUnit(2, 1, {Pair(1, 3) | Pair(2, 3)});
    const Block output = OutputTerminal(4, 0x0301, kSelector, 5, 0x04);
    const Block selector = SelectorUnit(kSelector, {2, 3});
    for (uint64_t n = 1;; ++n) {
        Plug({clock, feature, output, selector}).SetClockRange(5, {{44100, 44100, 0}, {8000, 96000, 1}});
        ac->SetMemory(2, sim::Uac2AudioControl::VendorControlBlock({Pair(0x82, 3) | Pair(0x90, 3)}));
        ac->SetOutputTypes(4, {0x0301, 0x0302});
        ac->SetJacks(4, {{0x3, 0x00013000}});
        const uint64_t failedBefore = platform::verifier::FailedAllocations();
        platform::verifier::FailAllocationNumber(n);
        auto build = [&](auto* entity, auto init, const Block& descriptor) {
            if (entity == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            entity->AddRef();
            entities.push_back(entity);
            return (entity->*init)(descriptor.data(), hal, hal);
        };
        const NTSTATUS status[4] = {
            build(new (NonPagedPoolNx, kUac1TestTag) CUac2ClockEntity(nullptr, 0), &CUac2ClockEntity::Init, clock),
            build(new (NonPagedPoolNx, kUac1TestTag) CUac2FeatureUnit(nullptr, 0), &CUac2FeatureUnit::Init, feature),
            build(new (NonPagedPoolNx, kUac1TestTag) CUac2OutputTerminal(nullptr, 0), &CUac2OutputTerminal::Init,
                  output),
            build(new (NonPagedPoolNx, kUac1TestTag) CUac2SelectorUnit(nullptr, 0), &CUac2SelectorUnit::Init,
                  selector),
        };
        const bool hit = platform::verifier::FailedAllocations() != failedBefore;
        platform::verifier::ClearFaults();
        SCOPED_TRACE(n);
        if (!hit) {
            for (NTSTATUS s : status) {
                EXPECT_EQ(s, STATUS_SUCCESS);
            }
            // clock; mute, volume, vendor switch, software volume; two terminals and their selector; selector
            EXPECT_EQ(hal->GetNodeCount(), 9u);
            EXPECT_GT(n, 30u);
            break;
        }
        TearDownEntities();
    }
}

}  // namespace
