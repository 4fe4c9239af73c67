// The kit's real FFT: a complex transform of N / 2 points over the even and odd samples, then one pass that
// separates the two real spectra into the N / 2 + 1 bins of the real one.
//
// The complex transform works in place in the caller's buffer: a bit-reversal permutation, then radix-2
// butterfly stages whose twiddles the set-up holds stage by stage, so each stage reads them in order.
#include "platform/kit_fft.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/kit_memory.h"

struct KitFFTSpec_R_32f {
    ULONG magic;
    int order;
    int n;            // real samples
    int m;            // complex points, n / 2
    int flag;
    float fwdScale;
    float invScale;
    void* block;      // what the hooks gave, freed with the set-up
    float* stageTw;   // m - 1 complex twiddles: stage of half-length h at h - 1, e^(-i pi k / h), k < h
    float* splitTw;   // m / 2 + 1 complex twiddles e^(-2 pi i k / n), k <= m / 2
    ULONG* swaps;     // pairs (a, b), a < b, of the bit-reversal permutation
    int swapCount;
};

namespace {

constexpr ULONG FFT_SPEC_MAGIC = MakePoolTag('K', 'F', 'F', 'T');
constexpr size_t ALIGN = 32;

KitStatus CheckSpec(const KitFFTSpec_R_32f* spec)
{
    if (spec == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    return spec->magic == FFT_SPEC_MAGIC ? KIT_OK : KIT_ERR_CONTEXT_MATCH;
}

ULONG BitReverse(ULONG v, int bits)
{
    ULONG r = 0;
    for (int b = 0; b < bits; ++b) {
        r = (r << 1) | ((v >> b) & 1);
    }
    return r;
}

// The complex transform of m points in place; sign -1 forward, +1 inverse (both unscaled).
void ComplexTransform(float* z, const KitFFTSpec_R_32f* s, bool inverse)
{
    for (int p = 0; p < s->swapCount; ++p) {
        ULONG a = s->swaps[2 * p];
        ULONG b = s->swaps[2 * p + 1];
        float re = z[2 * a];
        float im = z[2 * a + 1];
        z[2 * a] = z[2 * b];
        z[2 * a + 1] = z[2 * b + 1];
        z[2 * b] = re;
        z[2 * b + 1] = im;
    }
    const float sign = inverse ? -1.0f : 1.0f;  // conjugates the forward twiddles
    for (int h = 1; h < s->m; h *= 2) {
        const float* tw = s->stageTw + 2 * (h - 1);
        for (int base = 0; base < s->m; base += 2 * h) {
            float* a = z + 2 * base;
            float* b = a + 2 * h;
            for (int k = 0; k < h; ++k) {
                float wr = tw[2 * k];
                float wi = sign * tw[2 * k + 1];
                float br = b[2 * k] * wr - b[2 * k + 1] * wi;
                float bi = b[2 * k] * wi + b[2 * k + 1] * wr;
                float ar = a[2 * k];
                float ai = a[2 * k + 1];
                a[2 * k] = ar + br;
                a[2 * k + 1] = ai + bi;
                b[2 * k] = ar - br;
                b[2 * k + 1] = ai - bi;
            }
        }
    }
}

void Scale(float* x, int n, float scale)
{
    if (scale != 1.0f) {
        for (int i = 0; i < n; ++i) {
            x[i] *= scale;
        }
    }
}

// Forward: x in place becomes its packed spectrum.
void Forward(float* x, const KitFFTSpec_R_32f* s)
{
    const int m = s->m;
    ComplexTransform(x, s, false);
    // Bins 0 and m from Z[0]; then the pairs (k, m - k), leaving X[k] at floats 2k, 2k + 1.
    float z0r = x[0];
    float z0i = x[1];
    x[0] = z0r + z0i;
    x[1] = z0r - z0i;
    for (int k = 1; 2 * k <= m; ++k) {
        const int j = m - k;
        float ar = x[2 * k], ai = x[2 * k + 1];
        float br = x[2 * j], bi = x[2 * j + 1];
        // E = (Z[k] + conj Z[j]) / 2, O = (Z[k] - conj Z[j]) / 2i, X[k] = E + W^k O, X[j] = conj(E - W^k O).
        float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
        float or_ = 0.5f * (ai + bi), oi = -0.5f * (ar - br);
        float wr = s->splitTw[2 * k], wi = s->splitTw[2 * k + 1];
        float tr = wr * or_ - wi * oi, ti = wr * oi + wi * or_;
        x[2 * k] = er + tr;
        x[2 * k + 1] = ei + ti;
        if (j != k) {
            x[2 * j] = er - tr;
            x[2 * j + 1] = -(ei - ti);
        } else {
            x[2 * k + 1] = ei + ti;
        }
    }
    // From R0, R(n/2), R1, I1, ... to R0, R1, I1, ..., R(n/2).
    float nyquist = x[1];
    std::memmove(x + 1, x + 2, sizeof(float) * static_cast<size_t>(s->n - 2));
    x[s->n - 1] = nyquist;
    Scale(x, s->n, s->fwdScale);
}

void Inverse(float* x, const KitFFTSpec_R_32f* s)
{
    const int m = s->m;
    float nyquist = x[s->n - 1];
    std::memmove(x + 2, x + 1, sizeof(float) * static_cast<size_t>(s->n - 2));
    x[1] = nyquist;
    // Z[k] = (X[k] + conj X[j]) + i W^-k (X[k] - conj X[j]): the even samples in the real parts, the odd ones in
    // the imaginary parts, both times n after the complex inverse.
    float x0 = x[0];
    x[0] = x0 + nyquist;
    x[1] = x0 - nyquist;
    for (int k = 1; 2 * k <= m; ++k) {
        const int j = m - k;
        float ar = x[2 * k], ai = x[2 * k + 1];
        float br = x[2 * j], bi = x[2 * j + 1];
        float er = ar + br, ei = ai - bi;  // X[k] + conj X[j]
        float dr = ar - br, di = ai + bi;  // X[k] - conj X[j]
        float wr = s->splitTw[2 * k], wi = -s->splitTw[2 * k + 1];
        float tr = wr * dr - wi * di, ti = wr * di + wi * dr;  // W^-k D
        // Z[k] = E + i T; Z[j] = conj(E) + i conj(T) (the pair's roles swap).
        x[2 * k] = er - ti;
        x[2 * k + 1] = ei + tr;
        if (j != k) {
            x[2 * j] = er + ti;
            x[2 * j + 1] = -ei + tr;
        }
    }
    ComplexTransform(x, s, true);
    Scale(x, s->n, s->invScale);
}

}  // namespace

KitStatus KitFFTInitAlloc_R_32f(KitFFTSpec_R_32f** ppSpec, int order, int flag)
{
    if (ppSpec == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    *ppSpec = nullptr;
    if (order < KIT_FFT_MIN_ORDER || order > KIT_FFT_MAX_ORDER) {
        return KIT_ERR_FFT_ORDER;
    }
    if (flag != KIT_FFT_DIV_FWD_BY_N && flag != KIT_FFT_DIV_INV_BY_N && flag != KIT_FFT_DIV_BY_SQRTN &&
        flag != KIT_FFT_NODIV_BY_ANY) {
        return KIT_ERR_FFT_FLAG;
    }
    const int n = 1 << order;
    const int m = n / 2;
    const int bits = order - 1;
    int swapCount = 0;
    for (int i = 0; i < m; ++i) {
        swapCount += static_cast<int>(BitReverse(static_cast<ULONG>(i), bits)) > i ? 1 : 0;
    }
    const size_t header = (sizeof(KitFFTSpec_R_32f) + ALIGN - 1) / ALIGN * ALIGN;
    const size_t stageBytes = (sizeof(float) * 2 * static_cast<size_t>(m) + ALIGN - 1) / ALIGN * ALIGN;
    const size_t splitBytes = (sizeof(float) * 2 * static_cast<size_t>(m / 2 + 1) + ALIGN - 1) / ALIGN * ALIGN;
    const size_t swapBytes = sizeof(ULONG) * 2 * static_cast<size_t>(swapCount);
    void* block = KitInternalAlloc(ALIGN - 1 + header + stageBytes + splitBytes + swapBytes);
    if (block == nullptr) {
        return KIT_ERR_MEM_ALLOC;
    }
    auto* base = reinterpret_cast<UCHAR*>((reinterpret_cast<uintptr_t>(block) + ALIGN - 1) & ~(uintptr_t)(ALIGN - 1));
    auto* s = reinterpret_cast<KitFFTSpec_R_32f*>(base);
    s->magic = FFT_SPEC_MAGIC;
    s->order = order;
    s->n = n;
    s->m = m;
    s->flag = flag;
    s->fwdScale = flag == KIT_FFT_DIV_FWD_BY_N ? 1.0f / static_cast<float>(n)
                  : flag == KIT_FFT_DIV_BY_SQRTN ? static_cast<float>(1.0 / std::sqrt(static_cast<double>(n)))
                                                 : 1.0f;
    s->invScale = flag == KIT_FFT_DIV_INV_BY_N ? 1.0f / static_cast<float>(n)
                  : flag == KIT_FFT_DIV_BY_SQRTN ? static_cast<float>(1.0 / std::sqrt(static_cast<double>(n)))
                                                 : 1.0f;
    s->block = block;
    s->stageTw = reinterpret_cast<float*>(base + header);
    s->splitTw = reinterpret_cast<float*>(base + header + stageBytes);
    s->swaps = reinterpret_cast<ULONG*>(base + header + stageBytes + splitBytes);
    s->swapCount = swapCount;
    const double pi = 3.14159265358979323846;
    for (int h = 1; h < m; h *= 2) {
        for (int k = 0; k < h; ++k) {
            s->stageTw[2 * (h - 1 + k)] = static_cast<float>(std::cos(pi * k / h));
            s->stageTw[2 * (h - 1 + k) + 1] = static_cast<float>(-std::sin(pi * k / h));
        }
    }
    for (int k = 0; k <= m / 2; ++k) {
        s->splitTw[2 * k] = static_cast<float>(std::cos(2.0 * pi * k / n));
        s->splitTw[2 * k + 1] = static_cast<float>(-std::sin(2.0 * pi * k / n));
    }
    int p = 0;
    for (int i = 0; i < m; ++i) {
        int r = static_cast<int>(BitReverse(static_cast<ULONG>(i), bits));
        if (r > i) {
            s->swaps[2 * p] = static_cast<ULONG>(i);
            s->swaps[2 * p + 1] = static_cast<ULONG>(r);
            ++p;
        }
    }
    *ppSpec = s;
    return KIT_OK;
}

KitStatus KitFFTFree_R_32f(KitFFTSpec_R_32f* pSpec)
{
    if (pSpec == nullptr) {
        return KIT_OK;
    }
    KitStatus st = CheckSpec(pSpec);
    if (st != KIT_OK) {
        return st;
    }
    pSpec->magic = 0;
    KitInternalFree(pSpec->block);
    return KIT_OK;
}

namespace {

// Runs one direction in place, after a copy from pSrc when the call is not in place.
KitStatus Run(const float* pSrc, float* pDst, const KitFFTSpec_R_32f* pSpec, void (*direction)(float*, const KitFFTSpec_R_32f*))
{
    KitStatus st = CheckSpec(pSpec);
    if (st == KIT_OK && (pSrc == nullptr || pDst == nullptr)) {
        st = KIT_ERR_NULL_PTR;
    }
    if (st == KIT_OK) {
        if (pSrc != pDst) {
            std::memmove(pDst, pSrc, sizeof(float) * static_cast<size_t>(pSpec->n));
        }
        direction(pDst, pSpec);
    }
    return st;
}

}  // namespace

KitStatus KitFFTFwd_RToPack_32f(const float* pSrc, float* pDst, const KitFFTSpec_R_32f* pSpec, UCHAR*)
{
    return Run(pSrc, pDst, pSpec, Forward);
}

KitStatus KitFFTFwd_RToPack_32f_I(float* pSrcDst, const KitFFTSpec_R_32f* pSpec, UCHAR*)
{
    return Run(pSrcDst, pSrcDst, pSpec, Forward);
}

KitStatus KitFFTInv_PackToR_32f(const float* pSrc, float* pDst, const KitFFTSpec_R_32f* pSpec, UCHAR*)
{
    return Run(pSrc, pDst, pSpec, Inverse);
}

KitStatus KitFFTInv_PackToR_32f_I(float* pSrcDst, const KitFFTSpec_R_32f* pSpec, UCHAR*)
{
    return Run(pSrcDst, pSrcDst, pSpec, Inverse);
}
