// Conversions of the signal-processing kit between integer PCM samples and float, and (de)interleaving.
#include <cstring>

#include <immintrin.h>

#include "kit_args.h"
#include "kit_cpu.h"
#include "kit_lanes_avx2.h"

namespace {

// v clamped to [lo, hi] (both exact in float) and truncated toward zero; NaN gives 0. Written as selects so
// that the loop becomes packed min, max and a truncating convert.
inline LONG ClampTruncate(float v, float lo, float hi)
{
    v = v == v ? v : 0.0f;
    v = v < hi ? v : hi;
    v = v > lo ? v : lo;
    return static_cast<LONG>(v);
}

// The 32-bit form: 2^31 is the first float past the range and saturates to the largest value.
inline LONG SaturateTruncate32(float v)
{
    if (v >= 2147483648.0f) {
        return 0x7FFFFFFF;
    }
    return ClampTruncate(v, -2147483648.0f, 2147483520.0f);
}

// The packed forms below (SSE2, present on every x86-64 processor) give exactly the results of the scalar forms
// above: the same single-precision products, minps/maxps select as the comparisons do, cvttps truncates as the
// cast does. The scalar forms finish the last samples of a run. Loads and stores are unaligned.

// ClampTruncate on four lanes.
inline __m128i ClampTruncate4(__m128 v, __m128 lo, __m128 hi)
{
    v = _mm_and_ps(v, _mm_cmpeq_ps(v, v));
    v = _mm_min_ps(v, hi);
    v = _mm_max_ps(v, lo);
    return _mm_cvttps_epi32(v);
}

inline __m128i LaneMask(int lane)
{
    alignas(16) static const int kMasks[4][4] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks[lane]));
}

// Four packed 24-bit samples (12 bytes at p, of the 16 read) to four sign-extended 32-bit values.
inline __m128i Load24x4(const UCHAR* p)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i r = _mm_or_si128(_mm_and_si128(v, LaneMask(0)), _mm_and_si128(_mm_slli_si128(v, 1), LaneMask(1)));
    r = _mm_or_si128(r, _mm_and_si128(_mm_slli_si128(v, 2), LaneMask(2)));
    r = _mm_or_si128(r, _mm_and_si128(_mm_slli_si128(v, 3), LaneMask(3)));
    return _mm_srai_epi32(_mm_slli_epi32(r, 8), 8);
}

// The low three bytes of four 32-bit values written packed, 12 bytes at p. With `room` for 16 bytes one store
// writes them, the last 4 of them zero, for the next step to overwrite.
inline void Store24x4(__m128i v, UCHAR* p, int room)
{
    const __m128i low3 = _mm_set1_epi32(0x00FFFFFF);
    v = _mm_and_si128(v, low3);
    __m128i r = _mm_and_si128(v, LaneMask(0));
    r = _mm_or_si128(r, _mm_srli_si128(_mm_and_si128(v, LaneMask(1)), 1));
    r = _mm_or_si128(r, _mm_srli_si128(_mm_and_si128(v, LaneMask(2)), 2));
    r = _mm_or_si128(r, _mm_srli_si128(_mm_and_si128(v, LaneMask(3)), 3));
    if (room >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), r);
        return;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), r);
    const int high = _mm_cvtsi128_si32(_mm_srli_si128(r, 8));
    std::memcpy(p + 8, &high, sizeof(high));
}

}  // namespace


// Where the processor has AVX2, the 16- and 24-bit conversions take eight or sixteen samples a step with the same
// arithmetic per sample (so the same results); each returns how far it got and the SSE2 loops finish the run.
#ifdef __clang__  // clang takes the target of a region this way
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
namespace {

int Convert16s32f(const SHORT* src, float* dst, int len, float scale)
{
    const __m256 s = _mm256_set1_ps(scale);
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
        _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(a)), s));
        _mm256_storeu_ps(dst + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(b)), s));
    }
    return i;
}

int Convert32f16s(const float* src, SHORT* dst, int len, float scale)
{
    const __m256 s = _mm256_set1_ps(scale);
    const __m256 lo = _mm256_set1_ps(-32768.0f);
    const __m256 hi = _mm256_set1_ps(32767.0f);
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m256i a = ClampTruncate8(_mm256_mul_ps(_mm256_loadu_ps(src + i), s), lo, hi);
        const __m256i b = ClampTruncate8(_mm256_mul_ps(_mm256_loadu_ps(src + i + 8), s), lo, hi);
        // The pack works within each half: a0-3 b0-3 a4-7 b4-7, put back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), packed);
    }
    return i;
}

// Each step reads 16 bytes at 3i and 16 at 3i + 12: the last whole sample read must be in the run.
int Convert24s32f(const UCHAR* src, float* dst, int len)
{
    // Each sample's three bytes to the top of its 32-bit lane, then an arithmetic shift extends the sign.
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3,
                                            4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    int i = 0;
    for (; i + 10 <= len; i += 8) {
        const UCHAR* p = src + 3 * i;
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_shuffle_epi8(v, spread), 8)));
    }
    return i;
}

// Each step writes 16 bytes at 3i and 16 at 3i + 12, the last 4 of them for the next step to overwrite: it needs
// room for 28 bytes.
int Convert32f24s(const float* src, UCHAR* dst, int len, float scale)
{
    const __m256 s = _mm256_set1_ps(scale);
    const __m256 lo = _mm256_set1_ps(-8388608.0f);
    const __m256 hi = _mm256_set1_ps(8388607.0f);
    // The low three bytes of each 32-bit lane packed into the first 12 bytes of each half.
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                            8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int i = 0;
    for (; i + 8 <= len && 3 * (len - i) >= 28; i += 8) {
        const __m256i v = _mm256_shuffle_epi8(ClampTruncate8(_mm256_mul_ps(_mm256_loadu_ps(src + i), s), lo, hi), gather);
        UCHAR* p = dst + 3 * i;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 12), _mm256_extracti128_si256(v, 1));
    }
    return i;
}

}  // namespace
}  // namespace avx2
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const char* KitConversionPath()
{
    return KitCpuHasAvx2() ? "avx2" : "sse2";
}

KitStatus KitConvert_16s32f_Scale(const SHORT* src, float* dst, int len, float scale)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    const __m128 s = _mm_set1_ps(scale);
    int i = KitCpuHasAvx2() ? avx2::Convert16s32f(src, dst, len, scale) : 0;
    for (; i + 8 <= len; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), s));
        _mm_storeu_ps(dst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), s));
    }
    for (; i < len; ++i) {
        dst[i] = static_cast<float>(src[i]) * scale;
    }
    return KIT_OK;
}

KitStatus KitConvert_24s32f(const UCHAR* src, float* dst, int len)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    int i = KitCpuHasAvx2() ? avx2::Convert24s32f(src, dst, len) : 0;
    // Each step reads 16 bytes for 12: the last whole sample it reads must be in the run.
    for (; i + 6 <= len; i += 4) {
        _mm_storeu_ps(dst + i, _mm_cvtepi32_ps(Load24x4(src + 3 * i)));
    }
    for (; i < len; ++i) {
        const UCHAR* p = src + 3 * i;
        ULONG u = static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16);
        dst[i] = static_cast<float>(static_cast<LONG>(u << 8) >> 8);
    }
    return KIT_OK;
}

KitStatus KitConvert_32s32f_Scale(const LONG* src, float* dst, int len, float scale)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    const __m128 s = _mm_set1_ps(scale);
    int i = 0;
    for (; i + 4 <= len; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(v), s));
    }
    for (; i < len; ++i) {
        dst[i] = static_cast<float>(src[i]) * scale;
    }
    return KIT_OK;
}

KitStatus KitConvert_32f16s_Scale(const float* src, SHORT* dst, int len, float scale)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    const __m128 s = _mm_set1_ps(scale);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    const __m128 hi = _mm_set1_ps(32767.0f);
    int i = KitCpuHasAvx2() ? avx2::Convert32f16s(src, dst, len, scale) : 0;
    for (; i + 8 <= len; i += 8) {
        __m128i a = ClampTruncate4(_mm_mul_ps(_mm_loadu_ps(src + i), s), lo, hi);
        __m128i b = ClampTruncate4(_mm_mul_ps(_mm_loadu_ps(src + i + 4), s), lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(a, b));
    }
    for (; i < len; ++i) {
        dst[i] = static_cast<SHORT>(ClampTruncate(src[i] * scale, -32768.0f, 32767.0f));
    }
    return KIT_OK;
}

KitStatus KitConvert_32f24s_Scale(const float* src, UCHAR* dst, int len, float scale)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    const __m128 s = _mm_set1_ps(scale);
    const __m128 lo = _mm_set1_ps(-8388608.0f);
    const __m128 hi = _mm_set1_ps(8388607.0f);
    int i = KitCpuHasAvx2() ? avx2::Convert32f24s(src, dst, len, scale) : 0;
    for (; i + 4 <= len; i += 4) {
        Store24x4(ClampTruncate4(_mm_mul_ps(_mm_loadu_ps(src + i), s), lo, hi), dst + 3 * i, 3 * (len - i));
    }
    for (; i < len; ++i) {
        ULONG u = static_cast<ULONG>(ClampTruncate(src[i] * scale, -8388608.0f, 8388607.0f));
        UCHAR* p = dst + 3 * i;
        p[0] = static_cast<UCHAR>(u);
        p[1] = static_cast<UCHAR>(u >> 8);
        p[2] = static_cast<UCHAR>(u >> 16);
    }
    return KIT_OK;
}

KitStatus KitConvert_32f32s_Scale(const float* src, LONG* dst, int len, float scale)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    const __m128 s = _mm_set1_ps(scale);
    const __m128 lo = _mm_set1_ps(-2147483648.0f);
    const __m128 hi = _mm_set1_ps(2147483520.0f);
    const __m128 top = _mm_set1_ps(2147483648.0f);
    const __m128i largest = _mm_set1_epi32(0x7FFFFFFF);
    int i = 0;
    for (; i + 4 <= len; i += 4) {
        __m128 v = _mm_mul_ps(_mm_loadu_ps(src + i), s);
        __m128i over = _mm_castps_si128(_mm_cmpge_ps(v, top));
        __m128i t = ClampTruncate4(v, lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_or_si128(_mm_and_si128(over, largest), _mm_andnot_si128(over, t)));
    }
    for (; i < len; ++i) {
        dst[i] = SaturateTruncate32(src[i] * scale);
    }
    return KIT_OK;
}

namespace {

template <int C>
inline void Deinterleave(const float* src, int frames, float* const* dst)
{
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < C; ++c) {
            dst[c][f] = src[f * C + c];
        }
    }
}

template <int C>
inline void Interleave(const float* const* src, int frames, float* dst)
{
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < C; ++c) {
            dst[f * C + c] = src[c][f];
        }
    }
}

// Two and eight channels, the common cases, four frames a step by shuffles (the values move unchanged); the
// frames left over go through the loops above.
inline int Deinterleave2x4(const float* src, int frames, float* const* dst)
{
    int f = 0;
    for (; f + 4 <= frames; f += 4) {
        __m128 a = _mm_loadu_ps(src + 2 * f);
        __m128 b = _mm_loadu_ps(src + 2 * f + 4);
        _mm_storeu_ps(dst[0] + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(dst[1] + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    return f;
}

inline int Interleave2x4(const float* const* src, int frames, float* dst)
{
    int f = 0;
    for (; f + 4 <= frames; f += 4) {
        __m128 l = _mm_loadu_ps(src[0] + f);
        __m128 r = _mm_loadu_ps(src[1] + f);
        _mm_storeu_ps(dst + 2 * f, _mm_unpacklo_ps(l, r));
        _mm_storeu_ps(dst + 2 * f + 4, _mm_unpackhi_ps(l, r));
    }
    return f;
}

inline int Deinterleave8x4(const float* src, int frames, float* const* dst)
{
    int f = 0;
    for (; f + 4 <= frames; f += 4) {
        const float* p = src + 8 * f;
        for (int half = 0; half < 8; half += 4) {
            __m128 r0 = _mm_loadu_ps(p + half);
            __m128 r1 = _mm_loadu_ps(p + 8 + half);
            __m128 r2 = _mm_loadu_ps(p + 16 + half);
            __m128 r3 = _mm_loadu_ps(p + 24 + half);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(dst[half] + f, r0);
            _mm_storeu_ps(dst[half + 1] + f, r1);
            _mm_storeu_ps(dst[half + 2] + f, r2);
            _mm_storeu_ps(dst[half + 3] + f, r3);
        }
    }
    return f;
}

inline int Interleave8x4(const float* const* src, int frames, float* dst)
{
    int f = 0;
    for (; f + 4 <= frames; f += 4) {
        float* p = dst + 8 * f;
        for (int half = 0; half < 8; half += 4) {
            __m128 r0 = _mm_loadu_ps(src[half] + f);
            __m128 r1 = _mm_loadu_ps(src[half + 1] + f);
            __m128 r2 = _mm_loadu_ps(src[half + 2] + f);
            __m128 r3 = _mm_loadu_ps(src[half + 3] + f);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(p + half, r0);
            _mm_storeu_ps(p + 8 + half, r1);
            _mm_storeu_ps(p + 16 + half, r2);
            _mm_storeu_ps(p + 24 + half, r3);
        }
    }
    return f;
}

// The frames from `first` on, through the loops above.
template <int C>
inline void DeinterleaveFrom(int first, const float* src, int frames, float* const* dst)
{
    float* rest[C];
    for (int c = 0; c < C; ++c) {
        rest[c] = dst[c] + first;
    }
    Deinterleave<C>(src + first * C, frames - first, rest);
}

template <int C>
inline void InterleaveFrom(int first, const float* const* src, int frames, float* dst)
{
    const float* rest[C];
    for (int c = 0; c < C; ++c) {
        rest[c] = src[c] + first;
    }
    Interleave<C>(rest, frames - first, dst + first * C);
}

}  // namespace

KitStatus KitDeinterleave_32f(const float* src, int channels, int frames, float* const* dst)
{
    KitStatus status = KitCheckPlanes(src, channels, frames, dst);
    if (status != KIT_OK) {
        return status;
    }
    switch (channels) {
    case 1: std::memcpy(dst[0], src, static_cast<size_t>(frames) * sizeof(float)); break;
    case 2: DeinterleaveFrom<2>(Deinterleave2x4(src, frames, dst), src, frames, dst); break;
    case 3: Deinterleave<3>(src, frames, dst); break;
    case 4: Deinterleave<4>(src, frames, dst); break;
    case 5: Deinterleave<5>(src, frames, dst); break;
    case 6: Deinterleave<6>(src, frames, dst); break;
    case 7: Deinterleave<7>(src, frames, dst); break;
    default: DeinterleaveFrom<8>(Deinterleave8x4(src, frames, dst), src, frames, dst); break;
    }
    return KIT_OK;
}

KitStatus KitInterleave_32f(const float* const* src, int channels, int frames, float* dst)
{
    KitStatus status = KitCheckPlanes(dst, channels, frames, src);
    if (status != KIT_OK) {
        return status;
    }
    switch (channels) {
    case 1: std::memcpy(dst, src[0], static_cast<size_t>(frames) * sizeof(float)); break;
    case 2: InterleaveFrom<2>(Interleave2x4(src, frames, dst), src, frames, dst); break;
    case 3: Interleave<3>(src, frames, dst); break;
    case 4: Interleave<4>(src, frames, dst); break;
    case 5: Interleave<5>(src, frames, dst); break;
    case 6: Interleave<6>(src, frames, dst); break;
    case 7: Interleave<7>(src, frames, dst); break;
    default: InterleaveFrom<8>(Interleave8x4(src, frames, dst), src, frames, dst); break;
    }
    return KIT_OK;
}
