// The topology filter over the driver's own generic nodes: what the control panel reads and sets reaches the
// node classes, and their ranges come back in the basic-support description.
#include <cstring>

#include "function/topo_level_node.h"
#include "function/topo_switch_node.h"
#include "topology_fixture.h"

namespace {

// Builds a node with no outer unknown and gives the caller its one reference, which the tests then
// pass to the HAL through Adopt.
template <class T>
T* Make(ULONG id)
{
    auto* node = new (NonPagedPoolNx, kTestTag) T(nullptr, id);
    node->NonDelegatingAddRef();
    return node;
}

TEST_F(TopologyTest, GenericVolumeAndMuteNodesServeTheControlPanel)
{
    hal->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
    auto* volume = Make<CTopoVolumeNode>(2);
    // The range set here, 6 dB down to -60 dB in half-dB steps (65536 / 2 = 32768), is what the
    // basic-support check below reads back.
    ASSERT_EQ(volume->Init(1, 2, 6 * 65536, -60 * 65536, 65536 / 2), STATUS_SUCCESS);
    hal->Adopt(volume);
    auto* mute = Make<CTopoMuteNode>(3);
    ASSERT_EQ(mute->Init(2, 2), STATUS_SUCCESS);
    hal->Adopt(mute);
    hal->Add(4, NODE_KIND_OUTPUT_TERMINAL, {3}, ENDPOINT_KIND_SPK);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // KS node ids run opposite to unit order: the mute, unit 3, is node 0 and the volume, unit 2,
    // is node 1.
    constexpr ULONG kMute = 0, kVolume = 1;

    ASSERT_EQ(panel->SetLevel(kVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, -12 * 65536), STATUS_SUCCESS);
    LONG level = 0;
    ASSERT_EQ(panel->GetLevel(kVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -12 * 65536);
    LONG direct = 0;
    ASSERT_EQ(volume->GetValue(1, &direct), STATUS_SUCCESS);
    EXPECT_EQ(direct, -12 * 65536);

    std::vector<uint8_t> out;
    ULONG returned = 0;
    ASSERT_EQ(panel->BasicSupport(kVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 88, &out, &returned),
              STATUS_SUCCESS);
    ASSERT_EQ(returned, 88u);
    KSPROPERTY_STEPPING_LONG range;
    // Offset 72 is 40 bytes of description plus the 16-byte members header plus channel 0's
    // 16-byte range, so this reads channel 1's range.
    std::memcpy(&range, out.data() + 72, sizeof(range));
    EXPECT_EQ(range.SteppingDelta, 32768u);
    EXPECT_EQ(range.Bounds.SignedMinimum, -60 * 65536);
    EXPECT_EQ(range.Bounds.SignedMaximum, 6 * 65536);

    ASSERT_EQ(panel->SetSwitch(kMute, KSPROPERTY_AUDIO_MUTE, 0, TRUE), STATUS_SUCCESS);
    BOOLEAN on = FALSE;
    ASSERT_EQ(panel->GetSwitch(kMute, KSPROPERTY_AUDIO_MUTE, 0, &on), STATUS_SUCCESS);
    EXPECT_TRUE(on);
    // Only channel 0 was set, so channel 1 still reads off.
    ASSERT_EQ(panel->GetSwitch(kMute, KSPROPERTY_AUDIO_MUTE, 1, &on), STATUS_SUCCESS);
    EXPECT_FALSE(on);
}

}  // namespace
