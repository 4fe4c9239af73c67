// The kit's FIR filters against a direct convolution of the upsampled stream, with the state in caller memory.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/kit_filters.h"
#include "kit_signals.h"

namespace {

// Tap count, up factor and phase, down factor and phase; the tests keep each phase below its
// factor.
struct Shape {
    int taps;
    int up;
    int upPhase;
    int down;
    int downPhase;
};

// Places input i at i * up + upPhase (preceded by the history, oldest first), convolves, keeps every down-th
// sample from downPhase on; the history's own outputs are not returned.
std::vector<float> Reference(const Shape& s, const std::vector<float>& taps, const std::vector<float>& history,
                             const std::vector<float>& in)
{
    // The upsampled stream, history first: (history + input) samples, each widened to up slots,
    // mostly zero.
    std::vector<double> v((history.size() + in.size()) * s.up, 0.0);
    for (size_t i = 0; i < history.size(); ++i) {
        v[i * s.up + s.upPhase] = history[i];
    }
    for (size_t i = 0; i < in.size(); ++i) {
        v[(history.size() + i) * s.up + s.upPhase] = in[i];
    }
    std::vector<float> out;
    // The first slot that belongs to the input. Outputs taken before it come from the history
    // alone and are left out.
    size_t origin = history.size() * s.up;
    // For example, Shape{13, 3, 1, 2, 1}: the history has (13 + 2) / 3 = 5 samples, so origin is
    // 15, and the outputs are taken at slots 16, 18, 20 and so on.
    for (size_t m = origin + s.downPhase; m < v.size(); m += s.down) {
        double acc = 0.0;
        // Stops at slot 0, so taps that reach back before the start of the buffer add nothing.
        for (int k = 0; k < s.taps && k <= static_cast<int>(m); ++k) {
            acc += taps[k] * v[m - k];
        }
        out.push_back(static_cast<float>(acc));
    }
    return out;
}

// A state in a buffer of exactly the size the kit asks for, placed at an odd address.
struct StateBuffer {
    // Three spare bytes in front, so the state begins at At() with exactly size bytes after it.
    explicit StateBuffer(int size) : bytes(size + 3) {}
    UCHAR* At() { return bytes.data() + 3; }
    std::vector<UCHAR> bytes;
};

}  // namespace

class KitFirShapes : public testing::TestWithParam<Shape> {};

TEST_P(KitFirShapes, MatchesTheDirectConvolutionAcrossCallsOfAnySize)
{
    const Shape s = GetParam();
    const std::vector<float> taps = KitTestNoise(static_cast<size_t>(s.taps), 7);
    const int iterations = 97;
    // Each iteration takes down input samples and gives up output samples, as the offsets in the
    // loop below show.
    const std::vector<float> in = KitTestNoise(static_cast<size_t>(iterations * s.down), 11);
    // A history that the filter starts from (the multirate length: (taps + up - 1) / up samples).
    const std::vector<float> history = KitTestNoise(static_cast<size_t>((s.taps + s.up - 1) / s.up), 13);

    int size = 0;
    ASSERT_EQ(KitFIRMRGetStateSize_32f(s.taps, s.up, s.down, &size), KIT_OK);
    StateBuffer memory(size);
    KitFIRState32f* state = nullptr;
    ASSERT_EQ(KitFIRMRInit_32f(&state, taps.data(), s.taps, s.up, s.upPhase, s.down, s.downPhase, history.data(),
                              memory.At()),
              KIT_OK);
    ASSERT_NE(state, nullptr);

    std::vector<float> out(static_cast<size_t>(iterations * s.up));
    // Chunk sizes add up to 97 and include an empty call and a single iteration, so the state must
    // carry over between calls of any size.
    const int chunks[] = {1, 0, 5, 2, 31, 58};
    int done = 0;
    for (int c : chunks) {
        ASSERT_EQ(KitFIR_32f(in.data() + done * s.down, out.data() + done * s.up, c, state), KIT_OK);
        done += c;
    }
    ASSERT_EQ(done, iterations);

    std::vector<float> want = Reference(s, taps, history, in);
    // The reference yields 97 × down × up slots from origin; every down-th from downPhase, with
    // downPhase below down, gives exactly 97 × up outputs.
    ASSERT_EQ(want.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], want[i], 1e-4) << "output " << i;
    }
}

// Single rate, pure interpolators and decimators, non-zero phases on either side, a mixed rate and
// a long single-rate filter.
INSTANTIATE_TEST_SUITE_P(Kit, KitFirShapes,
                         testing::Values(Shape{1, 1, 0, 1, 0}, Shape{7, 1, 0, 1, 0}, Shape{66, 2, 0, 1, 0},
                                         Shape{66, 1, 0, 2, 0}, Shape{132, 4, 0, 1, 0}, Shape{132, 1, 0, 4, 0},
                                         Shape{10, 3, 2, 1, 0}, Shape{9, 1, 0, 3, 2}, Shape{13, 3, 1, 2, 1},
                                         Shape{20, 5, 4, 7, 6}, Shape{256, 1, 0, 1, 0}));

TEST(KitFir, SingleRateWorksInPlace)
{
    const std::vector<float> taps = {0.5f, -0.25f, 0.125f, 1.0f};
    std::vector<float> data = KitTestNoise(50, 3);
    // The reference assumes an all-zero history of four samples, which the null delay line passed
    // to the set-up below must give.
    const std::vector<float> want = Reference({4, 1, 0, 1, 0}, taps, {0, 0, 0, 0}, data);
    int size = 0;
    ASSERT_EQ(KitFIRGetStateSize_32f(4, &size), KIT_OK);
    StateBuffer memory(size);
    KitFIRState32f* state = nullptr;
    ASSERT_EQ(KitFIRInit_32f(&state, taps.data(), 4, nullptr, memory.At()), KIT_OK);
    // Input and output are the same buffer.
    ASSERT_EQ(KitFIR_32f(data.data(), data.data(), 50, state), KIT_OK);
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_NEAR(data[i], want[i], 1e-6);
    }
}

TEST(KitFir, RefusesBadShapesPointersAndStates)
{
    const float taps[4] = {1, 2, 3, 4};
    int size = 0;
    UCHAR memory[512] = {};
    KitFIRState32f* state = nullptr;
    float x[8] = {};

    EXPECT_EQ(KitFIRGetStateSize_32f(0, &size), KIT_ERR_FIR_LEN);
    EXPECT_EQ(KitFIRGetStateSize_32f(4, nullptr), KIT_ERR_NULL_PTR);
    EXPECT_EQ(KitFIRMRGetStateSize_32f(4, 0, 1, &size), KIT_ERR_FIRMR_FACTOR);
    EXPECT_EQ(KitFIRMRGetStateSize_32f(4, 1, 0, &size), KIT_ERR_FIRMR_FACTOR);
    // A tap count whose state size would not fit in the int out-value.
    EXPECT_EQ(KitFIRMRGetStateSize_32f(1 << 30, 1, 1, &size), KIT_ERR_SIZE) << "sizes never overflow";
    // An up phase of 2 with an up factor of 2 is out of range, as is the negative down phase on
    // the next line.
    EXPECT_EQ(KitFIRMRInit_32f(&state, taps, 4, 2, 2, 1, 0, nullptr, memory), KIT_ERR_FIRMR_PHASE);
    EXPECT_EQ(KitFIRMRInit_32f(&state, taps, 4, 2, 0, 3, -1, nullptr, memory), KIT_ERR_FIRMR_PHASE);
    EXPECT_EQ(KitFIRInit_32f(&state, nullptr, 4, nullptr, memory), KIT_ERR_NULL_PTR);
    EXPECT_EQ(KitFIRInit_32f(nullptr, taps, 4, nullptr, memory), KIT_ERR_NULL_PTR);
    EXPECT_EQ(KitFIRInit_32f(&state, taps, 4, nullptr, nullptr), KIT_ERR_NULL_PTR);
    // No refusal above writes a state.
    EXPECT_EQ(state, nullptr) << "a refused set-up hands out no state";

    // Memory that never held a state is refused rather than run.
    EXPECT_EQ(KitFIR_32f(x, x, 1, reinterpret_cast<KitFIRState32f*>(memory)), KIT_ERR_CONTEXT_MATCH);

    // After all the refusals, the same memory still takes a valid set-up.
    ASSERT_EQ(KitFIRInit_32f(&state, taps, 4, nullptr, memory), KIT_OK);
    EXPECT_EQ(KitFIR_32f(x, x, -1, state), KIT_ERR_SIZE);
    EXPECT_EQ(KitFIR_32f(nullptr, x, 1, state), KIT_ERR_NULL_PTR);
    // A negative count is refused, but a count of zero is accepted.
    EXPECT_EQ(KitFIR_32f(x, x, 0, state), KIT_OK) << "no iterations, nothing to do";
}
