// Generic switch and level nodes: channels reported by output kind, values after Init, range, bounds, interfaces.
#include <gtest/gtest.h>

#include "function/topo_level_node.h"
#include "function/topo_switch_node.h"
#include "support/kernel_fixture.h"

namespace {

constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');

// Constructs with a null outer unknown and the given id, then adds the single reference that the
// test releases.
template <class T>
T* Make(ULONG id)
{
    T* node = new (NonPagedPoolNx, kTag) T(nullptr, id);
    node->AddRef();
    return node;
}

class ValueNodes : public KernelTest {};

TEST_F(ValueNodes, ChannelsReportedByOutputKind)
{
    CTopoSwitchNode* sw = Make<CTopoMuteNode>(1);
    CTopoLevelNode* level = Make<CTopoVolumeNode>(2);
    CTopoSwitchNode* mono = Make<CTopoAgcNode>(3);
    // Six channels for the switch and the level, with source 0. The level takes max 0, min -96 <<
    // 16 and step 1 << 16, the order in which GetRange returns them.
    ASSERT_EQ(sw->Init(0, 6), STATUS_SUCCESS);
    ASSERT_EQ(level->Init(0, 6, 0, -96 << 16, 1 << 16), STATUS_SUCCESS);
    // A one-channel node, whose count never follows the output kind.
    ASSERT_EQ(mono->Init(0, 1), STATUS_SUCCESS);
    // Channel 5, the last one, is set before the loop narrows the reported count.
    ASSERT_EQ(sw->SetValue(5, 1), STATUS_SUCCESS);

    for (ULONG kind = 0; kind <= 18; ++kind) {
        SCOPED_TRACE(kind);
        // Only kinds 0, 1, 4 and 6 report all six channels; every other kind from 0 to 18 reports
        // two.
        const bool full = kind == 0 || kind == 1 || kind == 4 || kind == 6;
        ULONG count = 99;
        EXPECT_EQ(sw->OnOutputTypeChanged(kind, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(sw->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, full ? 6u : 2u);
        EXPECT_EQ(level->OnOutputTypeChanged(kind, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(level->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, full ? 6u : 2u);
        mono->OnOutputTypeChanged(kind, nullptr);
        EXPECT_EQ(mono->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
    }

    // Channels past the reported count keep their values.
    sw->OnOutputTypeChanged(ENDPOINT_KIND_HP, nullptr);
    BYTE value = 0;
    EXPECT_EQ(sw->GetValue(5, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sw->GetChannelCount(nullptr), STATUS_INVALID_PARAMETER);

    sw->Release();
    level->Release();
    mono->Release();
}

TEST_F(ValueNodes, InitZeroesValuesKeepsTheRangeAndTakesOneSource)
{
    CTopoSwitchNode* sw = Make<CTopoLoudnessNode>(4);
    CTopoLevelNode* level = Make<CTopoBassNode>(5);
    // Source 9 and three channels. The level's range is max 12 << 16, min -12 << 16 and step 1 <<
    // 14.
    ASSERT_EQ(sw->Init(9, 3), STATUS_SUCCESS);
    ASSERT_EQ(level->Init(9, 3, 12 << 16, -12 << 16, 1 << 14), STATUS_SUCCESS);

    for (ULONG ch = 0; ch < 3; ++ch) {
        // The non-zero presets show that the reads really write zero.
        BYTE on = 0xAA;
        LONG dB = 0x55;
        EXPECT_EQ(sw->GetValue(ch, &on), STATUS_SUCCESS);
        EXPECT_EQ(on, 0);
        EXPECT_EQ(level->GetValue(ch, &dB), STATUS_SUCCESS);
        EXPECT_EQ(dB, 0) << "every level starts at 0 dB, whatever the range";
    }
    LONG max = 0, min = 0, step = 0;
    EXPECT_EQ(level->GetRange(&max, &min, &step), STATUS_SUCCESS);
    EXPECT_EQ(max, 12 << 16);
    EXPECT_EQ(min, -12 << 16);
    EXPECT_EQ(step, 1 << 14);
    // Any null out pointer is rejected.
    EXPECT_EQ(level->GetRange(&max, nullptr, &step), STATUS_INVALID_PARAMETER);

    ULONG sources[2] = {};
    ULONG room = 2;
    // Init gives each node exactly the one source passed to it, so room comes back as 1.
    EXPECT_EQ(sw->GetSourceCount(), 1u);
    EXPECT_EQ(sw->GetSources(&room, sources), STATUS_SUCCESS);
    EXPECT_EQ(room, 1u);
    EXPECT_EQ(sources[0], 9u);

    // The generic nodes cache only: a level is stored as given, out of range or silence.
    EXPECT_EQ(level->SetValue(1, 40 << 16), STATUS_SUCCESS);
    EXPECT_EQ(level->SetValue(2, LEVEL_SILENCE), STATUS_SUCCESS);
    LONG dB = 0;
    level->GetValue(1, &dB);
    EXPECT_EQ(dB, 40 << 16);
    level->GetValue(2, &dB);
    EXPECT_EQ(dB, LEVEL_SILENCE);

    sw->Release();
    level->Release();
}

TEST_F(ValueNodes, BadChannelsAndPointersChangeNothing)
{
    CTopoSwitchNode* sw = Make<CTopoVendorSwitchNode>(6);
    ASSERT_EQ(sw->Init(0, 2), STATUS_SUCCESS);
    BYTE on = 7;
    // Valid channels run from 0 to count - 1, so with 2 channels, channel 2 fails.
    EXPECT_EQ(sw->SetValue(2, 1), STATUS_INVALID_PARAMETER) << "the channel equal to the count";
    EXPECT_EQ(sw->GetValue(2, &on), STATUS_INVALID_PARAMETER);
    // A failed read leaves the caller's byte untouched.
    EXPECT_EQ(on, 7);
    EXPECT_EQ(sw->GetValue(0, nullptr), STATUS_INVALID_PARAMETER);
    sw->Release();

    CTopoLevelNode* level = Make<CTopoTrebleNode>(7);
    // An all-zero range is accepted.
    ASSERT_EQ(level->Init(0, 2, 0, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(level->SetValue(3, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(level->GetValue(0, nullptr), STATUS_INVALID_PARAMETER);
    level->Release();

    // Before Init there is nothing to read.
    CTopoLevelNode* bare = Make<CTopoMidNode>(8);
    LONG dB = 0;
    // Without Init there are no channels, so even channel 0 is out of range.
    EXPECT_EQ(bare->GetValue(0, &dB), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bare->SetValue(0, 1), STATUS_INVALID_PARAMETER);
    bare->Release();
}

TEST_F(ValueNodes, ValuesComeFromTheirPoolsAndExhaustionFailsInit)
{
    struct Case {
        ULONG tag;
        bool level;
    };
    const Case cases[] = {{SWITCH_VALUE_TAG, false}, {LEVEL_VALUE_TAG, true}};
    for (const Case& c : cases) {
        // Both nodes are made each round: one case fails the switch buffer and the other fails the
        // level buffer.
        CTopoSwitchNode* sw = Make<CTopoHalSwitchNode>(1);
        CTopoLevelNode* level = Make<CTopoGainPadNode>(2);
        // Only the tag of the buffer under test fails. The fault is cleared before Release, so
        // teardown allocates and frees normally.
        platform::verifier::FailTag(c.tag);
        NTSTATUS status = c.level ? level->Init(0, 2, 0, 0, 0) : sw->Init(0, 2);
        platform::verifier::ClearFaults();
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        sw->Release();
        level->Release();
    }

    CTopoSwitchNode* sw = Make<CTopoMuteNode>(1);
    CTopoLevelNode* level = Make<CTopoVolumeNode>(2);
    ASSERT_EQ(sw->Init(0, 2), STATUS_SUCCESS);
    ASSERT_EQ(level->Init(0, 2, 0, 0, 0), STATUS_SUCCESS);
    size_t switchValues = 0, levelValues = 0;
    // Walks the allocations still live. With one switch and one level initialised, each value tag
    // should appear once.
    for (const auto& a : platform::verifier::LiveAllocations()) {
        if (a.tag == SWITCH_VALUE_TAG) {
            ++switchValues;
            EXPECT_EQ(a.poolType, static_cast<ULONG>(NonPagedPoolNx)) << "the software mute reads them at DISPATCH_LEVEL";
            EXPECT_EQ(a.size, 3u) << "one spare byte after the last channel";
        }
        if (a.tag == LEVEL_VALUE_TAG) {
            ++levelValues;
            EXPECT_EQ(a.poolType, static_cast<ULONG>(PagedPool));
            // Twelve bytes is three four-byte LONGs for two channels, the same one-slot spare as
            // the switch.
            EXPECT_EQ(a.size, 12u);
        }
    }
    EXPECT_EQ(switchValues, 1u);
    EXPECT_EQ(levelValues, 1u);
    sw->Release();
    level->Release();
}

TEST_F(ValueNodes, KindsAndInterfaces)
{
    struct Case {
        ITopoNode* node;
        ULONG kind;
        bool level;
    };
    const Case cases[] = {
        {Make<CTopoMuteNode>(0), NODE_KIND_MUTE, false},
        {Make<CTopoAgcNode>(0), NODE_KIND_AGC, false},
        {Make<CTopoLoudnessNode>(0), NODE_KIND_LOUDNESS, false},
        {Make<CTopoVendorSwitchNode>(0), NODE_KIND_VENDOR_SWITCH, false},
        {Make<CTopoHalSwitchNode>(0), NODE_KIND_HAL_SWITCH, false},
        {Make<CTopoVolumeNode>(0), NODE_KIND_VOLUME, true},
        {Make<CTopoGainPadNode>(0), NODE_KIND_GAIN_PAD, true},
        {Make<CTopoBassNode>(0), NODE_KIND_BASS, true},
        {Make<CTopoMidNode>(0), NODE_KIND_MID, true},
        {Make<CTopoTrebleNode>(0), NODE_KIND_TREBLE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(c.node->GetKind(), c.kind);
        // Preset to 1 so that a refused query can be seen to clear the pointer.
        PVOID kindPart = reinterpret_cast<PVOID>(1);
        PVOID otherPart = reinterpret_cast<PVOID>(1);
        PVOID listener = nullptr;
        EXPECT_EQ(c.node->QueryInterface(c.level ? IID_ILevelNode : IID_ISwitchNode, &kindPart), STATUS_SUCCESS);
        EXPECT_EQ(c.node->QueryInterface(c.level ? IID_ISwitchNode : IID_ILevelNode, &otherPart),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(otherPart, nullptr);
        // Every value node also listens for output-kind changes.
        EXPECT_EQ(c.node->QueryInterface(IID_IOutputTypeListener, &listener), STATUS_SUCCESS);
        // Releasing both answers leaves only the test's own reference.
        static_cast<IUnknown*>(kindPart)->Release();
        static_cast<IUnknown*>(listener)->Release();
        EXPECT_EQ(c.node->Release(), 0u) << "each answer held one reference";
    }
}

}  // namespace
