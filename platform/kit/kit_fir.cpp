// The kit's FIR filters, single-rate and multirate, with their state inside the caller's buffer.
//
// Layout of a state (from the first 16-byte boundary of the buffer): the header, the taps, the history as a
// doubled ring of dlyLen samples, each sample written at slot s and s + dlyLen so that the last dlyLen samples
// always lie contiguous below the newest one, then the taps in reverse order, so that a single-rate output is
// one forward dot product of them with that window.
#include "platform/kit_filters.h"

#include "platform/kit_memory.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <xmmintrin.h>

struct KitFIRState32f {
    ULONG magic;
    int tapsLen;
    int upFactor;
    int upPhase;
    int downFactor;
    int downPhase;
    int dlyLen;
    int dlyIndex;  // slot of the newest sample
    void* block;   // the hooks' block of a state made by KitFIRInitAlloc_32f, else NULL
};

namespace {

constexpr ULONG FIR_STATE_MAGIC = MakePoolTag('K', 'F', 'I', 'R');
constexpr size_t STATE_ALIGN = 16;
constexpr size_t HEADER_BYTES = (sizeof(KitFIRState32f) + STATE_ALIGN - 1) / STATE_ALIGN * STATE_ALIGN;
// Bounds every length so that the sizes below stay far inside an int.
constexpr int MAX_TAPS = 1 << 20;
constexpr int MAX_FACTOR = 1 << 16;

float* Taps(KitFIRState32f* s) { return reinterpret_cast<float*>(reinterpret_cast<UCHAR*>(s) + HEADER_BYTES); }
float* History(KitFIRState32f* s) { return Taps(s) + s->tapsLen; }
float* ReversedTaps(KitFIRState32f* s) { return History(s) + 2 * s->dlyLen; }

KitStatus CheckShape(int tapsLen, int upFactor, int downFactor)
{
    if (tapsLen < 1) {
        return KIT_ERR_FIR_LEN;
    }
    if (upFactor < 1 || downFactor < 1) {
        return KIT_ERR_FIRMR_FACTOR;
    }
    if (tapsLen > MAX_TAPS || upFactor > MAX_FACTOR || downFactor > MAX_FACTOR) {
        return KIT_ERR_SIZE;
    }
    return KIT_OK;
}

int HistoryLength(int tapsLen, int upFactor) { return (tapsLen + upFactor - 1) / upFactor; }

int StateSize(int tapsLen, int upFactor)
{
    size_t bytes = STATE_ALIGN - 1 + HEADER_BYTES + sizeof(float) * (2 * static_cast<size_t>(tapsLen) +
                                                                       2 * static_cast<size_t>(HistoryLength(tapsLen, upFactor)));
    return static_cast<int>(bytes);
}

void Push(KitFIRState32f* s, float x)
{
    float* h = History(s);
    s->dlyIndex = s->dlyIndex + 1 == s->dlyLen ? 0 : s->dlyIndex + 1;
    h[s->dlyIndex] = x;
    h[s->dlyIndex + s->dlyLen] = x;
}

// A single-rate output: the reversed taps against the last tapsLen samples, oldest first.
float DotWindow(KitFIRState32f* s)
{
    const int n = s->tapsLen;
    const float* rt = ReversedTaps(s);
    const float* w = History(s) + s->dlyIndex + s->dlyLen - (n - 1);
    __m128 acc0 = _mm_setzero_ps();
    __m128 acc1 = _mm_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(rt + i), _mm_loadu_ps(w + i)));
        acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(rt + i + 4), _mm_loadu_ps(w + i + 4)));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_add_ps(acc0, acc1));
    float acc = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) {
        acc += rt[i] * w[i];
    }
    return acc;
}

// One output: the taps at k0, k0 + U, k0 + 2U, ... against the newest sample and those before it.
float Output(KitFIRState32f* s, int k0)
{
    if (s->upFactor == 1) {
        return DotWindow(s);
    }
    const float* taps = Taps(s);
    const float* newest = History(s) + s->dlyIndex + s->dlyLen;
    float acc = 0.0f;
    int t = 0;
    for (int k = k0; k < s->tapsLen; k += s->upFactor, ++t) {
        acc += taps[k] * newest[-t];
    }
    return acc;
}

}  // namespace

KitStatus KitFIRMRGetStateSize_32f(int tapsLen, int upFactor, int downFactor, int* pStateSize)
{
    if (pStateSize == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    KitStatus st = CheckShape(tapsLen, upFactor, downFactor);
    if (st != KIT_OK) {
        return st;
    }
    *pStateSize = StateSize(tapsLen, upFactor);
    return KIT_OK;
}

KitStatus KitFIRGetStateSize_32f(int tapsLen, int* pStateSize) { return KitFIRMRGetStateSize_32f(tapsLen, 1, 1, pStateSize); }

KitStatus KitFIRMRInit_32f(KitFIRState32f** ppState, const float* pTaps, int tapsLen, int upFactor, int upPhase,
                           int downFactor, int downPhase, const float* pDlyLine, UCHAR* pBuffer)
{
    if (ppState == nullptr || pTaps == nullptr || pBuffer == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    KitStatus st = CheckShape(tapsLen, upFactor, downFactor);
    if (st != KIT_OK) {
        return st;
    }
    if (upPhase < 0 || upPhase >= upFactor || downPhase < 0 || downPhase >= downFactor) {
        return KIT_ERR_FIRMR_PHASE;
    }
    uintptr_t at = (reinterpret_cast<uintptr_t>(pBuffer) + STATE_ALIGN - 1) & ~static_cast<uintptr_t>(STATE_ALIGN - 1);
    auto* s = reinterpret_cast<KitFIRState32f*>(at);
    s->magic = FIR_STATE_MAGIC;
    s->tapsLen = tapsLen;
    s->upFactor = upFactor;
    s->upPhase = upPhase;
    s->downFactor = downFactor;
    s->downPhase = downPhase;
    s->dlyLen = HistoryLength(tapsLen, upFactor);
    std::memcpy(Taps(s), pTaps, sizeof(float) * static_cast<size_t>(tapsLen));
    for (int k = 0; k < tapsLen; ++k) {
        ReversedTaps(s)[k] = pTaps[tapsLen - 1 - k];
    }
    float* h = History(s);
    for (int i = 0; i < s->dlyLen; ++i) {
        float x = pDlyLine != nullptr ? pDlyLine[i] : 0.0f;
        h[i] = x;
        h[i + s->dlyLen] = x;
    }
    s->dlyIndex = s->dlyLen - 1;
    s->block = nullptr;
    *ppState = s;
    return KIT_OK;
}

KitStatus KitFIRInit_32f(KitFIRState32f** ppState, const float* pTaps, int tapsLen, const float* pDlyLine,
                         UCHAR* pBuffer)
{
    return KitFIRMRInit_32f(ppState, pTaps, tapsLen, 1, 0, 1, 0, pDlyLine, pBuffer);
}

KitStatus KitFIR_32f(const float* pSrc, float* pDst, int numIters, KitFIRState32f* pState)
{
    if (pSrc == nullptr || pDst == nullptr || pState == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    if (pState->magic != FIR_STATE_MAGIC) {
        return KIT_ERR_CONTEXT_MATCH;
    }
    if (numIters < 0 || static_cast<long long>(numIters) * pState->downFactor > INT_MAX ||
        static_cast<long long>(numIters) * pState->upFactor > INT_MAX) {
        return KIT_ERR_SIZE;
    }
    const int U = pState->upFactor;
    const int D = pState->downFactor;
    for (int it = 0; it < numIters; ++it) {
        // Within one iteration, output j sits at position m = j * D + downPhase of the upsampled stream and the
        // input sample i at i * U + upPhase; each output needs every input up to floor((m - upPhase) / U).
        int pushed = 0;
        for (int j = 0; j < U; ++j) {
            int m = j * D + pState->downPhase - pState->upPhase;
            int newest = m >= 0 ? m / U : -1;
            while (pushed <= newest) {
                Push(pState, pSrc[pushed++]);
            }
            // Read before the write: a single-rate filter works in place.
            float y = Output(pState, m - newest * U);
            pDst[j] = y;
        }
        while (pushed < D) {
            Push(pState, pSrc[pushed++]);
        }
        pSrc += D;
        pDst += U;
    }
    return KIT_OK;
}

KitStatus KitFIRInitAlloc_32f(KitFIRState32f** ppState, const float* pTaps, int tapsLen, const float* pDlyLine)
{
    if (ppState == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    *ppState = nullptr;
    int size = 0;
    KitStatus st = KitFIRGetStateSize_32f(tapsLen, &size);
    if (st == KIT_OK && pTaps == nullptr) {
        st = KIT_ERR_NULL_PTR;
    }
    if (st != KIT_OK) {
        return st;
    }
    auto* block = static_cast<UCHAR*>(KitInternalAlloc(static_cast<SIZE_T>(size)));
    if (block == nullptr) {
        return KIT_ERR_MEM_ALLOC;
    }
    KitFIRState32f* s = nullptr;
    st = KitFIRInit_32f(&s, pTaps, tapsLen, pDlyLine, block);
    if (st != KIT_OK) {
        KitInternalFree(block);
        return st;
    }
    s->block = block;
    *ppState = s;
    return KIT_OK;
}

KitStatus KitFIRFree_32f(KitFIRState32f* pState)
{
    if (pState == nullptr) {
        return KIT_OK;
    }
    if (pState->magic != FIR_STATE_MAGIC || pState->block == nullptr) {
        return KIT_ERR_CONTEXT_MATCH;
    }
    pState->magic = 0;
    KitInternalFree(pState->block);
    return KIT_OK;
}
