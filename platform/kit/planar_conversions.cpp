// Interleaved integer PCM straight to float planes and back: the conversion and the (de)interleaving in one pass,
// with exactly the results of the two operations one after the other.
#include <immintrin.h>

#include "kit_args.h"
#include "kit_cpu.h"
#include "kit_lanes_avx2.h"

namespace {

// Samples of one width as the AVX2 kernels read and write them. 16-bit samples go two a lane (a frame of stereo,
// or a pair of channels) and have kernels of their own; the wider ones are read eight at a time (Load8) and written
// sixteen (Store16), neither touching a byte past them.
struct Pcm16 {
    static constexpr int kBytes = 2;
    KIT_AVX2 static __m256 Scale8(__m256i v, __m256 scale) { return _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale); }
    // The clamp of the scalar form with the bounds as first operands, which lets a NaN through: its truncation
    // (0x80000000) has a low half of zero, the 0 that the scalar form stores for it, so the low halves of the lanes
    // are the samples without masking NaNs first.
    KIT_AVX2 static __m256i Truncate8(__m256 v, __m256 scale)
    {
        v = _mm256_mul_ps(v, scale);
        v = _mm256_max_ps(_mm256_set1_ps(-32768.0f), _mm256_min_ps(_mm256_set1_ps(32767.0f), v));
        return _mm256_cvttps_epi32(v);
    }
    // The low halves of a's and b's lanes side by side: lane i holds a's sample i, then b's.
    KIT_AVX2 static __m256i Pair(__m256i a, __m256i b)
    {
        return _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA);
    }
};

// Packed three-byte little-endian samples, eight in 24 bytes, read and written without touching a byte more.
struct Pcm24 {
    static constexpr int kBytes = 3;
    KIT_AVX2 static __m256 Load8(const UCHAR* p, __m256 scale)
    {
        // Bytes 0-15 and 8-23; each sample's three bytes to the top of its lane, then an arithmetic shift extends
        // the sign. Samples 4-7 are bytes 4-15 of the second load.
        const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6,
                                                -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
        const __m256i s = _mm256_srai_epi32(_mm256_shuffle_epi8(v, spread), 8);
        return _mm256_mul_ps(_mm256_cvtepi32_ps(s), scale);
    }
    KIT_AVX2 static void Store8(__m256 v, UCHAR* p, __m256 scale)
    {
        // The low three bytes of each lane packed into the first 12 bytes of each half, the halves joined.
        const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                                                6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        // The clamp with the bounds as first operands lets a NaN through, and its truncation (0x80000000) has
        // three low bytes of zero: the 0 that the scalar form stores for it, without masking NaNs first.
        v = _mm256_mul_ps(v, scale);
        v = _mm256_max_ps(_mm256_set1_ps(-8388608.0f), _mm256_min_ps(_mm256_set1_ps(8388607.0f), v));
        const __m256i t = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_cvttps_epi32(v), gather),
                                                      _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(t));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(t, 1));
    }
    KIT_AVX2 static void Store16(__m256 a, __m256 b, UCHAR* p, __m256 scale)
    {
        Store8(a, p, scale);
        Store8(b, p + 24, scale);
    }
};

struct Pcm32 {
    static constexpr int kBytes = 4;
    KIT_AVX2 static __m256 Load8(const UCHAR* p, __m256 scale)
    {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale);
    }
    // 2^31 is the first float past the range and saturates to the largest value, as the scalar form does.
    KIT_AVX2 static void Store8(__m256 v, UCHAR* p, __m256 scale)
    {
        v = _mm256_mul_ps(v, scale);
        const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
        const __m256i t = avx2::ClampTruncate8(v, _mm256_set1_ps(-2147483648.0f), _mm256_set1_ps(2147483520.0f));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(t, _mm256_set1_epi32(0x7FFFFFFF), over));
    }
    KIT_AVX2 static void Store16(__m256 a, __m256 b, UCHAR* p, __m256 scale)
    {
        Store8(a, p, scale);
        Store8(b, p + 32, scale);
    }
};

// Eight rows of eight floats transposed in place (frames to channels, or back).
KIT_AVX2 inline void Transpose8(__m256* r)
{
    __m256 t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    __m256 u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// Eight frames of eight 16-bit samples, two frames a register, to the channel pairs: pairs[k] holds channels 2k
// (low half) and 2k+1 (high half) of frame i in lane i.
KIT_AVX2 inline void FramesToPairs16s(const __m256i* frames, __m256i* pairs)
{
    const __m256i z0 = _mm256_permute2x128_si256(frames[0], frames[2], 0x20);  // frame 0 | frame 4
    const __m256i z1 = _mm256_permute2x128_si256(frames[0], frames[2], 0x31);  // 1 | 5
    const __m256i z2 = _mm256_permute2x128_si256(frames[1], frames[3], 0x20);  // 2 | 6
    const __m256i z3 = _mm256_permute2x128_si256(frames[1], frames[3], 0x31);  // 3 | 7
    const __m256i t0 = _mm256_unpacklo_epi32(z0, z1);  // pairs 0 and 1 of frames 0 and 1 | of frames 4 and 5
    const __m256i t1 = _mm256_unpackhi_epi32(z0, z1);  // pairs 2 and 3
    const __m256i t2 = _mm256_unpacklo_epi32(z2, z3);  // pairs 0 and 1 of frames 2 and 3 | of 6 and 7
    const __m256i t3 = _mm256_unpackhi_epi32(z2, z3);
    pairs[0] = _mm256_unpacklo_epi64(t0, t2);
    pairs[1] = _mm256_unpackhi_epi64(t0, t2);
    pairs[2] = _mm256_unpacklo_epi64(t1, t3);
    pairs[3] = _mm256_unpackhi_epi64(t1, t3);
}

// The way back: the transposition of four lanes by four within each half (its own inverse) first, then the
// halves regrouped into frames.
KIT_AVX2 inline void PairsToFrames16s(const __m256i* pairs, __m256i* frames)
{
    const __m256i t0 = _mm256_unpacklo_epi32(pairs[0], pairs[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(pairs[0], pairs[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(pairs[2], pairs[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(pairs[2], pairs[3]);
    const __m256i z0 = _mm256_unpacklo_epi64(t0, t2);  // frame 0 | frame 4
    const __m256i z1 = _mm256_unpackhi_epi64(t0, t2);  // 1 | 5
    const __m256i z2 = _mm256_unpacklo_epi64(t1, t3);  // 2 | 6
    const __m256i z3 = _mm256_unpackhi_epi64(t1, t3);  // 3 | 7
    _mm256_storeu_si256(frames, _mm256_permute2x128_si256(z0, z1, 0x20));
    _mm256_storeu_si256(frames + 1, _mm256_permute2x128_si256(z2, z3, 0x20));
    _mm256_storeu_si256(frames + 2, _mm256_permute2x128_si256(z0, z1, 0x31));
    _mm256_storeu_si256(frames + 3, _mm256_permute2x128_si256(z2, z3, 0x31));
}

// The two samples of a pair as floats. Moved to the top of its lane, a 16-bit sample reads as 65536 times itself,
// which a float holds exactly; times the scale's 65536th (TopScale) that is the product of the sample and the
// scale, rounded once as the scalar form rounds it, with one shift or mask where sign-extending took two.
KIT_AVX2 inline __m256 LowHalves16(__m256i v, __m256 topScale)
{
    return Pcm16::Scale8(_mm256_slli_epi32(v, 16), topScale);
}
KIT_AVX2 inline __m256 HighHalves16(__m256i v, __m256 topScale)
{
    return Pcm16::Scale8(_mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))), topScale);
}

// The scale's 65536th, or false when that is not exact (a scale too small, or not a number): the general form
// converts then.
inline bool TopScale(float scale, float* topScale)
{
    *topScale = scale * (1.0f / 65536.0f);
    return *topScale * 65536.0f == scale;
}

// The plane pointers of the channel counts the kernels serve (two and eight), held apart from the stores, which
// could otherwise reach them. Copies of a fixed count stay in registers; a counted loop became a call.
template <class T>
KIT_AVX2 inline bool HoldPlanes(T* const* planes, int channels, T** held)
{
    if (channels != 2 && channels != 8) {
        return false;
    }
    held[0] = planes[0];
    held[1] = planes[1];
    if (channels == 8) {
        for (int c = 2; c < 8; ++c) {
            held[c] = planes[c];
        }
    }
    return true;
}

// Frames a step: eight; returns the frames done, the rest left to the general form.
template <class Pcm>
KIT_AVX2 int ToPlanes(const UCHAR* src, int channels, int frames, float scale, float* const* planes)
{
    float* dst[8];
    if (!HoldPlanes(planes, channels, dst)) {
        return 0;
    }
    const int end = frames & ~7;
    int f = 0;
    if constexpr (Pcm::kBytes == 2) {
        float topScale;
        if (!TopScale(scale, &topScale)) {
            return 0;
        }
        const __m256 s = _mm256_set1_ps(topScale);
        if (channels == 2) {
#pragma GCC unroll 2  // two steps a round: the stereo steps are short enough for the loop's own work to show
            for (; f < end; f += 8) {
                // Each 32-bit lane holds a frame, left in the low half.
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + f * 4));
                _mm256_storeu_ps(dst[0] + f, LowHalves16(v, s));
                _mm256_storeu_ps(dst[1] + f, HighHalves16(v, s));
            }
        } else if (channels == 8) {
            for (; f < end; f += 8) {
                const __m256i* p = reinterpret_cast<const __m256i*>(src + f * 16);
                const __m256i in[4] = {_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1), _mm256_loadu_si256(p + 2),
                                       _mm256_loadu_si256(p + 3)};
                __m256i pairs[4];
                FramesToPairs16s(in, pairs);
                for (int c = 0; c < 8; c += 2) {
                    _mm256_storeu_ps(dst[c] + f, LowHalves16(pairs[c / 2], s));
                    _mm256_storeu_ps(dst[c + 1] + f, HighHalves16(pairs[c / 2], s));
                }
            }
        }
    } else if (channels == 2) {
        const __m256 s = _mm256_set1_ps(scale);
#pragma GCC unroll 2
        for (; f < end; f += 8) {
            const UCHAR* p = src + f * 2 * Pcm::kBytes;
            const __m256 a = Pcm::Load8(p, s);                   // frames f..f+3
            const __m256 b = Pcm::Load8(p + 8 * Pcm::kBytes, s);  // frames f+4..f+7
            // Even lanes are left, odd lanes right; the shuffle leaves the middle quarters crossed.
            const __m256d l = _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m256d r = _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            _mm256_storeu_ps(dst[0] + f, _mm256_castpd_ps(_mm256_permute4x64_pd(l, _MM_SHUFFLE(3, 1, 2, 0))));
            _mm256_storeu_ps(dst[1] + f, _mm256_castpd_ps(_mm256_permute4x64_pd(r, _MM_SHUFFLE(3, 1, 2, 0))));
        }
    } else if (channels == 8) {
        const __m256 s = _mm256_set1_ps(scale);
        for (; f < end; f += 8) {
            const UCHAR* p = src + f * 8 * Pcm::kBytes;
            __m256 r[8];
            for (int i = 0; i < 8; ++i) {
                r[i] = Pcm::Load8(p + i * 8 * Pcm::kBytes, s);
            }
            Transpose8(r);
            for (int c = 0; c < 8; ++c) {
                _mm256_storeu_ps(dst[c] + f, r[c]);
            }
        }
    }
    return f;
}

template <class Pcm>
KIT_AVX2 int FromPlanes(const float* const* planes, int channels, int frames, float scale, UCHAR* dst)
{
    const float* src[8];
    if (!HoldPlanes(planes, channels, src)) {
        return 0;
    }
    const __m256 s = _mm256_set1_ps(scale);
    const int end = frames & ~7;
    int f = 0;
    if constexpr (Pcm::kBytes == 2) {
        if (channels == 2) {
#pragma GCC unroll 2
            for (; f < end; f += 8) {
                const __m256i l = Pcm16::Truncate8(_mm256_loadu_ps(src[0] + f), s);
                const __m256i r = Pcm16::Truncate8(_mm256_loadu_ps(src[1] + f), s);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + f * 4), Pcm16::Pair(l, r));
            }
        } else if (channels == 8) {
            for (; f < end; f += 8) {
                __m256i pairs[4];
                for (int c = 0; c < 8; c += 2) {
                    pairs[c / 2] = Pcm16::Pair(Pcm16::Truncate8(_mm256_loadu_ps(src[c] + f), s),
                                               Pcm16::Truncate8(_mm256_loadu_ps(src[c + 1] + f), s));
                }
                PairsToFrames16s(pairs, reinterpret_cast<__m256i*>(dst + f * 16));
            }
        }
    } else if (channels == 2) {
#pragma GCC unroll 2
        for (; f < end; f += 8) {
            const __m256 l = _mm256_loadu_ps(src[0] + f);
            const __m256 r = _mm256_loadu_ps(src[1] + f);
            const __m256 lo = _mm256_unpacklo_ps(l, r);  // frames f, f+1 | f+4, f+5
            const __m256 hi = _mm256_unpackhi_ps(l, r);  // frames f+2, f+3 | f+6, f+7
            UCHAR* p = dst + f * 2 * Pcm::kBytes;
            Pcm::Store16(_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31), p, s);
        }
    } else if (channels == 8) {
        for (; f < end; f += 8) {
            __m256 r[8];
            for (int c = 0; c < 8; ++c) {
                r[c] = _mm256_loadu_ps(src[c] + f);
            }
            Transpose8(r);
            UCHAR* p = dst + f * 8 * Pcm::kBytes;
            for (int i = 0; i < 8; i += 2) {
                Pcm::Store16(r[i], r[i + 1], p + i * 8 * Pcm::kBytes, s);
            }
        }
    }
    return f;
}

// The general form, for every processor and channel count and for the frames the kernels leave: blocks through
// the conversion and the (de)interleaving one after the other, in a buffer that stays in the cache.
constexpr int kBlockFrames = 64;

template <class Convert>
void ToPlanesInBlocks(const UCHAR* src, int bytesPerSample, int channels, int first, int frames, float* const* dst,
                      Convert convert)
{
    float block[kBlockFrames * KIT_MAX_PLANES];
    for (int f = first; f < frames; f += kBlockFrames) {
        const int n = frames - f < kBlockFrames ? frames - f : kBlockFrames;
        convert(src + static_cast<long long>(f) * channels * bytesPerSample, block, n * channels);
        float* planes[KIT_MAX_PLANES];
        for (int c = 0; c < channels; ++c) {
            planes[c] = dst[c] + f;
        }
        KitDeinterleave_32f(block, channels, n, planes);
    }
}

template <class Convert>
void FromPlanesInBlocks(const float* const* src, int channels, int first, int frames, int bytesPerSample,
                        UCHAR* dst, Convert convert)
{
    float block[kBlockFrames * KIT_MAX_PLANES];
    for (int f = first; f < frames; f += kBlockFrames) {
        const int n = frames - f < kBlockFrames ? frames - f : kBlockFrames;
        const float* planes[KIT_MAX_PLANES];
        for (int c = 0; c < channels; ++c) {
            planes[c] = src[c] + f;
        }
        KitInterleave_32f(planes, channels, n, block);
        convert(block, dst + static_cast<long long>(f) * channels * bytesPerSample, n * channels);
    }
}

template <class Pcm, class Convert>
KitStatus ToPlanesAll(const void* src, int channels, int frames, float scale, float* const* dst, Convert convert)
{
    KitStatus status = KitCheckPlanes(src, channels, frames, dst);
    if (status != KIT_OK) {
        return status;
    }
    const UCHAR* bytes = static_cast<const UCHAR*>(src);
    const int done = KitCpuHasAvx2() ? ToPlanes<Pcm>(bytes, channels, frames, scale, dst) : 0;
    ToPlanesInBlocks(bytes, Pcm::kBytes, channels, done, frames, dst, convert);
    return KIT_OK;
}

template <class Pcm, class Convert>
KitStatus FromPlanesAll(const float* const* src, int channels, int frames, float scale, void* dst, Convert convert)
{
    KitStatus status = KitCheckPlanes(dst, channels, frames, src);
    if (status != KIT_OK) {
        return status;
    }
    UCHAR* bytes = static_cast<UCHAR*>(dst);
    const int done = KitCpuHasAvx2() ? FromPlanes<Pcm>(src, channels, frames, scale, bytes) : 0;
    FromPlanesInBlocks(src, channels, done, frames, Pcm::kBytes, bytes, convert);
    return KIT_OK;
}

}  // namespace

KitStatus KitConvertDeinterleave_16s32f_Scale(const SHORT* src, int channels, int frames, float scale,
                                              float* const* dst)
{
    return ToPlanesAll<Pcm16>(src, channels, frames, scale, dst, [scale](const UCHAR* in, float* out, int len) {
        KitConvert_16s32f_Scale(reinterpret_cast<const SHORT*>(in), out, len, scale);
    });
}

KitStatus KitConvertDeinterleave_24s32f_Scale(const UCHAR* src, int channels, int frames, float scale,
                                              float* const* dst)
{
    return ToPlanesAll<Pcm24>(src, channels, frames, scale, dst, [scale](const UCHAR* in, float* out, int len) {
        KitConvert_24s32f(in, out, len);
        KitMulC_32f_I(scale, out, len);
    });
}

KitStatus KitConvertDeinterleave_32s32f_Scale(const LONG* src, int channels, int frames, float scale,
                                              float* const* dst)
{
    return ToPlanesAll<Pcm32>(src, channels, frames, scale, dst, [scale](const UCHAR* in, float* out, int len) {
        KitConvert_32s32f_Scale(reinterpret_cast<const LONG*>(in), out, len, scale);
    });
}

KitStatus KitInterleaveConvert_32f16s_Scale(const float* const* src, int channels, int frames, float scale,
                                            SHORT* dst)
{
    return FromPlanesAll<Pcm16>(src, channels, frames, scale, dst, [scale](const float* in, UCHAR* out, int len) {
        KitConvert_32f16s_Scale(in, reinterpret_cast<SHORT*>(out), len, scale);
    });
}

KitStatus KitInterleaveConvert_32f24s_Scale(const float* const* src, int channels, int frames, float scale,
                                            UCHAR* dst)
{
    return FromPlanesAll<Pcm24>(src, channels, frames, scale, dst, [scale](const float* in, UCHAR* out, int len) {
        KitConvert_32f24s_Scale(in, out, len, scale);
    });
}

KitStatus KitInterleaveConvert_32f32s_Scale(const float* const* src, int channels, int frames, float scale,
                                            LONG* dst)
{
    return FromPlanesAll<Pcm32>(src, channels, frames, scale, dst, [scale](const float* in, UCHAR* out, int len) {
        KitConvert_32f32s_Scale(in, reinterpret_cast<LONG*>(out), len, scale);
    });
}
