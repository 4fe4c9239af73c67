// The kit's IIR filters: direct form in its transposed second shape, taps normalised by a0, the state through
// the kit's memory hooks; one channel at a time or several side by side in SIMD registers.
#include <cstring>

#include <immintrin.h>

#include "platform/kit_filters.h"
#include "platform/kit_memory.h"
#include "kit_cpu.h"

struct KitIIRState32f {
    ULONG magic;
    int order;
    float b[KIT_IIR_MAX_ORDER + 1];
    float a[KIT_IIR_MAX_ORDER + 1];  // a[0] unused
    // The transposed form's history, each sum short of its term in the last output: z[k] + a[k + 1] yPrev is the
    // transposed form's own. z[order] stays 0.
    float z[KIT_IIR_MAX_ORDER + 1];
    float yPrev;  // the last output
};

namespace {
constexpr ULONG IIR_STATE_MAGIC = MakePoolTag('K', 'I', 'I', 'R');
}

KitStatus KitIIRInitAlloc_32f(KitIIRState32f** ppState, const float* pTaps, int order, const float* pDlyLine)
{
    if (ppState == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    *ppState = nullptr;
    if (pTaps == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    if (order < 1 || order > KIT_IIR_MAX_ORDER) {
        return KIT_ERR_IIR_ORDER;
    }
    const float a0 = pTaps[order + 1];
    if (a0 == 0.0f) {
        return KIT_ERR_DIV_BY_ZERO;
    }
    auto* s = static_cast<KitIIRState32f*>(KitInternalAlloc(sizeof(KitIIRState32f)));
    if (s == nullptr) {
        return KIT_ERR_MEM_ALLOC;
    }
    std::memset(s, 0, sizeof(*s));
    s->magic = IIR_STATE_MAGIC;
    s->order = order;
    for (int k = 0; k <= order; ++k) {
        s->b[k] = pTaps[k] / a0;
        s->a[k] = pTaps[order + 1 + k] / a0;
    }
    for (int k = 0; pDlyLine != nullptr && k < order; ++k) {
        s->z[k] = pDlyLine[k];
    }
    *ppState = s;
    return KIT_OK;
}

KitStatus KitIIRFree_32f(KitIIRState32f* pState)
{
    if (pState == nullptr) {
        return KIT_OK;
    }
    if (pState->magic != IIR_STATE_MAGIC) {
        return KIT_ERR_CONTEXT_MATCH;
    }
    pState->magic = 0;
    KitInternalFree(pState);
    return KIT_OK;
}

namespace {

// The filter runs on "lanes": one channel per lane of a register, W channels at once, every lane with its own
// taps and history. The same templates serve one channel in plain floats (W = 1), four in SSE registers and eight
// in AVX registers, and every lane does exactly the arithmetic of the plain form, so a channel's result is the
// same bit for bit whichever form ran it and however many channels ran beside it.

struct ScalarLanes {
    using V = float;
    static constexpr int W = 1;
    static V Add(V a, V b) { return a + b; }
    static V Sub(V a, V b) { return a - b; }
    static V Mul(V a, V b) { return a * b; }
    static V FromLanes(const float* l) { return l[0]; }
    static void ToLanes(V v, float* l) { l[0] = v; }
    static V Load(const float* p) { return *p; }
    static void Store(float* p, V v) { *p = v; }
    static void Transpose(V*) {}
};

struct SseLanes {
    using V = __m128;
    static constexpr int W = 4;
    static V Add(V a, V b) { return _mm_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V Mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V FromLanes(const float* l) { return _mm_loadu_ps(l); }
    static void ToLanes(V v, float* l) { _mm_storeu_ps(l, v); }
    static V Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, V v) { _mm_storeu_ps(p, v); }
    // Rows of four samples of four channels become rows of one sample of the four channels, and back.
    static void Transpose(V* r) { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }
};

#include "kit_iir_lanes.inc"

}  // namespace

#ifdef __clang__  // clang takes the target of a region this way
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
namespace avx {
namespace {
#include "kit_iir_lanes.inc"

struct AvxLanes {
    using V = __m256;
    static constexpr int W = 8;
    static V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V FromLanes(const float* l) { return _mm256_loadu_ps(l); }
    static void ToLanes(V v, float* l) { _mm256_storeu_ps(l, v); }
    static V Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static void Transpose(V* r)
    {
        const V t0 = _mm256_unpacklo_ps(r[0], r[1]);
        const V t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const V t2 = _mm256_unpacklo_ps(r[2], r[3]);
        const V t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const V t4 = _mm256_unpacklo_ps(r[4], r[5]);
        const V t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const V t6 = _mm256_unpacklo_ps(r[6], r[7]);
        const V t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const V s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const V s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const V s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const V s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const V s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const V s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const V s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const V s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
        r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
        r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
        r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
        r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
        r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
        r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
        r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
    }
};

}  // namespace

template <bool Backward>
void RunLanes8(const float* const* src, float* const* dst, int count, int len, KitIIRState32f* const* st)
{
    RunLanesAnyOrder<AvxLanes, Backward>(src, dst, count, len, st);
}

}  // namespace avx
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

KitStatus CheckState(const KitIIRState32f* pState)
{
    if (pState == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    return pState->magic == IIR_STATE_MAGIC ? KIT_OK : KIT_ERR_CONTEXT_MATCH;
}

}  // namespace

KitStatus KitIIR_32f(const float* pSrc, float* pDst, int len, KitIIRState32f* pState)
{
    if (pSrc == nullptr || pDst == nullptr || pState == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    if (CheckState(pState) != KIT_OK) {
        return KIT_ERR_CONTEXT_MATCH;
    }
    if (len <= 0) {
        return KIT_ERR_SIZE;
    }
    RunLanesAnyOrder<ScalarLanes, false>(&pSrc, &pDst, 1, len, &pState);
    return KIT_OK;
}

KitStatus KitIIR_32f_I(float* pSrcDst, int len, KitIIRState32f* pState) { return KitIIR_32f(pSrcDst, pSrcDst, len, pState); }

namespace {

template <bool Backward>
KitStatus RunChannels(const float* const* ppSrc, float* const* ppDst, int numChannels, int len,
                      KitIIRState32f* const* ppStates)
{
    if (ppSrc == nullptr || ppDst == nullptr || ppStates == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    if (numChannels < 1) {
        return KIT_ERR_SIZE;
    }
    for (int c = 0; c < numChannels; ++c) {
        if (ppSrc[c] == nullptr || ppDst[c] == nullptr) {
            return KIT_ERR_NULL_PTR;
        }
        const KitStatus st = CheckState(ppStates[c]);
        if (st != KIT_OK) {
            return st;
        }
        if (ppStates[c]->order != ppStates[0]->order) {
            return KIT_ERR_IIR_ORDER;
        }
    }
    if (len <= 0) {
        return KIT_ERR_SIZE;
    }
    // Eight channels to a register where the processor has AVX, four otherwise; a lone channel alone.
    int c = 0;
    while (c < numChannels) {
        const int left = numChannels - c;
        int n;
        if (left > 4 && KitCpuHasAvx()) {
            n = left < 8 ? left : 8;
            avx::RunLanes8<Backward>(ppSrc + c, ppDst + c, n, len, ppStates + c);
        } else if (left > 1) {
            n = left < 4 ? left : 4;
            RunLanesAnyOrder<SseLanes, Backward>(ppSrc + c, ppDst + c, n, len, ppStates + c);
        } else {
            n = 1;
            RunLanesAnyOrder<ScalarLanes, Backward>(ppSrc + c, ppDst + c, n, len, ppStates + c);
        }
        c += n;
    }
    return KIT_OK;
}

}  // namespace

KitStatus KitIIRChannels_32f(const float* const* ppSrc, float* const* ppDst, int numChannels, int len,
                             KitIIRState32f* const* ppStates)
{
    return RunChannels<false>(ppSrc, ppDst, numChannels, len, ppStates);
}

KitStatus KitIIRChannelsBackward_32f(const float* const* ppSrc, float* const* ppDst, int numChannels, int len,
                                     KitIIRState32f* const* ppStates)
{
    return RunChannels<true>(ppSrc, ppDst, numChannels, len, ppStates);
}
