// Bin-by-bin products of packed real spectra: the first and the last float are real bins (0 and N / 2), the
// pairs between them complex.
#include "platform/kit_fft.h"

namespace {

KitStatus CheckPack(const float* a, const float* b, const float* c, int len)
{
    if (a == nullptr || b == nullptr || c == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    return len >= 2 && len % 2 == 0 ? KIT_OK : KIT_ERR_SIZE;
}

// dst = a x b, or dst += a x b; dst may be a or b.
template <bool Accumulate>
void Product(const float* a, const float* b, float* dst, int len)
{
    const float first = a[0] * b[0];
    const float last = a[len - 1] * b[len - 1];
    for (int i = 1; i + 1 < len; i += 2) {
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
