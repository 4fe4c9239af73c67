// The HAL's last step of the streaming walk: an output-type selector makes the single-source chain of nodes above
// its terminal follow the terminal's kind. A six-channel path reports two channels while the terminal is a
// headphone output, all six on a speaker.
#include "uac10_machine_fixture.h"

namespace {

class OutputTypeLinks : public Uac10MachineTest {
protected:
    // The channel count a level or switch node reports.
    ULONG Channels(ULONG nodeId)
    {
        ITopoNode* node = NodeById(nodeId);
        ULONG count = 0;
        ILevelNode* level = nullptr;
        ISwitchNode* toggle = nullptr;
        if (NT_SUCCESS(node->QueryInterface(IID_ILevelNode, reinterpret_cast<PVOID*>(&level)))) {
            EXPECT_EQ(level->GetChannelCount(&count), STATUS_SUCCESS);
            level->Release();
        } else if (NT_SUCCESS(node->QueryInterface(IID_ISwitchNode, reinterpret_cast<PVOID*>(&toggle)))) {
            EXPECT_EQ(toggle->GetChannelCount(&count), STATUS_SUCCESS);
            toggle->Release();
        }
        return count;
    }
};

// Streaming terminal 1 (six channels) -> mute and volume 7 -> selector 8 (with microphone 4) -> mute and volume 2 ->
// headphone terminal 3, which also offers a speaker type. Above the terminal the chain is mute 2's two nodes;
// the selector has two sources and ends it, so unit 7 stays unlinked.
TEST_F(OutputTypeLinks, ChainAboveTheTerminalFollowsItsKind)
{
    const std::vector<std::vector<uint8_t>> controls = {
        {12, 0x24, 2, 1, 0x01, 0x01, 0, 6, 0x3F, 0, 0, 0},
        {12, 0x24, 2, 4, 0x01, 0x02, 0, 6, 0x3F, 0, 0, 0},
        {14, 0x24, 6, 7, 1, 1, 0, 3, 3, 3, 3, 3, 3, 0},
        {8, 0x24, 5, 8, 2, 7, 4, 0},
        {14, 0x24, 6, 2, 8, 1, 0, 3, 3, 3, 3, 3, 3, 0},
        {9, 0x24, 3, 3, 0x02, 0x03, 0, 2, 0},
    };
    Layout layout;
    layout.controls = controls;
    layout.streamTerminal = 1;
    layout.endpointAttributes = 0;
    Plug(layout, [](sim::Uac1AudioControl& model) {
        model.SetOutputTypes(3, {0x0301, 0x0302});
        model.SetCurrentOutputType(3, 0x0302);
    });

    const auto selectors = NodesOfKind(NODE_KIND_OUTPUT_TYPE_SELECTOR);
    ASSERT_EQ(selectors.size(), 1u);
    const auto mutes = NodesOfKind(NODE_KIND_MUTE);
    const auto volumes = NodesOfKind(NODE_KIND_VOLUME);
    ASSERT_EQ(mutes.size(), 2u);
    ASSERT_EQ(volumes.size(), 2u);
    const ULONG upstreamVolume = volumes[0];  // unit 7 comes first in the descriptors
    const ULONG terminalVolume = volumes[1];
    EXPECT_EQ(Channels(mutes[1]), 2u);
    EXPECT_EQ(Channels(terminalVolume), 2u);
    EXPECT_EQ(Channels(upstreamVolume), 6u);
    EXPECT_EQ(Channels(mutes[0]), 6u);

    // Switching the terminal to its speaker type reaches the linked nodes only through the selector's listeners.
    ITopoNode* node = NodeById(selectors[0]);
    ASSERT_NE(node, nullptr);
    IOutputTypeSelector* selector = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)), STATUS_SUCCESS);
    EXPECT_EQ(selector->SetKind(ENDPOINT_KIND_SPK), STATUS_SUCCESS);
    selector->Release();
    EXPECT_EQ(ac->CurrentOutputType(3), 0x0301);
    EXPECT_EQ(Channels(mutes[1]), 6u);
    EXPECT_EQ(Channels(terminalVolume), 6u);
}

}  // namespace
