// Paths that run through a mixer unit, where the path walk stops. Render, as headsets with a microphone sidetone
// have it: the device still starts, and the wave filter's bridge pin connects to the topology pin of the stream's
// own terminal, whatever comes first in the descriptors. Capture: the endpoint is there although no input
// terminal is left to tell a plug by.
#include "uac10_machine_fixture.h"

namespace {

class RenderBridge : public Uac10MachineTest {};

// Microphone 4 comes first (its terminal is the HAL's first node); streaming terminal 1 and the
// microphone feed mixer 5 -> mute and volume 2 -> speaker 3.
TEST_F(RenderBridge, PathThroughAMixerConnectsTheStreamTerminal)
{
    const std::vector<std::vector<uint8_t>> controls = {
        {12, 0x24, 2, 4, 0x01, 0x02, 0, 1, 0, 0, 0, 0},
        {12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0},
        {13, 0x24, 4, 5, 2, 1, 4, 2, 3, 0, 0, 0, 0},
        {10, 0x24, 6, 2, 5, 1, 0x01, 0x02, 0x02, 0},
        {9, 0x24, 3, 3, 0x01, 0x03, 0, 2, 0},
    };
    Plug({controls});
    ASSERT_NE(hal, nullptr);

    // The engine's units: the speaker, its volume and mute, the mixer, and not the microphone.
    IStreamEngine* render = nullptr;
    ASSERT_EQ(hal->GetStreamEngine(0, &render), STATUS_SUCCESS);
    std::vector<ULONG> kinds;
    for (ULONG i = 0; i < render->GetUnitCount(); ++i) {
        ITopoNode* unit = nullptr;
        ASSERT_EQ(render->GetUnit(i, &unit), STATUS_SUCCESS);
        kinds.push_back(unit->GetKind());
    }
    EXPECT_EQ(kinds.front(), NODE_KIND_OUTPUT_TERMINAL);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), NODE_KIND_MIXER), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), NODE_KIND_INPUT_TERMINAL), 1);

    const auto connections = platform::portcls::PhysicalConnections(fdo);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].fromPin, 1u);  // the wave filter's bridge pin
    EXPECT_EQ(connections[0].to, u"GlobalTopo");
    // The streaming terminals are the topology filter's first pins: pin 0 is the stream's, pin 1 the microphone's
    // (whose terminal is the device's first node).
    EXPECT_EQ(connections[0].toPin, 0u);
}

class CapturePathThroughMixer : public Uac10MachineTest {};

// Microphone 1 and line input 2 feed mixer 5 -> mute 6 -> streaming terminal 7: the capture walk stops at the
// mixer, so no input terminal tells a plug; the endpoint is there and registers its wave filter.
TEST_F(CapturePathThroughMixer, EndpointIsThere)
{
    const std::vector<std::vector<uint8_t>> controls = {
        {12, 0x24, 2, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0},
        {12, 0x24, 2, 2, 0x03, 0x06, 0, 2, 3, 0, 0, 0},
        {13, 0x24, 4, 5, 2, 1, 2, 2, 3, 0, 0, 0, 0},
        {10, 0x24, 6, 6, 5, 1, 0x01, 0x00, 0x00, 0},
        {9, 0x24, 3, 7, 0x01, 0x01, 0, 6, 0},
    };
    Plug({.controls = controls,
          .streamTerminal = 7,
          .endpointAttributes = 0,
          .dataEndpoint = 0x81,
          .dataAttributes = 0x05,
          .dataPacketSize = 196});
    ASSERT_NE(hal, nullptr);
    IStreamEngine* capture = nullptr;
    ASSERT_EQ(hal->GetStreamEngine(0, &capture), STATUS_SUCCESS);
    ASSERT_NE(capture->IsCapture(), 0u);
    const auto names = Subdevices();
    EXPECT_EQ(names.size(), 2u);  // the topology and the capture endpoint's wave filter
    EXPECT_EQ(platform::portcls::PhysicalConnections(fdo).size(), 1u);
}

}  // namespace
