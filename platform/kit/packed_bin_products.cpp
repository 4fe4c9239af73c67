// Bin-by-bin products of packed real spectra: the first and the last float are real bins (0 and N / 2), the
// pairs between them complex.
#include "platform/kit_fft.h"

#include <immintrin.h>

#include "kit_cpu.h"

namespace {

KitStatus CheckPack(const float* a, const float* b, const float* c, int len)
{
    if (a == nullptr || b == nullptr || c == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    return len >= 2 && len % 2 == 0 ? KIT_OK : KIT_ERR_SIZE;
}

// Two complex products at once: (ar br - ai bi, ar bi + ai br) for both points of the registers.
inline __m128 ComplexProduct(__m128 a, __m128 b)
{
    const __m128 signs = _mm_setr_ps(-1.0f, 1.0f, -1.0f, 1.0f);
    const __m128 bre = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 bim = _mm_mul_ps(_mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 3, 1, 1)), signs);
    const __m128 swapped = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_add_ps(_mm_mul_ps(a, bre), _mm_mul_ps(swapped, bim));
}

}  // namespace

// Four complex products at once where the processor has AVX, the same sums as ComplexProduct (subtracting the
// product of the imaginary parts is adding its negation).
#ifdef __clang__  // clang takes the target of a region this way
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
namespace {

inline __m256 ComplexProduct8(__m256 a, __m256 b)
{
    const __m256 bre = _mm256_moveldup_ps(b);
    const __m256 bim = _mm256_movehdup_ps(b);
    const __m256 swapped = _mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm256_addsub_ps(_mm256_mul_ps(a, bre), _mm256_mul_ps(swapped, bim));
}

// The bins from 1 on in steps of four complex ones while a whole step fits before len - 1; returns where it ended.
template <bool Accumulate>
int ProductAvx(const float* a, const float* b, float* dst, int len)
{
    int i = 1;
    for (; i + 8 < len; i += 8) {
        __m256 p = ComplexProduct8(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        if (Accumulate) {
            p = _mm256_add_ps(p, _mm256_loadu_ps(dst + i));
        }
        _mm256_storeu_ps(dst + i, p);
    }
    return i;
}

}  // namespace
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

// dst = a x b, or dst += a x b; dst may be a or b.
template <bool Accumulate>
void Product(const float* a, const float* b, float* dst, int len)
{
    const float first = a[0] * b[0];
    const float last = a[len - 1] * b[len - 1];
    int i = KitCpuHasAvx() ? ProductAvx<Accumulate>(a, b, dst, len) : 1;
    for (; i + 4 < len; i += 4) {
        __m128 p = ComplexProduct(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        if (Accumulate) {
            p = _mm_add_ps(p, _mm_loadu_ps(dst + i));
        }
        _mm_storeu_ps(dst + i, p);
    }
    for (; i + 1 < len; i += 2) {
        const float re = a[i] * b[i] - a[i + 1] * b[i + 1];
        const float im = a[i] * b[i + 1] + a[i + 1] * b[i];
        if (Accumulate) {
            dst[i] += re;
            dst[i + 1] += im;
        } else {
            dst[i] = re;
            dst[i + 1] = im;
        }
    }
    if (Accumulate) {
        dst[0] += first;
        dst[len - 1] += last;
    } else {
        dst[0] = first;
        dst[len - 1] = last;
    }
}

}  // namespace

KitStatus KitMulPack_32f(const float* pSrc1, const float* pSrc2, float* pDst, int len)
{
    KitStatus st = CheckPack(pSrc1, pSrc2, pDst, len);
    if (st == KIT_OK) {
        Product<false>(pSrc1, pSrc2, pDst, len);
    }
    return st;
}

KitStatus KitMulPack_32f_I(const float* pSrc, float* pSrcDst, int len) { return KitMulPack_32f(pSrc, pSrcDst, pSrcDst, len); }

KitStatus KitAddProductPack_32f(const float* pSrc1, const float* pSrc2, float* pSrcDst, int len)
{
    KitStatus st = CheckPack(pSrc1, pSrc2, pSrcDst, len);
    if (st == KIT_OK) {
        Product<true>(pSrc1, pSrc2, pSrcDst, len);
    }
    return st;
}
