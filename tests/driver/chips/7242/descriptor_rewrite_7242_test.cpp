// The switches rewriting the chip's fixed configuration: what stays, byte-exact lengths, sources and the
// selector, for each switch alone and the combinations that interact; the result walks cleanly with the bounded
// walks of the 1.0 HAL.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chips/7242/descriptor_rewrite_7242.h"
#include "devices/chip_7242.h"
#include "hal/uac10_descriptors.h"

namespace {

// What a walk of the rewritten configuration collected. `renderSettings` holds each alternate
// setting once, in the order the formats arrive. `renderRates` holds one rate per render format.
// `capture` is set once any streaming interface links to terminal 7.
struct Walked {
    std::vector<UCHAR> ids;                         // AudioControl entities in order
    std::map<UCHAR, std::vector<UCHAR>> entities;   // by id: the descriptor
    std::vector<UCHAR> renderSettings;              // alternate settings with formats
    std::vector<ULONG> renderRates;
    bool capture = false;
};

// One object serves as the sink for both the AudioControl walk and the streaming walk.
// `OnStreamInterface` sets `m_capture`, and the `AddFormat` calls that follow it are then kept or
// ignored by that flag.
class Walker : public uac10::IControlSink, public uac10::IStreamingSink {
public:
    explicit Walker(Walked* out) : m_out(out) {}
    NTSTATUS OnEntity(UCHAR, const UCHAR* d, ULONG) override
    {
        // Offset 3 holds the entity's id and offset 0 its length. A second descriptor with the
        // same id would appear twice in `ids` but replace the stored bytes.
        m_out->ids.push_back(d[3]);
        m_out->entities[d[3]] = std::vector<UCHAR>(d, d + d[0]);
        return STATUS_SUCCESS;
    }
    // Only the interface linked to terminal 7 counts as capture; the cases check terminal 7's
    // source as the capture source.
    NTSTATUS OnStreamInterface(UCHAR, UCHAR link, bool* capture) override
    {
        *capture = link == 7;
        m_capture = *capture;
        m_out->capture |= *capture;
        return STATUS_SUCCESS;
    }
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format, UCHAR alternate) override
    {
        if (!m_capture) {
            // Consecutive formats of one alternate setting add it once, so {1,1,2} records {1,2}.
            if (m_out->renderSettings.empty() || m_out->renderSettings.back() != alternate) {
                m_out->renderSettings.push_back(alternate);
            }
            m_out->renderRates.push_back(format.Format.nSamplesPerSec);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS OnStreamInterfaceEnd(UCHAR) override { return STATUS_SUCCESS; }

private:
    Walked* m_out;
    bool m_capture = false;
};

// Each call builds a fresh copy, because the rewrite changes the buffer in place.
std::vector<UCHAR> ChipConfiguration() { return sim::Chip7242Descriptors(0x1209, 0x7242).ConfigurationDescriptor(); }

// Every switch starts at its table default; `Rewrite` then applies the case's overrides on top.
Switches7242 Defaults()
{
    Switches7242 sw{};
    for (ULONG i = 0; i < SW7242_COUNT; ++i) {
        sw[i] = g_Switches7242[i].Default;
    }
    return sw;
}

// Rewrites with the switches and walks the result; the descriptor's two total lengths must be what the walk
// covers.
Walked Rewrite(const std::map<ULONG, BYTE>& overrides, NTSTATUS* status = nullptr, Switches7242* after = nullptr)
{
    // The rewrite works on `config` itself, so the lengths checked below are the rewritten ones.
    std::vector<UCHAR> config = ChipConfiguration();
    Switches7242 sw = Defaults();
    for (auto [index, value] : overrides) {
        sw[index] = value;
    }
    std::vector<UCHAR> scratch(REWRITE_7242_BUFFER_BYTES);
    const NTSTATUS result = RewriteConfiguration7242(config.data(), &sw, scratch.data());
    if (status != nullptr) {
        *status = result;
    }
    // `sw` is returned as the rewrite left it, so implied switches become visible to the caller.
    if (after != nullptr) {
        *after = sw;
    }
    Walked walked;
    // A refused rewrite yields an empty result and skips every walk check.
    if (!NT_SUCCESS(result)) {
        return walked;
    }
    // `wTotalLength` is stored little-endian at bytes 2 and 3 of the configuration descriptor.
    const ULONG total = config[2] | config[3] << 8;
    EXPECT_LE(total, config.size());
    Walker walker(&walked);
    const LONG ac = uac10::FindInterface(config.data(), total, 9, 1, 1);
    // The AudioControl interface must sit directly after the 9-byte configuration descriptor.
    EXPECT_EQ(ac, 9);
    EXPECT_EQ(uac10::WalkControlInterface(config.data() + ac, total - ac, &walker), STATUS_SUCCESS);
    // The header covers the class-specific AudioControl descriptors, up to the first streaming interface.
    const LONG as = uac10::FindInterface(config.data(), total, 9, 1, 2);
    // The class-specific header starts at 18 (9 + 9), so its `wTotalLength` sits at 23–24 and
    // counts from 18 up to the first streaming interface. For example, an interface at 120 must
    // give 102.
    EXPECT_EQ(ULONG(config[23] | config[24] << 8), ULONG(as - 18));
    EXPECT_EQ(uac10::WalkStreamingInterfaces(config.data(), total, as, &walker), STATUS_SUCCESS);
    // Nothing is left of the source beyond the rewritten length that a walk could mistake for a descriptor.
    ULONG at = 0;
    // Chaining by `bLength` must land exactly on `total`. A length below 2 would stall the loop or
    // misalign every later descriptor.
    while (at < total) {
        EXPECT_GE(config[at], 2u);
        at += config[at];
    }
    EXPECT_EQ(at, total);
    return walked;
}

// For a selector with sources {8, 15, 16}, byte 4 is 3 and bytes 5 to 7 are returned.
std::vector<UCHAR> Sources(const std::vector<UCHAR>& unit)
{
    // Mixer and selector: bNrInPins at 4, the sources after it.
    return std::vector<UCHAR>(unit.begin() + 5, unit.begin() + 5 + unit[4]);
}

// `ids` lists the expected AudioControl entities in walk order. `mixerLength` is the expected
// `bLength` of mixer unit 10.
struct Case {
    const char* name;
    std::map<ULONG, BYTE> switches;
    std::vector<UCHAR> ids;
    std::vector<UCHAR> selector;    // empty: no selector
    UCHAR captureSource;            // the capture terminal's source; 0: no capture terminal
    std::vector<UCHAR> mixer;       // empty: no analog mixer
    UCHAR mixerLength;
};

// Input switches change entities, selector pins, the capture source and mixer inputs, but never
// the five render settings.
TEST(Rewrite7242, SwitchesKeepTheirPiecesWithSourcesAndLengths)
{
    const Case cases[] = {
        {"defaults", {}, {1, 4, 8, 9, 10, 13, 3, 7, 12, 5, 15, 11, 6, 16}, {8, 15, 16}, 12, {1, 9, 11}, 25},
        {"stereo mix kept", {{SW7242_DISABLE_STEREO_MIX_REC_UNIT, 0}},
         {1, 4, 8, 9, 10, 13, 3, 14, 7, 12, 5, 15, 11, 6, 2, 16}, {8, 15, 16, 2}, 12, {1, 9, 11}, 25},
        {"no mic terminal", {{SW7242_DISABLE_MIC_IN_TERMINAL, 1}, {SW7242_DISABLE_STEREO_MIX_REC_UNIT, 0}},
         {1, 10, 13, 3, 7, 12, 5, 15, 11, 6, 16}, {15, 16}, 12, {1, 11}, 22},
        {"no line terminal", {{SW7242_DISABLE_LINE_IN_TERMINAL, 1}}, {1, 4, 8, 9, 10, 13, 3, 7, 12, 6, 16}, {8, 16},
         12, {1, 9}, 22},
        {"no mic in the mix", {{SW7242_DISABLE_MIC_IN_AA_UNIT, 1}, {SW7242_DISABLE_STEREO_MIX_REC_UNIT, 0}},
         {1, 4, 8, 10, 13, 3, 7, 12, 5, 15, 11, 6, 16}, {8, 15, 16}, 12, {1, 11}, 22},
        {"no line in the mix", {{SW7242_DISABLE_LINE_IN_AA_UNIT, 1}}, {1, 4, 8, 9, 10, 13, 3, 7, 12, 5, 15, 6, 16},
         {8, 15, 16}, 12, {1, 9}, 22},
        {"no analog mix", {{SW7242_DISABLE_MIC_IN_AA_UNIT, 1}, {SW7242_DISABLE_LINE_IN_AA_UNIT, 1}},
         {1, 4, 8, 13, 3, 7, 12, 5, 15, 6, 16}, {8, 15, 16}, 12, {}, 0},
        {"mic and line terminals off", {{SW7242_DISABLE_MIC_IN_TERMINAL, 1}, {SW7242_DISABLE_LINE_IN_TERMINAL, 1}},
         {1, 13, 3, 7, 6, 16}, {}, 16, {}, 0},
        {"every input terminal off",
         {{SW7242_DISABLE_MIC_IN_TERMINAL, 1}, {SW7242_DISABLE_LINE_IN_TERMINAL, 1},
          {SW7242_DISABLE_SPDIF_IN_TERMINAL, 1}},
         {1, 13, 3}, {}, 0, {}, 0},
        {"only the line record unit", {{SW7242_DISABLE_MIC_IN_REC_UNIT, 1}, {SW7242_DISABLE_SPDIF_IN_TERMINAL, 1}},
         {1, 4, 9, 10, 13, 3, 7, 5, 15, 11}, {}, 15, {1, 9, 11}, 25},
        {"only the microphone record unit",
         {{SW7242_DISABLE_LINE_IN_REC_UNIT, 1}, {SW7242_DISABLE_SPDIF_IN_TERMINAL, 1}},
         {1, 4, 8, 9, 10, 13, 3, 7, 5, 11}, {}, 8, {1, 9, 11}, 25},
        // With no record source left the capture terminal would name the dropped selector: capture goes.
        {"no record source",
         {{SW7242_DISABLE_MIC_IN_REC_UNIT, 1}, {SW7242_DISABLE_LINE_IN_REC_UNIT, 1},
          {SW7242_DISABLE_SPDIF_IN_TERMINAL, 1}},
         {1, 4, 9, 10, 13, 3, 5, 11}, {}, 0, {1, 9, 11}, 25},
        // The stereo mix alone feeds the capture terminal directly.
        {"only the stereo mix",
         {{SW7242_DISABLE_MIC_IN_REC_UNIT, 1}, {SW7242_DISABLE_LINE_IN_REC_UNIT, 1},
          {SW7242_DISABLE_SPDIF_IN_TERMINAL, 1}, {SW7242_DISABLE_STEREO_MIX_REC_UNIT, 0}},
         {1, 4, 9, 10, 13, 3, 14, 7, 5, 11, 2}, {}, 2, {1, 9, 11}, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walked w = Rewrite(c.switches);
        EXPECT_EQ(w.ids, c.ids);
        // A selector is length, type, subtype, id, pin count, the sources and `iSelector`, so
        // three sources give 6 + 3 = 9 bytes.
        if (c.selector.empty()) {
            EXPECT_EQ(w.entities.count(12), 0u);
        } else {
            ASSERT_EQ(w.entities.count(12), 1u);
            EXPECT_EQ(w.entities[12][0], 6 + c.selector.size());
            EXPECT_EQ(Sources(w.entities[12]), c.selector);
            EXPECT_EQ(w.entities[12].back(), 0) << "iSelector";
        }
        EXPECT_EQ(w.capture, c.captureSource != 0);
        if (c.captureSource != 0) {
            // Byte 7 of output terminal 7 is its source.
            EXPECT_EQ(w.entities[7][7], c.captureSource);
        }
        ASSERT_EQ(w.entities.count(13), 1u);
        // Render unit 13 takes mixer 10 while any analog input stays in the mix; otherwise it
        // takes terminal 1 directly.
        EXPECT_EQ(w.entities[13][4], c.mixer.empty() ? 1 : 10) << "render unit source";
        if (!c.mixer.empty()) {
            const auto& mixer = w.entities[10];
            EXPECT_EQ(mixer[0], c.mixerLength);
            EXPECT_EQ(Sources(mixer), c.mixer);
            const size_t after = 5 + c.mixer.size();
            // After the sources come 8 channels with config 0x063F; every byte past them must be
            // zero.
            EXPECT_EQ(mixer[after], 8) << "channels";
            EXPECT_EQ(mixer[after + 1] | mixer[after + 2] << 8, 0x063F);
            for (size_t i = after + 3; i < mixer.size(); ++i) {
                EXPECT_EQ(mixer[i], 0) << i;
            }
        }
        EXPECT_EQ(w.renderSettings, (std::vector<UCHAR>{1, 2, 3, 4, 5}));
    }
}

// Each channel switch drops one alternate setting: 8 drops 1, 2 drops 2, 4 drops 3 and 6 drops 4.
// Setting 5 always remains.
TEST(Rewrite7242, RenderSettingsAndTheSixChannelLayout)
{
    const struct {
        const char* name;
        std::map<ULONG, BYTE> switches;
        std::vector<UCHAR> settings;
    } cases[] = {
        {"no 2 channels", {{SW7242_DISABLE_2CH_OUT, 1}}, {1, 3, 4, 5}},
        {"no 4 channels", {{SW7242_DISABLE_4CH_OUT, 1}}, {1, 2, 4, 5}},
        {"no 6 channels", {{SW7242_DISABLE_6CH_OUT, 1}}, {1, 2, 3, 5}},
        {"no 8 channels", {{SW7242_DISABLE_8CH_OUT, 1}}, {2, 3, 4, 5}},
        {"only 6 channels", {{SW7242_DISABLE_8CH_OUT, 1}, {SW7242_DISABLE_2CH_OUT, 1}, {SW7242_DISABLE_4CH_OUT, 1}},
         {4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Walked w = Rewrite(c.switches);
        EXPECT_EQ(w.renderSettings, c.settings);
        // The single-rate setting plays at 96 kHz whatever its source said.
        EXPECT_EQ(w.renderRates.back(), 96000u);
    }

    // Without 8 channels, terminal 1 and the mixer describe six channels (0x003F). Dropping
    // line-in leaves the mixer two inputs.
    Walked six = Rewrite({{SW7242_DISABLE_8CH_OUT, 1}, {SW7242_DISABLE_LINE_IN_AA_UNIT, 1}});
    const auto& input = six.entities[1];
    EXPECT_EQ(input[7], 6);
    EXPECT_EQ(input[8] | input[9] << 8, 0x003F);
    const auto& mixer = six.entities[10];
    // Two inputs, 6 out of 8 channels: 11 + 2 + (48 - 1) / 8.
    EXPECT_EQ(mixer[0], 18);
    EXPECT_EQ(mixer[7], 6);
    EXPECT_EQ(mixer[8] | mixer[9] << 8, 0x003F);
    const auto& render = six.entities[13];
    // Render unit 13 must be exactly 14 bytes, with `iFeature` last.
    ASSERT_EQ(render.size(), 14u);
    EXPECT_EQ(render[13], 0) << "iFeature";
}

TEST(Rewrite7242, TerminalSwitchesImplyTheirUnitsAndRefusalsLeaveTheDescriptor)
{
    // `after` receives the switches as the rewrite adjusted them. Turning the mic terminal off
    // also turns off its mix and record units, and the stereo mix goes too, though it was asked
    // for.
    Switches7242 after{};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Rewrite({{SW7242_DISABLE_MIC_IN_TERMINAL, 1}, {SW7242_DISABLE_STEREO_MIX_REC_UNIT, 0}}, &status, &after);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(after[SW7242_DISABLE_MIC_IN_AA_UNIT], 1);
    EXPECT_EQ(after[SW7242_DISABLE_MIC_IN_REC_UNIT], 1);
    EXPECT_EQ(after[SW7242_DISABLE_STEREO_MIX_REC_UNIT], 1);

    // Removing both 8 and 6 channels is refused with `STATUS_UNSUCCESSFUL`, and the helper then
    // returns without walking.
    Rewrite({{SW7242_DISABLE_8CH_OUT, 1}, {SW7242_DISABLE_6CH_OUT, 1}}, &status);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);

    // A configuration of another layout is not read at the chip's offsets.
    std::vector<UCHAR> other = sim::DefaultHeadsetDescriptors().ConfigurationDescriptor();
    // The headset configuration is cut or padded to the chip's size with a matching
    // `wTotalLength`, so neither length check can be what rejects it. The comparison then shows
    // the refusal wrote nothing.
    other.resize(LAYOUT_7242_BYTES);
    other[2] = UCHAR(LAYOUT_7242_BYTES);
    other[3] = UCHAR(LAYOUT_7242_BYTES >> 8);
    const std::vector<UCHAR> before = other;
    Switches7242 sw = Defaults();
    std::vector<UCHAR> scratch(REWRITE_7242_BUFFER_BYTES);
    EXPECT_EQ(RewriteConfiguration7242(other.data(), &sw, scratch.data()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, before);
    // Nor one that stops short of the layout.
    std::vector<UCHAR> shortened = ChipConfiguration();
    // Only `wTotalLength` is one byte short; the buffer itself is still the full chip
    // configuration.
    shortened[2] = UCHAR(LAYOUT_7242_BYTES - 1);
    shortened[3] = UCHAR((LAYOUT_7242_BYTES - 1) >> 8);
    EXPECT_EQ(RewriteConfiguration7242(shortened.data(), &sw, scratch.data()), STATUS_INVALID_PARAMETER);
}

}  // namespace
