// The kit's real FFT against FFTW, its packed-spectrum products against complex arithmetic, and the memory its
// set-ups, FIR and IIR states take through the hooks.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "platform/kit_fft.h"
#include "platform/kit_filters.h"
#include "platform/kit_memory.h"
#include "kit_signals.h"

namespace {

// FFTW's spectrum of x (double precision), bins 0 .. n/2.
std::vector<std::complex<double>> Oracle(const std::vector<float>& x)
{
    // Widens the input to double so that the reference spectrum carries no single-precision error.
    // A real-to-complex transform of n samples gives n/2 + 1 bins.
    const int n = static_cast<int>(x.size());
    std::vector<double> in(x.begin(), x.end());
    std::vector<std::complex<double>> out(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// Reads bin k from the packed layout. Index 0 holds the real DC value, the last element holds the
// real Nyquist value when 2k equals n, and other bins are stored as re, im at 2k-1 and 2k. For n =
// 8: bin 0 is pack[0], bin 1 is (pack[1], pack[2]), and bin 4 is pack[7].
std::complex<double> Bin(const std::vector<float>& pack, int k)
{
    const int n = static_cast<int>(pack.size());
    if (k == 0) {
        return pack[0];
    }
    if (2 * k == n) {
        return pack[n - 1];
    }
    return {pack[2 * k - 1], pack[2 * k]};
}

// Hooks that count what the kit holds and can refuse.
struct CountingHooks {
    // Counts blocks handed out and not yet freed; TearDown requires 0 at the end of each test.
    static inline int live = 0;
    // While set, Alloc returns null without counting, so a refused set-up leaves nothing
    // outstanding.
    static inline bool refuse = false;
    static void* Alloc(ULONG size)
    {
        if (refuse) {
            return nullptr;
        }
        ++live;
        return std::malloc(size);
    }
    // Multiplies count by size and narrows the product to ULONG before passing it to Alloc.
    static void* AllocArray(ULONG count, SIZE_T size) { return Alloc(static_cast<ULONG>(count * size)); }
    static void* Realloc(void*, SIZE_T) { return nullptr; }
    static void Free(void* p)
    {
        --live;
        std::free(p);
    }
    static constexpr KIT_MEMORY_HOOKS table = {Alloc, AllocArray, Realloc, Free};
};

class KitFft : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        // The counters are static and shared by every test, so each test resets them before
        // installing the hooks.
        CountingHooks::live = 0;
        CountingHooks::refuse = false;
        KitSetMemoryHooks(&CountingHooks::table);
    }
    void TearDown() override
    {
        EXPECT_EQ(CountingHooks::live, 0) << "every kit block goes back through the hooks";
        KitSetMemoryHooks(nullptr);
    }
};

TEST_P(KitFft, ForwardMatchesFftwAndInverseRestoresTheInput)
{
    const int order = GetParam();
    // The kit takes the length as a power of two: order 10 means 1024 samples.
    const int n = 1 << order;
    KitFFTSpec_R_32f* spec = nullptr;
    ASSERT_EQ(KitFFTInitAlloc_R_32f(&spec, order, KIT_FFT_DIV_INV_BY_N), KIT_OK);
    ASSERT_NE(spec, nullptr);

    const std::vector<float> x = KitTestNoise(n, 7u + order);
    std::vector<float> pack(n);
    ASSERT_EQ(KitFFTFwd_RToPack_32f(x.data(), pack.data(), spec, nullptr), KIT_OK);
    const auto want = Oracle(x);
    // Single-precision error of a transform grows with about sqrt(n) log n against a spectrum of size sqrt(n).
    const double tol = 2e-6 * std::sqrt(static_cast<double>(n)) * order;
    for (int k = 0; k <= n / 2; ++k) {
        ASSERT_LT(std::abs(Bin(pack, k) - want[k]), tol) << "order " << order << " bin " << k;
    }

    // With KIT_FFT_DIV_INV_BY_N only the inverse divides by n, so the round trip gives back the
    // input, within 1e-6 times the order.
    ASSERT_EQ(KitFFTInv_PackToR_32f_I(pack.data(), spec, nullptr), KIT_OK);
    for (int i = 0; i < n; ++i) {
        ASSERT_NEAR(pack[i], x[i], 1e-6 * order) << "order " << order << " sample " << i;
    }
    EXPECT_EQ(KitFFTFree_R_32f(spec), KIT_OK);
}

INSTANTIATE_TEST_SUITE_P(Orders, KitFft, testing::Values(1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 16));

TEST_F(KitFft, ScalingFlags)
{
    const int order = 6;
    const int n = 1 << order;
    const std::vector<float> x = KitTestNoise(n, 3);
    const auto want = Oracle(x);
    struct Case {
        int flag;
        double fwd;
        double inv;  // factor of the round trip
    };
    // For n = 64, the square root of n is 8. DIV_BY_SQRTN scales each direction by 1/8, so the
    // round trip factor is 1. NODIV_BY_ANY leaves the round trip multiplied by 64.
    const Case cases[] = {{KIT_FFT_DIV_INV_BY_N, 1.0, 1.0},
                          {KIT_FFT_DIV_FWD_BY_N, 1.0 / n, 1.0},
                          {KIT_FFT_DIV_BY_SQRTN, 1.0 / 8.0, 1.0},
                          {KIT_FFT_NODIV_BY_ANY, 1.0, n}};
    for (const Case& c : cases) {
        KitFFTSpec_R_32f* spec = nullptr;
        ASSERT_EQ(KitFFTInitAlloc_R_32f(&spec, order, c.flag), KIT_OK);
        std::vector<float> v = x;
        ASSERT_EQ(KitFFTFwd_RToPack_32f_I(v.data(), spec, nullptr), KIT_OK);
        EXPECT_NEAR(v[0], want[0].real() * c.fwd, 1e-4) << "flag " << c.flag;
        // In the packed layout, element 2 is the imaginary part of bin 1.
        EXPECT_NEAR(v[2], want[1].imag() * c.fwd, 1e-4) << "flag " << c.flag;
        ASSERT_EQ(KitFFTInv_PackToR_32f_I(v.data(), spec, nullptr), KIT_OK);
        EXPECT_NEAR(v[5], x[5] * c.inv, 1e-4 * c.inv) << "flag " << c.flag;
        KitFFTFree_R_32f(spec);
    }
}

TEST_F(KitFft, RefusesBadArgumentsAndAnExhaustedPool)
{
    // The pointer is seeded with a non-null value, its own address, so the check below proves that
    // a refused set-up writes nullptr.
    KitFFTSpec_R_32f* spec = reinterpret_cast<KitFFTSpec_R_32f*>(&spec);
    EXPECT_EQ(KitFFTInitAlloc_R_32f(&spec, 0, KIT_FFT_DIV_INV_BY_N), KIT_ERR_FFT_ORDER);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(KitFFTInitAlloc_R_32f(&spec, KIT_FFT_MAX_ORDER + 1, KIT_FFT_DIV_INV_BY_N), KIT_ERR_FFT_ORDER);
    EXPECT_EQ(KitFFTInitAlloc_R_32f(&spec, 10, 3), KIT_ERR_FFT_FLAG);
    EXPECT_EQ(KitFFTInitAlloc_R_32f(nullptr, 10, KIT_FFT_DIV_INV_BY_N), KIT_ERR_NULL_PTR);

    float buffer[1024] = {};
    EXPECT_EQ(KitFFTFwd_RToPack_32f_I(buffer, nullptr, nullptr), KIT_ERR_NULL_PTR);
    EXPECT_EQ(KitFFTFwd_RToPack_32f_I(buffer, reinterpret_cast<const KitFFTSpec_R_32f*>(buffer), nullptr),
              KIT_ERR_CONTEXT_MATCH)
        << "memory that is no set-up";

    // From here every allocation fails. Each InitAlloc must report KIT_ERR_MEM_ALLOC and leave its
    // out-pointer null, and because nothing is counted TearDown still sees 0.
    CountingHooks::refuse = true;
    KitIIRState32f* iir = nullptr;
    KitFIRState32f* fir = nullptr;
    const float taps[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(KitFFTInitAlloc_R_32f(&spec, 10, KIT_FFT_DIV_INV_BY_N), KIT_ERR_MEM_ALLOC);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(KitIIRInitAlloc_32f(&iir, taps, 3, nullptr), KIT_ERR_MEM_ALLOC);
    EXPECT_EQ(KitFIRInitAlloc_32f(&fir, taps, 8, nullptr), KIT_ERR_MEM_ALLOC);
    EXPECT_EQ(iir, nullptr);
    EXPECT_EQ(fir, nullptr);
}

TEST(KitPack, ProductsAreComplexBinProducts)
{
    const int n = 16;
    const std::vector<float> a = KitTestNoise(n, 1), b = KitTestNoise(n, 2), c = KitTestNoise(n, 3);
    std::vector<float> prod(n), acc = c, inPlace = b;
    // Three forms of the same product: into a separate output, in place into the second operand,
    // and added to an accumulator that starts as c.
    ASSERT_EQ(KitMulPack_32f(a.data(), b.data(), prod.data(), n), KIT_OK);
    ASSERT_EQ(KitMulPack_32f_I(a.data(), inPlace.data(), n), KIT_OK);
    ASSERT_EQ(KitAddProductPack_32f(a.data(), b.data(), acc.data(), n), KIT_OK);
    for (int k = 0; k <= n / 2; ++k) {
        const std::complex<double> p = Bin(a, k) * Bin(b, k);
        EXPECT_LT(std::abs(Bin(prod, k) - p), 1e-6) << "bin " << k;
        EXPECT_LT(std::abs(Bin(inPlace, k) - p), 1e-6) << "bin " << k;
        EXPECT_LT(std::abs(Bin(acc, k) - (Bin(c, k) + p)), 1e-6) << "bin " << k;
    }
    // 3 is not an accepted length, so the call is refused with KIT_ERR_SIZE.
    EXPECT_EQ(KitMulPack_32f(a.data(), b.data(), prod.data(), 3), KIT_ERR_SIZE);
    EXPECT_EQ(KitAddProductPack_32f(a.data(), nullptr, prod.data(), n), KIT_ERR_NULL_PTR);
}

// The products of two spectra are the spectrum of the circular convolution: what the overlap-save engines rely
// on, with the inverse's 1/N.
TEST(KitPack, SpectrumProductIsCircularConvolution)
{
    const int order = 10;
    const int n = 1 << order;
    KitFFTSpec_R_32f* spec = nullptr;
    ASSERT_EQ(KitFFTInitAlloc_R_32f(&spec, order, KIT_FFT_DIV_INV_BY_N), KIT_OK);
    std::vector<float> x = KitTestNoise(n, 11), h = KitTestNoise(n, 12);
    std::vector<double> want(n, 0.0);
    // A direct circular convolution in double precision: the index wraps modulo n, so 1024 × 1024
    // products for order 10.
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < n; ++k) {
            want[(i + k) % n] += static_cast<double>(x[i]) * h[k];
        }
    }
    KitFFTFwd_RToPack_32f_I(x.data(), spec, nullptr);
    KitFFTFwd_RToPack_32f_I(h.data(), spec, nullptr);
    // Multiplies the spectra bin by bin into x. The inverse's division by n then makes x equal the
    // circular convolution, within 2e-4.
    KitMulPack_32f_I(h.data(), x.data(), n);
    KitFFTInv_PackToR_32f_I(x.data(), spec, nullptr);
    for (int i = 0; i < n; ++i) {
        ASSERT_NEAR(x[i], want[i], 2e-4) << "sample " << i;
    }
    KitFFTFree_R_32f(spec);
}

}  // namespace
