// Interleaved integer PCM straight to float planes and back: the conversion and the (de)interleaving in one pass,
// with exactly the results of the two operations one after the other.
#include <immintrin.h>

#include "kit_args.h"
#include "kit_cpu.h"
#include "kit_lanes_avx2.h"

namespace {

// Samples of one width as the AVX2 kernels read and write them: Load8 reads eight, Store16 writes sixteen, neither
// touching a byte past them.
struct Pcm16 {
    static constexpr int kBytes = 2;
    KIT_AVX2 static __m256 Load8(const UCHAR* p, __m256 scale)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return Scale8(_mm256_cvtepi16_epi32(v), scale);
    }
    KIT_AVX2 static __m256 Scale8(__m256i v, __m256 scale) { return _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale); }
    // The clamp of the scalar form, less its lower bound: below -32768 the truncation gives a value that the
    // saturating pack makes -32768 all the same (2^31 and more would come out of it negative, hence the upper one).
    KIT_AVX2 static __m256i Truncate8(__m256 v, __m256 scale)
    {
        v = _mm256_mul_ps(v, scale);
        v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_EQ_OQ));
        return _mm256_cvttps_epi32(_mm256_min_ps(v, _mm256_set1_ps(32767.0f)));
    }
    // Sixteen samples, a's eight then b's.
    KIT_AVX2 static void Store16(__m256 a, __m256 b, UCHAR* p, __m256 scale)
    {
        const __m256i packed = _mm256_packs_epi32(Truncate8(a, scale), Truncate8(b, scale));  // a0-3 b0-3 a4-7 b4-7
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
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

// Eight frames of eight 16-bit samples (two frames a register) to the channels in pairs: b[k] holds channel 2k
// for frames 0-3, channel 2k+1 for frames 0-3 | the same for frames 4-7.
KIT_AVX2 inline void Transpose16sToPairs(__m256i y0, __m256i y1, __m256i y2, __m256i y3, __m256i* b)
{
    const __m256i z0 = _mm256_permute2x128_si256(y0, y2, 0x20);  // frame 0 | frame 4
    const __m256i z1 = _mm256_permute2x128_si256(y0, y2, 0x31);  // 1 | 5
    const __m256i z2 = _mm256_permute2x128_si256(y1, y3, 0x20);  // 2 | 6
    const __m256i z3 = _mm256_permute2x128_si256(y1, y3, 0x31);  // 3 | 7
    const __m256i a0 = _mm256_unpacklo_epi16(z0, z1);  // channels 0-3 of frames 0 and 1, by channel
    const __m256i a1 = _mm256_unpackhi_epi16(z0, z1);  // channels 4-7
    const __m256i a2 = _mm256_unpacklo_epi16(z2, z3);
    const __m256i a3 = _mm256_unpackhi_epi16(z2, z3);
    b[0] = _mm256_unpacklo_epi32(a0, a2);
    b[1] = _mm256_unpackhi_epi32(a0, a2);
    b[2] = _mm256_unpacklo_epi32(a1, a3);
    b[3] = _mm256_unpackhi_epi32(a1, a3);
}

// The way back: channel pairs laid out as above to eight frames, stored at p (two frames a register).
KIT_AVX2 inline void PairsToFrames16s(const __m256i* b, __m256i* p)
{
    const __m256i x0 = _mm256_unpacklo_epi16(b[0], b[1]);  // channels 0 and 2, frames 0-3 by frame
    const __m256i x1 = _mm256_unpackhi_epi16(b[0], b[1]);  // 1 and 3
    const __m256i x2 = _mm256_unpacklo_epi16(b[2], b[3]);  // 4 and 6
    const __m256i x3 = _mm256_unpackhi_epi16(b[2], b[3]);  // 5 and 7
    const __m256i y0 = _mm256_unpacklo_epi16(x0, x1);      // channels 0-3 of frames 0 and 1
    const __m256i y1 = _mm256_unpackhi_epi16(x0, x1);      // of frames 2 and 3
    const __m256i y2 = _mm256_unpacklo_epi16(x2, x3);      // channels 4-7 of frames 0 and 1
    const __m256i y3 = _mm256_unpackhi_epi16(x2, x3);
    const __m256i w0 = _mm256_unpacklo_epi64(y0, y2);  // frame 0 | frame 4
    const __m256i w1 = _mm256_unpackhi_epi64(y0, y2);  // 1 | 5
    const __m256i w2 = _mm256_unpacklo_epi64(y1, y3);  // 2 | 6
    const __m256i w3 = _mm256_unpackhi_epi64(y1, y3);  // 3 | 7
    _mm256_storeu_si256(p, _mm256_permute2x128_si256(w0, w1, 0x20));
    _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(w2, w3, 0x20));
    _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(w0, w1, 0x31));
    _mm256_storeu_si256(p + 3, _mm256_permute2x128_si256(w2, w3, 0x31));
}

// Frames a step: eight; returns the frames done, the rest left to the general form.
template <class Pcm>
KIT_AVX2 int ToPlanes(const UCHAR* src, int channels, int frames, float scale, float* const* planes)
{
    float* dst[KIT_MAX_PLANES];  // held apart from the stores, which could otherwise reach the pointers
    for (int c = 0; c < channels; ++c) {
        dst[c] = planes[c];
    }
    const __m256 s = _mm256_set1_ps(scale);
    const int end = frames & ~7;
    int f = 0;
    if (channels == 2) {
#pragma GCC unroll 2  // two steps a round: the stereo steps are short enough for the loop's own work to show
        for (; f < end; f += 8) {
            const UCHAR* p = src + f * 2 * Pcm::kBytes;
            if constexpr (Pcm::kBytes == 2) {
                // Each 32-bit lane holds a frame, left in the low half: both sign-extended by shifts.
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                _mm256_storeu_ps(dst[0] + f, Pcm::Scale8(_mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16), s));
                _mm256_storeu_ps(dst[1] + f, Pcm::Scale8(_mm256_srai_epi32(v, 16), s));
                continue;
            }
            const __m256 a = Pcm::Load8(p, s);                   // frames f..f+3
            const __m256 b = Pcm::Load8(p + 8 * Pcm::kBytes, s);  // frames f+4..f+7
            // Even lanes are left, odd lanes right; the shuffle leaves the middle quarters crossed.
            const __m256d l = _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m256d r = _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            _mm256_storeu_ps(dst[0] + f, _mm256_castpd_ps(_mm256_permute4x64_pd(l, _MM_SHUFFLE(3, 1, 2, 0))));
            _mm256_storeu_ps(dst[1] + f, _mm256_castpd_ps(_mm256_permute4x64_pd(r, _MM_SHUFFLE(3, 1, 2, 0))));
        }
    } else if (channels == 8 && Pcm::kBytes == 2) {
        for (; f < end; f += 8) {
            const __m256i* p = reinterpret_cast<const __m256i*>(src + f * 16);
            __m256i b[4];
            Transpose16sToPairs(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1), _mm256_loadu_si256(p + 2),
                                _mm256_loadu_si256(p + 3), b);
            for (int c = 0; c < 8; c += 2) {
                // Each sample paired with itself, then the pair shifted down: channel c from the low quarters of
                // both halves, c+1 from the high ones, each already in frame order.
                const __m256i lo = _mm256_unpacklo_epi16(b[c / 2], b[c / 2]);
                const __m256i hi = _mm256_unpackhi_epi16(b[c / 2], b[c / 2]);
                _mm256_storeu_ps(dst[c] + f, Pcm16::Scale8(_mm256_srai_epi32(lo, 16), s));
                _mm256_storeu_ps(dst[c + 1] + f, Pcm16::Scale8(_mm256_srai_epi32(hi, 16), s));
            }
        }
    } else if (channels == 8) {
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
    const float* src[KIT_MAX_PLANES];
    for (int c = 0; c < channels; ++c) {
        src[c] = planes[c];
    }
    const __m256 s = _mm256_set1_ps(scale);
    const int end = frames & ~7;
    int f = 0;
    if (channels == 2) {
#pragma GCC unroll 2  // two steps a round: the stereo steps are short enough for the loop's own work to show
        for (; f < end; f += 8) {
            const __m256 l = _mm256_loadu_ps(src[0] + f);
            const __m256 r = _mm256_loadu_ps(src[1] + f);
            if constexpr (Pcm::kBytes == 2) {
                // Both planes to 16-bit values first (L0-3 R0-3 | L4-7 R4-7), then paired within each half.
                const __m256i pair = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9,
                                                      2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
                const __m256i packed = _mm256_packs_epi32(Pcm::Truncate8(l, s), Pcm::Truncate8(r, s));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + f * 4), _mm256_shuffle_epi8(packed, pair));
                continue;
            }
            const __m256 lo = _mm256_unpacklo_ps(l, r);  // frames f, f+1 | f+4, f+5
            const __m256 hi = _mm256_unpackhi_ps(l, r);  // frames f+2, f+3 | f+6, f+7
            UCHAR* p = dst + f * 2 * Pcm::kBytes;
            Pcm::Store16(_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31), p, s);
        }
    } else if (channels == 8 && Pcm::kBytes == 2) {
        for (; f < end; f += 8) {
            __m256i b[4];
            for (int c = 0; c < 8; c += 2) {
                b[c / 2] = _mm256_packs_epi32(Pcm16::Truncate8(_mm256_loadu_ps(src[c] + f), s),
                                              Pcm16::Truncate8(_mm256_loadu_ps(src[c + 1] + f), s));
            }
            __m256i* p = reinterpret_cast<__m256i*>(dst + f * 16);
            PairsToFrames16s(b, p);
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
