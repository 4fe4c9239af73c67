// What the 7242 chip's stream nodes do to the data, and when: the S/PDIF-only mute and volume, the software mute,
// the selector-gated mute, the surround pair swap and the jack-notify attenuation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/wave_format_builders.h"
#include "driver/function/bound_unit_fixture.h"
#include "chips/7242/stream_nodes_7242.h"

namespace {

// Eight planes of four samples of 1.0.
struct Planes {
    Planes() : data(8, std::vector<float>(4, 1.0f))
    {
        // The pointers alias the inner vectors' storage, so they are taken only after data is
        // built, and a copied Planes would still point at the original's samples.
        for (int p = 0; p < 8; ++p) {
            pointers[p] = data[p].data();
        }
    }
    std::vector<std::vector<float>> data;
    float* pointers[8];
};

const WAVEFORMATEXTENSIBLE kStereo = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
// The compressed case: the PCM-only nodes below must leave its bytes alone, and the S/PDIF mute
// clears them as raw bytes.
const WAVEFORMATEXTENSIBLE kAc3 = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, 2, 48000, 16, 16);

class StreamNodes7242 : public BoundUnitTest {
protected:
    // Creates a T on the fixture's feature entity for control selector cs and holds one reference
    // the test must Release; a failing Init is only reported, and the node is still returned.
    template <class T>
    T* Bind(ULONG cs)
    {
        T* node = new (NonPagedPoolNx, kTag) T(nullptr, 4);
        node->AddRef();
        EXPECT_EQ(node->Init(FeatureEntity(), cs, fdo), STATUS_SUCCESS);
        return node;
    }
    // Runs a node's Process on fresh stereo planes; the first sample of plane 0 afterwards.
    static float After(IStreamProcessingNode* node, const WAVEFORMATEXTENSIBLE& format = kStereo)
    {
        Planes planes;
        const KIRQL old = KeRaiseIrqlToDpcLevel();  // as the stream engine runs it
        EXPECT_EQ(node->Process(&format, planes.pointers, 4), STATUS_SUCCESS);
        KeLowerIrql(old);
        // Every sample starts at 1.0, so this one value is the gain the node applied.
        return planes.data[0][0];
    }
};

TEST_F(StreamNodes7242, MutesAndTheirConditions)
{
    auto* spdif = Bind<CMuteNode7242>(CS_MUTE);
    auto* soft = Bind<CMuteNode7242Soft>(CS_MUTE);
    auto* input = Bind<CStreamMuteNode7242>(CS_MUTE);
    // Set before the log is cleared, so their own device traffic stays out of the check on the
    // software mute.
    spdif->SetValue(0, 1);
    input->SetValue(0, 1);
    feature->ClearLog();
    EXPECT_EQ(soft->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_TRUE(feature->Log().empty()) << "the software mute never reaches the device";
    // The software mute is still stored, as a single byte.
    EXPECT_EQ(Stored(u"Unit04_ 0_0"), std::vector<uint8_t>{1});

    EXPECT_EQ(After(spdif), 1.0f) << "speakers: the device mutes";
    spdif->OnOutputTypeChanged(ENDPOINT_KIND_SPDIF, nullptr);
    // With the output type now S/PDIF the node zeroes the PCM itself.
    EXPECT_EQ(After(spdif), 0.0f);
    std::vector<uint8_t> raw(16, 0x55);
    // Two frames of two 16-bit channels are 2 × 2 × 2 = 8 bytes, so bytes 0 to 7 are cleared and
    // byte 8 keeps its 0x55.
    spdif->Process(&kAc3, raw.data(), 2);
    EXPECT_EQ(raw[7], 0);
    EXPECT_EQ(raw[8], 0x55);

    EXPECT_EQ(After(soft), 0.0f);
    soft->SetValue(0, 0);
    EXPECT_EQ(After(soft), 1.0f);

    EXPECT_EQ(After(input), 1.0f) << "no selection yet";
    // Only selection 3 makes this node mute; selection 2 leaves the samples as they are.
    input->SetSelection(2);
    EXPECT_EQ(After(input), 1.0f);
    input->SetSelection(3);
    EXPECT_EQ(After(input), 0.0f) << "the S/PDIF input is selected";

    spdif->Release();
    soft->Release();
    input->Release();
}

TEST_F(StreamNodes7242, VolumeScalesOnlyWhileTheOutputIsSpdif)
{
    auto* volume = Bind<CVolumeNode7242>(CS_VOLUME);
    // Levels are 16.16 fixed-point decibels: 0xFFFA0000 is -6 × 65536.
    EXPECT_EQ(volume->SetValue(0, static_cast<LONG>(0xFFFA0000)), STATUS_SUCCESS);  // -6 dB
    EXPECT_EQ(After(volume), 1.0f);
    volume->OnOutputTypeChanged(ENDPOINT_KIND_SPDIF, nullptr);
    // 10^(-6/20) ≈ 0.501.
    EXPECT_NEAR(After(volume), 0.501f, 1e-3);
    volume->SetValue(0, LEVEL_SILENCE);
    EXPECT_EQ(After(volume), 0.0f);
    std::vector<uint8_t> raw(16, 0x55);
    volume->Process(&kAc3, raw.data(), 2);
    EXPECT_EQ(raw[0], 0x55) << "only PCM is scaled";

    // The device moved: Refresh takes its level and the gain follows.
    feature->SetCurrent(CS_VOLUME, 1, -20 * 256);
    // The device's -20 × 256 is in 1/256 dB, so -20 dB, and the gain becomes 10^(-20/20) = 0.1.
    EXPECT_EQ(volume->Refresh(), STATUS_SUCCESS);
    EXPECT_NEAR(After(volume), 0.1f, 1e-4);
    volume->Release();
}

// The gain is 10 raised to the level over 20 dB, exactly: unit 13's table holds levels such as -62/256 dB, between
// the tenths of a decibel.
TEST_F(StreamNodes7242, VolumeGainIsTheExactPowerOfItsLevel)
{
    auto* volume = Bind<CVolumeNode7242>(CS_VOLUME);
    volume->OnOutputTypeChanged(ENDPOINT_KIND_SPDIF, nullptr);
    // -62 × 256 is -62/256 dB, and -3 × 65536 - 1 lies one step below -3 dB; each level must also
    // read back unchanged.
    for (LONG level : {-62 * 256, -2082 * 256, -3 * 65536 - 1, 0}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(volume->SetValue(0, level), STATUS_SUCCESS);
        LONG held = 0;
        ASSERT_EQ(volume->GetValue(0, &held), STATUS_SUCCESS);
        EXPECT_EQ(held, level);
        // 1310720 is 20 × 65536, so the exponent is the level in dB over 20; for -62 × 256 it is
        // about -0.0121 and the gain about 0.9725. The comparison is exact, so the exponent is
        // computed in float and the power in double.
        const float exponent = static_cast<float>(held) / 1310720.0f;
        EXPECT_EQ(After(volume), static_cast<float>(std::pow(10.0, double(exponent))));
    }
    volume->Release();
}

TEST_F(StreamNodes7242, ChannelSwapExchangesTheSurroundPairsOfEightChannels)
{
    auto* swap = new (NonPagedPoolNx, kTag) CChannelSwap7242(nullptr);
    swap->AddRef();
    Planes planes;
    float* before[8];
    std::copy(std::begin(planes.pointers), std::end(planes.pointers), before);
    const WAVEFORMATEXTENSIBLE six = PlainFormat(WAVE_FORMAT_PCM, 6, 48000, 16);
    EXPECT_EQ(swap->Process(&six, planes.pointers, 4), STATUS_SUCCESS);
    // Only the plane pointers are exchanged, never the samples, so comparing the pointer arrays is
    // enough.
    EXPECT_TRUE(std::equal(before, before + 8, planes.pointers)) << "six channels: nothing";
    const WAVEFORMATEXTENSIBLE eight = PlainFormat(WAVE_FORMAT_PCM, 8, 48000, 16);
    EXPECT_EQ(swap->Process(&eight, planes.pointers, 4), STATUS_SUCCESS);
    EXPECT_EQ(planes.pointers[4], before[6]);
    EXPECT_EQ(planes.pointers[6], before[4]);
    EXPECT_EQ(planes.pointers[5], before[7]);
    EXPECT_EQ(planes.pointers[7], before[5]);
    EXPECT_EQ(planes.pointers[3], before[3]);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(swap->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown)), STATUS_SUCCESS);
    unknown->Release();
    // Preset to a non-null value to show that a refused QueryInterface clears the out pointer.
    ITopoNode* node = reinterpret_cast<ITopoNode*>(1);
    EXPECT_EQ(swap->QueryInterface(IID_ITopoNode, reinterpret_cast<PVOID*>(&node)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node, nullptr);
    swap->Release();
}

TEST_F(StreamNodes7242, JackNotifyAttenuatesOrSilences)
{
    auto* notify = new (NonPagedPoolNx, kTag) CJackNotify7242(nullptr);
    notify->AddRef();
    notify->m_lJackState = JACK_NOTIFY_SILENCE;
    EXPECT_EQ(notify->Init(), STATUS_SUCCESS);
    // After Init the node passes samples through, although the state was set to silence before it.
    EXPECT_EQ(After(notify), 1.0f);
    notify->m_lJackState = JACK_NOTIFY_ATTENUATE;
    EXPECT_EQ(After(notify), 0.25f);
    notify->m_lJackState = JACK_NOTIFY_SILENCE;
    EXPECT_EQ(After(notify), 0.0f);
    std::vector<uint8_t> raw(16, 0x55);
    notify->Process(&kAc3, raw.data(), 2);
    EXPECT_EQ(raw[0], 0x55) << "only PCM";
    // More channels than the chain has planes: the eight that exist, nothing past them.
    const WAVEFORMATEXTENSIBLE wide = PlainFormat(WAVE_FORMAT_PCM, 10, 48000, 16);
    Planes planes;
    EXPECT_EQ(notify->Process(&wide, planes.pointers, 4), STATUS_SUCCESS);
    // Plane 7 is the last plane processed for the ten-channel format, and its last sample is
    // silenced.
    EXPECT_EQ(planes.data[7][3], 0.0f);
    notify->Release();
}

}  // namespace
