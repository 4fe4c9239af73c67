// Integer-factor sample-rate steps of the kit: zero insertion and decimation, no filtering.
#include <climits>
#include <cstring>

#include "kit_args.h"

namespace {

// Checks run in this order: null pointers, a positive source length, a factor of at least 1, then
// a phase in [0, factor). The first failure is the status returned.
KitStatus CheckSampling(const float* src, int srcLen, const float* dst, const int* dstLen, int factor,
                        const int* phase)
{
    if (src == nullptr || dst == nullptr || dstLen == nullptr || phase == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    if (srcLen <= 0) {
        return KIT_ERR_SIZE;
    }
    if (factor < 1) {
        return KIT_ERR_SAMPLE_FACTOR;
    }
    return *phase < 0 || *phase >= factor ? KIT_ERR_SAMPLE_PHASE : KIT_OK;
}

}  // namespace

KitStatus KitSampleUp_32f(const float* src, int srcLen, float* dst, int* dstLen, int factor, int* phase)
{
    KitStatus st = CheckSampling(src, srcLen, dst, dstLen, factor, phase);
    if (st != KIT_OK) {
        return st;
    }
    // The output length must fit an int. The product is taken in long long so that the check
    // itself cannot overflow.
    if (static_cast<long long>(srcLen) * factor > INT_MAX) {
        return KIT_ERR_SIZE;
    }
    const int p = *phase;
    // With factor 1, the phase check leaves only phase 0, so this is a plain copy. memmove lets
    // src and dst overlap.
    if (factor == 1) {
        std::memmove(dst, src, sizeof(float) * static_cast<size_t>(srcLen));
        *dstLen = srcLen;
        return KIT_OK;
    }
    for (int i = 0; i < srcLen; ++i) {
        for (int j = 0; j < factor; ++j) {
            // Each input gives factor outputs, with the sample at offset p and zeros elsewhere.
            // For example, factor 3 and phase 1 turn x0 x1 into 0 x0 0 0 x1 0.
            dst[i * factor + j] = j == p ? src[i] : 0.0f;
        }
    }
    *dstLen = srcLen * factor;
    return KIT_OK;
}

KitStatus KitSampleDown_32f(const float* src, int srcLen, float* dst, int* dstLen, int factor, int* phase)
{
    KitStatus st = CheckSampling(src, srcLen, dst, dstLen, factor, phase);
    if (st != KIT_OK) {
        return st;
    }
    // The phase counts down to the next sample kept, carried over the block's end.
    if (factor == 1) {
        std::memmove(dst, src, sizeof(float) * static_cast<size_t>(srcLen));
        *dstLen = srcLen;
        return KIT_OK;
    }
    int k = 0;
    int i = *phase;
    // Example: srcLen 10, factor 4, phase 1 keeps indices 1, 5 and 9. i ends at 13, so the next
    // phase is 3. Because i - srcLen is below factor, the phase stays in range.
    for (; i < srcLen; i += factor) {
        dst[k++] = src[i];
    }
    *phase = i - srcLen;
    *dstLen = k;
    return KIT_OK;
}
