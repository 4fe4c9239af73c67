// The kit's IIR filters: direct form in its transposed second shape, taps normalised by a0, the state through
// the kit's memory hooks.
#include <cstring>

#include "platform/kit_filters.h"
#include "platform/kit_memory.h"

struct KitIIRState32f {
    ULONG magic;
    int order;
    float b[KIT_IIR_MAX_ORDER + 1];
    float a[KIT_IIR_MAX_ORDER + 1];  // a[0] unused
    float z[KIT_IIR_MAX_ORDER + 1];  // z[order] stays 0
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

KitStatus KitIIR_32f(const float* pSrc, float* pDst, int len, KitIIRState32f* pState)
{
    if (pSrc == nullptr || pDst == nullptr || pState == nullptr) {
        return KIT_ERR_NULL_PTR;
    }
    if (pState->magic != IIR_STATE_MAGIC) {
        return KIT_ERR_CONTEXT_MATCH;
    }
    if (len <= 0) {
        return KIT_ERR_SIZE;
    }
    const int order = pState->order;
    float* z = pState->z;
    const float* b = pState->b;
    const float* a = pState->a;
    for (int n = 0; n < len; ++n) {
        const float x = pSrc[n];
        const float y = b[0] * x + z[0];
        for (int k = 0; k < order; ++k) {
            z[k] = b[k + 1] * x - a[k + 1] * y + z[k + 1];
        }
        pDst[n] = y;
    }
    return KIT_OK;
}

KitStatus KitIIR_32f_I(float* pSrcDst, int len, KitIIRState32f* pState) { return KitIIR_32f(pSrcDst, pSrcDst, len, pState); }
