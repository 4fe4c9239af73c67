// The signal kit's real FFT and the operations on its packed spectra.
//
// A real transform of N = 2^order samples gives N / 2 + 1 complex bins; the packed layout stores them in N
// floats: R0, R1, I1, R2, I2, ..., R(N/2-1), I(N/2-1), R(N/2) (the imaginary parts of bins 0 and N/2 are zero and
// left out). The forward transform is X[k] = sum x[n] e^(-2 pi i k n / N); the inverse is its conjugate sum,
// scaled as the set-up's flag says.
//
// A set-up is made once (its tables come through the kit's memory hooks) and is read-only afterwards: any number
// of transforms may run on it at once, at any IRQL up to DISPATCH_LEVEL, and none of them allocates. The work
// buffer argument may be NULL: the transforms need none.
#pragma once

#include "platform/kit.h"

inline constexpr KitStatus KIT_ERR_FFT_ORDER = -15;    // an order outside [KIT_FFT_MIN_ORDER, KIT_FFT_MAX_ORDER]
inline constexpr KitStatus KIT_ERR_FFT_FLAG = -16;     // a scaling flag the kit does not know

// Scaling of a set-up's two directions.
inline constexpr int KIT_FFT_DIV_FWD_BY_N = 1;  // forward scaled by 1/N, inverse unscaled
inline constexpr int KIT_FFT_DIV_INV_BY_N = 2;  // forward unscaled, inverse scaled by 1/N
inline constexpr int KIT_FFT_DIV_BY_SQRTN = 4;  // both scaled by 1/sqrt(N)
inline constexpr int KIT_FFT_NODIV_BY_ANY = 8;  // neither scaled

inline constexpr int KIT_FFT_MIN_ORDER = 1;
inline constexpr int KIT_FFT_MAX_ORDER = 16;

struct KitFFTSpec_R_32f;

// Makes the set-up of a real transform of 2^order samples; *ppSpec is NULL on failure.
KitStatus KitFFTInitAlloc_R_32f(KitFFTSpec_R_32f** ppSpec, int order, int flag);
// Frees a set-up (NULL is allowed).
KitStatus KitFFTFree_R_32f(KitFFTSpec_R_32f* pSpec);

// N real samples to the packed spectrum, and back; in place or from one buffer to another (not overlapping).
KitStatus KitFFTFwd_RToPack_32f(const float* pSrc, float* pDst, const KitFFTSpec_R_32f* pSpec, UCHAR* pBuffer);
KitStatus KitFFTFwd_RToPack_32f_I(float* pSrcDst, const KitFFTSpec_R_32f* pSpec, UCHAR* pBuffer);
KitStatus KitFFTInv_PackToR_32f(const float* pSrc, float* pDst, const KitFFTSpec_R_32f* pSpec, UCHAR* pBuffer);
KitStatus KitFFTInv_PackToR_32f_I(float* pSrcDst, const KitFFTSpec_R_32f* pSpec, UCHAR* pBuffer);

// Bin-by-bin products of two packed spectra of len floats (len even, at least 2):
// pDst = pSrc1 x pSrc2; pSrcDst = pSrc x pSrcDst; pSrcDst += pSrc1 x pSrc2.
KitStatus KitMulPack_32f(const float* pSrc1, const float* pSrc2, float* pDst, int len);
KitStatus KitMulPack_32f_I(const float* pSrc, float* pSrcDst, int len);
KitStatus KitAddProductPack_32f(const float* pSrc1, const float* pSrc2, float* pSrcDst, int len);
