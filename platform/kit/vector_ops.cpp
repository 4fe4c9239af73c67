// Float vector operations of the signal-processing kit.
#include <cmath>
#include <cstring>

#include <xmmintrin.h>

#include "kit_args.h"

namespace {

// The extreme of a vector by `Better`; eight running values so that the loop vectorises.
template <typename Better>
KitStatus Extreme(const float* src, int len, float* result, Better better)
{
    KitStatus status = KitCheckArgs(src, result, len);
    if (status != KIT_OK) {
        return status;
    }
    // Every running value starts at src[0], a real element. Lanes that the main loop never
    // touches, when len is under 8, leave the reduction correct.
    float m[8];
    for (int k = 0; k < 8; ++k) {
        m[k] = src[0];
    }
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        for (int k = 0; k < 8; ++k) {
            // A comparison with NaN is false, so a NaN element never replaces a running value. A
            // NaN in src[0], though, is never replaced, so it becomes the result.
            m[k] = better(src[i + k], m[k]) ? src[i + k] : m[k];
        }
    }
    // The leftover elements, fewer than eight, all go through m[0].
    for (; i < len; ++i) {
        m[0] = better(src[i], m[0]) ? src[i] : m[0];
    }
    float r = m[0];
    for (int k = 1; k < 8; ++k) {
        r = better(m[k], r) ? m[k] : r;
    }
    *result = r;
    return KIT_OK;
}

}  // namespace

KitStatus KitZero_32f(float* dst, int len)
{
    // The destination is passed twice because there is only one array to check.
    KitStatus status = KitCheckArgs(dst, dst, len);
    if (status == KIT_OK) {
        // All-zero bytes are +0.0f in IEEE single precision.
        std::memset(dst, 0, static_cast<size_t>(len) * sizeof(float));
    }
    return status;
}

KitStatus KitSet_32f(float value, float* dst, int len)
{
    KitStatus status = KitCheckArgs(dst, dst, len);
    // The status is part of the loop condition, so a failed check skips the loop.
    for (int i = 0; status == KIT_OK && i < len; ++i) {
        dst[i] = value;
    }
    return status;
}

KitStatus KitCopy_32f(const float* src, float* dst, int len)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status == KIT_OK) {
        // memmove lets src and dst overlap.
        std::memmove(dst, src, static_cast<size_t>(len) * sizeof(float));
    }
    return status;
}

KitStatus KitMax_32f(const float* src, int len, float* max)
{
    return Extreme(src, len, max, [](float a, float b) { return a > b; });
}

KitStatus KitMin_32f(const float* src, int len, float* min)
{
    return Extreme(src, len, min, [](float a, float b) { return a < b; });
}

KitStatus KitAbs_32f_I(float* srcDst, int len)
{
    KitStatus status = KitCheckArgs(srcDst, srcDst, len);
    for (int i = 0; status == KIT_OK && i < len; ++i) {
        // -0.0f is not below zero, so it stays -0.0f, and a NaN passes through unchanged.
        srcDst[i] = srcDst[i] < 0.0f ? -srcDst[i] : srcDst[i];
    }
    return status;
}

KitStatus KitMulC_32f(const float* src, float value, float* dst, int len)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    for (int i = 0; i < len; ++i) {
        dst[i] = src[i] * value;
    }
    return KIT_OK;
}

KitStatus KitMulC_32f_I(float value, float* srcDst, int len) { return KitMulC_32f(srcDst, value, srcDst, len); }

KitStatus KitDivC_32f_I(float value, float* srcDst, int len)
{
    // The divisor is tested before the arguments, so a zero divisor is reported even when the
    // pointer is null.
    if (value == 0.0f) {
        return KIT_ERR_DIV_BY_ZERO;
    }
    KitStatus status = KitCheckArgs(srcDst, srcDst, len);
    if (status != KIT_OK) {
        return status;
    }
    // By a power of two whose reciprocal is a normal number, x / value and x * (1 / value) are the same exact
    // product rounded once: the multiply gives the division's results bit for bit, several times faster.
    int exponent = 0;
    const float reciprocal = 1.0f / value;
    // frexp returns a mantissa of magnitude 0.5 only for a power of two. For value 4 (0.5 × 2^3),
    // 0.25 is normal, so the multiply is used. Value 3 (mantissa 0.75) divides. For 2^127 the
    // reciprocal is subnormal, so it divides too.
    if (std::fabs(std::frexp(value, &exponent)) == 0.5f && std::isnormal(reciprocal)) {
        for (int i = 0; i < len; ++i) {
            srcDst[i] = srcDst[i] * reciprocal;
        }
        return KIT_OK;
    }
    for (int i = 0; i < len; ++i) {
        srcDst[i] = srcDst[i] / value;
    }
    return KIT_OK;
}

namespace {

template <typename Op>
KitStatus Elementwise(const float* src1, const float* src2, float* dst, int len, Op op)
{
    KitStatus status = KitCheckArgs(src1, src2, len);
    // KitCheckArgs sees only the two sources, so dst is checked here.
    if (status == KIT_OK && dst == nullptr) {
        status = KIT_ERR_NULL_PTR;
    }
    for (int i = 0; status == KIT_OK && i < len; ++i) {
        // Each element is read before it is written at the same index, so dst may be either
        // source.
        dst[i] = op(src1[i], src2[i]);
    }
    return status;
}

}  // namespace

KitStatus KitAdd_32f(const float* src1, const float* src2, float* dst, int len)
{
    return Elementwise(src1, src2, dst, len, [](float a, float b) { return a + b; });
}

KitStatus KitSub_32f(const float* src1, const float* src2, float* dst, int len)
{
    return Elementwise(src1, src2, dst, len, [](float a, float b) { return a - b; });
}

KitStatus KitAdd_32f_I(const float* src, float* srcDst, int len) { return KitAdd_32f(src, srcDst, srcDst, len); }

KitStatus KitPow_32f(const float* src1, const float* src2, float* dst, int len)
{
    // Raised in double precision and rounded once to float: the float result is the nearest to the true power.
    return Elementwise(src1, src2, dst, len,
                       [](float a, float b) { return static_cast<float>(std::pow(double(a), double(b))); });
}

KitStatus KitAddProductC_32f(const float* src, float value, float* srcDst, int len)
{
    KitStatus status = KitCheckArgs(src, srcDst, len);
    for (int i = 0; status == KIT_OK && i < len; ++i) {
        // The product is added into srcDst in place, with the status check skipping the loop on
        // failure.
        srcDst[i] += src[i] * value;
    }
    return status;
}

KitStatus KitFlip_32f(const float* src, float* dst, int len)
{
    KitStatus status = KitCheckArgs(src, dst, len);
    if (status != KIT_OK) {
        return status;
    }
    if (src == dst) {
        // The loop swaps from both ends toward the middle. On an odd length the middle element
        // stays where it is.
        for (int i = 0, j = len - 1; i < j; ++i, --j) {
            float t = dst[i];
            dst[i] = dst[j];
            dst[j] = t;
        }
    } else {
        // Four at a time, read backwards and reversed within the register.
        int i = 0;
        // For len 6, the first step loads src[2..5] and stores it reversed as dst[0..3]. The tail
        // then sets dst[4] = src[1] and dst[5] = src[0].
        for (; i + 4 <= len; i += 4) {
            const __m128 v = _mm_loadu_ps(src + len - 4 - i);
            _mm_storeu_ps(dst + i, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
        }
        for (; i < len; ++i) {
            dst[i] = src[len - 1 - i];
        }
    }
    return KIT_OK;
}
