// The software stream nodes: the mute on PCM planes and on raw formats, the volume's gains from its levels, its
// selection gate, and what the volume does on an output-type change and a device refresh.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/wave_format_builders.h"
#include "driver/function/bound_unit_fixture.h"
#include "driver/function/test_node_doubles.h"
#include "function/soft_mute_node.h"
#include "function/selector_node.h"
#include "function/soft_volume_node.h"

namespace {

// Eight planes of frames samples, each sample set to its plane's number + 1.
struct Planes {
    // Each plane has its own vector, and pointers holds the eight plane starts in the form that
    // Process takes for PCM. The sample values 1 to 8 show which plane was touched and by what
    // gain.
    explicit Planes(ULONG frames) : data(8, std::vector<float>(frames))
    {
        for (int p = 0; p < 8; ++p) {
            for (auto& s : data[p]) {
                s = static_cast<float>(p + 1);
            }
            pointers[p] = data[p].data();
        }
    }
    float At(int plane, int frame = 0) const { return data[plane][frame]; }
    std::vector<std::vector<float>> data;
    // These pointers point into the vectors' storage, so they stay valid only while data is not
    // resized.
    float* pointers[8];
};

// Process as the stream engine calls it: at DISPATCH_LEVEL, where the verifier refuses waits and paged pool.
NTSTATUS ProcessAtDispatch(IStreamProcessingNode* node, const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    // Raising to DISPATCH_LEVEL around Process lets the verifier catch a wait or a paged-pool
    // access inside it. The old IRQL is restored before the status is returned.
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    NTSTATUS status = node->Process(format, data, frames);
    KeLowerIrql(old);
    return status;
}

using SoftMute = KernelTest;

TEST_F(SoftMute, TakesExactlyOneChannel)
{
    auto* mute = new (NonPagedPoolNx, kDoubleTag) CSoftMuteNode(nullptr, 3);
    mute->AddRef();
    // Init's second argument is the channel count. A count of 2 is refused with
    // STATUS_INSUFFICIENT_RESOURCES, and a count of 1 is taken. A new mute reads 0, meaning not
    // muted.
    EXPECT_EQ(mute->Init(2, 2), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(mute->Init(2, 1), STATUS_SUCCESS);
    BYTE on = 1;
    ULONG count = 0;
    mute->GetValue(0, &on);
    mute->GetChannelCount(&count);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(mute->GetKind(), static_cast<ULONG>(NODE_KIND_MUTE));
    IStreamProcessingNode* processing = nullptr;
    // This query adds a reference, which the Release after the checks gives back. SetFormat
    // accepts null, both resets succeed, and Reserved0 and SetDspByte answer
    // STATUS_NOT_IMPLEMENTED.
    ASSERT_EQ(mute->QueryInterface(IID_IStreamProcessingNode, reinterpret_cast<PVOID*>(&processing)), STATUS_SUCCESS);
    EXPECT_EQ(processing->SetFormat(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(processing->Reset(), STATUS_SUCCESS);
    EXPECT_EQ(processing->ResetState(), STATUS_SUCCESS);
    EXPECT_EQ(processing->Reserved0(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(processing->SetDspByte(1), STATUS_NOT_IMPLEMENTED);
    processing->Release();
    mute->Release();
}

TEST_F(SoftMute, SilencesPlanesOrRawBytesOnlyWhileMuted)
{
    auto* mute = new (NonPagedPoolNx, kDoubleTag) CSoftMuteNode(nullptr, 3);
    mute->AddRef();
    ASSERT_EQ(mute->Init(0, 1), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE stereo = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    const WAVEFORMATEXTENSIBLE extensible = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 4, 48000, 24, 24);
    const WAVEFORMATEXTENSIBLE ac3 = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, 2, 48000, 16, 16);

    Planes planes(16);
    EXPECT_EQ(mute->Process(&stereo, planes.pointers, 16), STATUS_SUCCESS);
    EXPECT_EQ(planes.At(0, 15), 1.0f) << "not muted: untouched";

    mute->SetValue(0, 1);
    // While muted, only as many planes as the format has channels are zeroed: stereo clears planes
    // 0 and 1 and leaves plane 2 at 3.
    EXPECT_EQ(ProcessAtDispatch(mute, &stereo, planes.pointers, 16), STATUS_SUCCESS);
    EXPECT_EQ(planes.At(0, 15), 0.0f);
    EXPECT_EQ(planes.At(1, 0), 0.0f);
    EXPECT_EQ(planes.At(2, 0), 3.0f) << "only the stream's channels";
    // Four channels with 8 frames clear plane 3 through frame 7, and frame 8 keeps 4, so the frame
    // count bounds the write.
    EXPECT_EQ(mute->Process(&extensible, planes.pointers, 8), STATUS_SUCCESS);
    EXPECT_EQ(planes.At(3, 7), 0.0f);
    EXPECT_EQ(planes.At(3, 8), 4.0f) << "only the frames given";

    // Raw formats: frames x nBlockAlign bytes of the buffer.
    std::vector<uint8_t> raw(64, 0xAA);
    // A raw format is cleared as bytes: 10 frames x nBlockAlign 4 (2 channels x 16 bits) = 40
    // bytes, so raw[39] is 0 and raw[40] keeps 0xAA.
    EXPECT_EQ(ProcessAtDispatch(mute, &ac3, raw.data(), 10), STATUS_SUCCESS);
    EXPECT_EQ(raw[39], 0);
    EXPECT_EQ(raw[40], 0xAA);

    EXPECT_EQ(mute->Process(&stereo, nullptr, 16), STATUS_SUCCESS) << "no data, nothing to do";
    mute->Release();
}

TEST_F(SoftMute, NeverReachesPastTheEightPlanes)
{
    auto* mute = new (NonPagedPoolNx, kDoubleTag) CSoftMuteNode(nullptr, 3);
    mute->AddRef();
    ASSERT_EQ(mute->Init(0, 1), STATUS_SUCCESS);
    mute->SetValue(0, 1);
    // A ten-channel format with the chain's eight planes: the planes that exist are silenced, nothing beyond.
    const WAVEFORMATEXTENSIBLE wide = PlainFormat(WAVE_FORMAT_PCM, 10, 48000, 16);
    Planes planes(4);
    // Ten declared channels still clear only the eight planes that exist; plane 7, the last, is
    // silenced through its last frame.
    EXPECT_EQ(mute->Process(&wide, planes.pointers, 4), STATUS_SUCCESS);
    EXPECT_EQ(planes.At(7, 3), 0.0f);
    mute->Release();
}

class SoftVolume : public BoundUnitTest {
protected:
    CSoftVolumeNode* Bind(ULONG id = 8)
    {
        auto* node = new (NonPagedPoolNx, kTag) CSoftVolumeNode(nullptr, id);
        node->AddRef();
        // Init reads the device's current volume on each channel, so the levels set on the
        // simulated device before Bind are the node's starting levels.
        EXPECT_EQ(node->Init(FeatureEntity(), CS_VOLUME, fdo), STATUS_SUCCESS);
        return node;
    }
    // The gain a node applies to a plane of ones.
    static float GainOf(CSoftVolumeNode* node, int plane, WORD channels = 2)
    {
        const WAVEFORMATEXTENSIBLE format = PlainFormat(WAVE_FORMAT_PCM, channels, 48000, 16);
        Planes planes(4);
        ProcessAtDispatch(node, &format, planes.pointers, 4);
        // One four-frame block is processed at DISPATCH_LEVEL. The plane's last sample is then
        // divided by its starting value, plane + 1, so an untouched plane gives 1.0.
        return planes.At(plane, 3) / static_cast<float>(plane + 1);
    }
};

TEST_F(SoftVolume, GainsFollowTheLevels)
{
    // Node channel 0 is device channel 1 and node channel 1 is device channel 2, as the Init reads
    // and the Current checks below show. -20 x 256 is -20 dB in 1/256 dB units, a gain of
    // 10^(-20/20) = 0.1.
    feature->SetCurrent(CS_VOLUME, 2, -20 * 256);
    CSoftVolumeNode* volume = Bind();
    EXPECT_FLOAT_EQ(GainOf(volume, 0), 1.0f) << "0 dB read at Init";
    EXPECT_NEAR(GainOf(volume, 1), 0.1f, 1e-4) << "-20 dB read at Init";

    // Each case sets node channel 0, then checks the gain and what was written to device channel
    // 1. For -6 dB, 0xFFFA0000 is -6 x 65536, which gives 10^(-6/20) = 0.501187 and sends -6 x 256
    // = -1536. Levels outside the fixture's range of -60 to +6 dB are clamped to that range first.
    // Silence gives a gain of 0 and sends -32768.
    struct Case {
        LONG level;
        float gain;
        int32_t sent;  // 1/256 dB on the wire
    } cases[] = {
        {static_cast<LONG>(0xFFFA0000), 0.501187f, -6 * 256},  // -6 dB
        {LEVEL_SILENCE, 0.0f, -32768},
        {dB(12), 1.995262f, 6 * 256},  // above the maximum: the maximum's gain
        {dB(-80), 0.001f, -60 * 256},  // below the minimum: the minimum's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level);
        EXPECT_EQ(volume->SetValue(0, c.level), STATUS_SUCCESS);
        EXPECT_NEAR(GainOf(volume, 0), c.gain, 1e-4);
        EXPECT_EQ(feature->Current(CS_VOLUME, 1), c.sent);
    }
    // The node has only channels 0 and 1, so index 2 is refused.
    EXPECT_EQ(volume->SetValue(2, 0), STATUS_INVALID_PARAMETER);

    // Planes past the node's channels are left as they are.
    volume->SetValue(0, dB(-6));
    volume->SetValue(1, dB(-6));
    // With a four-channel format, plane 3 lies beyond the node's two channels. Its gain stays 1
    // even though both channels were set to -6 dB.
    EXPECT_FLOAT_EQ(GainOf(volume, 3, 4), 1.0f);
    volume->Release();
}

TEST_F(SoftVolume, ProcessesOnlyWhileItsInputIsSelected)
{
    CSoftVolumeNode* volume = Bind();
    volume->SetValue(0, dB(-6));
    INodeLink* link = nullptr;
    ASSERT_EQ(volume->QueryInterface(IID_INodeLink, reinterpret_cast<PVOID*>(&link)), STATUS_SUCCESS);
    EXPECT_NEAR(GainOf(volume, 0), 0.501f, 1e-3) << "not behind a selector: always on";
    // On input 2 while the selection is 1, the node passes audio at gain 1. Once the selection
    // becomes 2, matching its input, the -6 dB gain applies again.
    link->SetInputIndex(2);
    link->SetSelection(1);
    EXPECT_FLOAT_EQ(GainOf(volume, 0), 1.0f);
    EXPECT_EQ(link->OnSelectionChanging(2, 1), STATUS_SUCCESS);
    link->SetSelection(2);
    EXPECT_NEAR(GainOf(volume, 0), 0.501f, 1e-3);

    // Raw formats are never scaled.
    const WAVEFORMATEXTENSIBLE ac3 = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, 2, 48000, 16, 16);
    std::vector<uint8_t> raw(16, 0x7F);
    // An IEC 61937 format passes unchanged even while the node is selected and set to -6 dB.
    EXPECT_EQ(volume->Process(&ac3, raw.data(), 4), STATUS_SUCCESS);
    EXPECT_EQ(raw[0], 0x7F);
    link->Release();
    volume->Release();
}

TEST_F(SoftVolume, FollowsTheSelectorItIsLinkedTo)
{
    CSoftVolumeNode* volume = Bind();
    volume->SetValue(0, dB(-6));
    auto* selectorNode = new (NonPagedPoolNx, kTag) CSelectorNode(nullptr, 7);
    selectorNode->AddRef();
    ASSERT_EQ(selectorNode->Init(SelectorEntity(), fdo), STATUS_SUCCESS);
    // What the HAL's selector linking does for a node on input 2.
    volume->SetInputIndex(2);
    volume->SetSelection(1);
    ASSERT_EQ(selectorNode->AddListener(volume), STATUS_SUCCESS);

    EXPECT_FLOAT_EQ(GainOf(volume, 0), 1.0f);
    // Setting the selector to 2 reaches the listener and turns its -6 dB gain on.
    ASSERT_EQ(selectorNode->SetValue(2), STATUS_SUCCESS);
    EXPECT_NEAR(GainOf(volume, 0), 0.501f, 1e-3);
    selector->SetCurrent(3);  // switched on the device itself
    // Refresh reads the selection of 3 that the device now holds and passes it on, which turns the
    // gain back to 1.
    ASSERT_EQ(selectorNode->Refresh(), STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(GainOf(volume, 0), 1.0f);

    selectorNode->Release();
    volume->Release();
}

TEST_F(SoftVolume, AnOutputTypeChangeAppliesTheNewKindsLevelsAndNotifiesTwice)
{
    CSoftVolumeNode* volume = Bind();
    // This stored value is what sets channel 1 after the switch to HP. It gives a gain of
    // 10^(-12/20) ≈ 0.251 and writes -12 x 256 to device channel 2.
    Store(u"Unit08_ 2_1", Bytes(static_cast<ULONG>(dB(-12))));
    CTestUacHal* uacHal = new (NonPagedPoolNx, kTag) CTestUacHal();
    uacHal->AddRef();
    int notifications = 0;
    // Each notification on the HAL's callback object increments the counter; the output-type
    // change must fire it exactly twice.
    PVOID registration = ExRegisterCallback(
        uacHal->Callback(), [](PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }, &notifications);

    EXPECT_EQ(volume->OnOutputTypeChanged(ENDPOINT_KIND_HP, uacHal->Callback()), STATUS_SUCCESS);
    EXPECT_EQ(notifications, 2);
    EXPECT_NEAR(GainOf(volume, 1), 0.251f, 1e-3);
    EXPECT_EQ(feature->Current(CS_VOLUME, 2), -12 * 256);

    // The registration is removed before the HAL is released, because the callback object belongs
    // to the HAL.
    ExUnregisterCallback(registration);
    uacHal->Release();
    volume->Release();
}

TEST_F(SoftVolume, RefreshAppliesTheDevicesLevels)
{
    CSoftVolumeNode* volume = Bind();
    feature->SetCurrent(CS_VOLUME, 1, -6 * 256);
    // Refresh reads device channel 1 at -6 dB. It applies that as a gain of 0.501, reports it as
    // the level dB(-6), and writes it to the driver key.
    EXPECT_EQ(volume->Refresh(), STATUS_SUCCESS);
    EXPECT_NEAR(GainOf(volume, 0), 0.501f, 1e-3);
    LONG level = 0;
    volume->GetValue(0, &level);
    EXPECT_EQ(level, dB(-6));
    EXPECT_EQ(Stored(u"Unit08_ 0_0"), Bytes(static_cast<ULONG>(dB(-6))));
    feature->StallRequests(sim::FeatureUnitControls::GET_CUR);
    // When GET_CUR requests stall, Refresh fails with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(volume->Refresh(), STATUS_UNSUCCESSFUL);
    volume->Release();
}

}  // namespace
