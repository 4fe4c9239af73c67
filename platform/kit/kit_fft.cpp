// The kit's real FFT: a complex transform of N / 2 points over the even and odd samples, then one pass that
// separates the two real spectra into the N / 2 + 1 bins of the real one.
//
// The complex transform works in place in the caller's buffer: a bit-reversal permutation, then butterfly
// passes that each do two radix-2 stages at once (one plain radix-2 stage first when the number of stages is
// odd), two complex points per SSE register. Where the processor has AVX, the passes whose groups hold four or
// more points, and the split into the real spectrum, take four complex points per register instead. The set-up
// holds each pass's twiddles in the order and form the pass reads them, once for each register width.
#include "platform/kit_fft.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kit_cpu.h"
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
    float* passTw;    // per double-stage pass of h >= 2, for k = 0, 2, 4, ... < h, 16 floats (below)
    float* passTw4;   // per double-stage pass of h >= 4, for k = 0, 4, 8, ... < h, 32 floats in the AVX form
    int firstPassH;   // h of the first double-stage pass: 2 after a plain radix-2 stage, else 1
    float* splitTw;   // m / 2 + 1 complex twiddles e^(-2 pi i k / n), k <= m / 2
    float* splitTwV;  // the same for k = 1, 3, 5, ...: 8 floats for k and k + 1 in the SSE form
    float* splitTwV4; // the same for k = 1, 5, 9, ...: 16 floats for k to k + 3 in the AVX form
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

// Twiddles of a double-stage pass at h for the points k and k + 1, as the SSE code reads them: the real parts
// of W = e^(-i pi k / h) and of V = e^(-i pi k / 2h) each doubled (wr, wr, wr', wr'), their imaginary parts with
// the sign pattern (-wi, wi, -wi', wi') that turns a swapped product into a complex one.
// The AVX form holds the same four vectors for the points k to k + 3.
constexpr int PASS_TW_FLOATS = 16;
constexpr int PASS_TW4_FLOATS = 32;

// Fills one double-stage pass's twiddles for blocks of `points` points (2 or 4); returns the end of what it wrote.
float* FillPassTwiddles(float* tw, int h, int points)
{
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < h; k += points, tw += 8 * points) {
        for (int j = 0; j < points; ++j) {
            const double w = -pi * (k + j) / h;  // W = e^(-i pi k / h), V = e^(-i pi k / 2h)
            tw[2 * j] = tw[2 * j + 1] = static_cast<float>(std::cos(w));
            tw[2 * points + 2 * j] = static_cast<float>(-std::sin(w));
            tw[2 * points + 2 * j + 1] = static_cast<float>(std::sin(w));
            tw[4 * points + 2 * j] = tw[4 * points + 2 * j + 1] = static_cast<float>(std::cos(w / 2));
            tw[6 * points + 2 * j] = static_cast<float>(-std::sin(w / 2));
            tw[6 * points + 2 * j + 1] = static_cast<float>(std::sin(w / 2));
        }
    }
    return tw;
}

// b x w for two complex points, with w given as (re, re, re', re') and (-im, im, -im', im').
inline __m128 ComplexMul(__m128 b, __m128 wre, __m128 wim)
{
    const __m128 swapped = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_add_ps(_mm_mul_ps(b, wre), _mm_mul_ps(swapped, wim));
}

// v x -i (forward) or v x i (inverse): swap the parts and negate one of them.
inline __m128 QuarterTurn(__m128 v, __m128 negate)
{
    return _mm_xor_ps(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)), negate);
}

// Two radix-2 stages (half-lengths h and 2h) over groups of 4h points, two points per register (h >= 2).
void DoublePass(float* z, int m, int h, const float* tw, bool inverse)
{
    const __m128 conj = inverse ? _mm_set1_ps(-0.0f) : _mm_setzero_ps();
    const __m128 turn = inverse ? _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f) : _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
    for (int base = 0; base < m; base += 4 * h) {
        float* p = z + 2 * base;
        const float* t = tw;
        for (int k = 0; k < h; k += 2, t += PASS_TW_FLOATS) {
            const __m128 wre = _mm_load_ps(t);
            const __m128 wim = _mm_xor_ps(_mm_load_ps(t + 4), conj);
            const __m128 vre = _mm_load_ps(t + 8);
            const __m128 vim = _mm_xor_ps(_mm_load_ps(t + 12), conj);
            const __m128 a0 = _mm_loadu_ps(p + 2 * k);
            const __m128 a1 = ComplexMul(_mm_loadu_ps(p + 2 * (k + h)), wre, wim);
            const __m128 a2 = _mm_loadu_ps(p + 2 * (k + 2 * h));
            const __m128 a3 = ComplexMul(_mm_loadu_ps(p + 2 * (k + 3 * h)), wre, wim);
            const __m128 u0 = _mm_add_ps(a0, a1);
            const __m128 u1 = _mm_sub_ps(a0, a1);
            const __m128 u2 = ComplexMul(_mm_add_ps(a2, a3), vre, vim);
            const __m128 u3 = QuarterTurn(ComplexMul(_mm_sub_ps(a2, a3), vre, vim), turn);
            _mm_storeu_ps(p + 2 * k, _mm_add_ps(u0, u2));
            _mm_storeu_ps(p + 2 * (k + 2 * h), _mm_sub_ps(u0, u2));
            _mm_storeu_ps(p + 2 * (k + h), _mm_add_ps(u1, u3));
            _mm_storeu_ps(p + 2 * (k + 3 * h), _mm_sub_ps(u1, u3));
        }
    }
}

}  // namespace

#ifdef __clang__  // clang takes the target of a region this way
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
namespace {

// The AVX forms of ComplexMul and QuarterTurn, on four complex points.
inline __m256 ComplexMul4(__m256 b, __m256 wre, __m256 wim)
{
    return _mm256_add_ps(_mm256_mul_ps(b, wre), _mm256_mul_ps(_mm256_permute_ps(b, _MM_SHUFFLE(2, 3, 0, 1)), wim));
}

inline __m256 QuarterTurn4(__m256 v, __m256 negate)
{
    return _mm256_xor_ps(_mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)), negate);
}

// Reverses the order of the four complex points of v.
inline __m256 ReversePoints4(__m256 v)
{
    const __m256 halves = _mm256_permute2f128_ps(v, v, 0x01);
    return _mm256_permute_ps(halves, _MM_SHUFFLE(1, 0, 3, 2));
}

// DoublePass with four points per register (h >= 4).
void DoublePassAvx(float* z, int m, int h, const float* tw, bool inverse)
{
    const __m256 conj = inverse ? _mm256_set1_ps(-0.0f) : _mm256_setzero_ps();
    const __m256 turn = inverse ? _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f)
                                : _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    for (int base = 0; base < m; base += 4 * h) {
        float* p = z + 2 * base;
        const float* t = tw;
        for (int k = 0; k < h; k += 4, t += PASS_TW4_FLOATS) {
            const __m256 wre = _mm256_load_ps(t);
            const __m256 wim = _mm256_xor_ps(_mm256_load_ps(t + 8), conj);
            const __m256 vre = _mm256_load_ps(t + 16);
            const __m256 vim = _mm256_xor_ps(_mm256_load_ps(t + 24), conj);
            const __m256 a0 = _mm256_loadu_ps(p + 2 * k);
            const __m256 a1 = ComplexMul4(_mm256_loadu_ps(p + 2 * (k + h)), wre, wim);
            const __m256 a2 = _mm256_loadu_ps(p + 2 * (k + 2 * h));
            const __m256 a3 = ComplexMul4(_mm256_loadu_ps(p + 2 * (k + 3 * h)), wre, wim);
            const __m256 u0 = _mm256_add_ps(a0, a1);
            const __m256 u1 = _mm256_sub_ps(a0, a1);
            const __m256 u2 = ComplexMul4(_mm256_add_ps(a2, a3), vre, vim);
            const __m256 u3 = QuarterTurn4(ComplexMul4(_mm256_sub_ps(a2, a3), vre, vim), turn);
            _mm256_storeu_ps(p + 2 * k, _mm256_add_ps(u0, u2));
            _mm256_storeu_ps(p + 2 * (k + 2 * h), _mm256_sub_ps(u0, u2));
            _mm256_storeu_ps(p + 2 * (k + h), _mm256_add_ps(u1, u3));
            _mm256_storeu_ps(p + 2 * (k + 3 * h), _mm256_sub_ps(u1, u3));
        }
    }
}

// FirstStages' butterflies for q from 0 in steps of four while a step fits in the quarter (or half); returns
// where it ended.
int FirstStagesAvx(float* z, int part, bool radix4, bool inverse)
{
    const __m256 turn = inverse ? _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f)
                                : _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    float* z1 = z + 2 * part;
    float* z2 = z + 4 * part;
    float* z3 = z + 6 * part;
    int q = 0;
    for (; q + 4 <= part; q += 4) {
        const int o = 2 * q;
        if (!radix4) {
            const __m256 a = _mm256_loadu_ps(z + o);
            const __m256 b = _mm256_loadu_ps(z1 + o);
            _mm256_storeu_ps(z + o, _mm256_add_ps(a, b));
            _mm256_storeu_ps(z1 + o, _mm256_sub_ps(a, b));
            continue;
        }
        const __m256 a = _mm256_loadu_ps(z + o);   // x[q]
        const __m256 c = _mm256_loadu_ps(z1 + o);  // x[q + m/4]
        const __m256 b = _mm256_loadu_ps(z2 + o);  // x[q + m/2]
        const __m256 d = _mm256_loadu_ps(z3 + o);  // x[q + 3m/4]
        const __m256 u0 = _mm256_add_ps(a, b);
        const __m256 u1 = _mm256_sub_ps(a, b);
        const __m256 u2 = _mm256_add_ps(c, d);
        const __m256 t = QuarterTurn4(_mm256_sub_ps(c, d), turn);
        _mm256_storeu_ps(z + o, _mm256_add_ps(u0, u2));
        _mm256_storeu_ps(z1 + o, _mm256_sub_ps(u0, u2));
        _mm256_storeu_ps(z2 + o, _mm256_add_ps(u1, t));
        _mm256_storeu_ps(z3 + o, _mm256_sub_ps(u1, t));
    }
    return q;
}

// SplitPairs' step on the bins k to k + 3 and m - k - 3 to m - k at once, while the two quadruples do not meet;
// returns the first k left to do (odd, as SplitPairs starts).
int SplitQuadsAvx(float* x, const KitFFTSpec_R_32f* s, bool inverse)
{
    const int m = s->m;
    const __m256 conjMask = _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    const __m256 conjTw = inverse ? _mm256_set1_ps(-0.0f) : _mm256_setzero_ps();
    const __m256 scale = _mm256_set1_ps(inverse ? s->invScale : 0.5f * s->fwdScale);
    const __m256 turn = inverse ? _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f) : conjMask;
    int k = 1;
    for (const float* tw = s->splitTwV4; 2 * k + 6 < m; k += 4, tw += 16) {
        float* pk = x + 2 * k;
        float* pj = x + 2 * (m - k - 3);  // Z[j - 3] to Z[j]
        const __m256 a = _mm256_loadu_ps(pk);
        const __m256 b = ReversePoints4(_mm256_loadu_ps(pj));  // Z[j] to Z[j - 3]
        const __m256 conjB = _mm256_xor_ps(b, conjMask);
        const __m256 e = _mm256_mul_ps(scale, _mm256_add_ps(a, conjB));
        const __m256 d = _mm256_mul_ps(scale, _mm256_sub_ps(a, conjB));
        const __m256 wre = _mm256_load_ps(tw);
        const __m256 wim = _mm256_xor_ps(_mm256_load_ps(tw + 8), conjTw);
        __m256 t;
        if (!inverse) {
            t = ComplexMul4(QuarterTurn4(d, turn), wre, wim);
        } else {
            t = QuarterTurn4(ComplexMul4(d, wre, wim), turn);
        }
        const __m256 xj = _mm256_xor_ps(_mm256_sub_ps(e, t), conjMask);
        _mm256_storeu_ps(pk, _mm256_add_ps(e, t));
        _mm256_storeu_ps(pj, ReversePoints4(xj));
    }
    return k;
}

}  // namespace
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

// The first radix-2 stage (an odd number of stages), or the first two (an even number), run before the
// bit-reversal permutation: the points that a stage combines after it are, before it, x[q] and x[q + m/2] (and
// x[q + m/4], x[q + 3m/4] for the second stage), so the butterflies work on whole halves or quarters without a
// shuffle, and their results land where the permutation expects them. Their twiddles are 1 and -i (i inverse).
void FirstStages(float* z, int m, bool radix4, bool inverse)
{
    const int part = radix4 ? m / 4 : m / 2;
    const __m128 turn = inverse ? _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f) : _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
    float* z1 = z + 2 * part;
    float* z2 = z + 4 * part;
    float* z3 = z + 6 * part;
    int q = KitCpuHasAvx() ? FirstStagesAvx(z, part, radix4, inverse) : 0;
    for (; q < part; ++q) {
        // One complex point per step through the low half of an SSE register.
        const int o = 2 * q;
        const auto load = [](const float* p) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)); };
        const auto store = [](float* p, __m128 v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); };
        if (!radix4) {
            const __m128 a = load(z + o);
            const __m128 b = load(z1 + o);
            store(z + o, _mm_add_ps(a, b));
            store(z1 + o, _mm_sub_ps(a, b));
            continue;
        }
        const __m128 a = load(z + o);
        const __m128 c = load(z1 + o);
        const __m128 b = load(z2 + o);
        const __m128 d = load(z3 + o);
        const __m128 u0 = _mm_add_ps(a, b);
        const __m128 u1 = _mm_sub_ps(a, b);
        const __m128 u2 = _mm_add_ps(c, d);
        const __m128 t = QuarterTurn(_mm_sub_ps(c, d), turn);
        store(z + o, _mm_add_ps(u0, u2));
        store(z1 + o, _mm_sub_ps(u0, u2));
        store(z2 + o, _mm_add_ps(u1, t));
        store(z3 + o, _mm_sub_ps(u1, t));
    }
}

// The complex transform of m points in place; forward with e^(-i...), inverse with e^(+i...), both unscaled.
void ComplexTransform(float* z, const KitFFTSpec_R_32f* s, bool inverse)
{
    const int m = s->m;
    int h = s->firstPassH;
    const bool radix4 = h == 1 && 4 <= m;
    if (h == 2 || radix4) {
        FirstStages(z, m, radix4, inverse);
        h = radix4 ? 4 : 2;
    }
    // Each complex point moves as one 64-bit word.
    const ULONG* swaps = s->swaps;
    const int swapCount = s->swapCount;
    for (int p = 0; p < swapCount; ++p) {
        float* a = z + 2 * swaps[2 * p];
        float* b = z + 2 * swaps[2 * p + 1];
        uint64_t va;
        uint64_t vb;
        std::memcpy(&va, a, sizeof(va));
        std::memcpy(&vb, b, sizeof(vb));
        std::memcpy(a, &vb, sizeof(vb));
        std::memcpy(b, &va, sizeof(va));
    }
    const float* tw = s->passTw;
    const float* tw4 = s->passTw4;
    const bool avx = KitCpuHasAvx();
    for (; 4 * h <= m; h *= 4) {
        if (avx && h >= 4) {
            DoublePassAvx(z, m, h, tw4, inverse);
        } else {
            DoublePass(z, m, h, tw, inverse);
        }
        tw += h / 2 * PASS_TW_FLOATS;
        if (h >= 4) {
            tw4 += h / 4 * PASS_TW4_FLOATS;
        }
    }
}

// The split between the complex transform and the real spectrum (forward), or back (inverse), for the bins
// k, k + 1 and m - k, m - k - 1 at once, as long as the two pairs do not meet; returns the first k left to do.
// The set-up's scaling of the direction is applied here, so no pass of its own is needed.
// Forward: E = (Z[k] + conj Z[j]) / 2, O = (Z[k] - conj Z[j]) / 2i, X[k] = E + W^k O, X[j] = conj(E - W^k O).
// Inverse: E = X[k] + conj X[j], T = W^-k (X[k] - conj X[j]), Z[k] = E + i T, Z[j] = conj(E - i T).
int SplitPairs(float* x, const KitFFTSpec_R_32f* s, bool inverse)
{
    const int m = s->m;
    const __m128 conjMask = _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
    const __m128 conjTw = inverse ? _mm_set1_ps(-0.0f) : _mm_setzero_ps();
    const __m128 scale = _mm_set1_ps(inverse ? s->invScale : 0.5f * s->fwdScale);
    // Forward divides by 2i (a turn by -i); inverse multiplies by i.
    const __m128 turn = inverse ? _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f) : conjMask;
    int k = KitCpuHasAvx() ? SplitQuadsAvx(x, s, inverse) : 1;
    for (const float* tw = s->splitTwV + 8 * ((k - 1) / 2); 2 * k + 2 < m; k += 2, tw += 8) {
        float* pk = x + 2 * k;
        float* pj = x + 2 * (m - k - 1);  // Z[j - 1], Z[j]
        const __m128 a = _mm_loadu_ps(pk);
        const __m128 bRaw = _mm_loadu_ps(pj);
        const __m128 b = _mm_shuffle_ps(bRaw, bRaw, _MM_SHUFFLE(1, 0, 3, 2));  // Z[j], Z[j - 1]
        const __m128 conjB = _mm_xor_ps(b, conjMask);
        const __m128 e = _mm_mul_ps(scale, _mm_add_ps(a, conjB));
        const __m128 d = _mm_mul_ps(scale, _mm_sub_ps(a, conjB));
        const __m128 wre = _mm_load_ps(tw);
        const __m128 wim = _mm_xor_ps(_mm_load_ps(tw + 4), conjTw);
        __m128 t;
        if (!inverse) {
            t = ComplexMul(QuarterTurn(d, turn), wre, wim);
        } else {
            t = QuarterTurn(ComplexMul(d, wre, wim), turn);
        }
        const __m128 xk = _mm_add_ps(e, t);
        const __m128 xj = _mm_xor_ps(_mm_sub_ps(e, t), conjMask);
        _mm_storeu_ps(pk, xk);
        _mm_storeu_ps(pj, _mm_shuffle_ps(xj, xj, _MM_SHUFFLE(1, 0, 3, 2)));
    }
    return k;
}

// Forward: x in place becomes its packed spectrum.
void Forward(float* x, const KitFFTSpec_R_32f* s)
{
    const int m = s->m;
    ComplexTransform(x, s, false);
    // Bins 0 and m from Z[0]; then the pairs (k, m - k), leaving X[k] at floats 2k, 2k + 1.
    float z0r = x[0];
    float z0i = x[1];
    const float f = s->fwdScale;
    x[0] = f * (z0r + z0i);
    x[1] = f * (z0r - z0i);
    const float half = 0.5f * f;
    for (int k = SplitPairs(x, s, false); 2 * k <= m; ++k) {
        const int j = m - k;
        float ar = x[2 * k], ai = x[2 * k + 1];
        float br = x[2 * j], bi = x[2 * j + 1];
        // E = (Z[k] + conj Z[j]) / 2, O = (Z[k] - conj Z[j]) / 2i, X[k] = E + W^k O, X[j] = conj(E - W^k O).
        float er = half * (ar + br), ei = half * (ai - bi);
        float or_ = half * (ai + bi), oi = -half * (ar - br);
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
    const float f = s->invScale;
    x[0] = f * (x0 + nyquist);
    x[1] = f * (x0 - nyquist);
    for (int k = SplitPairs(x, s, true); 2 * k <= m; ++k) {
        const int j = m - k;
        float ar = x[2 * k], ai = x[2 * k + 1];
        float br = x[2 * j], bi = x[2 * j + 1];
        float er = f * (ar + br), ei = f * (ai - bi);  // X[k] + conj X[j]
        float dr = f * (ar - br), di = f * (ai + bi);  // X[k] - conj X[j]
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
    const int firstPassH = bits % 2 == 1 ? 2 : 1;
    size_t passFloats = 0;
    size_t pass4Floats = 0;
    for (int h = firstPassH == 1 ? 4 : 2; 4 * h <= m; h *= 4) {
        passFloats += static_cast<size_t>(h / 2) * PASS_TW_FLOATS;
        pass4Floats += h >= 4 ? static_cast<size_t>(h / 4) * PASS_TW4_FLOATS : 0;
    }
    const size_t stageBytes = (sizeof(float) * passFloats + ALIGN - 1) / ALIGN * ALIGN;
    const size_t stage4Bytes = sizeof(float) * pass4Floats;  // a multiple of ALIGN
    const size_t splitBytes = (sizeof(float) * 2 * static_cast<size_t>(m / 2 + 1) + ALIGN - 1) / ALIGN * ALIGN;
    const size_t splitVBytes = sizeof(float) * 8 * static_cast<size_t>(m / 4 + 1);  // a multiple of ALIGN
    const size_t splitV4Bytes = sizeof(float) * 16 * static_cast<size_t>(m / 8 + 1);
    const size_t swapBytes = sizeof(ULONG) * 2 * static_cast<size_t>(swapCount);
    void* block = KitInternalAlloc(ALIGN - 1 + header + stageBytes + stage4Bytes + splitBytes + splitVBytes +
                                   splitV4Bytes + swapBytes);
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
    UCHAR* at = base + header;
    s->passTw = reinterpret_cast<float*>(at);
    s->passTw4 = reinterpret_cast<float*>(at += stageBytes);
    s->firstPassH = firstPassH;
    s->splitTw = reinterpret_cast<float*>(at += stage4Bytes);
    s->splitTwV = reinterpret_cast<float*>(at += splitBytes);
    s->splitTwV4 = reinterpret_cast<float*>(at += splitVBytes);
    s->swaps = reinterpret_cast<ULONG*>(at + splitV4Bytes);
    s->swapCount = swapCount;
    const double pi = 3.14159265358979323846;
    float* tw = s->passTw;
    float* tw4 = s->passTw4;
    for (int h = firstPassH == 1 ? 4 : 2; 4 * h <= m; h *= 4) {
        tw = FillPassTwiddles(tw, h, 2);
        if (h >= 4) {
            tw4 = FillPassTwiddles(tw4, h, 4);
        }
    }
    for (int k = 0; k <= m / 2; ++k) {
        s->splitTw[2 * k] = static_cast<float>(std::cos(2.0 * pi * k / n));
        s->splitTw[2 * k + 1] = static_cast<float>(-std::sin(2.0 * pi * k / n));
    }
    for (int k = 1; 2 * k + 2 < m; k += 2) {
        float* v = s->splitTwV + 8 * ((k - 1) / 2);
        for (int j = 0; j < 2; ++j) {
            v[2 * j] = v[2 * j + 1] = s->splitTw[2 * (k + j)];
            v[2 * j + 4] = -s->splitTw[2 * (k + j) + 1];
            v[2 * j + 5] = s->splitTw[2 * (k + j) + 1];
        }
    }
    for (int k = 1; 2 * k + 6 < m; k += 4) {
        float* v = s->splitTwV4 + 16 * ((k - 1) / 4);
        for (int j = 0; j < 4; ++j) {
            v[2 * j] = v[2 * j + 1] = s->splitTw[2 * (k + j)];
            v[2 * j + 8] = -s->splitTw[2 * (k + j) + 1];
            v[2 * j + 9] = s->splitTw[2 * (k + j) + 1];
        }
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
