// The signal kit: conversions at and past full scale, interleaving, the vector operations and the float state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/kit.h"

namespace {

struct FloatToIntCase {
    float in;
    LONG out16, out24, out32;
};

// Full scale is 1.0; truncation toward zero, saturation at both ends, NaN to 0.
const FloatToIntCase kFloatToInt[] = {
    {0.0f, 0, 0, 0},
    {0.5f, 16384, 4194304, 1073741824},
    {-0.5f, -16384, -4194304, -1073741824},
    {1.0f, 32767, 8388607, 0x7FFFFFFF},
    {1.5f, 32767, 8388607, 0x7FFFFFFF},
    {-1.0f, -32768, -8388608, static_cast<LONG>(0x80000000u)},
    {-4.0f, -32768, -8388608, static_cast<LONG>(0x80000000u)},
    {-0.99999f, -32767, -8388524, -2147462144},
    {0.99999f, 32767, 8388524, 2147462144},
    {std::numeric_limits<float>::infinity(), 32767, 8388607, 0x7FFFFFFF},
    {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0},
};

// Joins three little-endian bytes into 24 bits, shifts them up 8 so bit 23 becomes the sign bit,
// then shifts back down 8 so the sign is extended into the top byte.
LONG Read24(const UCHAR* p) { return static_cast<LONG>((p[0] | (p[1] << 8) | (static_cast<ULONG>(p[2]) << 16)) << 8) >> 8; }

TEST(KitConvert, FloatToIntegerTruncatesAndSaturates)
{
    for (const auto& c : kFloatToInt) {
        SCOPED_TRACE(c.in);
        // Each output is pre-filled with 1, so a conversion that skipped its write would fail the
        // cases that expect 0, such as 0.0 and NaN.
        SHORT s16 = 1;
        UCHAR s24[3] = {1, 1, 1};
        LONG s32 = 1;
        // The scales are 2^15, 2^23 and 2^31, so 1.0 lands one past each positive maximum and
        // saturates, while -1.0 lands exactly on the negative minimum. For -0.99999 at 24 bits,
        // the product is about -8388524.1, which truncates toward zero to -8388524.
        ASSERT_EQ(KIT_OK, KitConvert_32f16s_Scale(&c.in, &s16, 1, 32768.0f));
        ASSERT_EQ(KIT_OK, KitConvert_32f24s_Scale(&c.in, s24, 1, 8388608.0f));
        ASSERT_EQ(KIT_OK, KitConvert_32f32s_Scale(&c.in, &s32, 1, 2147483648.0f));
        EXPECT_EQ(c.out16, s16);
        EXPECT_EQ(c.out24, Read24(s24));
        EXPECT_EQ(c.out32, s32);
    }
}

TEST(KitConvert, IntegerToFloatScalesToFullScale)
{
    // Every width has the same five samples: zero, positive maximum, negative minimum, half scale
    // and -1.
    const SHORT s16[] = {0, 32767, -32768, 16384, -1};
    const UCHAR s24[] = {0, 0, 0, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF};
    const LONG s32[] = {0, 0x7FFFFFFF, static_cast<LONG>(0x80000000u), 0x40000000, -1};
    const float expected[] = {0.0f, 1.0f, -1.0f, 0.5f, 0.0f};
    float f16[5], f24[5], f32[5];
    ASSERT_EQ(KIT_OK, KitConvert_16s32f_Scale(s16, f16, 5, 1.0f / 32768.0f));
    // The 24-bit conversion takes no scale and yields the raw integer values, so the division by
    // 2^23 on the next call brings them to full scale.
    ASSERT_EQ(KIT_OK, KitConvert_24s32f(s24, f24, 5));
    ASSERT_EQ(KIT_OK, KitDivC_32f_I(8388608.0f, f24, 5));
    ASSERT_EQ(KIT_OK, KitConvert_32s32f_Scale(s32, f32, 5, 1.0f / 2147483648.0f));
    // Only the first four samples are checked against a tolerance of one step, because the
    // positive maximum is one step short of 1.0.
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(expected[i], f16[i], 1.0 / 32768) << i;
        EXPECT_NEAR(expected[i], f24[i], 1.0 / 8388608) << i;
        EXPECT_NEAR(expected[i], f32[i], 1e-9) << i;
    }
    // A -1 must become exactly minus one step at each width; each step is a power of two, so the
    // result is exact.
    EXPECT_EQ(-1.0f / 32768.0f, f16[4]);
    EXPECT_EQ(-1.0f / 8388608.0f, f24[4]);
    EXPECT_EQ(-1.0f / 2147483648.0f, f32[4]);
}

TEST(KitConvert, SixteenAndTwentyFourBitsRoundTripExactly)
{
    // Every 16-bit value from -32768 to 32767, once each.
    std::vector<SHORT> s16(65536);
    for (int i = 0; i < 65536; ++i) {
        s16[i] = static_cast<SHORT>(i - 32768);
    }
    std::vector<float> f(65536);
    std::vector<SHORT> back16(65536);
    ASSERT_EQ(KIT_OK, KitConvert_16s32f_Scale(s16.data(), f.data(), 65536, 1.0f / 32768.0f));
    // Scaling by 1/32768 and then by 32768 is exact for powers of two, so truncation must give
    // back each original value.
    ASSERT_EQ(KIT_OK, KitConvert_32f16s_Scale(f.data(), back16.data(), 65536, 32768.0f));
    EXPECT_EQ(s16, back16);

    std::vector<UCHAR> s24(3 * 4096), back24(3 * 4096);
    for (size_t i = 0; i < s24.size(); ++i) {
        // Deterministic bytes derived from the index fill 4096 three-byte samples.
        s24[i] = static_cast<UCHAR>(i * 2654435761u >> 13);
    }
    std::vector<float> f24(4096);
    ASSERT_EQ(KIT_OK, KitConvert_24s32f(s24.data(), f24.data(), 4096));
    // As in the 16-bit case, dividing by 2^23 and then multiplying by it again is exact, so every
    // byte must survive the trip.
    ASSERT_EQ(KIT_OK, KitDivC_32f_I(8388608.0f, f24.data(), 4096));
    ASSERT_EQ(KIT_OK, KitConvert_32f24s_Scale(f24.data(), back24.data(), 4096, 8388608.0f));
    EXPECT_EQ(s24, back24);
}

// The wide forms (SSE2, and AVX2 where the processor has it; KitConversionPath says which) must give exactly what
// one sample at a time gives, for every run length around their step sizes and with values past full scale,
// infinities and NaN among ordinary ones.
TEST(KitConvert, WholeRunsMatchOneSampleAtATime)
{
    std::vector<float> f(1100);
    // Three bytes per float, plus slack, so both the 24-bit and the 16-bit reads of the longest
    // run stay inside the buffer.
    std::vector<UCHAR> raw(3 * f.size() + 16);
    for (size_t i = 0; i < f.size(); ++i) {
        const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), 1.0f, -1.0f, 1.5f, -1.0000001f};
        // Every ninth sample, at offset 4, cycles through the seven special values. The rest are
        // index-derived values from -1 to 1 inclusive, because the signed remainder runs from
        // -70000 to 70000.
        f[i] = i % 9 == 4 ? special[(i / 9) % 7] : static_cast<float>(static_cast<int>(i * 2654435761u) % 70001) / 70000.0f;
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<UCHAR>(i * 2246822519u >> 11);
    }
    // The same raw bytes, read as 16-bit samples.
    const auto* s16 = reinterpret_cast<const SHORT*>(raw.data());
    // The lengths sit just below, on and just above multiples of 8, plus one long run, so each
    // wide step and each leftover tail is exercised.
    for (int len : {1, 7, 8, 9, 10, 15, 16, 17, 23, 24, 25, 31, 33, 1000}) {
        SCOPED_TRACE(len);
        std::vector<SHORT> w16(len), n16(len);
        std::vector<UCHAR> w24(3 * len), n24(3 * len);
        std::vector<float> wf(len), nf(len);
        ASSERT_EQ(KIT_OK, KitConvert_32f16s_Scale(f.data(), w16.data(), len, 32768.0f));
        ASSERT_EQ(KIT_OK, KitConvert_32f24s_Scale(f.data(), w24.data(), len, 8388608.0f));
        // The reference converts one sample per call.
        for (int i = 0; i < len; ++i) {
            ASSERT_EQ(KIT_OK, KitConvert_32f16s_Scale(&f[i], &n16[i], 1, 32768.0f));
            ASSERT_EQ(KIT_OK, KitConvert_32f24s_Scale(&f[i], &n24[3 * i], 1, 8388608.0f));
        }
        EXPECT_EQ(w16, n16);
        EXPECT_EQ(w24, n24);
        ASSERT_EQ(KIT_OK, KitConvert_16s32f_Scale(s16, wf.data(), len, 1.0f / 32768.0f));
        for (int i = 0; i < len; ++i) {
            ASSERT_EQ(KIT_OK, KitConvert_16s32f_Scale(s16 + i, &nf[i], 1, 1.0f / 32768.0f));
        }
        EXPECT_EQ(wf, nf);
        // The 24-bit results are compared before any division, so raw integer values must match
        // exactly.
        ASSERT_EQ(KIT_OK, KitConvert_24s32f(raw.data(), wf.data(), len));
        for (int i = 0; i < len; ++i) {
            ASSERT_EQ(KIT_OK, KitConvert_24s32f(raw.data() + 3 * i, &nf[i], 1));
        }
        EXPECT_EQ(wf, nf);
    }
}

TEST(KitInterleave, EveryChannelCountRoundTrips)
{
    for (int channels = 1; channels <= KIT_MAX_PLANES; ++channels) {
        SCOPED_TRACE(channels);
        const int frames = 37;
        // back starts at -1, so any sample the interleave fails to write shows up in the
        // comparison.
        std::vector<float> flat(channels * frames), back(channels * frames, -1.0f);
        for (size_t i = 0; i < flat.size(); ++i) {
            // Sample i is i, so channel c of frame f holds f * channels + c. The check below reads
            // frame 5.
            flat[i] = static_cast<float>(i);
        }
        std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
        float* p[KIT_MAX_PLANES] = {};
        for (int c = 0; c < channels; ++c) {
            p[c] = planes[c].data();
        }
        ASSERT_EQ(KIT_OK, KitDeinterleave_32f(flat.data(), channels, frames, p));
        for (int c = 0; c < channels; ++c) {
            EXPECT_EQ(static_cast<float>(5 * channels + c), planes[c][5]);
        }
        ASSERT_EQ(KIT_OK, KitInterleave_32f(p, channels, frames, back.data()));
        EXPECT_EQ(flat, back);
    }
    float x[2];
    // A count of 9 is refused, and so is a count of 0; both get KIT_ERR_CHANNELS.
    float* p[9] = {x, x, x, x, x, x, x, x, x};
    EXPECT_EQ(KIT_ERR_CHANNELS, KitDeinterleave_32f(x, 9, 1, p));
    EXPECT_EQ(KIT_ERR_CHANNELS, KitInterleave_32f(p, 0, 1, x));
}

// The one-pass forms against the conversion and the (de)interleaving one after the other, on buffers of exactly
// the run's size (so a read or write past it shows under the address sanitizer): every channel count, runs with
// and without a remainder after the wide steps, full-scale, NaN and infinite samples on the way back.
TEST(KitInterleave, OnePassConversionsMatchTheTwoSteps)
{
    // Bytes per sample, the scale into float, and the scale back to integers.
    struct Width {
        int bytes;
        float in, out;
    };
    // The last two scales are tiny: the 16-bit kernels' 65536th of the first is subnormal, of the second nothing.
    const Width widths[] = {{2, 1.0f / 32768.0f, 32768.0f},          {3, 1.0f / 8388608.0f, 8388608.0f},
                            {4, 1.0f / 2147483648.0f, 2147483648.0f}, {2, 0x1p-120f, 32768.0f},
                            {2, 0x1p-140f, 32768.0f}};
    const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1.0f, -1.0f, 1.5f, -1.0000001f};
    for (const Width& w : widths) {
        for (int channels = 1; channels <= KIT_MAX_PLANES; ++channels) {
            for (int frames : {1, 7, 8, 9, 17, 64, 65, 240, 512}) {
                SCOPED_TRACE(testing::Message() << w.bytes << " bytes, " << channels << " ch, " << frames);
                const int n = channels * frames;
                // The buffers have no slack at all, so any overrun is caught by the sanitizer.
                std::vector<UCHAR> pcm(static_cast<size_t>(n) * w.bytes);
                for (size_t i = 0; i < pcm.size(); ++i) {
                    pcm[i] = static_cast<UCHAR>(i * 2246822519u >> 13);
                }
                std::vector<float> flat(n);
                // two starts as a copy of one; the fused and two-step results are written into
                // separate planes.
                std::vector<std::vector<float>> one(channels, std::vector<float>(frames)), two = one;
                float* p1[KIT_MAX_PLANES] = {};
                float* p2[KIT_MAX_PLANES] = {};
                for (int c = 0; c < channels; ++c) {
                    p1[c] = one[c].data();
                    p2[c] = two[c].data();
                }
                switch (w.bytes) {
                case 2:
                    ASSERT_EQ(KIT_OK, KitConvertDeinterleave_16s32f_Scale(reinterpret_cast<const SHORT*>(pcm.data()),
                                                                          channels, frames, w.in, p1));
                    KitConvert_16s32f_Scale(reinterpret_cast<const SHORT*>(pcm.data()), flat.data(), n, w.in);
                    break;
                case 3:
                    // In the two-step form of the 24-bit case, KitConvert_24s32f has no scale, so
                    // it divides by w.out instead. For this width w.in is 1/w.out.
                    ASSERT_EQ(KIT_OK, KitConvertDeinterleave_24s32f_Scale(pcm.data(), channels, frames, w.in, p1));
                    KitConvert_24s32f(pcm.data(), flat.data(), n);
                    KitDivC_32f_I(w.out, flat.data(), n);
                    break;
                default:
                    ASSERT_EQ(KIT_OK, KitConvertDeinterleave_32s32f_Scale(reinterpret_cast<const LONG*>(pcm.data()),
                                                                          channels, frames, w.in, p1));
                    KitConvert_32s32f_Scale(reinterpret_cast<const LONG*>(pcm.data()), flat.data(), n, w.in);
                    break;
                }
                KitDeinterleave_32f(flat.data(), channels, frames, p2);
                // Integer input cannot produce NaN, so plain float equality is enough here.
                ASSERT_EQ(two, one);

                // Every fifth frame of each channel is overwritten with a special value. Adding c
                // shifts which special each channel gets.
                for (int c = 0; c < channels; ++c) {
                    for (int f = 0; f < frames; f += 5) {
                        one[c][f] = special[(f / 5 + c) % 7];
                    }
                }
                std::vector<UCHAR> fused(pcm.size()), stepwise(pcm.size());
                // The reference interleaves the planes that now hold the special values, then
                // converts the flat run.
                KitInterleave_32f(p1, channels, frames, flat.data());
                switch (w.bytes) {
                case 2:
                    ASSERT_EQ(KIT_OK, KitInterleaveConvert_32f16s_Scale(p1, channels, frames, w.out,
                                                                        reinterpret_cast<SHORT*>(fused.data())));
                    KitConvert_32f16s_Scale(flat.data(), reinterpret_cast<SHORT*>(stepwise.data()), n, w.out);
                    break;
                case 3:
                    ASSERT_EQ(KIT_OK, KitInterleaveConvert_32f24s_Scale(p1, channels, frames, w.out, fused.data()));
                    KitConvert_32f24s_Scale(flat.data(), stepwise.data(), n, w.out);
                    break;
                default:
                    ASSERT_EQ(KIT_OK, KitInterleaveConvert_32f32s_Scale(p1, channels, frames, w.out,
                                                                        reinterpret_cast<LONG*>(fused.data())));
                    KitConvert_32f32s_Scale(flat.data(), reinterpret_cast<LONG*>(stepwise.data()), n, w.out);
                    break;
                }
                // The outputs are compared as bytes, so saturated and NaN-derived samples must
                // match bit for bit.
                ASSERT_EQ(stepwise, fused);
            }
        }
    }
    SHORT s[2] = {};
    float x[2];
    float* p[9] = {x, x, x, x, x, x, x, x, x};
    // Nine channels are refused.
    EXPECT_EQ(KIT_ERR_CHANNELS, KitConvertDeinterleave_16s32f_Scale(s, 9, 1, 1.0f, p));
    // Zero frames give KIT_ERR_SIZE.
    EXPECT_EQ(KIT_ERR_SIZE, KitInterleaveConvert_32f16s_Scale(p, 2, 0, 1.0f, s));
    // A null plane within the channel count gives KIT_ERR_NULL_PTR.
    p[1] = nullptr;
    EXPECT_EQ(KIT_ERR_NULL_PTR, KitInterleaveConvert_32f16s_Scale(p, 2, 1, 1.0f, s));
}

TEST(KitVector, PeakSearchAbsAndGain)
{
    // 131 is sixteen whole groups of eight plus three.
    std::vector<float> v(131);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = std::sin(static_cast<float>(i));
    }
    v[130] = -3.0f;  // past the last whole group of eight
    // 2.5 lies outside the range of sin, so it must be the maximum.
    v[17] = 2.5f;
    float mx = 0, mn = 0;
    ASSERT_EQ(KIT_OK, KitMax_32f(v.data(), 131, &mx));
    ASSERT_EQ(KIT_OK, KitMin_32f(v.data(), 131, &mn));
    EXPECT_EQ(2.5f, mx);
    EXPECT_EQ(-3.0f, mn);
    // Runs in place on a single element.
    ASSERT_EQ(KIT_OK, KitAbs_32f_I(&mn, 1));
    EXPECT_EQ(3.0f, mn);

    std::vector<float> out(131);
    ASSERT_EQ(KIT_OK, KitMulC_32f(v.data(), 0.5f, out.data(), 131));
    EXPECT_EQ(1.25f, out[17]);
    ASSERT_EQ(KIT_OK, KitSet_32f(0.25f, out.data(), 131));
    EXPECT_EQ(0.25f, out[130]);
    ASSERT_EQ(KIT_OK, KitZero_32f(out.data(), 131));
    EXPECT_EQ(0.0f, out[0]);
    EXPECT_EQ(KIT_ERR_SIZE, KitZero_32f(out.data(), 0));
    EXPECT_EQ(KIT_ERR_NULL_PTR, KitMax_32f(nullptr, 4, &mx));
    EXPECT_EQ(KIT_ERR_DIV_BY_ZERO, KitDivC_32f_I(0.0f, out.data(), 4));
}

// Powers to the float's last bit: exact where the result is a float, the nearest float otherwise, 0 below the
// smallest.
TEST(KitVector, PowerOfEachPair)
{
    const float base[] = {10.0f, 10.0f, 10.0f, 2.0f, 10.0f, 10.0f};
    const float exponent[] = {2.0f, -0.25f, -0.0121f, 0.5f, -1638.4f, 0.0f};
    float out[6] = {};
    ASSERT_EQ(KIT_OK, KitPow_32f(base, exponent, out, 6));
    EXPECT_EQ(100.0f, out[0]);
    for (int i = 1; i < 4; ++i) {
        // The reference is pow computed in double and then rounded to float, which is the nearest
        // float to the true result.
        EXPECT_EQ(static_cast<float>(std::pow(double(base[i]), double(exponent[i]))), out[i]) << i;
    }
    // 10^-1638.4 is far below the smallest float, so the result must be 0.
    EXPECT_EQ(0.0f, out[4]);
    EXPECT_EQ(1.0f, out[5]);
    EXPECT_EQ(KIT_ERR_NULL_PTR, KitPow_32f(base, exponent, nullptr, 6));
    EXPECT_EQ(KIT_ERR_SIZE, KitPow_32f(base, exponent, out, 0));
}

TEST(KitFloatState, ProcessingStateFlushesDenormalsAndIsRestored)
{
    const ULONG caller = KitGetFloatState();
    // Clears flush-to-zero and rounding and sets a known state, so the changes Enter makes, and
    // the restore afterwards, can both be observed.
    KitSetFloatState((caller & ~(KIT_FLOAT_FLUSH_TO_ZERO | KIT_FLOAT_ROUNDING_MASK)) | 0x2000);  // round down
    const ULONG before = KitGetFloatState();

    // Enter returns the state it replaced; that value is what Leave takes.
    ULONG saved = KitEnterProcessingState();
    EXPECT_EQ(before, saved);
    // Inside the processing state, flush-to-zero is set and the rounding field is zero.
    EXPECT_EQ(KIT_FLOAT_FLUSH_TO_ZERO, KitGetFloatState() & (KIT_FLOAT_FLUSH_TO_ZERO | KIT_FLOAT_ROUNDING_MASK));
    // Volatile keeps the multiply from being folded at compile time, so it runs under the current
    // state. Half of the smallest normal float would be denormal.
    volatile float tiny = std::numeric_limits<float>::min();
    volatile float half = 0.5f;
    EXPECT_EQ(0.0f, tiny * half);  // a denormal result is flushed
    KitLeaveProcessingState(saved);

    EXPECT_EQ(before, KitGetFloatState());
    // Puts back the state the test found, so later tests run unchanged.
    KitSetFloatState(caller);
}

}  // namespace
