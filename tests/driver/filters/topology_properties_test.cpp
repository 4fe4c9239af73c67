// The topology filter's properties and control-change events, driven by the control panel through the port.
#include <cstring>

#include "topology_fixture.h"

namespace {

// Short names for the property verbs passed to the panel's raw requests.
constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;

// Reads a T at a byte offset through memcpy, so unaligned offsets in the reply buffer are read
// without alignment trouble.
template <typename T>
T At(const std::vector<uint8_t>& b, size_t offset)
{
    T v;
    std::memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

// One filter with every kind of control: pins 0 (stream), 1 (mic) and 2 (speaker, two jacks); node ids in
// brackets.
//   stream 1 -> volume 2 [8] -> mute 3 [7] -> treble 4 [6] -> mux 5 [5] (inputs: treble, mic 20)
//   -> gain pad 6 [4] -> output type 7 [3] -> vendor switch 8 [2] -> custom 9 [1] -> selector 10 [0] -> speaker 11
class TopologyProperties : public TopologyTest {
protected:
    void SetUp() override
    {
        TopologyTest::SetUp();
        hal->Add(1, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_STREAM);
        hal->Add(20, NODE_KIND_INPUT_TERMINAL, {}, ENDPOINT_KIND_MIC);
        volume = hal->Add(2, NODE_KIND_VOLUME, {1});
        // Both volume channels start at -10 dB so a GET can tell the node's value from a zeroed
        // default.
        volume->values[0] = volume->values[1] = -10 * 65536;
        mute = hal->Add(3, NODE_KIND_MUTE, {2});
        treble = hal->Add(4, NODE_KIND_TREBLE, {3});
        treble->channels = 1;
        // The mux has two sources, the treble (unit 4) and the mic terminal (unit 20), so it
        // accepts inputs 1 and 2.
        mux = hal->Add(5, NODE_KIND_SELECTOR, {4, 20});
        gainPad = hal->Add(6, NODE_KIND_GAIN_PAD, {5});
        gainPad->max = 12 * 65536;
        outputType = hal->Add(7, NODE_KIND_OUTPUT_TYPE_SELECTOR, {6});
        // Three kinds are offered and the current one is the second, which the OUTPUT_TYPE_KINDS
        // reply places in list[3].
        outputType->kinds = {ENDPOINT_KIND_SPK, ENDPOINT_KIND_HP, ENDPOINT_KIND_SPDIF};
        outputType->endpointKind = ENDPOINT_KIND_HP;
        vendor = hal->Add(8, NODE_KIND_VENDOR_SWITCH, {7});
        custom = hal->Add(9, NODE_KIND_CUSTOM, {8});
        custom->name = {0xC0FFEE, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        custom->parameters = {10, 20, 30, 40};
        // A selector with a single source, which DevSpecificNodes uses for the one-input case.
        hal->Add(10, NODE_KIND_SELECTOR, {9});
        speaker = hal->Add(11, NODE_KIND_OUTPUT_TERMINAL, {10}, ENDPOINT_KIND_SPK);
        // Two jack records on the speaker pin; the tests read the first, second and sixth entries
        // back as ChannelMapping, Color and PortConnection and the third as ConnectionType.
        speaker->jacks = {{3, 0x00FF00, 1, 2, 3, 4, 0, 1, 1}, {0x30, 0x0000FF, 5, 6, 7, 8, 0, 0, 1}};
        speaker->caps.FeatureMask = 0x55;
        speaker->caps.Flags = 2;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    // KS node ids are numbered from the speaker end, as in the brackets of the chain above.
    static constexpr ULONG kVolume = 8, kMute = 7, kTreble = 6, kMux = 5, kGainPad = 4, kOutputType = 3,
                           kVendor = 2, kCustom = 1, kSelector = 0;
    FakeNode *volume, *mute, *treble, *mux, *gainPad, *outputType, *vendor, *custom, *speaker;
};

TEST_F(TopologyProperties, VolumeBasicSupportBySize)
{
    // A half-dB step makes the stepping delta in the reply come from the node, not from a default.
    volume->step = 32768;
    // Each case gives a buffer size and the status and byte count expected back: below 4 fails
    // with nothing returned, 4 to 39 yields only the leading ULONG, 40 to 87 the full
    // KSPROPERTY_DESCRIPTION, and 88 = 40 + 16 for the members header + 2 channels × 16 for the
    // ranges.
    struct {
        ULONG size;
        NTSTATUS status;
        ULONG returned;
    } cases[] = {{0, STATUS_BUFFER_TOO_SMALL, 0}, {3, STATUS_BUFFER_TOO_SMALL, 0}, {4, STATUS_SUCCESS, 4},
                 {39, STATUS_SUCCESS, 4},         {40, STATUS_SUCCESS, 40},         {87, STATUS_SUCCESS, 40},
                 {88, STATUS_SUCCESS, 88}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> out;
        ULONG returned = 0;
        EXPECT_EQ(panel->BasicSupport(kVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, c.size, &out,
                                      &returned),
                  c.status);
        EXPECT_EQ(returned, c.returned);
        if (!NT_SUCCESS(c.status)) {
            continue;
        }
        // Every successful reply, however short, starts with the same access-flags ULONG.
        EXPECT_EQ(At<ULONG>(out, 0), 0x203u);
        if (c.returned >= 40) {
            auto d = At<KSPROPERTY_DESCRIPTION>(out, 0);
            // DescriptionSize reports the full 88 bytes even when only 40 fit, so a caller learns
            // how much to ask for.
            EXPECT_EQ(d.DescriptionSize, 88u);
            EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
            EXPECT_EQ(d.PropTypeSet.Id, ULONG(VT_I4));
            EXPECT_EQ(d.MembersListCount, 1u);
        }
        if (c.returned == 88) {
            auto h = At<KSPROPERTY_MEMBERSHEADER>(out, 40);
            EXPECT_EQ(h.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
            EXPECT_EQ(h.MembersSize, 16u);
            EXPECT_EQ(h.MembersCount, 2u);
            EXPECT_EQ(h.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
            for (int ch = 0; ch < 2; ++ch) {
                // Channel ranges follow the 16-byte header at offset 56, one per channel: 56 and
                // 72.
                auto r = At<KSPROPERTY_STEPPING_LONG>(out, 56 + 16 * ch);
                EXPECT_EQ(r.SteppingDelta, 32768u);
                // The bounds are FakeNode's default min and max, since the fixture changed only
                // the volume's step.
                EXPECT_EQ(r.Bounds.SignedMinimum, -96 * 65536);
                EXPECT_EQ(r.Bounds.SignedMaximum, 0);
            }
        }
    }
}

TEST_F(TopologyProperties, LevelsSwitchesAndTheMux)
{
    LONG level = 0;
    EXPECT_EQ(panel->GetLevel(kVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -10 * 65536);
    EXPECT_EQ(panel->SetLevel(kVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, -3 * 65536), STATUS_SUCCESS);
    EXPECT_EQ(volume->values[0], -3 * 65536);
    // Channel 2 is past the node's two channels, so the node refuses it.
    EXPECT_EQ(panel->SetLevel(kVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 0), STATUS_INVALID_PARAMETER);  // the node's
    // 65536 is 1 dB, above the node's max of 0, so SetValue's range check refuses it.
    EXPECT_EQ(panel->SetLevel(kVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 65536), STATUS_INVALID_PARAMETER);

    // Treble and bass share the tone table; only the node's own id is served.
    EXPECT_EQ(panel->SetLevel(kTreble, KSPROPERTY_AUDIO_TREBLE, 0, -65536), STATUS_SUCCESS);
    EXPECT_EQ(treble->values[0], -65536);
    // The treble node answers the treble id only; asking it for bass fails even though both use
    // the same tone table.
    EXPECT_EQ(panel->GetLevel(kTreble, KSPROPERTY_AUDIO_BASS, 0, &level), STATUS_INVALID_PARAMETER);

    BOOLEAN on = TRUE;
    EXPECT_EQ(panel->SetSwitch(kMute, KSPROPERTY_AUDIO_MUTE, 1, TRUE), STATUS_SUCCESS);
    // TRUE reaches the node as the value 1 on channel 1, leaving channel 0 off.
    EXPECT_EQ(mute->values[1], 1);
    EXPECT_EQ(panel->GetSwitch(kMute, KSPROPERTY_AUDIO_MUTE, 0, &on), STATUS_SUCCESS);
    EXPECT_FALSE(on);
    std::vector<uint8_t> out;
    ULONG returned = 0;
    EXPECT_EQ(panel->BasicSupport(kMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 88, &out, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 88u);
    // A switch is described as VT_BOOL with a 0-to-1 range in steps of 1; offset 72 is again
    // channel 1's range.
    EXPECT_EQ(At<KSPROPERTY_DESCRIPTION>(out, 0).PropTypeSet.Id, ULONG(VT_BOOL));
    auto r = At<KSPROPERTY_STEPPING_LONG>(out, 72);
    EXPECT_EQ(r.SteppingDelta, 1u);
    EXPECT_EQ(r.Bounds.SignedMinimum, 0);
    EXPECT_EQ(r.Bounds.SignedMaximum, 1);

    // A channel request with a short value is refused before the node sees it.
    SHORT half = 0;
    EXPECT_EQ(panel->Channel(kMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, 0, &half, sizeof(half)),
              STATUS_INVALID_PARAMETER);

    ULONG input = 0;
    // input is set to 2 in place, and its 4 bytes are sent as the second mux input.
    EXPECT_EQ(panel->Node(kMux, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, SET, nullptr, 0, &(input = 2), 4),
              STATUS_SUCCESS);
    EXPECT_EQ(mux->selection, 2u);
    input = 0;
    EXPECT_EQ(panel->Node(kMux, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, GET, nullptr, 0, &input, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(input, 2u);
}

TEST_F(TopologyProperties, ControlChangeEvents)
{
    EXPECT_EQ(panel->ControlChangeSupported(kVolume), STATUS_SUCCESS);
    // The mux offers no control-change event, so support is refused with STATUS_PROPSET_NOT_FOUND.
    EXPECT_EQ(panel->ControlChangeSupported(kMux), STATUS_PROPSET_NOT_FOUND);  // a MUX has no event
    ASSERT_EQ(panel->ListenToControlChange(kVolume), STATUS_SUCCESS);
    ASSERT_EQ(panel->ListenToControlChange(kMute), STATUS_SUCCESS);

    // The standard SET raises nothing; the private level SET does, on that node only.
    EXPECT_EQ(panel->SetLevel(kVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, -65536), STATUS_SUCCESS);
    EXPECT_EQ(panel->ControlChanges(kVolume), 0);
    LONG level = -2 * 65536;
    // Channel 1 of the volume is set to -2 dB through the private set, which stores the value and
    // counts one change on the volume alone.
    EXPECT_EQ(panel->Channel(kVolume, KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_LEVEL, SET, 1, &level, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(volume->values[1], -2 * 65536);
    EXPECT_EQ(panel->ControlChanges(kVolume), 1);
    EXPECT_EQ(panel->ControlChanges(kMute), 0);

    // Node changes the HAL publishes: the unit id is mapped to its KS node; terminals and other records are not.
    hal->Publish(1, 1, 3);
    EXPECT_EQ(panel->ControlChanges(kMute), 1);
    // Unit 11 is the speaker terminal, and the other two records differ in type or subtype, so
    // none of the three counts.
    hal->Publish(1, 1, 11);
    hal->Publish(1, 2, 3);
    hal->Publish(2, 1, 2);
    EXPECT_EQ(panel->ControlChanges(kMute), 1);
    EXPECT_EQ(panel->ControlChanges(kVolume), 1);

    EXPECT_EQ(panel->StopListening(kMute), STATUS_SUCCESS);
    hal->Publish(1, 1, 3);
    // Once listening stops, a matching record no longer counts and the mute reads 0.
    EXPECT_EQ(panel->ControlChanges(kMute), 0);
}

TEST_F(TopologyProperties, EventHandlerVerbs)
{
    PMINIPORTTOPOLOGY miniport = nullptr;
    // The ISubdeviceInfo the fixture kept reaches the IMiniportTopology, whose reference is
    // released at the end of the test.
    ASSERT_EQ(info->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&miniport)), STATUS_SUCCESS);
    PCEVENT_REQUEST r{};
    r.MajorTarget = miniport;
    // Nine non-terminal nodes give ids 0 to 8, so 9 is the first out of range.
    r.Node = 9;  // the node count
    r.Verb = PCEVENT_VERB_SUPPORT;
    EXPECT_EQ(CMiniportTopology::EventHandler(&r), STATUS_INVALID_PARAMETER);
    r.Node = kVolume;
    EXPECT_EQ(CMiniportTopology::EventHandler(&r), STATUS_SUCCESS);
    r.Verb = PCEVENT_VERB_ADD;  // no entry
    // ADD on a valid node fails because the request carries no event entry.
    EXPECT_EQ(CMiniportTopology::EventHandler(&r), STATUS_UNSUCCESSFUL);
    // 8 is not a verb the handler knows.
    r.Verb = 8;
    EXPECT_EQ(CMiniportTopology::EventHandler(&r), STATUS_INVALID_PARAMETER);
    miniport->Release();
}

TEST_F(TopologyProperties, JacksAndCapabilitiesPerPin)
{
    ULONG size = 0;
    // A size query with no buffer gets STATUS_BUFFER_OVERFLOW and the needed size: 8 bytes of
    // KSMULTIPLE_ITEM plus two 28-byte KSJACK_DESCRIPTION records make 64.
    EXPECT_EQ(panel->Pin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET, 2, nullptr, 0, &size),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 64u);
    // One byte short of 64, so the read is refused.
    uint8_t small[63];
    EXPECT_EQ(panel->Pin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET, 2, small, sizeof(small)),
              STATUS_BUFFER_TOO_SMALL);

    std::vector<KSJACK_DESCRIPTION> jacks;
    ASSERT_EQ(panel->ReadJacks(2, &jacks), STATUS_SUCCESS);
    ASSERT_EQ(jacks.size(), 2u);
    EXPECT_EQ(jacks[0].ChannelMapping, 3u);
    EXPECT_EQ(jacks[0].Color, 0x00FF00u);
    EXPECT_EQ(jacks[0].PortConnection, 4u);
    EXPECT_EQ(jacks[0].IsConnected, 1);
    EXPECT_EQ(jacks[1].ConnectionType, 5u);
    EXPECT_EQ(jacks[1].IsConnected, 0);

    std::vector<KSJACK_DESCRIPTION2> jacks2;
    ASSERT_EQ(panel->ReadJacks2(2, &jacks2), STATUS_SUCCESS);
    ASSERT_EQ(jacks2.size(), 2u);
    for (const auto& j : jacks2) {
        // Every jack reports the same state and presence-detect capability here.
        EXPECT_EQ(j.DeviceStateInfo, 0u);
        EXPECT_EQ(j.JackCapabilities, ULONG(JACKDESC2_PRESENCE_DETECT_CAPABILITY));
    }

    std::vector<uint8_t> standard, privateForm;
    ASSERT_EQ(panel->ReadPin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 2, &standard), STATUS_SUCCESS);
    ASSERT_EQ(panel->ReadPin(KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_JACK_DESCRIPTION, 2, &privateForm),
              STATUS_SUCCESS);
    // The private jack property returns the same bytes as the standard one.
    EXPECT_EQ(standard, privateForm);

    // A pin without jacks, a pin beyond the last, and the per-pin basic support.
    EXPECT_EQ(panel->ReadJacks(0, &jacks), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(panel->ReadJacks(3, &jacks), STATUS_INVALID_DEVICE_REQUEST);
    KSPROPERTY_DESCRIPTION d{};
    ULONG returned = 0;
    EXPECT_EQ(panel->Pin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, BASIC, 2, &d, sizeof(d), &returned),
              STATUS_SUCCESS);
    // Basic support on a pin is a bare 40-byte description with no members list behind it.
    EXPECT_EQ(returned, 40u);
    EXPECT_EQ(d.AccessFlags, 0x201u);
    EXPECT_EQ(d.DescriptionSize, 40u);
    // A 2-byte buffer is too small even for the leading ULONG, and nothing is returned.
    EXPECT_EQ(panel->Pin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, BASIC, 2, &d, 2, &returned),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, 0u);

    HalCapabilities caps{};
    EXPECT_EQ(panel->Pin(KSPROPSETID_EndpointCapabilities, ENDPOINT_CAPABILITIES, GET, 2, &caps, sizeof(caps),
                         &returned),
              STATUS_SUCCESS);
    // The reply carries the speaker's capabilities record, 32 bytes, copied from the node's caps.
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(caps.FeatureMask, 0x55u);
    EXPECT_EQ(caps.Flags, 2u);

    ULONG version = 0;
    EXPECT_EQ(panel->Filter(KSPROPSETID_TopologyPrivate, TOPOLOGY_PRIVATE_VERSION, GET, &version, 4), STATUS_SUCCESS);
    EXPECT_EQ(version, 0x00030000u);
}

TEST_F(TopologyProperties, DevSpecificNodes)
{
    // Gain pad: a level through DEV_SPECIFIC, with its own basic-support value.
    LONG level = 6 * 65536;
    // The gain pad takes its level through DEV_SPECIFIC; 6 dB on channel 1 lands in values[1].
    EXPECT_EQ(panel->Channel(kGainPad, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, 1, &level, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(gainPad->values[1], 6 * 65536);
    std::vector<uint8_t> out;
    ULONG returned = 0;
    // 92 bytes is 40 of description plus a 16-byte header, then a ULONG at 56 holding the 36 bytes
    // that follow from there to the end, the effect GUID at 60, and the node's max and min at 80
    // and 84.
    EXPECT_EQ(panel->BasicSupport(kGainPad, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, 92, &out, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 92u);
    EXPECT_EQ(At<ULONG>(out, 56), 36u);
    EXPECT_EQ(At<GUID>(out, 60), EFFECT_GAIN_PAD);
    EXPECT_EQ(At<LONG>(out, 80), 12 * 65536);  // max, min, step
    EXPECT_EQ(At<LONG>(out, 84), -96 * 65536);

    // The effect set of each DEV_SPECIFIC kind.
    const struct {
        ULONG node;
        const GUID* effect;
    } effects[] = {{kGainPad, &EFFECT_GAIN_PAD}, {kOutputType, &EFFECT_OUTPUT_TYPE_SELECTOR},
                   {kVendor, &EFFECT_VENDOR_SWITCH}, {kCustom, &KSPROPSETID_CustomNode}};
    for (const auto& e : effects) {
        GUID g{};
        EXPECT_EQ(panel->Node(e.node, KSPROPSETID_EffectId, EFFECT_ID, GET, nullptr, 0, &g, sizeof(g)),
                  STATUS_SUCCESS);
        EXPECT_EQ(g, *e.effect);
    }

    // Vendor switch: channel 0 only, a ULONG each way; a short SET value is refused, not read past its end.
    ULONG v = 7;
    EXPECT_EQ(panel->Node(kVendor, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, nullptr, 0, &v, 4),
              STATUS_SUCCESS);
    // 7 arrives at the node as 1, so any nonzero ULONG becomes a switch value of 1 before the node
    // sees it.
    EXPECT_EQ(vendor->values[0], 1);
    USHORT shortValue = 0;
    EXPECT_EQ(panel->Node(kVendor, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, nullptr, 0, &shortValue,
                          sizeof(shortValue)),
              STATUS_INVALID_PARAMETER);
    // The all-ones value is overwritten by the GET, showing the reply carries the whole ULONG.
    v = 0xFFFFFFFF;
    EXPECT_EQ(panel->Node(kVendor, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET, nullptr, 0, &v, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(panel->BasicSupport(kVendor, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, 0, &out, &returned),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, 0u);  // a failed request hands back no byte count

    // A selector with one source: nothing to read, a SET is accepted and ignored.
    EXPECT_EQ(panel->Node(kSelector, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET, nullptr, 0, &v, 4),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(panel->Node(kSelector, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, nullptr, 0, &v, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(panel->BasicSupport(kSelector, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, 64, &out, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 64u);
    // The one-source selector's basic support carries an access-flags value that differs from the
    // volume's, and its ULONG at 60 reads all ones.
    EXPECT_EQ(At<ULONG>(out, 0), 0x202u);
    EXPECT_EQ(At<ULONG>(out, 60), 0xFFFFFFFFu);
}

TEST_F(TopologyProperties, OutputTypeSelector)
{
    ULONG size = 0;
    // A size query returns 20 bytes: two ULONGs of size and count plus three 4-byte kinds.
    EXPECT_EQ(panel->Node(kOutputType, KSPROPSETID_OutputType, OUTPUT_TYPE_KINDS, GET, nullptr, 0, nullptr, 0, &size),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 20u);
    ULONG list[5] = {};
    // 16 bytes holds only two of the three kinds, so the read is refused.
    EXPECT_EQ(panel->Node(kOutputType, KSPROPSETID_OutputType, OUTPUT_TYPE_KINDS, GET, nullptr, 0, list, 16),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(panel->Node(kOutputType, KSPROPSETID_OutputType, OUTPUT_TYPE_KINDS, GET, nullptr, 0, list, 20),
              STATUS_SUCCESS);
    // list[0] is the total size, list[1] the count, and list[2..4] the kinds in the node's order,
    // so the second kind, HP, is in list[3].
    EXPECT_EQ(list[0], 20u);
    EXPECT_EQ(list[1], 3u);
    EXPECT_EQ(list[3], ULONG(ENDPOINT_KIND_HP));

    ULONG kind = ENDPOINT_KIND_SPDIF;
    // A DEV_SPECIFIC SET on this node changes the current output kind, which OUTPUT_TYPE_CURRENT
    // then reads back.
    EXPECT_EQ(panel->Node(kOutputType, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, nullptr, 0, &kind, 4),
              STATUS_SUCCESS);
    kind = 0;
    EXPECT_EQ(panel->Node(kOutputType, KSPROPSETID_OutputType, OUTPUT_TYPE_CURRENT, GET, nullptr, 0, &kind, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(ENDPOINT_KIND_SPDIF));
    // The table offers no GET of DEV_SPECIFIC on this node.
    EXPECT_EQ(panel->Node(kOutputType, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, GET, nullptr, 0, &kind, 4),
              STATUS_INVALID_DEVICE_REQUEST);
    std::vector<uint8_t> out;
    ULONG returned = 0;
    // 80 bytes is the description and header plus an effect block whose GUID sits at 60, as it
    // does for the gain pad.
    EXPECT_EQ(panel->BasicSupport(kOutputType, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, 80, &out, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 80u);
    EXPECT_EQ(At<ULONG>(out, 0), 0x202u);
    EXPECT_EQ(At<GUID>(out, 60), EFFECT_OUTPUT_TYPE_SELECTOR);
}

TEST_F(TopologyProperties, CustomNodeParameters)
{
    GUID name{};
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_CustomNode, CUSTOM_NODE_NAME, GET, nullptr, 0, &name, 16),
              STATUS_SUCCESS);
    EXPECT_EQ(name, custom->name);
    ULONG count = 0;
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETER_COUNT, GET, nullptr, 0, &count, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 4u);
    ULONG index = 0, description[3];
    // The parameter-description request is refused for index 0 of this node.
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETER_DESCRIPTION, GET, &index, 4,
                          description, 12),
              STATUS_INVALID_PARAMETER);

    // SET: first, count and the values travel in the instance.
    ULONG set[] = {1, 2, ULONG(-5), 99};
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETERS, SET, set, sizeof(set), nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(custom->parameters, (std::vector<LONG>{10, -5, 99, 40}));
    // first 3 plus count 2 is 5, past the four parameters, so nothing is written.
    ULONG beyond[] = {3, 2, 1, 1};  // first + count above the parameter count
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETERS, SET, beyond, sizeof(beyond),
                          nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // A count of 3 with only two values behind it is refused as well.
    ULONG mismatch[] = {0, 3, 1, 1};  // the count does not match the values given
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETERS, SET, mismatch, sizeof(mismatch),
                          nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // Neither refused SET changed a parameter.
    EXPECT_EQ(custom->parameters, (std::vector<LONG>{10, -5, 99, 40}));

    // GET: the run comes back after its size and count.
    ULONG get[] = {2, 2};
    ULONG out[4] = {};
    ULONG returned = 0;
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETERS, GET, get, sizeof(get), out,
                          sizeof(out), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(out[0], 16u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(LONG(out[2]), 99);
    EXPECT_EQ(LONG(out[3]), 40);
    // 2 + 3 runs past the four parameters, so the GET is refused.
    ULONG tooMany[] = {2, 3};
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_CustomNode, CUSTOM_NODE_PARAMETERS, GET, tooMany, sizeof(tooMany), out,
                          sizeof(out)),
              STATUS_INVALID_PARAMETER);

    // The effect switch through DEV_SPECIFIC.
    ULONG onOff = 1;
    // On a custom node, DEV_SPECIFIC sets the effect's on/off value, stored in on.
    EXPECT_EQ(panel->Node(kCustom, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, SET, nullptr, 0, &onOff, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(custom->on, 1);
}

}  // namespace
