// Device-bound switch and level nodes against a simulated feature unit: values read at Init with the persisted
// ones laid over them, clamping and rounding before the request, caching and persisting after it, silence per
// class, ApplyAll, Refresh and the reload on an output-type change.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "driver/function/test_audio_hal.h"
#include "driver/function/test_feature_unit.h"
#include "function/uac_level_node.h"
#include "function/uac_switch_node.h"
#include "support/bus_device.h"
#include "support/driver_key_fixture.h"
#include "usb/descriptor_builder.h"
#include "usb/feature_unit_controls.h"

namespace {

// Tests that bind switch and level nodes to a simulated six-channel feature unit and check what
// each node reads from the device, sends to it and persists. SetUp gives the unit its ranges and
// places its descriptor in a simulated device whose control transfers go to the unit. It then
// builds the HAL and a feature-unit entity, which Bind passes to every node's Init along with a
// control selector. Tests check results through the unit's request log (decoded by Sets), its
// current values, and registry values named by node id, output kind and zero-based channel index,
// such as "Unit07_ 0_1".
constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');
// Feature unit control selectors of the USB audio class; each one is also the high byte of wValue,
// so volume on channel 1 goes out as 0x0201.
constexpr ULONG CS_MUTE = 1, CS_VOLUME = 2, CS_BASS = 3, CS_AGC = 7, CS_LOUDNESS = 10;
// The gain pad node is bound here to the unit's treble control: a one-byte level like the pad's own.
constexpr ULONG CS_GAIN_PAD = 5;
// Converts decibels to the 16.16 fixed point the nodes use: dB(-10) is -655360 and dB(0.5) is
// 32768.
constexpr LONG dB(double v) { return static_cast<LONG>(v * 65536); }

// Unit 5: six logical channels, each with mute, volume, bass, treble and AGC; nothing on the master.
std::vector<uint8_t> SixChannelUnit()
{
    // Class 1.0 layout: bLength 21 is eight header bytes (the last two are the master's zero
    // bmaControls), plus six two-byte channel entries, plus iFeature; bControlSize is 2.
    std::vector<uint8_t> d = {21, 0x24, 6, 5, 1, 2, 0x00, 0x00};
    for (int i = 0; i < 6; ++i) {
        // 0x57 sets bits 0, 1, 2, 4 and 6, which are selectors 1, 2, 3, 5 and 7. Loudness
        // (selector 10, bit 9) is absent, and InitFailsWithoutTheControl depends on that.
        d.push_back(0x57);
        d.push_back(0x00);
    }
    d.push_back(0);  // iFeature
    return d;
}

class BoundNodes : public DriverKeyTest {
protected:
    void SetUp() override
    {
        DriverKeyTest::SetUp();
        unit = std::make_unique<sim::FeatureUnitControls>(SixChannelUnit());
        // Volume -60..0 dB in 0.5 dB steps; bass -12..+12 dB in 1 dB steps (1/4 dB units on the wire).
        unit->SetRange(CS_VOLUME, {-60 * 256, 0, 128});
        // Bass and treble use 1/4 dB units on the wire, while volume uses 1/256 dB. Treble, bound
        // as the gain pad, therefore spans -6..0 dB in 1 dB steps.
        unit->SetRange(CS_BASS, {-48, 48, 4});
        unit->SetRange(CS_GAIN_PAD, {-24, 0, 4});

        // The device: its AudioControl interface (number 0) holds the unit.
        sim::DescriptorBuilder builder;
        // The unit's descriptor follows AudioControl interface 0, so every request to it carries
        // wIndex 0x0500 (unit 5, interface 0).
        builder.Device(0x0D8C, 0x0102).Configuration().Interface(0, 0, 0, 1, 1, 0).Bytes(unit->Descriptor());
        isoBus = std::make_unique<IsoBus>(builder);
        // Each control transfer is answered from the unit's state and logged there; requests
        // stalled with StallRequests fail at the node.
        isoBus->Device().SetControlHandler(
            [this](const sim::ControlSetup& setup, std::vector<uint8_t>& data) { return unit->HandleControl(setup, data); });

        // usb, hal and entity are reference counted. TearDown releases them before resetting
        // isoBus, which the bus device was built on.
        usb = new (NonPagedPoolNx, kTag) BusDevice(*isoBus);
        usb->AddRef();
        hal = MakeTestAudioHal(fdo, usb);
        entity = new (NonPagedPoolNx, kTag) CTestFeatureUnit(0);
        entity->AddRef();
        // The entity takes its id, 5, from byte 3 of the descriptor.
        ASSERT_EQ(entity->InitDescriptor(unit->Descriptor().data(), hal), STATUS_SUCCESS);
        ASSERT_EQ(entity->GetId(), 5u);
    }
    void TearDown() override
    {
        entity->Release();
        hal->Release();
        usb->Release();
        isoBus.reset();
        DriverKeyTest::TearDown();
    }

    // Returns the node holding one reference even when Init fails, so every caller must Release
    // it. The double cast picks the CUacEntity base before converting to ITopoNode.
    template <class T>
    T* Bind(ULONG id, ULONG cs, NTSTATUS expected = STATUS_SUCCESS)
    {
        T* node = new (NonPagedPoolNx, kTag) T(nullptr, id);
        node->AddRef();
        EXPECT_EQ(node->Init(static_cast<ITopoNode*>(static_cast<CUacEntity*>(entity)), cs, fdo), expected);
        return node;
    }

    // Stored levels are the four bytes of the LONG taken as a ULONG, so dB(-10) is checked byte
    // for byte.
    static std::vector<uint8_t> Bytes(LONG v) { return DriverKeyTest::Bytes(static_cast<ULONG>(v)); }
    // The SET_CUR requests the unit received, as (wValue, signed value).
    std::vector<std::pair<uint16_t, int32_t>> Sets() const
    {
        std::vector<std::pair<uint16_t, int32_t>> out;
        for (const auto& t : unit->Log()) {
            if (t.request == sim::FeatureUnitControls::SET_CUR) {
                int32_t v = t.data.size() == 2 ? static_cast<int16_t>(t.data[0] | t.data[1] << 8)
                                               : static_cast<int8_t>(t.data.empty() ? 0 : t.data[0]);
                out.emplace_back(t.value, v);
            }
        }
        return out;
    }

    std::unique_ptr<sim::FeatureUnitControls> unit;
    std::unique_ptr<IsoBus> isoBus;
    BusDevice* usb = nullptr;
    IAudioHal* hal = nullptr;
    CTestFeatureUnit* entity = nullptr;
};

TEST_F(BoundNodes, InitReadsTheDeviceAndLaysThePersistedValuesOver)
{
    unit->SetCurrent(CS_MUTE, 1, 1);
    unit->SetCurrent(CS_MUTE, 2, 0);
    unit->SetCurrent(CS_VOLUME, 1, -20 * 256);
    unit->SetCurrent(CS_VOLUME, 2, -30 * 256);
    // The name's channel index is zero-based while the unit numbers channels from 1, so "Unit07_
    // 0_1" lays 1 over the device's 0 on channel 2.
    Store(u"Unit07_ 0_1", {1});
    Store(u"Unit08_ 0_0", Bytes(dB(-10)));
    Store(u"Unit08_ 0_1", {1, 2, 3, 4, 5, 6, 7, 8});  // too long: left out

    CMuteNode* mute = Bind<CMuteNode>(7, CS_MUTE);
    CVolumeNode* volume = Bind<CVolumeNode>(8, CS_VOLUME);
    BYTE on = 0;
    LONG level = 0;
    mute->GetValue(0, &on);
    EXPECT_EQ(on, 1) << "the device's value";
    mute->GetValue(1, &on);
    EXPECT_EQ(on, 1) << "the persisted value over the device's 0";
    volume->GetValue(0, &level);
    EXPECT_EQ(level, dB(-10));
    volume->GetValue(1, &level);
    EXPECT_EQ(level, dB(-30));

    ULONG count = 0;
    mute->GetChannelCount(&count);
    EXPECT_EQ(count, 6u);
    LONG max = 1, min = 1, step = 1;
    volume->GetRange(&max, &min, &step);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(min, dB(-60));
    EXPECT_EQ(step, dB(0.5));
    EXPECT_TRUE(Sets().empty()) << "Init sends nothing";

    // ApplyAll sends all six cached volumes. The persisted -10 dB goes to channel 1 as -2560, and
    // the device's -30 dB goes to channel 2.
    unit->ClearLog();
    EXPECT_EQ(volume->ApplyAll(), STATUS_SUCCESS);
    auto sets = Sets();
    ASSERT_EQ(sets.size(), 6u);
    EXPECT_EQ(sets[0], std::make_pair(uint16_t(0x0201), -10 * 256));
    EXPECT_EQ(sets[1], std::make_pair(uint16_t(0x0202), -30 * 256));
    EXPECT_EQ(sets[5].first, 0x0206);
    for (const auto& t : unit->Log()) {
        EXPECT_EQ(t.index, 0x0500) << "unit 5 on AudioControl interface 0";
    }

    mute->Release();
    volume->Release();
}

TEST_F(BoundNodes, InitFailsWithoutTheControl)
{
    // Loudness has no bit in the unit's bmaControls, so Init fails.
    CLoudnessNode* loudness = Bind<CLoudnessNode>(3, CS_LOUDNESS, STATUS_UNSUCCESSFUL);
    loudness->Release();
}

TEST_F(BoundNodes, LevelsAreClampedAndRoundedBeforeTheRequest)
{
    CVolumeNode* volume = Bind<CVolumeNode>(7, CS_VOLUME);
    CBassNode* bass = Bind<CBassNode>(8, CS_BASS);
    CGainPadNode* pad = Bind<CGainPadNode>(9, CS_GAIN_PAD);

    struct Case {
        ILevelNode* node;
        ULONG cs;
        LONG value;
        int32_t sent;  // wire units
        LONG cached;
        const char16_t* name;
    };
    const LONG silence = LEVEL_SILENCE;
    // Volume at -10.3 dB is -20.6 half-dB steps and goes out as -20. Bass at -2.5 dB goes out as
    // -8 (-2 dB), and the pad at -1.5 dB as -4. In each case the fraction is dropped toward zero
    // while the unrounded value is cached. Out-of-range values are clamped and cached clamped.
    // Silence goes out as -32768 for volume but as the range minimum for bass and pad, and only
    // the pad caches that minimum (dB(-6)).
    const Case cases[] = {
        // -10.3 dB is -20.6 steps of 0.5 dB: -20 steps go out, -10.3 dB is kept.
        {volume, CS_VOLUME, -675021, -10 * 256, -675021, u"Unit07_ 0_0"},
        {volume, CS_VOLUME, dB(-70), -60 * 256, dB(-60), u"Unit07_ 0_0"},
        {volume, CS_VOLUME, dB(6), 0, 0, u"Unit07_ 0_0"},
        {volume, CS_VOLUME, silence, -32768, silence, u"Unit07_ 0_0"},
        {bass, CS_BASS, dB(-2.5), -8, dB(-2.5), u"Unit08_ 0_0"},
        {bass, CS_BASS, silence, -48, silence, u"Unit08_ 0_0"},
        {pad, CS_GAIN_PAD, silence, -24, dB(-6), u"Unit09_ 0_0"},
        {pad, CS_GAIN_PAD, dB(-1.5), -4, dB(-1.5), u"Unit09_ 0_0"},
    };
    // Node channel 0 is device channel 1; each case also checks the value persisted under output
    // kind 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cs " << c.cs << " value " << c.value);
        unit->ClearLog();
        EXPECT_EQ(c.node->SetValue(0, c.value), STATUS_SUCCESS);
        EXPECT_EQ(unit->Current(static_cast<uint8_t>(c.cs), 1), c.sent);
        LONG back = 0;
        EXPECT_EQ(c.node->GetValue(0, &back), STATUS_SUCCESS);
        EXPECT_EQ(back, c.cached);
        EXPECT_EQ(Stored(c.name), Bytes(c.cached));
    }

    // Indices run 0..5 for six channels, so 6 is rejected by both setter and getter.
    EXPECT_EQ(volume->SetValue(6, 0), STATUS_INVALID_PARAMETER);
    LONG back = 0;
    EXPECT_EQ(volume->GetValue(6, &back), STATUS_INVALID_PARAMETER);

    volume->Release();
    bass->Release();
    pad->Release();
}

TEST_F(BoundNodes, GainPadAllChannels)
{
    CGainPadNode* pad = Bind<CGainPadNode>(9, CS_GAIN_PAD);
    // Writes all six channels: -3 dB becomes -12 quarter dB on each, and it is persisted under
    // channel index 5.
    EXPECT_EQ(pad->SetValue(GAIN_PAD_ALL_CHANNELS, dB(-3)), STATUS_SUCCESS);
    for (uint8_t cn = 1; cn <= 6; ++cn) {
        EXPECT_EQ(unit->Current(CS_GAIN_PAD, cn), -12) << int(cn);
    }
    EXPECT_EQ(Stored(u"Unit09_ 0_5"), Bytes(dB(-3)));
    LONG back = 0;
    EXPECT_EQ(pad->GetValue(GAIN_PAD_ALL_CHANNELS, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, dB(-3));
    pad->Release();
}

TEST_F(BoundNodes, AFailedWriteKeepsLevelsAndVendorSwitchesButNotOtherSwitches)
{
    CVolumeNode* volume = Bind<CVolumeNode>(7, CS_VOLUME);
    CMuteNode* mute = Bind<CMuteNode>(8, CS_MUTE);
    CVendorSwitchNode* vendor = Bind<CVendorSwitchNode>(9, CS_AGC);
    // With every SET_CUR stalled, volume reports success but keeps its old cache (0) and persists
    // nothing. Mute caches and persists the new value anyway, and the vendor switch keeps 0 and
    // persists nothing.
    unit->StallRequests(sim::FeatureUnitControls::SET_CUR);

    EXPECT_EQ(volume->SetValue(0, dB(-6)), STATUS_SUCCESS) << "a failed write is not reported";
    EXPECT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(vendor->SetValue(0, 1), STATUS_SUCCESS);
    LONG level = 1;
    BYTE on = 0;
    volume->GetValue(0, &level);
    EXPECT_EQ(level, 0);
    EXPECT_FALSE(Stored(u"Unit07_ 0_0").has_value());
    mute->GetValue(0, &on);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(Stored(u"Unit08_ 0_0"), std::vector<uint8_t>{1});
    vendor->GetValue(0, &on);
    EXPECT_EQ(on, 0);
    EXPECT_FALSE(Stored(u"Unit09_ 0_0").has_value());

    unit->ClearStalls();
    EXPECT_EQ(vendor->SetValue(0, 1), STATUS_SUCCESS);
    vendor->GetValue(0, &on);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(unit->Current(CS_AGC, 1), 1);

    volume->Release();
    mute->Release();
    vendor->Release();
}

TEST_F(BoundNodes, HalSwitchKeepsItsValueInTheRegistryOnly)
{
    Store(u"Unit04_ 0_0", {1});
    // InitSingleChannel gives one channel taken only from the registry; setting it, Refresh and a
    // bad index send no request to the unit.
    auto* hal = new (NonPagedPoolNx, kTag) CHalSwitchNode(nullptr, 4);
    hal->AddRef();
    EXPECT_EQ(hal->InitSingleChannel(static_cast<CUacEntity*>(entity), fdo), STATUS_SUCCESS);
    BYTE on = 0;
    ULONG count = 0;
    hal->GetValue(0, &on);
    hal->GetChannelCount(&count);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(hal->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Stored(u"Unit04_ 0_0"), std::vector<uint8_t>{0});
    EXPECT_EQ(hal->SetValue(1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hal->Refresh(), STATUS_SUCCESS);
    EXPECT_TRUE(unit->Log().empty()) << "nothing reaches the device";
    hal->Release();
}

// Counts notifications and copies the NodeChangeNotification passed in argument1; argument2 is
// expected to be null.
struct Published {
    int count = 0;
    NodeChangeNotification last = {};
    static void Fn(PVOID context, PVOID argument1, PVOID argument2)
    {
        auto* p = static_cast<Published*>(context);
        ++p->count;
        std::memcpy(&p->last, argument1, sizeof p->last);
        EXPECT_EQ(argument2, nullptr);
    }
};

TEST_F(BoundNodes, AnOutputTypeChangeReloadsAndResendsTheChannelsOfTheNewKind)
{
    // Device channel 5 is index 4, so the cache for index 4 starts at 1.
    unit->SetCurrent(CS_MUTE, 5, 1);
    CMuteNode* mute = Bind<CMuteNode>(7, CS_MUTE);
    // Values under kind 2 are the ones read when the kind becomes headphones.
    Store(u"Unit07_ 2_0", {1});
    Store(u"Unit07_ 2_1", {0});
    Store(u"Unit07_ 2_4", {0});

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Callback\\BoundNodeTest");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT callback = nullptr;
    // Creates the named callback object if it does not exist and allows more than one
    // registration.
    ASSERT_EQ(ExCreateCallback(&callback, &oa, TRUE, TRUE), STATUS_SUCCESS);
    Published published;
    PVOID registration = ExRegisterCallback(callback, Published::Fn, &published);

    unit->ClearLog();
    // Headphones take two channels, so only indices 0 and 1 are reloaded from the stored 1 and 0
    // and sent. Index 4's stored 0 is ignored, and one notification names node 7.
    EXPECT_EQ(mute->OnOutputTypeChanged(ENDPOINT_KIND_HP, callback), STATUS_SUCCESS);
    auto sets = Sets();
    ASSERT_EQ(sets.size(), 2u) << "headphones show two channels";
    EXPECT_EQ(sets[0], std::make_pair(uint16_t(0x0101), 1));
    EXPECT_EQ(sets[1], std::make_pair(uint16_t(0x0102), 0));
    BYTE on = 0;
    mute->GetValue(4, &on);
    EXPECT_EQ(on, 1) << "a channel past the new count keeps its value";
    EXPECT_EQ(published.count, 1);
    EXPECT_EQ(published.last.Type, 1u);
    EXPECT_EQ(published.last.Subtype, 1u);
    EXPECT_EQ(published.last.NodeId, 7u);

    // Back to speakers: nothing stored for kind 1, so the cached values are re-sent and persisted there.
    unit->ClearLog();
    // Speakers resend all six channels and persist the cached values under kind 1. A null callback
    // object means no notification.
    EXPECT_EQ(mute->OnOutputTypeChanged(ENDPOINT_KIND_SPK, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Sets().size(), 6u);
    EXPECT_EQ(Stored(u"Unit07_ 1_0"), std::vector<uint8_t>{1});
    EXPECT_EQ(Stored(u"Unit07_ 1_4"), std::vector<uint8_t>{1});
    EXPECT_EQ(published.count, 1) << "no callback object, no notification";

    ExUnregisterCallback(registration);
    ObDereferenceObject(callback);
    mute->Release();
}

TEST_F(BoundNodes, OutputKindsNameTheirOwnValues)
{
    CBassNode* bass = Bind<CBassNode>(7, CS_BASS);
    // The headset kind shows as 14 in the name. The kind is padded to two characters with a space,
    // while a three-digit node id simply widens the name.
    bass->OnOutputTypeChanged(ENDPOINT_KIND_HEADSET, nullptr);
    bass->SetValue(0, dB(3));
    EXPECT_EQ(Stored(u"Unit07_14_0"), Bytes(dB(3)));
    bass->Release();

    CBassNode* wide = Bind<CBassNode>(123, CS_BASS);
    wide->SetValue(1, dB(1));
    EXPECT_EQ(Stored(u"Unit123_ 0_1"), Bytes(dB(1)));
    wide->Release();
}

TEST_F(BoundNodes, RefreshTakesWhatTheDeviceHolds)
{
    CMuteNode* mute = Bind<CMuteNode>(7, CS_MUTE);
    // Refresh reads every channel: device channel 3 lands in index 2, is cached and is persisted.
    unit->SetCurrent(CS_MUTE, 3, 1);
    EXPECT_EQ(mute->Refresh(), STATUS_SUCCESS);
    BYTE on = 0;
    mute->GetValue(2, &on);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(Stored(u"Unit07_ 0_2"), std::vector<uint8_t>{1});

    unit->StallRequests(sim::FeatureUnitControls::GET_CUR);
    EXPECT_EQ(mute->Refresh(), STATUS_UNSUCCESSFUL);
    mute->Release();
}

TEST_F(BoundNodes, VolumeRefreshReportsAChangeOnAnyChannel)
{
    CVolumeNode* volume = Bind<CVolumeNode>(7, CS_VOLUME);
    // The device holds -10 dB. Refresh compares after rounding and returns STATUS_UNSUCCESSFUL
    // when no channel changed.
    volume->SetValue(0, -675021);  // -10.3 dB, at -10 dB on the device
    EXPECT_EQ(volume->Refresh(), STATUS_UNSUCCESSFUL) << "every channel as cached (after rounding): no change";

    // Only the second channel moved: it is cached, persisted and reported.
    unit->SetCurrent(CS_VOLUME, 2, -12 * 256);
    EXPECT_EQ(volume->Refresh(), STATUS_SUCCESS);
    LONG level = 0;
    volume->GetValue(1, &level);
    EXPECT_EQ(level, dB(-12));
    EXPECT_EQ(Stored(u"Unit07_ 0_1"), Bytes(dB(-12)));
    volume->GetValue(0, &level);
    EXPECT_EQ(level, -675021) << "the unchanged channel keeps its unrounded value";
    volume->Release();
}

TEST_F(BoundNodes, StreamMuteLinksToItsSelector)
{
    // The stream mute also exposes INodeLink for its selector. The final Release returning 0 shows
    // both interface references were given back.
    CStreamMuteNode* mute = Bind<CStreamMuteNode>(7, CS_MUTE);
    INodeLink* link = nullptr;
    ASSERT_EQ(mute->QueryInterface(IID_INodeLink, reinterpret_cast<PVOID*>(&link)), STATUS_SUCCESS);
    EXPECT_EQ(link->SetInputIndex(2), STATUS_SUCCESS);
    EXPECT_EQ(link->SetSelection(3), STATUS_SUCCESS);
    EXPECT_EQ(link->OnSelectionChanging(1, 3), STATUS_SUCCESS);
    ISwitchNode* sw = nullptr;
    EXPECT_EQ(mute->QueryInterface(IID_ISwitchNode, reinterpret_cast<PVOID*>(&sw)), STATUS_SUCCESS);
    sw->Release();
    link->Release();
    EXPECT_EQ(mute->Release(), 0u);
}

}  // namespace
