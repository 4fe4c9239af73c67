// The main road: the default device started by the driver in the machine plays PCM through its wave filter, and
// what reaches its isochronous OUT endpoint is the input, bit for bit, at unity gain.
#include <gtest/gtest.h>

#include <cmath>

#include "clients/control_panel.h"
#include "device_session.h"
#include "platform/ks_audio.h"

// The default headset and the chips' headsets, whose stages all start at 0 dB.
const char* const kPlainProfiles[] = {"headset", "chip7241", "chip7243"};

TEST(UsbAudioSimPlay, DefaultDeviceReceivesTheInputBitExact)
{
    for (const char* profile : kPlainProfiles) {
        SCOPED_TRACE(profile);
        tool::DeviceSession session({}, sim::FindProfile(profile)->make());
        std::string error;
        ASSERT_TRUE(session.Start(&error)) << error;
        auto filters = session.WaveFilters();
        ASSERT_FALSE(filters.empty());

        // Half a second of a stereo ramp that never repeats within it.
        std::vector<uint8_t> pcm;
        for (int i = 0; i < 24000; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                const int16_t v = static_cast<int16_t>(i * 3 + ch * 7001);
                pcm.push_back(static_cast<uint8_t>(v & 0xFF));
                pcm.push_back(static_cast<uint8_t>(v >> 8));
            }
        }
        // Progress comes in steps of machine time, never backwards, and ends at the whole stream.
        std::vector<double> progress;
        session.progress = [&progress](double done) { progress.push_back(done); };
        std::vector<uint8_t> received;
        ASSERT_TRUE(session.Play(filters.front(), {2, 48000, 16, 16, 0x3, false}, pcm, 0x01, &received, &error))
            << error;
        ASSERT_GE(progress.size(), 5u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_GT(progress.front(), 0.0);
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
        // The device hears silence first (the stream's lead), then the input.
        auto first = std::find_if(received.begin(), received.end(), [](uint8_t b) { return b != 0; });
        ASSERT_NE(first, received.end()) << "nothing but silence reached the device (" << received.size() << " bytes)";
        const size_t start = static_cast<size_t>(first - received.begin()) & ~size_t(3);
        const size_t n = std::min(pcm.size(), received.size() - start);
        ASSERT_GT(n, pcm.size() / 2);
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + n, received.begin() + start));
    }
}

// A volume set through the control panel reaches the device's feature unit as SET_CUR with its wire value
// (1/256 dB steps), and a mute as SET_CUR 1.
TEST(UsbAudioSimSet, VolumeAndMuteReachTheDevice)
{
    tool::DeviceSession session({}, sim::FindProfile("headset")->make());
    std::string error, applied;
    ASSERT_TRUE(session.Start(&error)) << error;
    auto& unit = *session.Device().featureUnits.front();
    unit.ClearLog();
    const auto filters = session.WaveFilters();
    ASSERT_FALSE(filters.empty());
    const tool::ControlTarget headphones{&filters[0], "Headphones"};
    ASSERT_TRUE(session.Set("volume", "-6", headphones, &applied, &error)) << error;
    EXPECT_EQ(applied, "volume -6 dB on node 1 on the path of \"Headphones\": the device took -6 dB (0xFA00 on unit 2, "
                       "channel 0)");
    ASSERT_TRUE(session.Set("mute", "1", headphones, &applied, &error)) << error;
    EXPECT_EQ(applied, "mute 1 on node 2 on the path of \"Headphones\": muted; the device took 1 (on unit 2, "
                       "channel 0)");
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sets;
    for (const auto& t : unit.Log()) {
        if (t.request == sim::FeatureUnitControls::SET_CUR) {
            sets.push_back({t.value, t.data});
        }
    }
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].first, 0x0200);  // volume, master channel
    EXPECT_EQ(sets[0].second, (std::vector<uint8_t>{0x00, 0xFA}));  // -6 dB = 0xFA00
    EXPECT_EQ(sets[1].first, 0x0100);  // mute, master channel
    EXPECT_EQ(sets[1].second, (std::vector<uint8_t>{0x01}));

    EXPECT_FALSE(session.Set("treble", "1", headphones, &applied, &error));
    EXPECT_FALSE(session.Set("volume", "loud", headphones, &applied, &error));
    EXPECT_EQ(unit.Current(2, 0), -6 * 256);

    // Mute is 0 or 1, nothing else.
    for (const char* bad : {"2", "-1", "0.5", "yes", ""}) {
        EXPECT_FALSE(session.Set("mute", bad, headphones, &applied, &error)) << bad;
        EXPECT_NE(error.find("0 or 1"), std::string::npos) << error;
    }
    // A volume outside the range (-64 to 0 dB) is applied as the driver clamps it, one between the device's
    // steps as the device rounds it: the answer says what the device took, and what the driver holds where that
    // differs.
    struct Case {
        const char* asked;
        LONG device;  // 1/256 dB
        const char* says;
    } cases[] = {
        {"-100", -64 * 256, "the device took -64 dB (0xC000 on unit 2, channel 0); the control's range is -64 to 0 dB"},
        {"12", 0, "the device took 0 dB (0x0000 on unit 2, channel 0); the control's range is -64 to 0 dB"},
        {"-6.5", -6 * 256, "the device took -6 dB (0xFA00 on unit 2, channel 0); the driver holds -6.5 dB; the "
                           "control's range is -64 to 0 dB in steps of 1 dB"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(session.Set("volume", c.asked, headphones, &applied, &error)) << error;
        EXPECT_NE(applied.find(c.says), std::string::npos) << c.asked << ": " << applied;
        EXPECT_EQ(unit.Current(2, 0), c.device) << c.asked;
    }
}

// On the 7242 the capture path runs through a selector (MUX node 5) of three inputs: the microphone's feature unit
// (volume 12, mute 13), the line input's (volume 3, mute 4) and the S/PDIF input's (mute 0). The path and the nodes
// --set changes follow the input the selector passes now; the chip's volume steps are its own.
TEST(UsbAudioSimSet, CapturePathFollowsTheSelectorsSource)
{
    tool::DeviceSession session({}, sim::FindProfile("chip7242")->make());
    session.classVolumeSteps = false;
    std::string error, applied;
    ASSERT_TRUE(session.Start(&error)) << error;
    const auto filters = session.WaveFilters();
    ASSERT_EQ(filters.size(), 2u);
    const tool::ControlTarget microphone{&filters[1], "Microphone"};
    sim::ControlPanel panel(session.PhysicalDevice()->AttachedDevice, u"GlobalTopo");
    struct Case {
        ULONG source;
        std::vector<ULONG> path;
        const char* volume;  // what --set volume says, or its error
        const char* mute;
    } cases[] = {
        {1, {5, 13, 12}, "volume -6 dB on node 12 on the path of \"Microphone\": the device took 0xF000 in its own "
                         "volume steps (on unit 8, channel 0); the driver holds -6 dB",
         "mute 1 on node 13 on the path of \"Microphone\": muted; the device took 1 (on unit 8, channel 0)"},
        {2, {5, 4, 3}, "on node 3 on the path of \"Microphone\"", "on node 4 on the path of \"Microphone\""},
        {3, {5, 0}, "the path of \"Microphone\" has no volume node", "on node 0 on the path of \"Microphone\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ULONG source = c.source;
        ASSERT_TRUE(NT_SUCCESS(panel.Node(5, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, KSPROPERTY_TYPE_SET,
                                          nullptr, 0, &source, sizeof source)));
        EXPECT_EQ(session.PathNodes(filters[1]), c.path);
        const bool set = session.Set("volume", "-6", microphone, &applied, &error);
        EXPECT_NE((set ? applied : error).find(c.volume), std::string::npos) << (set ? applied : error);
        ASSERT_TRUE(session.Set("mute", "1", microphone, &applied, &error)) << error;
        EXPECT_NE(applied.find(c.mute), std::string::npos) << applied;
    }
}

// The capture counterpart: what the engine reads from the microphone's wave pin is what the device's IN endpoint
// sent, bit for bit, from its first frame.
TEST(UsbAudioSimRecord, EngineReadsTheDeviceInputBitExact)
{
    for (const char* profile : kPlainProfiles) {
        SCOPED_TRACE(profile);
        tool::DeviceSession session({}, sim::FindProfile(profile)->make());
        std::string error;
        ASSERT_TRUE(session.Start(&error)) << error;
        auto filters = session.WaveFilters();
        ASSERT_EQ(filters.size(), 2u);

        // A mono ramp that is never zero and never repeats within the recording.
        std::vector<uint8_t> input;
        for (int i = 0; i < 24000; ++i) {
            const int16_t v = static_cast<int16_t>(1 + (i * 5) % 30000);
            input.push_back(static_cast<uint8_t>(v & 0xFF));
            input.push_back(static_cast<uint8_t>(v >> 8));
        }
        size_t offset = 0;
        auto signal = [&input, &offset](uint8_t* data, ULONG bytes) {
            for (ULONG i = 0; i < bytes; ++i, ++offset) {
                data[i] = offset < input.size() ? input[offset] : 0;
            }
        };
        // 400 ms: exactly 19200 frames, the device's first ones.
        std::vector<uint8_t> captured;
        ASSERT_TRUE(session.Record(filters[1], {1, 48000, 16, 16, 0x4, false}, 19200, 0x82, signal, &captured, &error))
            << error;
        ASSERT_EQ(captured.size(), 19200u * 2);
        EXPECT_TRUE(std::equal(captured.begin(), captured.end(), input.begin()));

        // A format the capture endpoint does not offer is refused with a reason.
        EXPECT_FALSE(session.Record(filters[1], {2, 44100, 16, 16, 0x3, false}, 2205, 0x82, signal, &captured, &error));
        EXPECT_NE(error.find("refused"), std::string::npos) << error;
    }
}
