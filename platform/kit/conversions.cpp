// Conversions of the signal-processing kit between integer PCM samples and float, and (de)interleaving.
#include <cstring>

#include "kit_args.h"

namespace {

// One conversion loop for every width: `convert`(i) produces sample i.
template <typename Convert>
inline KitStatus ConvertEach(const void* src, const void* dst, int len, Convert convert)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        convert(i);
    }
    return KIT_OK;
}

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

}  // namespace

KitStatus KitConvert_16s32f_Scale(const SHORT* src, float* dst, int len, float scale)
{
    return ConvertEach(src, dst, len, [&](int i) { dst[i] = static_cast<float>(src[i]) * scale; });
}

KitStatus KitConvert_24s32f(const UCHAR* src, float* dst, int len)
{
    return ConvertEach(src, dst, len, [&](int i) {
        const UCHAR* p = src + 3 * i;
        ULONG u = static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16);
        dst[i] = static_cast<float>(static_cast<LONG>(u << 8) >> 8);
    });
}

KitStatus KitConvert_32s32f_Scale(const LONG* src, float* dst, int len, float scale)
{
    return ConvertEach(src, dst, len, [&](int i) { dst[i] = static_cast<float>(src[i]) * scale; });
}

KitStatus KitConvert_32f16s_Scale(const float* src, SHORT* dst, int len, float scale)
{
    return ConvertEach(src, dst, len,
                       [&](int i) { dst[i] = static_cast<SHORT>(ClampTruncate(src[i] * scale, -32768.0f, 32767.0f)); });
}

KitStatus KitConvert_32f24s_Scale(const float* src, UCHAR* dst, int len, float scale)
{
    return ConvertEach(src, dst, len, [&](int i) {
        ULONG u = static_cast<ULONG>(ClampTruncate(src[i] * scale, -8388608.0f, 8388607.0f));
        UCHAR* p = dst + 3 * i;
        p[0] = static_cast<UCHAR>(u);
        p[1] = static_cast<UCHAR>(u >> 8);
        p[2] = static_cast<UCHAR>(u >> 16);
    });
}

KitStatus KitConvert_32f32s_Scale(const float* src, LONG* dst, int len, float scale)
{
    return ConvertEach(src, dst, len, [&](int i) { dst[i] = SaturateTruncate32(src[i] * scale); });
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

KitStatus CheckPlanes(const void* flat, int channels, int frames, const float* const* planes)
{
    KitStatus status = KitCheckArgs(flat, planes, frames);
    if (status != KIT_OK) {
        return status;
    }
    if (channels < 1 || channels > KIT_MAX_PLANES) {
        return KIT_ERR_CHANNELS;
    }
    for (int c = 0; c < channels; ++c) {
        if (planes[c] == nullptr) {
            return KIT_ERR_NULL_PTR;
        }
    }
    return KIT_OK;
}

}  // namespace

KitStatus KitDeinterleave_32f(const float* src, int channels, int frames, float* const* dst)
{
    KitStatus status = CheckPlanes(src, channels, frames, dst);
    if (status != KIT_OK) {
        return status;
    }
    switch (channels) {
    case 1: std::memcpy(dst[0], src, static_cast<size_t>(frames) * sizeof(float)); break;
    case 2: Deinterleave<2>(src, frames, dst); break;
    case 3: Deinterleave<3>(src, frames, dst); break;
    case 4: Deinterleave<4>(src, frames, dst); break;
    case 5: Deinterleave<5>(src, frames, dst); break;
    case 6: Deinterleave<6>(src, frames, dst); break;
    case 7: Deinterleave<7>(src, frames, dst); break;
    default: Deinterleave<8>(src, frames, dst); break;
    }
    return KIT_OK;
}

KitStatus KitInterleave_32f(const float* const* src, int channels, int frames, float* dst)
{
    KitStatus status = CheckPlanes(dst, channels, frames, src);
    if (status != KIT_OK) {
        return status;
    }
    switch (channels) {
    case 1: std::memcpy(dst, src[0], static_cast<size_t>(frames) * sizeof(float)); break;
    case 2: Interleave<2>(src, frames, dst); break;
    case 3: Interleave<3>(src, frames, dst); break;
    case 4: Interleave<4>(src, frames, dst); break;
    case 5: Interleave<5>(src, frames, dst); break;
    case 6: Interleave<6>(src, frames, dst); break;
    case 7: Interleave<7>(src, frames, dst); break;
    default: Interleave<8>(src, frames, dst); break;
    }
    return KIT_OK;
}
