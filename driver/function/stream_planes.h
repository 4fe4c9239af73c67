// What the software stream nodes do to a chunk of the stream: the PCM test, silencing PCM planes or raw bytes,
// scaling planes by per-channel gains, and the linear gain of a level. Resident code, callable at DISPATCH_LEVEL.
#pragma once

#include "platform/kernel.h"
#include "platform/mmreg.h"

// Planes the processing chain hands over at most.
inline constexpr ULONG STREAM_PLANE_COUNT = 8;

// PCM: WAVE_FORMAT_PCM, or WAVE_FORMAT_EXTENSIBLE whose SubFormat begins with the 16-bit word 1. The data of a PCM
// chunk is an array of plane pointers, that of any other format the raw interleaved bytes.
BOOLEAN IsPcmStream(const WAVEFORMATEXTENSIBLE* format);

// The planes of a PCM chunk that a node may touch: nChannels, but never more than the array holds.
ULONG StreamPlaneCount(const WAVEFORMATEXTENSIBLE* format);

// Silences a chunk: every PCM plane zeroed, or frames x nBlockAlign raw bytes zeroed. No data: nothing.
void SilenceStream(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames);

// Multiplies plane i of a PCM chunk by gains[i] for i below the smaller of the plane count and gainCount.
// Any other format, or no data: nothing.
void ScaleStreamPlanes(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames, const float* gains,
                       ULONG gainCount);

// Multiplies every plane of a PCM chunk by one factor.
void ScaleAllStreamPlanes(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames, float gain);

// The linear factor of a level (16.16 dB): 10^(dB / 20); silence gives 0.
float LevelToGain(LONG level);
