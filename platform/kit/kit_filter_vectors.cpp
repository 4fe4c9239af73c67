// The kit's vector calls that go with its filters: clearing and scaling a float vector.
#include "platform/kit_filters.h"

KitStatus KitZero32f(float* pDst, int len)
{
    if (pDst == nullptr) {
        return kitStsNullPtrErr;
    }
    if (len < 1) {
        return kitStsSizeErr;
    }
    for (int i = 0; i < len; ++i) {
        pDst[i] = 0.0f;
    }
    return kitStsNoErr;
}

KitStatus KitMulC32f_I(float val, float* pSrcDst, int len)
{
    if (pSrcDst == nullptr) {
        return kitStsNullPtrErr;
    }
    if (len < 1) {
        return kitStsSizeErr;
    }
    for (int i = 0; i < len; ++i) {
        pSrcDst[i] *= val;
    }
    return kitStsNoErr;
}
