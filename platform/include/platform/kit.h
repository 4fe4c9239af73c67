// The signal-processing kit: vector operations on float and integer sample buffers, the conversions between
// integer PCM and float, interleaving, and the floating-point state around a processing pass.
// Every operation takes no lock, allocates nothing and may run at any IRQL up to DISPATCH_LEVEL.
#pragma once

#include "platform/types.h"

// Result of a kit operation: KIT_OK, or a negative error.
using KitStatus = int;
inline constexpr KitStatus KIT_OK = 0;
inline constexpr KitStatus KIT_ERR_NULL_PTR = -8;
inline constexpr KitStatus KIT_ERR_SIZE = -6;
inline constexpr KitStatus KIT_ERR_CHANNELS = -53;
inline constexpr KitStatus KIT_ERR_DIV_BY_ZERO = -10;
inline constexpr KitStatus KIT_ERR_MEM_ALLOC = -9;  // the kit's memory hooks gave no block
inline constexpr KitStatus KIT_ERR_CONTEXT_MATCH = -17;  // the pointer does not hold the kit object it must

// The most planes the interleave and de-interleave operations handle.
inline constexpr int KIT_MAX_PLANES = 8;

// Vector operations on floats.
KitStatus KitZero_32f(float* dst, int len);
KitStatus KitSet_32f(float value, float* dst, int len);
KitStatus KitCopy_32f(const float* src, float* dst, int len);
KitStatus KitMax_32f(const float* src, int len, float* max);
KitStatus KitMin_32f(const float* src, int len, float* min);
KitStatus KitAbs_32f_I(float* srcDst, int len);
KitStatus KitMulC_32f(const float* src, float value, float* dst, int len);
KitStatus KitMulC_32f_I(float value, float* srcDst, int len);
KitStatus KitDivC_32f_I(float value, float* srcDst, int len);
// dst = src1 + src2; dst = src1 - src2 (src1 minus src2); srcDst += src; srcDst += src x value.
KitStatus KitAdd_32f(const float* src1, const float* src2, float* dst, int len);
KitStatus KitSub_32f(const float* src1, const float* src2, float* dst, int len);
KitStatus KitAdd_32f_I(const float* src, float* srcDst, int len);
KitStatus KitAddProductC_32f(const float* src, float value, float* srcDst, int len);
// dst[i] = src[len - 1 - i]; in place when src == dst.
KitStatus KitFlip_32f(const float* src, float* dst, int len);
// dst[i] = src1[i] raised to src2[i], to the float's last bit (a result too small for a float is 0).
KitStatus KitPow_32f(const float* src1, const float* src2, float* dst, int len);

// Integer-factor sample-rate steps without filtering. Up: each source sample lands at position *phase of a group
// of `factor` output samples, zeros elsewhere (srcLen x factor samples). Down: the sample at position *phase of
// each group of `factor` source samples is kept, the count of kept ones going to *dstLen. Both keep the phase in
// *phase for the next call (phase in [0, factor)).
inline constexpr KitStatus KIT_ERR_SAMPLE_FACTOR = -31;  // a factor below 1
inline constexpr KitStatus KIT_ERR_SAMPLE_PHASE = -32;   // a phase outside [0, factor)
KitStatus KitSampleUp_32f(const float* src, int srcLen, float* dst, int* dstLen, int factor, int* phase);
KitStatus KitSampleDown_32f(const float* src, int srcLen, float* dst, int* dstLen, int factor, int* phase);

// Integer to float: dst = src x scale. The 24-bit source is packed three-byte little-endian signed samples.
KitStatus KitConvert_16s32f_Scale(const SHORT* src, float* dst, int len, float scale);
KitStatus KitConvert_24s32f(const UCHAR* src, float* dst, int len);
KitStatus KitConvert_32s32f_Scale(const LONG* src, float* dst, int len, float scale);

// Float to integer: src x scale, truncated toward zero and saturated to the target width; NaN becomes 0.
KitStatus KitConvert_32f16s_Scale(const float* src, SHORT* dst, int len, float scale);
KitStatus KitConvert_32f24s_Scale(const float* src, UCHAR* dst, int len, float scale);
KitStatus KitConvert_32f32s_Scale(const float* src, LONG* dst, int len, float scale);

// Interleaved frames of `channels` floats to `channels` planes, and back; channels 1 to KIT_MAX_PLANES.
KitStatus KitDeinterleave_32f(const float* src, int channels, int frames, float* const* dst);
KitStatus KitInterleave_32f(const float* const* src, int channels, int frames, float* dst);

// Interleaved PCM frames straight to `channels` planes, and planes straight to interleaved PCM, in one pass: the
// same results as the conversion above followed by KitDeinterleave_32f, and as KitInterleave_32f followed by the
// conversion. The 24-bit form scales as the others do (dst = src x scale).
KitStatus KitConvertDeinterleave_16s32f_Scale(const SHORT* src, int channels, int frames, float scale,
                                              float* const* dst);
KitStatus KitConvertDeinterleave_24s32f_Scale(const UCHAR* src, int channels, int frames, float scale,
                                              float* const* dst);
KitStatus KitConvertDeinterleave_32s32f_Scale(const LONG* src, int channels, int frames, float scale,
                                              float* const* dst);
KitStatus KitInterleaveConvert_32f16s_Scale(const float* const* src, int channels, int frames, float scale,
                                            SHORT* dst);
KitStatus KitInterleaveConvert_32f24s_Scale(const float* const* src, int channels, int frames, float scale,
                                            UCHAR* dst);
KitStatus KitInterleaveConvert_32f32s_Scale(const float* const* src, int channels, int frames, float scale,
                                            LONG* dst);

// The instruction set the conversions and (de)interleaving above run on ("sse2" or "avx2"), for the benchmarks to
// show.
const char* KitConversionPath();

// The floating-point state of the calling thread (the SSE control and status word).
ULONG KitGetFloatState();
void KitSetFloatState(ULONG state);

// Bits of the floating-point state.
inline constexpr ULONG KIT_FLOAT_FLUSH_TO_ZERO = 0x8000;
inline constexpr ULONG KIT_FLOAT_ROUNDING_MASK = 0x6000;  // cleared: round to nearest

// A processing pass runs with flush-to-zero and round-to-nearest: KitEnterProcessingState sets both and returns
// the caller's state, which KitLeaveProcessingState puts back whole (with the exception flags the pass raised
// cleared again). Both run once per pass, so they are the instructions themselves; a state that is already the
// pass's is not loaded again.
inline ULONG KitEnterProcessingState()
{
    const ULONG saved = __builtin_ia32_stmxcsr();
    const ULONG pass = (saved | KIT_FLOAT_FLUSH_TO_ZERO) & ~KIT_FLOAT_ROUNDING_MASK;
    if (pass != saved) {
        __builtin_ia32_ldmxcsr(pass);
    }
    return saved;
}
inline void KitLeaveProcessingState(ULONG saved) { __builtin_ia32_ldmxcsr(saved); }
