// The kit's IIR filters against the difference equation in double precision, its zero insertion and
// decimation across blocks, and the vector sums the engines use.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/kit_filters.h"

namespace {

TEST(KitIir, MatchesTheDifferenceEquationAcrossBlocks)
{
    // A third-order low-pass, taps not normalised (a0 = 2) to show the division.
    const float taps[8] = {0.1277118f, 0.3831356f, 0.3831356f, 0.1277118f, 2.0f, -1.9315594f, 1.1652883f, -0.2120341f};
    KitIIRState32f* state = nullptr;
    // A null history starts the filter from zeros, which matches the reference treating samples
    // before 0 as zero.
    ASSERT_EQ(KitIIRInitAlloc_32f(&state, taps, 3, nullptr), KIT_OK);

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(1000);
    for (float& v : x) {
        v = d(rng);
    }
    std::vector<float> y(x.size());
    // Uneven blocks, one of them in place.
    const int blocks[] = {1, 7, 300, 192, 500};
    size_t at = 0;
    for (int len : blocks) {
        // The 192 block is copied into y first and filtered there, in place.
        if (len == 192) {
            std::copy(x.begin() + at, x.begin() + at + len, y.begin() + at);
            ASSERT_EQ(KitIIR_32f_I(y.data() + at, len, state), KIT_OK);
        } else {
            ASSERT_EQ(KitIIR_32f(x.data() + at, y.data() + at, len, state), KIT_OK);
        }
        at += len;
    }
    ASSERT_EQ(at, x.size());

    std::vector<double> ref(x.size());
    // Computes y[n] = Σ bk/a0·x[n-k] − Σk≥1 ak/a0·y[n-k] in double precision. The check n ≥ k
    // drops terms from before the start.
    for (size_t n = 0; n < x.size(); ++n) {
        double acc = 0.0;
        for (int k = 0; k <= 3; ++k) {
            if (n >= static_cast<size_t>(k)) {
                acc += taps[k] / 2.0 * x[n - k];
                if (k > 0) {
                    acc -= taps[4 + k] / 2.0 * ref[n - k];
                }
            }
        }
        ref[n] = acc;
        ASSERT_NEAR(y[n], ref[n], 1e-5) << "sample " << n;
    }
    EXPECT_EQ(KitIIRFree_32f(state), KIT_OK);
}

// Channels run side by side must come out exactly as each channel run alone: every channel count from one to
// nine (alone, four to a register, eight to a register, and what is left over), block lengths that do and do not
// fill the registers, one channel in place, the history carried from block to block, and an order whose form is
// not a fixed one.
TEST(KitIir, ChannelsSideBySideMatchEachChannelAloneBitForBit)
{
    // Order-3 taps in the same layout, already normalised so that a0 is 1.
    const float taps3[8] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f, 1.0f, -0.96577972f, 0.58264416f, -0.10601705f};
    // Order 6: two of the low-passes above in a row, taps by convolution.
    float taps6[14] = {};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Convolving the numerators and the denominators separately gives the cascade.
            // Numerator taps go to indices 0..6 and denominator taps to 7..13, since 2 × (6 + 1) =
            // 14.
            taps6[i + j] += taps3[i] * taps3[j];
            taps6[7 + i + j] += taps3[4 + i] * taps3[4 + j];
        }
    }
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // Block lengths add up to 669, the channel length, and include a single sample and lengths
    // that do and do not fill a register.
    const int blocks[] = {13, 8, 1, 64, 7, 576};
    for (int order : {3, 6}) {
        const float* taps = order == 3 ? taps3 : taps6;
        for (int channels = 1; channels <= 9; ++channels) {
            SCOPED_TRACE(testing::Message() << "order " << order << ", " << channels << " channels");
            std::vector<KitIIRState32f*> together(channels), alone(channels);
            std::vector<std::vector<float>> x(channels, std::vector<float>(669));
            for (int c = 0; c < channels; ++c) {
                // Each channel starts from its own history.
                float dly[6];
                for (float& v : dly) {
                    v = d(rng);
                }
                // Both states of a channel get the same drawn history, so the two paths start from
                // identical states.
                ASSERT_EQ(KitIIRInitAlloc_32f(&together[c], taps, order, dly), KIT_OK);
                ASSERT_EQ(KitIIRInitAlloc_32f(&alone[c], taps, order, dly), KIT_OK);
                for (float& v : x[c]) {
                    v = d(rng);
                }
            }
            std::vector<std::vector<float>> y(channels, std::vector<float>(669));
            std::vector<std::vector<float>> want = y;
            int at = 0;
            for (int len : blocks) {
                std::vector<const float*> src(channels);
                std::vector<float*> dst(channels);
                for (int c = 0; c < channels; ++c) {
                    src[c] = x[c].data() + at;
                    dst[c] = y[c].data() + at;
                    // The reference: each channel filtered alone, one call per block, with its own
                    // state carried forward.
                    ASSERT_EQ(KitIIR_32f(x[c].data() + at, want[c].data() + at, len, alone[c]), KIT_OK);
                }
                // The last channel in place.
                std::copy(x[channels - 1].begin() + at, x[channels - 1].begin() + at + len, y[channels - 1].begin() + at);
                // The last channel's source is its own output buffer, which already holds a copy
                // of the input.
                src[channels - 1] = dst[channels - 1];
                ASSERT_EQ(KitIIRChannels_32f(src.data(), dst.data(), channels, len, together.data()), KIT_OK);
                at += len;
            }
            for (int c = 0; c < channels; ++c) {
                for (int n = 0; n < at; ++n) {
                    // An exact comparison, not a tolerance: the grouped path must give identical
                    // bits.
                    ASSERT_EQ(y[c][n], want[c][n]) << "channel " << c << ", sample " << n;
                }
                EXPECT_EQ(KitIIRFree_32f(together[c]), KIT_OK);
                EXPECT_EQ(KitIIRFree_32f(alone[c]), KIT_OK);
            }
        }
    }
}

// Walking backwards is filtering the reversed channel and reversing the result, bit for bit, for every grouping of
// channels and lengths on either side of a register's step; the history carries on into the next call.
TEST(KitIir, ChannelsBackwardAreTheReversedChannelFilteredAndReversed)
{
    const float taps[8] = {0.06385592f, 0.19156778f, 0.19156778f, 0.06385592f, 1.0f, -0.96577972f, 0.58264416f, -0.10601705f};
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int channels = 1; channels <= 9; ++channels) {
        // Lengths below, at and well above a register's step.
        for (int len : {5, 16, 577}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << len << " samples");
            std::vector<KitIIRState32f*> back(channels), ref(channels);
            std::vector<std::vector<float>> x(channels, std::vector<float>(len)), y = x;
            std::vector<const float*> src(channels);
            std::vector<float*> dst(channels);
            for (int c = 0; c < channels; ++c) {
                ASSERT_EQ(KitIIRInitAlloc_32f(&back[c], taps, 3, nullptr), KIT_OK);
                ASSERT_EQ(KitIIRInitAlloc_32f(&ref[c], taps, 3, nullptr), KIT_OK);
                src[c] = x[c].data();
                dst[c] = y[c].data();
            }
            // A second call with fresh input checks that the history left by the first call
            // carries forward.
            for (int call = 0; call < 2; ++call) {
                for (auto& v : x) {
                    for (float& s : v) {
                        s = d(rng);
                    }
                }
                ASSERT_EQ(KitIIRChannelsBackward_32f(src.data(), dst.data(), channels, len, back.data()), KIT_OK);
                for (int c = 0; c < channels; ++c) {
                    // The reference reverses the input, filters it forward with its own state, and
                    // reverses the result.
                    std::vector<float> reversed(x[c].rbegin(), x[c].rend()), want(len);
                    ASSERT_EQ(KitIIR_32f(reversed.data(), want.data(), len, ref[c]), KIT_OK);
                    std::reverse(want.begin(), want.end());
                    ASSERT_EQ(y[c], want) << "channel " << c << ", call " << call;
                }
            }
            for (int c = 0; c < channels; ++c) {
                EXPECT_EQ(KitIIRFree_32f(back[c]), KIT_OK);
                EXPECT_EQ(KitIIRFree_32f(ref[c]), KIT_OK);
            }
        }
    }
}

TEST(KitIir, ChannelsSideBySideRefuseWhatOneChannelRefuses)
{
    const float taps2[6] = {1.0f, 0.5f, 0.25f, 1.0f, 0.1f, 0.2f};
    const float taps3[8] = {1.0f, 0.5f, 0.25f, 0.1f, 1.0f, 0.1f, 0.2f, 0.05f};
    KitIIRState32f* states[2] = {};
    ASSERT_EQ(KitIIRInitAlloc_32f(&states[0], taps2, 2, nullptr), KIT_OK);
    ASSERT_EQ(KitIIRInitAlloc_32f(&states[1], taps3, 3, nullptr), KIT_OK);
    float a[4] = {}, b[4] = {};
    const float* src[2] = {a, b};
    float* dst[2] = {a, b};
    // The two states have orders 2 and 3, so running them together is refused. With one channel
    // only the first state is used, and the call succeeds.
    EXPECT_EQ(KitIIRChannels_32f(src, dst, 2, 4, states), KIT_ERR_IIR_ORDER) << "orders differ";
    EXPECT_EQ(KitIIRChannels_32f(src, dst, 1, 4, states), KIT_OK);
    // Zero channels and zero length are both refused, unlike the FIR filter's zero-iteration call.
    EXPECT_EQ(KitIIRChannels_32f(src, dst, 0, 4, states), KIT_ERR_SIZE);
    EXPECT_EQ(KitIIRChannels_32f(src, dst, 1, 0, states), KIT_ERR_SIZE);
    EXPECT_EQ(KitIIRChannels_32f(nullptr, dst, 1, 4, states), KIT_ERR_NULL_PTR);
    const float* srcHole[2] = {a, nullptr};
    // A null entry inside the source array is refused as well.
    EXPECT_EQ(KitIIRChannels_32f(srcHole, dst, 2, 4, states), KIT_ERR_NULL_PTR);
    KitIIRState32f* foreign[1] = {reinterpret_cast<KitIIRState32f*>(a)};
    // Memory that never held a state is refused instead of run.
    EXPECT_EQ(KitIIRChannels_32f(src, dst, 1, 4, foreign), KIT_ERR_CONTEXT_MATCH);
    EXPECT_EQ(KitIIRFree_32f(states[0]), KIT_OK);
    EXPECT_EQ(KitIIRFree_32f(states[1]), KIT_OK);
}

TEST(KitIir, RefusesBadOrdersTapsAndStates)
{
    const float taps[6] = {1, 0, 0, 0, 0, 0};
    KitIIRState32f* state = nullptr;
    EXPECT_EQ(KitIIRInitAlloc_32f(&state, taps, 0, nullptr), KIT_ERR_IIR_ORDER);
    EXPECT_EQ(KitIIRInitAlloc_32f(&state, taps, KIT_IIR_MAX_ORDER + 1, nullptr), KIT_ERR_IIR_ORDER);
    // For order 2, a0 is taps[3], which is 0 here.
    EXPECT_EQ(KitIIRInitAlloc_32f(&state, taps, 2, nullptr), KIT_ERR_DIV_BY_ZERO) << "a0 of 0";
    EXPECT_EQ(state, nullptr);
    float x[4] = {};
    EXPECT_EQ(KitIIR_32f(x, x, 4, nullptr), KIT_ERR_NULL_PTR);
    EXPECT_EQ(KitIIR_32f(x, x, 4, reinterpret_cast<KitIIRState32f*>(x)), KIT_ERR_CONTEXT_MATCH);
}

TEST(KitSampling, UpAndDownKeepTheirPhaseAcrossBlocks)
{
    const float src[6] = {1, 2, 3, 4, 5, 6};
    float up[18] = {};
    int len = 0;
    int phase = 1;
    // Up by 3 with phase 1 places input i at 3i + 1 and fills the rest with zeros, giving 9
    // samples; the returned phase is unchanged.
    ASSERT_EQ(KitSampleUp_32f(src, 3, up, &len, 3, &phase), KIT_OK);
    EXPECT_EQ(len, 9);
    EXPECT_EQ(phase, 1);
    const float wantUp[9] = {0, 1, 0, 0, 2, 0, 0, 3, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(up[i], wantUp[i]) << i;
    }

    // Decimation by 2 from phase 1 over blocks of 3 and 3 keeps samples 1, 3 and 5 of the whole stream.
    float down[4] = {};
    phase = 1;
    // The first block keeps index 1, the value 2. The next kept index is 3, the first sample of
    // the next block, so the phase comes back as 0.
    ASSERT_EQ(KitSampleDown_32f(src, 3, down, &len, 2, &phase), KIT_OK);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(down[0], 2.0f);
    EXPECT_EQ(phase, 0);
    // Starting at phase 0, the second block keeps its indices 0 and 2, the values 4 and 6.
    ASSERT_EQ(KitSampleDown_32f(src + 3, 3, down + 1, &len, 2, &phase), KIT_OK);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(down[1], 4.0f);
    EXPECT_EQ(down[2], 6.0f);

    phase = 2;
    // A phase equal to the factor is out of range, and a factor of 0 is refused on the next check.
    EXPECT_EQ(KitSampleDown_32f(src, 6, down, &len, 2, &phase), KIT_ERR_SAMPLE_PHASE);
    phase = 0;
    EXPECT_EQ(KitSampleUp_32f(src, 6, up, &len, 0, &phase), KIT_ERR_SAMPLE_FACTOR);
}

TEST(KitVector, SumsDifferencesScaledSumsAndReversal)
{
    const float a[5] = {1, 2, 3, 4, 5};
    const float b[5] = {10, 20, 30, 40, 50};
    float sum[5], diff[5], acc[5] = {1, 1, 1, 1, 1}, flip[5], inPlace[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(KitAdd_32f(a, b, sum, 5), KIT_OK);
    ASSERT_EQ(KitSub_32f(a, b, diff, 5), KIT_OK);
    // Adds 0.5 times a to acc, which starts at 1.
    ASSERT_EQ(KitAddProductC_32f(a, 0.5f, acc, 5), KIT_OK);
    ASSERT_EQ(KitFlip_32f(a, flip, 5), KIT_OK);
    ASSERT_EQ(KitFlip_32f(inPlace, inPlace, 5), KIT_OK);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sum[i], a[i] + b[i]);
        EXPECT_EQ(diff[i], a[i] - b[i]) << "the first minus the second";
        EXPECT_EQ(acc[i], 1.0f + 0.5f * a[i]);
        EXPECT_EQ(flip[i], a[4 - i]);
        EXPECT_EQ(inPlace[i], a[4 - i]);
    }
    ASSERT_EQ(KitAdd_32f_I(a, sum, 5), KIT_OK);
    // sum[4] was 5 + 50 = 55, and adding a[4] = 5 gives 60.
    EXPECT_EQ(sum[4], 60.0f);
    EXPECT_EQ(KitAdd_32f(a, b, nullptr, 5), KIT_ERR_NULL_PTR);
    // A zero length is refused.
    EXPECT_EQ(KitFlip_32f(a, flip, 0), KIT_ERR_SIZE);
}

TEST(KitFir, AllocatedStateFiltersAndFrees)
{
    const float taps[3] = {0.5f, 0.25f, 0.125f};
    KitFIRState32f* state = nullptr;
    ASSERT_EQ(KitFIRInitAlloc_32f(&state, taps, 3, nullptr), KIT_OK);
    float x[4] = {1, 0, 0, 2};
    // In place, y[n] = 0.5·x[n] + 0.25·x[n-1] + 0.125·x[n-2]. The impulse at 0 gives 0.5, 0.25,
    // 0.125, and y[3] = 0.5 × 2 = 1.
    ASSERT_EQ(KitFIR_32f(x, x, 4, state), KIT_OK);
    EXPECT_EQ(x[0], 0.5f);
    EXPECT_EQ(x[1], 0.25f);
    EXPECT_EQ(x[2], 0.125f);
    EXPECT_EQ(x[3], 1.0f);
    EXPECT_EQ(KitFIRFree_32f(state), KIT_OK);

    // A state built in caller memory is not the kit's to free.
    int size = 0;
    ASSERT_EQ(KitFIRGetStateSize_32f(3, &size), KIT_OK);
    std::vector<UCHAR> buffer(size);
    ASSERT_EQ(KitFIRInit_32f(&state, taps, 3, nullptr, buffer.data()), KIT_OK);
    EXPECT_EQ(KitFIRFree_32f(state), KIT_ERR_CONTEXT_MATCH);
}

}  // namespace
