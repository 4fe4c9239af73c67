// CDspInterleaveSrc: its memory, its format checks with their debug lines, and the chain it selects for every
// pair of rates.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dsp/stream_converter.h"
#include "platform/host/verifier.h"
#include "support/kernel_fixture.h"
#include "support/wave_format_builders.h"

namespace {

using platform::verifier::LiveAllocations;

// Fixture that holds at most one CDspInterleaveSrc in src. TearDown frees it before clearing
// allocation faults and tearing down the kernel fixture, so the converter is destroyed while the
// verifier still runs.
class StreamConverter : public KernelTest {
protected:
    void TearDown() override
    {
        Free();
        platform::verifier::ClearFaults();
        KernelTest::TearDown();
    }
    // Overwrites src without freeing what it held. Each call in this file comes at the start of a
    // test or right after Free.
    CDspInterleaveSrc* Make()
    {
        src = new (NonPagedPoolNx, STREAM_CONVERTER_TAG) CDspInterleaveSrc();
        return src;
    }
    // Destroy gives back the buffers Create took, and delete frees the object itself. Nulling src
    // makes the TearDown call a no-op after a test has already freed the converter.
    void Free()
    {
        if (src != nullptr) {
            src->Destroy();
            delete src;
            src = nullptr;
        }
    }
    // The chain as text: "split 147up x4up".
    std::string Chain() const
    {
        std::string text;
        // Walks the chain from index 0 until the first null stage or SRC_CHAIN_LENGTH. Each stage
        // is named by comparing its pointer with the converter's four stage objects; the direction
        // comes from IsUp. For example, 44100 to 192000 Hz reads "split 147up x4up". A pointer
        // that matches none of them shows as "?".
        for (ULONG i = 0; i < SRC_CHAIN_LENGTH; ++i) {
            CSrcStage* s = src->GetChainStage(i);
            if (s == nullptr) {
                break;
            }
            std::string dir = s->IsUp() ? "up" : "down";
            text += i == 0 ? "" : " ";
            if (s == src->GetSplitStage()) {
                text += "split";
            } else if (s == src->GetSrcX2()) {
                text += "x2" + dir;
            } else if (s == src->GetSrcX4()) {
                text += "x4" + dir;
            } else if (s == src->GetSrc147x160()) {
                text += "147" + dir;
            } else {
                text += "?";
            }
        }
        return text;
    }

    // Owned by the fixture; null whenever no converter is live.
    CDspInterleaveSrc* src = nullptr;
};

// A valid format used as the other side of each failing case, so only the side under test can trip
// a check.
const WAVEFORMATEXTENSIBLE PCM16_48K = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);

// Groups the verifier's live allocations by tag text into a count and a byte total. Because
// operator[] inserts an entry, looking up an absent tag reads as zero allocations and zero bytes.
std::map<std::string, std::pair<int, size_t>> LiveByTag()
{
    std::map<std::string, std::pair<int, size_t>> byTag;
    for (const auto& a : LiveAllocations()) {
        auto& entry = byTag[platform::verifier::TagText(a.tag)];
        entry.first += 1;
        entry.second += a.size;
    }
    return byTag;
}

}  // namespace

TEST_F(StreamConverter, CreateTakesEveryBufferOnceAndDestroyReturnsThem)
{
    ASSERT_TRUE(Make()->Create());
    EXPECT_FALSE(src->Create()) << "once only";

    auto live = LiveByTag();
    // Each of the four stages keeps, per channel, two filter states and a ring of 7680 floats.
    EXPECT_EQ(live["SRCX"].first, 4 * 8 * 3);
    size_t states = 0;
    for (CSrcStage* s : {static_cast<CSrcStage*>(src->GetSplitStage()), static_cast<CSrcStage*>(src->GetSrcX2()),
                         static_cast<CSrcStage*>(src->GetSrcX4()), static_cast<CSrcStage*>(src->GetSrc147x160())}) {
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->IsAllocated());
        EXPECT_FALSE(s->IsUp());
        EXPECT_GT(s->GetUpStateSize(), 0u);
        // Sums both filter states over the 8 channels. Each ring adds 7680 floats x 4 bytes =
        // 30720 bytes, counted on the next line.
        states += 8 * (s->GetUpStateSize() + s->GetDownStateSize());
    }
    EXPECT_EQ(live["SRCX"].second, states + 4 * 8 * 30720);
    EXPECT_EQ(src->GetSplitStage()->GetUpStateSize(), 4u);
    // The four stages, the channel conversion and the 0x1E000-byte work buffer.
    EXPECT_EQ(live["DSPS"].first, 6);
    EXPECT_GE(live["DSPS"].second, 0x1E000u + sizeof(CChannelConversion));
    EXPECT_EQ(live["CCST"].first, 1);

    Free();
    EXPECT_TRUE(LiveAllocations().empty());
}

TEST_F(StreamConverter, EveryFailedAllocationOfCreateFailsItAndDestroyFreesWhatWasMade)
{
    uint64_t before = platform::verifier::AllocationCount();
    ASSERT_TRUE(Make()->Create());
    // Subtracts one for the converter object that Make allocated after `before` was taken, so only
    // Create's allocations are counted.
    const uint64_t allocations = platform::verifier::AllocationCount() - before - 1;
    Free();
    // The expected count is 1 + 1 + 24 + 75 + 1 = 102 allocations.
    ASSERT_EQ(allocations, 1 + 1 + 24 + 3 * (1 + 24) + 1u);

    // Arms a fault at each allocation number of Create in turn. Every such run must make Create
    // return false, and Free must then leave no allocation live. This covers cleanup from every
    // partial state.
    for (uint64_t n = 1; n <= allocations; ++n) {
        Make();
        platform::verifier::FailAllocationNumber(n);
        EXPECT_FALSE(src->Create()) << "allocation " << n;
        platform::verifier::ClearFaults();
        Free();
        ASSERT_TRUE(LiveAllocations().empty()) << "allocation " << n;
    }
}

TEST_F(StreamConverter, FormatChecksFailWithTheirMessageInOrder)
{
    struct Case {
        const char* what;
        WAVEFORMATEXTENSIBLE in;
        WAVEFORMATEXTENSIBLE out;
        const char* message;  // nullptr: fails without one
    };
    const Case cases[] = {
        {"AC-3 input", PlainFormat(WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 16), PCM16_48K, "%s Tag not PCM"},
        {"extensible WMA Pro input", ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, 2, 48000, 16, 16),
         PCM16_48K, "%s Tag not PCM"},
        {"ten input channels", PlainFormat(WAVE_FORMAT_PCM, 10, 48000, 16), PCM16_48K,
         "%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS"},
        {"32000 Hz input", PlainFormat(WAVE_FORMAT_PCM, 2, 32000, 16), PCM16_48K,
         "%s InFormat.Format.nSamplesPerSec not in List"},
        {"20-bit input", PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 20), PCM16_48K,
         "%s InFormat.Format.wBitsPerSample not in List"},
        {"8-bit input", PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 8), PCM16_48K,
         "%s InFormat.Format.wBitsPerSample not in List"},
        {"AC-3 output", PCM16_48K, PlainFormat(WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 16), "%s Output Tag not PCM"},
        {"nine output channels", PCM16_48K, PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 9, 48000, 32),
         "%s Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS"},
        {"22050 Hz output", PCM16_48K, PlainFormat(WAVE_FORMAT_PCM, 2, 22050, 16),
         "%s OutFormat.Format.nSamplesPerSec not in List"},
        {"8-bit output", PCM16_48K, PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 8), nullptr},
        {"the first failing check wins", PlainFormat(WAVE_FORMAT_PCM, 10, 32000, 20), PCM16_48K,
         "%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS"},
    };
    // SetFormat is only tried on a converter whose buffers Create has already taken.
    ASSERT_TRUE(Make()->Create());
    for (const Case& c : cases) {
        // Cleared for each case, so the comparison sees only the lines of that one call.
        kernel->ClearDebugLog();
        EXPECT_FALSE(src->SetFormat(&c.in, &c.out)) << c.what;
        std::vector<std::string> want;
        if (c.message != nullptr) {
            std::string line = c.message;
            // Replaces the two-character "%s" with the function name. For example, "%s Tag not
            // PCM" becomes "CDspInterleaveSrc::SetFormat Tag not PCM".
            line.replace(0, 2, "CDspInterleaveSrc::SetFormat");
            want.push_back(line);
        }
        EXPECT_EQ(kernel->DebugLog(), want) << c.what;
        // A refused format must leave the chain empty, even after earlier refusals.
        EXPECT_EQ(src->GetChainStage(0), nullptr) << c.what << ": no chain before a format was accepted";
    }
}

TEST_F(StreamConverter, SelectsTheChainForEveryPairOfRates)
{
    const ULONG rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    // Rows: input rate; columns: output rate.
    const char* const chains[6][6] = {
        {"split", "split 147up", "split x2up", "split 147up x2up", "split x4up", "split 147up x4up"},
        {"split 147down", "split", "split 147down x2up", "split x2up", "split 147down x4up", "split x4up"},
        {"split x2down", "split x2down 147up", "split", "split 147up", "split x2up", "split 147up x2up"},
        {"split x2down 147down", "split x2down", "split 147down", "split", "split 147down x2up", "split x2up"},
        {"split x4down", "split x4down 147up", "split x2down", "split x2down 147up", "split", "split 147up"},
        {"split x4down 147down", "split x4down", "split x2down 147down", "split x2down", "split 147down", "split"},
    };
    ASSERT_TRUE(Make()->Create());
    // Covers all 36 rate pairs. Input is 2-channel 16-bit PCM, and output is 8-channel extensible
    // PCM with 32-bit containers and 24 valid bits. Only the rates change between runs.
    for (int i = 0; i < 6; ++i) {
        for (int o = 0; o < 6; ++o) {
            WAVEFORMATEXTENSIBLE in = PlainFormat(WAVE_FORMAT_PCM, 2, rates[i], 16);
            WAVEFORMATEXTENSIBLE out = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 8, rates[o], 32, 24);
            ASSERT_TRUE(src->SetFormat(&in, &out)) << rates[i] << " -> " << rates[o];
            EXPECT_EQ(Chain(), chains[i][o]) << rates[i] << " -> " << rates[o];
            // Starts at index 1, past the split stage, and stops at the first empty slot. Every
            // resampling stage in the chain must have its filters built for all 8 channels and
            // start at position 0.
            for (ULONG k = 1; k < SRC_CHAIN_LENGTH && src->GetChainStage(k) != nullptr; ++k) {
                CSrcStage* s = src->GetChainStage(k);
                for (ULONG ch = 0; ch < 8; ++ch) {
                    EXPECT_NE(s->GetFilterState(ch), nullptr) << "each chosen stage has its filters built";
                    EXPECT_EQ(s->GetPosition(ch), 0);
                }
            }
            EXPECT_EQ(src->GetInFormat().Format.nSamplesPerSec, rates[i]);
            EXPECT_EQ(src->GetOutFormat().Format.nSamplesPerSec, rates[o]);
        }
    }
    // Accepted formats write no debug lines.
    EXPECT_TRUE(kernel->DebugLog().empty());
}

TEST_F(StreamConverter, TheSplitStageHandsFloatVersionsOfBothFormatsOn)
{
    struct Case {
        WAVEFORMATEXTENSIBLE in;
        WAVEFORMATEXTENSIBLE out;
    };
    const Case cases[] = {
        {PCM16_48K, PlainFormat(WAVE_FORMAT_PCM, 6, 44100, 16)},
        {ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 96000, 32, 24),
         ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 8, 192000, 32, 32)},
        {PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 88200, 32), PlainFormat(WAVE_FORMAT_PCM, 4, 176400, 24)},
    };
    ASSERT_TRUE(Make()->Create());
    for (const Case& c : cases) {
        ASSERT_TRUE(src->SetFormat(&c.in, &c.out));
        CDspSplitStage* split = src->GetSplitStage();
        // The outer split stage keeps the caller's formats byte for byte; only its inner split
        // object gets the float versions.
        EXPECT_EQ(std::memcmp(&split->GetInFormat(), &c.in, sizeof c.in), 0) << "the stage keeps them as given";
        EXPECT_EQ(std::memcmp(&split->GetOutFormat(), &c.out, sizeof c.out), 0);
        const WAVEFORMATEXTENSIBLE* given[] = {&c.in, &c.out};
        const WAVEFORMATEXTENSIBLE* got[] = {&split->GetSplit()->GetInFormat(), &split->GetSplit()->GetOutFormat()};
        for (int k = 0; k < 2; ++k) {
            const WAVEFORMATEXTENSIBLE& g = *got[k];
            const WAVEFORMATEXTENSIBLE& w = *given[k];
            EXPECT_EQ(WaveFormatDataTag(g), WAVE_FORMAT_IEEE_FLOAT);
            // An extensible format stays extensible, with a float subtype; any other tag becomes
            // plain IEEE float.
            EXPECT_EQ(g.Format.wFormatTag, w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? WAVE_FORMAT_EXTENSIBLE
                                                                                          : WAVE_FORMAT_IEEE_FLOAT);
            EXPECT_EQ(g.Format.wBitsPerSample, 32);
            EXPECT_EQ(g.Format.nChannels, w.Format.nChannels);
            EXPECT_EQ(g.Format.nSamplesPerSec, w.Format.nSamplesPerSec);
            // Each sample takes 4 bytes. For example, 6 channels at 44100 Hz give a block align of
            // 24 and 1058400 bytes per second.
            EXPECT_EQ(g.Format.nBlockAlign, 4 * w.Format.nChannels);
            EXPECT_EQ(g.Format.nAvgBytesPerSec, w.Format.nSamplesPerSec * 4 * w.Format.nChannels);
            if (w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
                EXPECT_EQ(g.Samples.wValidBitsPerSample, 32);
                EXPECT_EQ(g.dwChannelMask, w.dwChannelMask);
            }
        }
    }
}

TEST_F(StreamConverter, ReconfiguringAtDispatchLevelAllocatesNothingAndRestartsTheFilters)
{
    ASSERT_TRUE(Make()->Create());
    WAVEFORMATEXTENSIBLE in = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    WAVEFORMATEXTENSIBLE out = PlainFormat(WAVE_FORMAT_PCM, 2, 96000, 16);
    ASSERT_TRUE(src->SetFormat(&in, &out));

    // Leave samples waiting in the by-2 stage's ring by running it downwards on an odd count.
    CSrcX2* x2 = src->GetSrcX2();
    x2->SetUp(0);
    x2->Reset();
    float samples[7] = {1, 2, 3, 4, 5, 6, 7};
    float outSamples[4];
    ULONG produced = 0;
    // Run downwards, 7 inputs yield 3 outputs. The seventh sample waits in channel 3's ring, so
    // that channel's position reads 1.
    ASSERT_EQ(x2->Process(3, samples, 7, outSamples, 4, &produced), STATUS_SUCCESS);
    EXPECT_EQ(produced, 3u);
    EXPECT_EQ(x2->GetPosition(3), 1);

    uint64_t before = platform::verifier::AllocationCount();
    KIRQL old;
    // Reset and SetFormat must both work at DISPATCH_LEVEL. The allocation count taken before and
    // checked after shows that neither allocates.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(src->Reset());
    in.Format.nSamplesPerSec = 44100;
    out.Format.nSamplesPerSec = 192000;
    EXPECT_TRUE(src->SetFormat(&in, &out));
    KeLowerIrql(old);
    EXPECT_EQ(platform::verifier::AllocationCount(), before);

    // The new rates pick the 147/160 stage and the by-4 stage, and leave the by-2 stage out of the
    // chain.
    EXPECT_EQ(Chain(), "split 147up x4up");
    // Reset clears the by-2 stage's waiting sample even though the new chain does not use that
    // stage.
    EXPECT_EQ(x2->GetPosition(3), 0) << "every stage is reset, chosen or not";
}
