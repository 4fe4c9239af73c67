// Software processing on stream chunks.
#include "function/stream_planes.h"

#include "dsp/pow_base.h"
#include "function/node_kinds.h"
#include "platform/kit.h"

BOOLEAN IsPcmStream(const WAVEFORMATEXTENSIBLE* format)
{
    // A NULL format counts as not PCM.
    return format != nullptr && WaveFormatDataTag(*format) == WAVE_FORMAT_PCM;
}

ULONG StreamPlaneCount(const WAVEFORMATEXTENSIBLE* format)
{
    const ULONG channels = format->Format.nChannels;
    // A 6-channel format gives 6 planes, a 10-channel one 8, the most the plane array holds.
    return channels < STREAM_PLANE_COUNT ? channels : STREAM_PLANE_COUNT;
}

void SilenceStream(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames)
{
    if (format == nullptr || data == nullptr) {
        return;
    }
    if (IsPcmStream(format)) {
        float* const* planes = static_cast<float* const*>(data);
        for (ULONG i = 0; i < StreamPlaneCount(format); ++i) {
            KitZero_32f(planes[i], static_cast<int>(frames));
        }
        return;
    }
    // For other formats frames counts blocks of nBlockAlign bytes: 256 frames of 4-byte blocks
    // zero 1024 bytes.
    RtlZeroMemory(data, static_cast<SIZE_T>(frames) * format->Format.nBlockAlign);
}

void ScaleStreamPlanes(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames, const float* gains,
                       ULONG gainCount)
{
    if (data == nullptr || gains == nullptr || !IsPcmStream(format)) {
        return;
    }
    float* const* planes = static_cast<float* const*>(data);
    // Gains beyond the plane count, and planes beyond gainCount, are left alone: 2 gains on 6
    // planes scale planes 0 and 1 only.
    const ULONG count = StreamPlaneCount(format) < gainCount ? StreamPlaneCount(format) : gainCount;
    for (ULONG i = 0; i < count; ++i) {
        KitMulC_32f_I(gains[i], planes[i], static_cast<int>(frames));
    }
}

void ScaleAllStreamPlanes(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames, float gain)
{
    // Eight equal gains, one for each plane the array can hold, so the smaller count is always the
    // format's plane count.
    const float gains[STREAM_PLANE_COUNT] = {gain, gain, gain, gain, gain, gain, gain, gain};
    ScaleStreamPlanes(format, data, frames, gains, STREAM_PLANE_COUNT);
}

float LevelToGain(LONG level)
{
    // Silence returns 0 before any conversion, so it never goes through the power.
    if (IsLevelSilence(level)) {
        return 0.0f;
    }
    // A level of -6 dB gives 10^(-0.3), about 0.501; 0 dB gives exactly 1.
    return PowBase(10.0f, static_cast<float>(LevelToDecibels(level)) / 20.0f);
}
