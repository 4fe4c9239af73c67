// The processing chain: chunking, whole-frame check, PCM through float planes and back, raw bytes for other
// formats, lists B and C, and the floating-point state of the caller.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host/verifier.h"
#include "platform/kit.h"
#include "stream/stream_engine.h"
#include "stream_doubles.h"
#include "support/kernel_fixture.h"

namespace {

// Lets a test set the format the chain works on, as the client operations do.
class ChainEngine : public CStreamEngine {
public:
    // The engine's constructor arguments are passed as they stand; the tests below only need the
    // format setter and the two list accessors this class adds.
    ChainEngine() : CStreamEngine(NULL, 1) {}
    // Builds a WAVE_FORMAT_EXTENSIBLE with nBlockAlign = channels × bits / 8, so 2 channels of 16
    // bits give 4 bytes a frame; the tag goes into SubFormat.Data1, so a tag other than
    // WAVE_FORMAT_PCM yields a non-PCM subformat.
    void SetCurrentFormat(WORD channels, WORD bits, USHORT tag = WAVE_FORMAT_PCM)
    {
        // Clearing first leaves the sample rate, valid bits and channel mask at zero; only the
        // fields set below matter to the chain.
        m_CurrentWaveFormat = {};
        m_CurrentWaveFormat.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        m_CurrentWaveFormat.Format.nChannels = channels;
        m_CurrentWaveFormat.Format.wBitsPerSample = bits;
        m_CurrentWaveFormat.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        m_CurrentWaveFormat.Format.cbSize = 22;
        m_CurrentWaveFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        m_CurrentWaveFormat.SubFormat.Data1 = tag;
    }
    CPtrList* ListB() { return m_pListB; }
    CPtrList* ListC() { return m_pListC; }
};

class ProcessingChainTest : public KernelTest {
protected:
    // Init and scratch-buffer allocation come before any ProcessBuffer call; the repeated
    // allocation checks that it may be called twice.
    void SetUp() override
    {
        KernelTest::SetUp();
        engine.p = new (NonPagedPoolNx, TEST_TAG) ChainEngine();
        engine->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, engine->Init(0));
        ASSERT_EQ(STATUS_SUCCESS, engine->AllocScratchBuffers());
        ASSERT_EQ(STATUS_SUCCESS, engine->AllocScratchBuffers());  // a second call allocates nothing new
    }
    void TearDown() override
    {
        // Drops the engine before the kernel fixture tears down, so its release still runs inside
        // the kernel test state.
        engine.reset();
        KernelTest::TearDown();
    }

    // The fixture's own reference is released after AddUnit, so the returned pointer stays usable
    // only while the engine keeps the unit.
    TestProcessor* AddUnit(ULONG id)
    {
        auto* unit = new (NonPagedPoolNx, TEST_TAG) TestProcessor(id);
        unit->AddRef();
        EXPECT_EQ(STATUS_SUCCESS, engine->AddUnit(unit));
        unit->Release();
        return unit;
    }

    // ProcessBuffer as the transfer paths call it, at DISPATCH_LEVEL.
    NTSTATUS Process(std::vector<UCHAR>& data)
    {
        // The raised IRQL is restored from the saved value whatever ProcessBuffer returns.
        KIRQL old = KeRaiseIrqlToDpcLevel();
        NTSTATUS status = engine->ProcessBuffer(data.data(), static_cast<ULONG>(data.size()));
        KeLowerIrql(old);
        return status;
    }

    Held<ChainEngine> engine;
};

std::vector<UCHAR> Pattern(size_t bytes)
{
    // i × 37 alone repeats every 256 bytes; adding i >> 8 shifts each 256-byte block, so byte 256
    // is 1 rather than 0.
    std::vector<UCHAR> v(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        v[i] = static_cast<UCHAR>(i * 37 + (i >> 8));
    }
    return v;
}

TEST_F(ProcessingChainTest, ProcessesInChunksOfAtMost512Frames)
{
    engine->SetCurrentFormat(2, 16);
    TestProcessor* unit = AddUnit(1);
    // 1200 frames of 4 bytes split as 512 + 512 + 176.
    std::vector<UCHAR> data = Pattern(1200 * 4);
    const std::vector<UCHAR> original = data;
    ASSERT_EQ(STATUS_SUCCESS, Process(data));
    EXPECT_EQ((std::vector<ULONG>{512, 512, 176}), unit->m_Frames);
    EXPECT_EQ(original, data);  // a unit that changes nothing: 16 bits come back bit-exact
}

// A processing unit whose place in the chain cannot be allocated is not added at all: a unit on the path that
// never touches the audio would be a control that does nothing.
TEST_F(ProcessingChainTest, AUnitThatCannotJoinTheChainIsNotAdded)
{
    auto* unit = new (NonPagedPoolNx, TEST_TAG) TestProcessor(1);
    unit->AddRef();
    platform::verifier::FailDriverAllocationNumber(2);  // the unit list's entry, then the chain's
    // The first allocation succeeds and the second fails, so the unit list's entry must be undone;
    // the counts below being zero show that it is.
    EXPECT_EQ(engine->AddUnit(unit), STATUS_INSUFFICIENT_RESOURCES);
    platform::verifier::ClearFaults();
    EXPECT_EQ(engine->GetUnitCount(), 0u);
    EXPECT_EQ(engine->GetDspUnitCount(), 0u);
    ASSERT_EQ(engine->AddUnit(unit), STATUS_SUCCESS) << "the same unit may be added again";
    EXPECT_EQ(engine->GetDspUnitCount(), 1u);
    unit->Release();
}

TEST_F(ProcessingChainTest, PartialFrameIsRefusedUntouched)
{
    engine->SetCurrentFormat(2, 16);
    TestProcessor* unit = AddUnit(1);
    unit->m_Gain = 0.0f;
    // 4801 is one byte past 1200 whole frames of 4 bytes, so the check fails before any unit runs
    // and the data stays untouched.
    std::vector<UCHAR> data = Pattern(4801);
    const std::vector<UCHAR> original = data;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Process(data));
    EXPECT_EQ(original, data);
    EXPECT_TRUE(unit->m_Frames.empty());
    // Lines are logged without their newline.
    EXPECT_TRUE(kernel->DebugLogContains("0 != lBufSize(4801) Div m_CurrentWaveFormat.Format.nBlockAlign(4) "));
}

TEST_F(ProcessingChainTest, WithoutAFormatNothingIsDividedByZero)
{
    // SetCurrentFormat is never called, so the block alignment is whatever Init left; the call has
    // to fail rather than divide by it.
    AddUnit(1);
    std::vector<UCHAR> data = Pattern(64);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Process(data));
}

TEST_F(ProcessingChainTest, MutedPcmComesBackAsZerosAndOtherFormatsReachTheUnitRaw)
{
    TestProcessor* unit = AddUnit(1);
    unit->m_Gain = 0.0f;
    for (WORD bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        engine->SetCurrentFormat(2, bits);
        // 100 frames of 2 channels, e.g. 400 bytes at 16 bits.
        std::vector<UCHAR> data = Pattern(100 * 2 * bits / 8);
        ASSERT_EQ(STATUS_SUCCESS, Process(data));
        EXPECT_EQ(std::vector<UCHAR>(data.size(), 0), data);
    }

    unit->m_Frames.clear();
    engine->SetCurrentFormat(2, 16, WAVE_FORMAT_DOLBY_AC3_SPDIF);
    // Even with gain 0 the AC-3 bytes come back unchanged: they are handed to the unit raw, 512 +
    // 188 frames, the last chunk starting 2048 bytes in.
    std::vector<UCHAR> data = Pattern(700 * 4);
    const std::vector<UCHAR> original = data;
    ASSERT_EQ(STATUS_SUCCESS, Process(data));
    EXPECT_EQ(original, data);
    EXPECT_EQ((std::vector<ULONG>{512, 188}), unit->m_Frames);
    EXPECT_EQ(WAVE_FORMAT_DOLBY_AC3_SPDIF, unit->m_Tags.back());
    EXPECT_EQ(static_cast<PVOID>(data.data() + 512 * 4), unit->m_LastData);
}

TEST_F(ProcessingChainTest, ConversionBackSaturatesAtFullScale)
{
    TestProcessor* unit = AddUnit(1);
    unit->m_Gain = 1.5f;
    struct Case {
        WORD bits;
        std::vector<UCHAR> in, out;
    };
    // Each case holds two stereo frames at ×1.5: full-scale positive and negative stay clamped,
    // 0x2000 becomes 0x3000 at 16 bits, 0x220 becomes 0x330 at 24, 0x100 becomes 0x180 at 32, and
    // a 16-bit 1 comes back as 1.
    const Case cases[] = {
        {16, {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x20, 0x01, 0x00}, {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x30, 0x01, 0x00}},
        {24, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00},
         {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x00, 0x30, 0x03, 0x00, 0x00}},
        {32, {0x00, 0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00},
         {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x30, 0x80, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        engine->SetCurrentFormat(2, c.bits);
        std::vector<UCHAR> data = c.in;
        ASSERT_EQ(STATUS_SUCCESS, Process(data));
        EXPECT_EQ(c.out, data);
    }
}

TEST_F(ProcessingChainTest, EmptyChainLeavesDataAndTheCallersFloatStateAlone)
{
    engine->SetCurrentFormat(2, 32);
    // 513 frames of 8 bytes, one past a whole chunk, so both paths run a short final chunk.
    std::vector<UCHAR> data = Pattern(512 * 8 + 8);
    const std::vector<UCHAR> original = data;
    const ULONG caller = KitGetFloatState();
    KitSetFloatState((caller & ~(KIT_FLOAT_FLUSH_TO_ZERO | KIT_FLOAT_ROUNDING_MASK)) | 0x4000);  // round up
    const ULONG before = KitGetFloatState();
    EXPECT_EQ(STATUS_SUCCESS, Process(data));
    EXPECT_EQ(before, KitGetFloatState());
    // 32-bit samples would lose their low bits through float: with nothing to run they are not converted.
    EXPECT_EQ(original, data);

    AddUnit(1);
    EXPECT_EQ(STATUS_SUCCESS, Process(data));
    EXPECT_EQ(before, KitGetFloatState());
    // Restores the caller's state so later tests don't inherit the round-up mode.
    KitSetFloatState(caller);
}

TEST_F(ProcessingChainTest, AFailingUnitStopsThePassAndLeavesItsChunkUnwritten)
{
    engine->SetCurrentFormat(1, 16);
    TestProcessor* first = AddUnit(1);
    first->m_Gain = 0.0f;
    TestProcessor* second = AddUnit(2);
    // 1024 mono 16-bit frames make two chunks of 512; the second unit fails on the first, so only
    // one call is recorded and the second chunk never runs.
    std::vector<UCHAR> data = Pattern(1024 * 2);
    const std::vector<UCHAR> original = data;
    second->m_Fail = true;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Process(data));
    // The first unit zeroed the chunk in float, but because the pass failed nothing is converted
    // back into the buffer.
    EXPECT_EQ(original, data);
    EXPECT_EQ(1u, second->m_Frames.size());
}

TEST_F(ProcessingChainTest, AttachedProcessorsRunAfterListAAndDetachReleases)
{
    engine->SetCurrentFormat(2, 16);
    auto* b = new (NonPagedPoolNx, TEST_TAG) TestProcessor(7);
    auto* c = new (NonPagedPoolNx, TEST_TAG) TestProcessor(8);
    b->AddRef();
    c->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, engine->AttachProcessor(engine->ListB(), b));
    ASSERT_EQ(STATUS_SUCCESS, engine->AttachProcessor(engine->ListC(), c));
    c->m_Gain = 0.0f;
    std::vector<UCHAR> data = Pattern(600 * 4);
    // 600 frames split as 512 + 88 for both attached lists; list C's gain of 0 leaves all zeros.
    ASSERT_EQ(STATUS_SUCCESS, Process(data));
    EXPECT_EQ((std::vector<ULONG>{512, 88}), b->m_Frames);
    EXPECT_EQ((std::vector<ULONG>{512, 88}), c->m_Frames);
    EXPECT_EQ(std::vector<UCHAR>(data.size(), 0), data);

    // The raw-PCM form runs list B over the bytes of the whole transfer.
    std::vector<UCHAR> raw = Pattern(600 * 4);
    ASSERT_EQ(STATUS_SUCCESS, engine->RunListBPcm(raw.data(), static_cast<ULONG>(raw.size())));
    // The raw form is not chunked: a single call covers all 600 frames at the buffer's own
    // address.
    EXPECT_EQ(600u, b->m_Frames.back());
    EXPECT_EQ(static_cast<PVOID>(raw.data()), b->m_LastData);

    EXPECT_EQ(STATUS_SUCCESS, engine->DetachProcessor(engine->ListB(), b));
    // A second detach of the same processor fails, since list B no longer holds it.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, engine->DetachProcessor(engine->ListB(), b));
    b->Release();
    c->Release();  // list C still holds it until the engine goes
}

}  // namespace
