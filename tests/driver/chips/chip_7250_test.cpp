// The 7250 chip started inside the machine: its capability words by variant and device id, its render endpoints
// offering 7.1, its effect nodes (order, defaults, parameters and what persists), and their processing pass on
// planes: the dry and the wet path with their limiters, the crossfade on switching, and the data they leave.
#include <cmath>
#include <vector>

#include "chips/7250/effect_nodes_7250.h"
#include "chips/7250/hal_7250.h"
#include "devices/chip_7250.h"
#include "driver/hal/uac10_device_fixture.h"
#include "function/node_kinds.h"
#include "hal/iuac_hal.h"

namespace {

constexpr UCHAR kUnit = 9;
constexpr uint16_t kBoth = 1u << 10 | 1u << 11;  // 0x8B and 0x8C on the master channel

// IT1 streaming -> FU9 (master mute and volume) -> OT3 of the output type.
void Headphones(sim::DescriptorBuilder& b, USHORT outputType)
{
    b.Descriptor({0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0})
        .Descriptor({0x24, 6, kUnit, 1, 1, 0x03, 0x00, 0x00, 0})
        .Descriptor({0x24, 3, 3, UCHAR(outputType), UCHAR(outputType >> 8), 0, kUnit, 0});
}

class Chip7250 : public Uac10DeviceTest {
protected:
    // A 7250 device of that id and identification whose unit 9 has the map entries given (none: no map).
    NTSTATUS StartChip(USHORT vid, USHORT pid, std::u16string text, std::vector<uint16_t> map = {kBoth, 0, 0},
                       USHORT outputType = 0x0302)
    {
        auto profile = Build(vid, pid, [&](sim::DescriptorBuilder& b) { Headphones(b, outputType); }, 1, false,
                             {{0x50, text}});
        if (!map.empty()) {
            profile->chip = std::make_shared<sim::Chip7250>(std::map<uint8_t, std::vector<uint16_t>>{{kUnit, map}});
        }
        return Start(std::move(profile));
    }
    NTSTATUS StartChip() { return StartChip(0x2B0D, 0x0086, u"KVQ4116"); }

    // The node of that name GUID, borrowed (NULL without one).
    template <class TNode>
    TNode* Effect(const GUID& name)
    {
        for (ULONG i = 0; i < object->GetNodeCount(); ++i) {
            ITopoNode* node = nullptr;
            ICustomNode* custom = nullptr;
            if (!NT_SUCCESS(object->GetNode(i, &node)) ||
                !NT_SUCCESS(node->QueryInterface(IID_ICustomNode, reinterpret_cast<PVOID*>(&custom)))) {
                continue;
            }
            GUID guid = {};
            custom->GetNodeName(&guid);
            custom->Release();
            if (IsEqualGUID(guid, name)) {
                return static_cast<TNode*>(static_cast<CCustomNode*>(static_cast<CTopoCustomNode*>(node)));
            }
        }
        return nullptr;
    }
    CVhpNode7250* Vhp() { return Effect<CVhpNode7250>(NODE_NAME_VHP_7250); }
    CMixdownNode7250* Mixdown() { return Effect<CMixdownNode7250>(NODE_NAME_MIXDOWN_7250); }
};

WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = static_cast<WORD>(2 * channels);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = channels == 8 ? 0x63F : 0x3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// Eight planes of up to 512 frames, each a constant value.
struct Planes {
    explicit Planes(std::vector<float> levels = std::vector<float>(8, 0.0f)) : values(8, std::vector<float>(512))
    {
        Fill(levels);
    }
    void Fill(const std::vector<float>& levels)
    {
        for (size_t c = 0; c < 8; ++c) {
            std::fill(values[c].begin(), values[c].end(), c < levels.size() ? levels[c] : 0.0f);
            pointers[c] = values[c].data();
        }
    }
    std::vector<std::vector<float>> values;
    float* pointers[8] = {};
};

// Runs `chunks` chunks of constant levels through a node; the last chunk stays in `planes`.
void Feed(IStreamProcessingNode* node, const WAVEFORMATEXTENSIBLE& format, Planes& planes,
         const std::vector<float>& levels, int chunks, ULONG frames = 512)
{
    for (int k = 0; k < chunks; ++k) {
        planes.Fill(levels);
        ASSERT_EQ(node->Process(&format, planes.pointers, frames), STATUS_SUCCESS);
    }
}

TEST_F(Chip7250, CapabilityWordsByVariantAndDeviceId)
{
    struct Case {
        const char* what;
        std::u16string text;
        USHORT vid, pid;
        ULONG mask;
        ULONGLONG value, flags;
    } cases[] = {
        {"6: 17EF:6073", u"KVQ4116", 0x17EF, 0x6073, 0x3E0084, 0, 0x41},
        {"6: 264A:7241", u"KVQ4116", 0x264A, 0x7241, 0x3E0084, 0, 0},
        {"6: 2B0D:0085", u"KVQ4116", 0x2B0D, 0x0085, 0x3E1080, 0, 0},
        {"6: 2B0D:0086", u"KVQ4116", 0x2B0D, 0x0086, 0x3E0084, 0, 0x40},
        {"6: 2B0D:008F", u"KVQ4116", 0x2B0D, 0x008F, 0x3E0084, 0, 0x40},
        {"6: 2B0D:0090", u"KVQ4116", 0x2B0D, 0x0090, 0x3E1084, 0, 0},
        {"6: 1A7E:0161", u"KVQ4116 Headset", 0x1A7E, 0x0161, 0x3E0084, 0, 0x40},
        {"5: any", u"KVQ4115", 0x2B0D, 0x0086, 0x20006, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(StartChip(c.vid, c.pid, c.text), STATUS_SUCCESS);
        HalCapabilities caps{};
        ASSERT_EQ(object->GetStreamEngineCapabilities(0, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.FeatureMask, c.mask);
        EXPECT_EQ(caps.Value, c.value);
        EXPECT_EQ(caps.Flags, c.flags);
        PVOID uacHal = nullptr;
        EXPECT_FALSE(NT_SUCCESS(object->QueryInterface(IID_IUacHal, &uacHal)));
        Unplug();
    }
    // A variant the HAL does not know starts nothing.
    for (const char16_t* text : {u"KVQ4117", u"KVQ411", u"KVQ411x"}) {
        EXPECT_EQ(StartChip(0x2B0D, 0x0086, text), STATUS_UNSUCCESSFUL);
        Unplug();
    }
}

TEST_F(Chip7250, RenderEndpointsOfferSevenPointOneWhateverTheirKind)
{
    // Headphones (2), a headset (0x0402, 14) and a speaker: each shows the eight-channel formats.
    for (USHORT type : {USHORT(0x0302), USHORT(0x0402), USHORT(0x0301)}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(StartChip(0x2B0D, 0x0086, u"KVQ4116", {kBoth, 0, 0}, type), STATUS_SUCCESS);
        IStreamEngine* engine = Engine(0);
        ASSERT_EQ(engine->GetFormatCount(), 1u);
        WAVEFORMATEXTENSIBLE f = {};
        ASSERT_EQ(engine->GetFormat(0, &f), STATUS_SUCCESS);
        EXPECT_EQ(f.Format.nChannels, 8);
        EXPECT_EQ(f.dwChannelMask, 0x63Fu);
        EXPECT_EQ(f.Format.nBlockAlign, 16);
        EXPECT_EQ(f.Format.nAvgBytesPerSec, 768000u);
        EXPECT_EQ(f.Format.nSamplesPerSec, 48000u);
        WAVEFORMATEXTENSIBLE stereo = Pcm(2, 48000);
        EXPECT_FALSE(NT_SUCCESS(engine->IsFormatSupported(&stereo)));
        WAVEFORMATEXTENSIBLE surround = Pcm(8, 48000);
        EXPECT_EQ(engine->IsFormatSupported(&surround), STATUS_SUCCESS);
        Unplug();
    }
}

TEST_F(Chip7250, EffectNodesInOrderWithTheirDefaults)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    CMixdownNode7250* mixdown = Mixdown();
    CVhpNode7250* vhp = Vhp();
    ASSERT_NE(mixdown, nullptr);
    ASSERT_NE(vhp, nullptr);
    EXPECT_EQ(vhp->GetId(), mixdown->GetId() + 1);
    EXPECT_EQ(mixdown->GetKind(), NODE_KIND_CUSTOM);
    ULONG count = 9;
    EXPECT_EQ(mixdown->GetParameterCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vhp->GetParameterCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    LONG none = 0;
    EXPECT_EQ(mixdown->GetParameters(0, 1, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mixdown->SetParameters(0, 1, &none), STATUS_INVALID_PARAMETER);
    // The node owns everything its pass needs, and the front starts as the node sets it up.
    EXPECT_NE(mixdown->Mixdown(), nullptr);
    ASSERT_NE(vhp->Front(), nullptr);
    EXPECT_NE(vhp->WetLimiter(), nullptr);
    EXPECT_NE(vhp->DryLimiter(), nullptr);
    EXPECT_EQ(vhp->FrontFormat().nSamplesPerSec, 44100u);
    EXPECT_EQ(vhp->FrontFormat().wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(vhp->Front()->GetSpeakerMode(), 0);
    LONG values[2] = {-1, -1};
    EXPECT_EQ(vhp->GetParameters(0, 2, values), STATUS_SUCCESS);
    EXPECT_EQ(values[0], vhp->Front()->GetHeadphoneRoom());
    EXPECT_EQ(values[1], vhp->Front()->GetHeadphoneFlag());
    EXPECT_EQ(vhp->GetParameters(2, 0, values), STATUS_SUCCESS);

    // The stream's format reaches the front as float of the stream's layout.
    const WAVEFORMATEXTENSIBLE format = Pcm(8, 48000);
    EXPECT_EQ(vhp->SetFormat(&format), STATUS_SUCCESS);
    EXPECT_EQ(vhp->FrontFormat().nChannels, 8);
    EXPECT_EQ(vhp->FrontFormat().nSamplesPerSec, 48000u);
    EXPECT_EQ(vhp->FrontFormat().nBlockAlign, 16);
    EXPECT_EQ(vhp->FrontFormat().wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
}

TEST_F(Chip7250, AUnitWithoutAMapGetsTheClassNodesAlone)
{
    ASSERT_EQ(StartChip(0x2B0D, 0x0086, u"KVQ4116", {}), STATUS_SUCCESS);
    EXPECT_EQ(Mixdown(), nullptr);
    EXPECT_EQ(Vhp(), nullptr);
    ULONG kinds = 0;
    for (ULONG i = 0; i < object->GetNodeCount(); ++i) {
        ITopoNode* node = nullptr;
        ASSERT_EQ(object->GetNode(i, &node), STATUS_SUCCESS);
        kinds |= 1u << node->GetKind();
    }
    EXPECT_TRUE(kinds & (1u << NODE_KIND_MUTE));
    EXPECT_TRUE(kinds & (1u << NODE_KIND_VOLUME));
    EXPECT_FALSE(kinds & (1u << NODE_KIND_CUSTOM));
}

TEST_F(Chip7250, ParametersAreCheckedWholeAppliedAndPersisted)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    CVhpNode7250* vhp = Vhp();
    ASSERT_NE(vhp, nullptr);
    const LONG room = vhp->Front()->GetHeadphoneRoom();
    const LONG flag = vhp->Front()->GetHeadphoneFlag();
    struct Refused {
        ULONG first, count;
        std::vector<LONG> values;
    } refused[] = {
        {0, 1, {3}},      // a room the front has no responses for
        {0, 2, {3, 1}},   // ... beside a good flag: nothing of the call is applied
        {0, 1, {-1}},     // compared unsigned
        {1, 2, {1, 1}},   // past the last parameter
        {2, 1, {0}},
        {0xFFFFFFFF, 2, {0, 0}},  // no wrap-around
        {0, 0, {0}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        EXPECT_EQ(vhp->SetParameters(r.first, r.count, r.values.data()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(vhp->Front()->GetHeadphoneRoom(), room);
        EXPECT_EQ(vhp->Front()->GetHeadphoneFlag(), flag);
    }
    LONG values[2] = {};
    ASSERT_EQ(vhp->GetParameters(0, 2, values), STATUS_SUCCESS);
    EXPECT_EQ(values[0], room);
    EXPECT_EQ(values[1], flag);

    // A flag of 5 is kept as 5; the front takes it as "set".
    const LONG five = 5;
    EXPECT_EQ(vhp->SetParameters(1, 1, &five), STATUS_SUCCESS);
    EXPECT_EQ(vhp->Front()->GetHeadphoneFlag(), 1);
    EXPECT_EQ(vhp->Front()->GetSpeakerFlag(), 1);
    const LONG newRoom = room == 2 ? 1 : 2;
    EXPECT_EQ(vhp->SetParameters(0, 1, &newRoom), STATUS_SUCCESS);
    EXPECT_EQ(vhp->Front()->GetHeadphoneRoom(), newRoom);

    // Both come back from the registry on the next start.
    Unplug();
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    vhp = Vhp();
    ASSERT_NE(vhp, nullptr);
    ASSERT_EQ(vhp->GetParameters(0, 2, values), STATUS_SUCCESS);
    EXPECT_EQ(values[0], newRoom);
    EXPECT_EQ(values[1], 5);
    EXPECT_EQ(vhp->Front()->GetHeadphoneRoom(), newRoom);
    EXPECT_EQ(vhp->Front()->GetHeadphoneFlag(), 1);
}

TEST_F(Chip7250, TheSwitchIsSentPersistedAndActiveFromTheNextStart)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    ASSERT_EQ(Vhp()->ActiveValue(), 0u);
    ASSERT_EQ(Vhp()->SetValue(1), STATUS_SUCCESS);
    auto& chip = static_cast<sim::Chip7250&>(*device->chip);
    EXPECT_EQ(chip.Switch(sim::Chip7250::kVirtualiser), 1);
    // Pending until the stream's next pass takes it.
    EXPECT_EQ(Vhp()->ActiveValue(), 0u);
    EXPECT_EQ(Vhp()->ChangeFlagA(), 1);
    Unplug();
    // The stored value is in force from the start, without waiting for a change.
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    BYTE on = 0;
    EXPECT_EQ(Vhp()->GetValue(&on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(Vhp()->ActiveValue(), 1u);
}

// The dry path: the Part's fold to stereo behind a limiter of gain 1 (256 frames late); the other channels come
// back silent; the mixdown node keeps its guard against denormal numbers to its own input.
TEST_F(Chip7250, DryPathFoldsToStereoAndSilencesTheRest)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE format = Pcm(8, 48000);
    for (CEffectNode7250* node : {static_cast<CEffectNode7250*>(Vhp()), static_cast<CEffectNode7250*>(Mixdown())}) {
        node->SetFormat(&format);
        Planes planes;
        // L, R, C, LFE, SL, SR, BL, BR
        const std::vector<float> in = {0.1f, 0.02f, 0.1f, 0.05f, 0.03f, 0.04f, 0.01f, 0.06f};
        Feed(node, format, planes, in, 3);
        const float left = 0.1f + 0.707f * 0.1f + 0.05f + 0.03f + 0.01f;
        const float right = 0.02f + 0.707f * 0.1f + 0.05f + 0.04f + 0.06f;
        EXPECT_NEAR(planes.values[0][511], left, 1e-6);
        EXPECT_NEAR(planes.values[1][511], right, 1e-6);
        for (int c = 2; c < 8; ++c) {
            EXPECT_EQ(planes.values[c][511], 0.0f) << c;
        }
        // The limiter's delay: the first chunk's first 256 frames are what it held before (nothing).
        node->ResetState();
        Planes fresh;
        Feed(node, format, fresh, in, 1);
        EXPECT_NEAR(fresh.values[0][255], 0.0f, 1e-6);
        EXPECT_NEAR(fresh.values[0][256], left, 1e-6);
    }
}

// A node that another folding node follows (the headphone node before the mixdown's, as a stream runs them)
// hands its input on as it came while its effect is off, every channel, behind its limiter's delay, so that the
// next effect gets them all; switching fades every channel, so that the fold after it crossfades from the dry
// fold to this node's effect; the node after it makes the one fold.
TEST_F(Chip7250, AFollowedNodeHandsEveryChannelOnAndFadesThemAll)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE format = Pcm(8, 48000);
    CVhpNode7250* vhp = Vhp();
    CMixdownNode7250* mixdown = Mixdown();
    ASSERT_EQ(vhp->SetValue(0), STATUS_SUCCESS);
    ASSERT_EQ(mixdown->SetValue(0), STATUS_SUCCESS);
    vhp->SetFormat(&format);
    mixdown->SetFormat(&format);
    vhp->SetFoldedAfter(TRUE);
    const std::vector<float> in = {0.1f, 0.02f, 0.1f, 0.05f, 0.03f, 0.04f, 0.01f, 0.06f};
    Planes planes;
    Feed(vhp, format, planes, in, 1);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(planes.values[c][255], 0.0f) << c;
        EXPECT_EQ(planes.values[c][256], in[c]) << c;
    }
    // The chain as a stream runs it: the mixdown's node makes the fold of what the headphone node hands on.
    for (int k = 0; k < 2; ++k) {
        planes.Fill(in);
        ASSERT_EQ(vhp->Process(&format, planes.pointers, 512), STATUS_SUCCESS);
        ASSERT_EQ(mixdown->Process(&format, planes.pointers, 512), STATUS_SUCCESS);
    }
    EXPECT_NEAR(planes.values[0][511], 0.1f + 0.707f * 0.1f + 0.05f + 0.03f + 0.01f, 1e-6);
    EXPECT_NEAR(planes.values[1][511], 0.02f + 0.707f * 0.1f + 0.05f + 0.04f + 0.06f, 1e-6);
    for (int c = 2; c < 8; ++c) {
        EXPECT_EQ(planes.values[c][511], 0.0f) << c;
    }

    // On: the input fades out on every channel over 2a = 96 frames; the channels from 2 on stay silent after.
    const float d = 95.0f;
    ASSERT_EQ(vhp->SetValue(1), STATUS_SUCCESS);
    Feed(vhp, format, planes, in, 1);
    for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 96; ++i) {
            ASSERT_NEAR(planes.values[c][i], in[c] * (1.0f - i / d), 1e-6) << c << " " << i;
        }
        if (c >= 2) {
            EXPECT_EQ(planes.values[c][96], 0.0f) << c;
            EXPECT_EQ(planes.values[c][511], 0.0f) << c;
        }
    }
    // Off again: the wet result fades out, then the input in on every channel.
    ASSERT_EQ(vhp->SetValue(0), STATUS_SUCCESS);
    Feed(vhp, format, planes, in, 1);
    for (int c = 2; c < 8; ++c) {
        EXPECT_EQ(planes.values[c][95], 0.0f) << c;
        for (int i = 96; i < 192; ++i) {
            ASSERT_NEAR(planes.values[c][i], in[c] * (i - 96) / d, 1e-6) << c << " " << i;
        }
        EXPECT_EQ(planes.values[c][192], in[c]) << c;
    }
}

// The wet path of the headphone node: the front's stereo result with a make-up gain of 2, behind its limiter.
// Loud channels that the device never hears do not make the limiter work on what it does hear.
TEST_F(Chip7250, WetPathLimitsOnlyWhatReachesTheDevice)
{
    const WAVEFORMATEXTENSIBLE format = Pcm(8, 48000);
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    CVhpNode7250* vhp = Vhp();
    ASSERT_EQ(vhp->SetValue(1), STATUS_SUCCESS);
    vhp->SetFormat(&format);
    // A reference front configured as the node's, fed the same input.
    CVhpProcessor* reference = new (NonPagedPoolNx, EFFECT_LIMITER_TAG) CVhpProcessor();
    ASSERT_NE(reference, nullptr);
    reference->SetFormat(&vhp->FrontFormat());
    reference->SetEnable(1);
    reference->SetSpeakerMode(0);
    reference->SetHeadphoneAngle(3);
    reference->SetSpeakerAngle(3);
    reference->SetCancellerAngle(0);
    reference->SetHeadphoneRoom(vhp->Front()->GetHeadphoneRoom());
    reference->SetHeadphoneFlag(vhp->Front()->GetHeadphoneFlag());
    const std::vector<float> in = {0.05f, 0.05f, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f, -0.2f};
    std::vector<float> expectedL, gotL;
    Planes planes;
    Planes ref;
    for (int k = 0; k < 12; ++k) {
        planes.Fill(in);
        ref.Fill(in);
        ASSERT_EQ(vhp->Process(&format, planes.pointers, 512), STATUS_SUCCESS);
        reference->Process(ref.pointers, 512);
        expectedL.insert(expectedL.end(), ref.values[0].begin(), ref.values[0].end());
        gotL.insert(gotL.end(), planes.values[0].begin(), planes.values[0].end());
    }
    delete reference;
    // The first chunk faded from the dry result; from the second on, 2 x the front's result, 256 frames late.
    float peak = 0.0f;
    for (size_t i = 1024; i < gotL.size(); ++i) {
        ASSERT_NEAR(gotL[i], 2.0f * expectedL[i - 256], 1e-5) << i;
        peak = std::max(peak, std::fabs(gotL[i]));
    }
    EXPECT_GT(peak, 0.05f);
    EXPECT_LT(peak, 1.0f);
    Unplug();

    // A back channel near full scale enters: the front answers it only after its latency, and until then the
    // limiter keeps its full make-up gain, as nothing that reaches the device comes near the ceiling.
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    vhp = Vhp();
    ASSERT_EQ(vhp->SetValue(1), STATUS_SUCCESS);
    vhp->SetFormat(&format);
    Feed(vhp, format, planes, std::vector<float>(8, 0.0f), 8);
    Feed(vhp, format, planes, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.9f, 0.0f}, 1, 256);
    EXPECT_FLOAT_EQ(vhp->WetLimiter()->GetCurrentGain(0), 2.0f);
}

// Switching (shown on the mixdown node; the pass is the same for both): the next chunk fades the old result out
// over 2a frames (a = frames per millisecond) and the new one in over the next 2a; no sample moves further than
// the fade's step allows.
TEST_F(Chip7250, SwitchingCrossfadesOverTheFadeLength)
{
    struct Case {
        ULONG rate;
        ULONG half;  // 2a
    } cases[] = {{48000, 96}, {44100, 88}};
    const std::vector<float> in = {0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.3f};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(StartChip(), STATUS_SUCCESS);
        CMixdownNode7250* vhp = Mixdown();
        const WAVEFORMATEXTENSIBLE format = Pcm(8, c.rate);
        vhp->SetFormat(&format);
        ASSERT_EQ(vhp->SetValue(0), STATUS_SUCCESS);  // the case before left it on in the registry
        Planes planes;
        // Long enough for the reverberation to settle on the constant input: both results are constant.
        Feed(vhp, format, planes, in, 40);
        const float dry = planes.values[0][511];
        ASSERT_EQ(vhp->SetValue(1), STATUS_SUCCESS);
        Feed(vhp, format, planes, in, 1);
        EXPECT_EQ(vhp->FadeState(), 1);
        EXPECT_EQ(vhp->ActiveValue(), 1u);
        const float wet = planes.values[0][511];
        ASSERT_GT(std::fabs(wet - dry), 0.01f);
        const float d = static_cast<float>(c.half - 1);
        const std::vector<float>& on = planes.values[0];
        for (ULONG i = 0; i < 512; ++i) {
            const float expected =
                i < c.half ? dry * (1 - i / d) : (i < 2 * c.half ? wet * (i - c.half) / d : wet);
            ASSERT_NEAR(on[i], expected, 1e-3) << i;
        }
        const float step = std::max(std::fabs(dry), std::fabs(wet)) / d + 1e-3f;
        for (ULONG i = 1; i < 512; ++i) {
            ASSERT_LE(std::fabs(on[i] - on[i - 1]), step) << i;
        }
        // Off again: the wet result out, the dry one in.
        ASSERT_EQ(vhp->SetValue(0), STATUS_SUCCESS);
        Feed(vhp, format, planes, in, 1);
        const std::vector<float>& off = planes.values[0];
        for (ULONG i = 0; i < 512; ++i) {
            const float expected =
                i < c.half ? wet * (1 - i / d) : (i < 2 * c.half ? dry * (i - c.half) / d : dry);
            ASSERT_NEAR(off[i], expected, 1e-3) << i;
        }
        // A chunk shorter than the fade ends it; the next chunk is steady.
        ASSERT_EQ(vhp->SetValue(1), STATUS_SUCCESS);
        Feed(vhp, format, planes, in, 1, 100);
        for (ULONG i = 0; i < 100; ++i) {
            ASSERT_NEAR(planes.values[0][i], i < c.half ? dry * (1 - i / d) : wet * (i - c.half) / d, 1e-3) << i;
        }
        Feed(vhp, format, planes, in, 1);
        EXPECT_NEAR(planes.values[0][0], wet, 1e-3);
        Unplug();
    }
}

TEST_F(Chip7250, NonPcmPassesUntouchedWhileTheSwitchIsTaken)
{
    ASSERT_EQ(StartChip(), STATUS_SUCCESS);
    CMixdownNode7250* mixdown = Mixdown();
    WAVEFORMATEXTENSIBLE format = Pcm(8, 48000);
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    mixdown->SetFormat(&format);
    std::vector<uint8_t> bytes(512 * 16);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    const std::vector<uint8_t> before = bytes;
    ASSERT_EQ(mixdown->SetValue(1), STATUS_SUCCESS);
    ASSERT_EQ(mixdown->Process(&format, bytes.data(), 512), STATUS_SUCCESS);
    EXPECT_EQ(bytes, before);
    EXPECT_EQ(mixdown->FadeState(), 2);
    EXPECT_EQ(mixdown->ActiveValue(), 1u);
}

}  // namespace
