// The USB Audio Class 1.0 mixer and selector units: their sources, their one node, and the selector's current
// input read and set on the device within its bounds.
#include "driver/function/uac1/uac1_fixture.h"
#include "function/node_kinds.h"
#include "function/uac1/uac1_feature_unit.h"
#include "function/uac1/uac1_mixer_selector_units.h"
#include "function/uac1/uac1_terminals.h"
#include "platform/host/verifier.h"

namespace {

constexpr uint8_t kSelector = 7, kMixer = 8;
const std::vector<uint8_t> kSelector3 = {9, 0x24, 5, kSelector, 3, 2, 3, 4, 0};
// A mixer of two one-channel inputs to one channel: bmControls of one byte.
const std::vector<uint8_t> kMixer2 = {13, 0x24, 4, kMixer, 2, 5, 6, 1, 0x01, 0x00, 0, 0x80, 0};

using Uac1Units = Uac1EntityTest;

TEST_F(Uac1Units, SelectorInputsOnTheWire)
{
    Plug({kSelector3});
    ac->SetSelectorInput(kSelector, 2);
    auto* unit = Build<CUac1SelectorUnit>(kSelector3);
    EXPECT_EQ(unit->GetId(), kSelector);
    EXPECT_EQ(unit->GetKind(), 5u);
    EXPECT_EQ(Sources(unit), (std::vector<ULONG>{2, 3, 4}));
    ULONG count = 0;
    EXPECT_EQ(unit->GetInputCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);

    ac->ClearLog();
    EXPECT_EQ(unit->SetValue(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->SetValue(4), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ac->Log().empty());
    EXPECT_EQ(unit->SetValue(3), STATUS_SUCCESS);
    ASSERT_EQ(ac->Log().size(), 1u);
    const auto& set = ac->Log()[0];
    EXPECT_EQ(set.setup.bmRequestType, 0x21);
    EXPECT_EQ(set.setup.bRequest, 0x01);
    EXPECT_EQ(set.setup.wValue, 0);
    EXPECT_EQ(set.setup.wIndex, kSelector << 8 | kControlInterface);
    EXPECT_EQ(set.data, std::vector<uint8_t>{3});

    // The device's answer is passed on as it stands, 0 too; a failed read writes nothing.
    ULONG input = 9;
    ac->SetSelectorInput(kSelector, 0);
    EXPECT_EQ(unit->GetValue(&input), STATUS_SUCCESS);
    EXPECT_EQ(input, 0u);
    ac->Stall({0x81, -1, kSelector, 1});
    input = 9;
    EXPECT_EQ(unit->GetValue(&input), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(input, 9u);
    EXPECT_EQ(unit->AddListener(nullptr), STATUS_NOT_IMPLEMENTED);
    ULONG id = 5;
    EXPECT_EQ(unit->OnInterrupt(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 0u);

    // One selector node with three inputs, which the HAL wires to the upstream outputs.
    ASSERT_EQ(hal->GetNodeCount(), 1u);
    ITopoNode* node = HalNode(0);
    EXPECT_EQ(node->GetKind(), static_cast<ULONG>(NODE_KIND_SELECTOR));
    const ULONG upstream[3] = {10, 11, 12};
    EXPECT_EQ(unit->SetInputSources(3, upstream), STATUS_SUCCESS);
    EXPECT_EQ(Sources(node), (std::vector<ULONG>{10, 11, 12}));
}

TEST_F(Uac1Units, MixerSourcesInPinOrder)
{
    Plug({kMixer2});
    auto* unit = Build<CUac1MixerUnit>(kMixer2);
    EXPECT_EQ(unit->GetKind(), 4u);
    EXPECT_EQ(Sources(unit), (std::vector<ULONG>{5, 6}));
    ASSERT_EQ(hal->GetNodeCount(), 1u);
    ITopoNode* node = HalNode(0);
    EXPECT_EQ(node->GetKind(), static_cast<ULONG>(NODE_KIND_MIXER));
    const ULONG upstream[2] = {20, 21};
    EXPECT_EQ(unit->SetInputSources(2, upstream), STATUS_SUCCESS);
    EXPECT_EQ(Sources(node), (std::vector<ULONG>{20, 21}));
    // The mixer's controls are not used: the device was asked nothing.
    EXPECT_TRUE(ac->Log().empty());
}

TEST_F(Uac1Units, DescriptorsThatDoNotHoldTheirSources)
{
    Plug({kSelector3, kMixer2});
    // bNrInPins names more source ids than bLength holds, or the subtype is another unit's.
    Build<CUac1SelectorUnit>({7, 0x24, 5, kSelector, 3, 2, 3}, STATUS_INVALID_PARAMETER);
    Build<CUac1MixerUnit>({6, 0x24, 4, kMixer, 2, 5}, STATUS_INVALID_PARAMETER);
    Build<CUac1SelectorUnit>(kMixer2, STATUS_INVALID_PARAMETER);
    Build<CUac1MixerUnit>(kSelector3, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hal->GetNodeCount(), 0u);
}

}  // namespace

namespace {

// Every allocation while the entities build may fail: each entity then either stands with a node or reports
// STATUS_INSUFFICIENT_RESOURCES (what the device start passes on), and nothing is left behind (the leak check
// after the test).
TEST_F(Uac1Units, PoolExhaustionAnywhereWhileBuilding)
{
    const std::vector<uint8_t> feature = {10, 0x24, 6, 2, 1, 1, 0x03, 0x02, 0x02, 0};
    const std::vector<uint8_t> output = {9, 0x24, 3, 4, 0x01, 0x03, 0, kSelector, 0};
    const std::vector<uint8_t> microphone = {12, 0x24, 2, 5, 0x01, 0x02, 0, 1, 0, 0, 0, 0};
    for (uint64_t n = 1;; ++n) {
        Plug({kSelector3, feature, output, microphone});
        ac->SetMemory(2, sim::Uac1AudioControl::VendorControlMap(2, {0x0400, 0x0000, 0x0000}));
        ac->SetOutputTypes(4, {0x0301, 0x0302});
        ac->SetJacks(4, {{0x3, 0x00013000}});
        ac->SetJacks(5, {{0x3, 0x00013000}});
        const uint64_t failedBefore = platform::verifier::FailedAllocations();
        platform::verifier::FailAllocationNumber(n);
        // Each entity as the walker makes it: allocated (which may fail too), then built from its descriptor.
        CUacEntity* built[4] = {};
        size_t next = 0;
        auto build = [&](auto* entity, const std::vector<uint8_t>& descriptor) {
            CUacEntity*& slot = built[next++];
            if (entity == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            entity->AddRef();
            entities.push_back(entity);
            slot = entity;
            return entity->InitFromDescriptor(descriptor.data(), hal, hal);
        };
        const NTSTATUS status[4] = {
            build(new (NonPagedPoolNx, kUac1TestTag) CUac1SelectorUnit(nullptr, 0), kSelector3),
            build(new (NonPagedPoolNx, kUac1TestTag) CUac1FeatureUnit(nullptr, 0), feature),
            build(new (NonPagedPoolNx, kUac1TestTag) CUac1OutputTerminal(nullptr, 0), output),
            build(new (NonPagedPoolNx, kUac1TestTag) CUac1InputTerminal(nullptr, 0), microphone),
        };
        const bool hit = platform::verifier::FailedAllocations() != failedBefore;
        platform::verifier::ClearFaults();
        SCOPED_TRACE(n);
        for (size_t i = 0; i < 4; ++i) {
            if (status[i] == STATUS_SUCCESS) {
                ULONG nodes = 0;
                EXPECT_EQ(built[i]->GetNodeCount(&nodes), STATUS_SUCCESS);
                EXPECT_GT(nodes, 0u) << "entity " << i << " stands without a node";
            } else {
                EXPECT_EQ(status[i], STATUS_INSUFFICIENT_RESOURCES) << "entity " << i;
            }
        }
        if (!hit) {
            for (NTSTATUS s : status) {
                EXPECT_EQ(s, STATUS_SUCCESS);
            }
            EXPECT_EQ(hal->GetNodeCount(), 8u);  // selector; mute, volume, custom; two terminals and their selector;
                                                 // the microphone
            EXPECT_GT(n, 30u);                    // the sweep went through the building's allocations
            break;
        }
        TearDownEntities();
    }
}

}  // namespace
