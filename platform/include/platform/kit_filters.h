// The signal kit's FIR filters: single-rate and multirate filter states built in memory that the caller
// provides, the filtering call, and the two vector calls the rate converters use with them.
//
// A multirate filter places each input sample at position upPhase of a group of upFactor samples (zeros
// elsewhere), filters that stream with the taps, and keeps the sample at position downPhase of every group of
// downFactor. One iteration consumes downFactor input
// samples and produces upFactor output samples. A single-rate filter is the case upFactor = downFactor = 1.
//
// Taps are in convolution order: pTaps[k] weights the sample k steps back. A delay line, when given, holds the
// filter's history, oldest sample first: tapsLen samples for a single-rate filter, (tapsLen + upFactor - 1) /
// upFactor for a multirate one; without one the history is zero.
//
// The state lives entirely inside the caller's buffer of the size the GetStateSize call answers (any alignment):
// building it allocates nothing and may run at DISPATCH_LEVEL, and the caller frees the buffer when it is done.
#pragma once

#include "platform/types.h"

enum KitStatus : int {
    kitStsNoErr = 0,
    kitStsNullPtrErr = -1,
    kitStsSizeErr = -2,          // a length or count out of range
    kitStsFIRLenErr = -3,        // tapsLen below 1
    kitStsFIRMRFactorErr = -4,   // an up or down factor below 1
    kitStsFIRMRPhaseErr = -5,    // a phase outside [0, factor)
    kitStsContextMatchErr = -6,  // the state pointer does not hold a filter state
};

struct KitFIRState32f;

KitStatus KitFIRGetStateSize32f(int tapsLen, int* pStateSize);
KitStatus KitFIRInit32f(KitFIRState32f** ppState, const float* pTaps, int tapsLen, const float* pDlyLine,
                        UCHAR* pBuffer);

KitStatus KitFIRMRGetStateSize32f(int tapsLen, int upFactor, int downFactor, int* pStateSize);
KitStatus KitFIRMRInit32f(KitFIRState32f** ppState, const float* pTaps, int tapsLen, int upFactor, int upPhase,
                          int downFactor, int downPhase, const float* pDlyLine, UCHAR* pBuffer);

// Runs numIters iterations: numIters x downFactor samples from pSrc, numIters x upFactor samples to pDst. A
// single-rate filter may work in place (pSrc == pDst); otherwise the two must not overlap.
KitStatus KitFIR32f(const float* pSrc, float* pDst, int numIters, KitFIRState32f* pState);

// Vector calls.
KitStatus KitZero32f(float* pDst, int len);
KitStatus KitMulC32f_I(float val, float* pSrcDst, int len);
