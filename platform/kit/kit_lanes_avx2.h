// The AVX2 lane helpers that the kit's conversions share. Every function here is compiled for AVX2 whatever the
// build's target, so callers reach it only after KitCpuHasAvx2().
#pragma once

#include <immintrin.h>

#define KIT_AVX2 __attribute__((target("avx2")))

namespace avx2 {

// v clamped to [lo, hi] and truncated toward zero on eight lanes; NaN gives 0 (as the scalar form does).
KIT_AVX2 inline __m256i ClampTruncate8(__m256 v, __m256 lo, __m256 hi)
{
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_EQ_OQ));
    v = _mm256_min_ps(v, hi);
    v = _mm256_max_ps(v, lo);
    return _mm256_cvttps_epi32(v);
}

}  // namespace avx2
