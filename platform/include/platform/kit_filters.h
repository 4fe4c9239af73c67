// The signal kit's FIR filters: single-rate and multirate filter states built in memory that the caller
// provides, and the filtering call.
//
// A multirate filter places each input sample at position upPhase of a group of upFactor samples (zeros
// elsewhere), filters that stream with the taps, and keeps the sample at position downPhase of every group of
// downFactor. One iteration consumes downFactor input samples and produces upFactor output samples. A
// single-rate filter is the case upFactor = downFactor = 1.
//
// Taps are in convolution order: pTaps[k] weights the sample k steps back. A delay line, when given, holds the
// filter's history, oldest sample first: tapsLen samples for a single-rate filter, (tapsLen + upFactor - 1) /
// upFactor for a multirate one; without one the history is zero.
//
// The state lives entirely inside the caller's buffer of the size the GetStateSize call answers (any alignment):
// building it allocates nothing and may run at DISPATCH_LEVEL, and the caller frees the buffer when it is done.
#pragma once

#include "platform/kit.h"

inline constexpr KitStatus KIT_ERR_FIR_LEN = -26;        // tapsLen below 1
inline constexpr KitStatus KIT_ERR_FIRMR_FACTOR = -28;   // an up or down factor below 1
inline constexpr KitStatus KIT_ERR_FIRMR_PHASE = -29;    // a phase outside [0, factor)

struct KitFIRState32f;

KitStatus KitFIRGetStateSize_32f(int tapsLen, int* pStateSize);
KitStatus KitFIRInit_32f(KitFIRState32f** ppState, const float* pTaps, int tapsLen, const float* pDlyLine,
                         UCHAR* pBuffer);

KitStatus KitFIRMRGetStateSize_32f(int tapsLen, int upFactor, int downFactor, int* pStateSize);
KitStatus KitFIRMRInit_32f(KitFIRState32f** ppState, const float* pTaps, int tapsLen, int upFactor, int upPhase,
                           int downFactor, int downPhase, const float* pDlyLine, UCHAR* pBuffer);

// Runs numIters iterations: numIters x downFactor samples from pSrc, numIters x upFactor samples to pDst. A
// single-rate filter may work in place (pSrc == pDst); otherwise the two must not overlap.
KitStatus KitFIR_32f(const float* pSrc, float* pDst, int numIters, KitFIRState32f* pState);

// A single-rate FIR state in memory the kit takes through its hooks (tapsLen taps, the delay line as for
// KitFIRInit_32f); freed by KitFIRFree_32f. *ppState is NULL on failure.
KitStatus KitFIRInitAlloc_32f(KitFIRState32f** ppState, const float* pTaps, int tapsLen, const float* pDlyLine);
KitStatus KitFIRFree_32f(KitFIRState32f* pState);

// IIR filters of order 1 to KIT_IIR_MAX_ORDER in direct form: pTaps holds b0..bN then a0..aN (2 (N + 1) floats,
// a0 not 0; every tap is divided by a0), and the filter computes
//     y[n] = b0 x[n] + ... + bN x[n-N] - a1 y[n-1] - ... - aN y[n-N].
// The state keeps its history from one run to the next; pDlyLine, when given, is its starting history
// (N floats of the transposed form), else it starts from rest. The state comes through the kit's memory hooks.
inline constexpr int KIT_IIR_MAX_ORDER = 16;
inline constexpr KitStatus KIT_ERR_IIR_ORDER = -25;  // an order outside [1, KIT_IIR_MAX_ORDER]
struct KitIIRState32f;
KitStatus KitIIRInitAlloc_32f(KitIIRState32f** ppState, const float* pTaps, int order, const float* pDlyLine);
KitStatus KitIIRFree_32f(KitIIRState32f* pState);
// len samples from pSrc to pDst (they may be the same buffer).
KitStatus KitIIR_32f(const float* pSrc, float* pDst, int len, KitIIRState32f* pState);
KitStatus KitIIR_32f_I(float* pSrcDst, int len, KitIIRState32f* pState);
// numChannels channels side by side, len samples each: channel c from ppSrc[c] to ppDst[c] (the same buffer or
// not overlapping) through ppStates[c]; every state of the same order (else KIT_ERR_IIR_ORDER). Each channel
// comes out bit for bit as KitIIR_32f would give it; only the time differs.
KitStatus KitIIRChannels_32f(const float* const* ppSrc, float* const* ppDst, int numChannels, int len,
                             KitIIRState32f* const* ppStates);
// The same walking each channel from its last sample to its first: ppDst[c][n] is the output of the step that
// took ppSrc[c][n] (as filtering the reversed channel and reversing the result would give, without the copies).
KitStatus KitIIRChannelsBackward_32f(const float* const* ppSrc, float* const* ppDst, int numChannels, int len,
                                     KitIIRState32f* const* ppStates);
