// CChannelConversion: the stereo down-mix routine of the dry effect path, and the object that the stream
// converter's first stage keeps its two float formats in.
#pragma once

#include "platform/kernel.h"
#include "platform/mmreg.h"

// The most channels the software processing handles: the planes of the stream's processing chain and of the
// converter's stages.
inline constexpr ULONG MAX_SOFTWARE_DSP_PROCESS_CHANNELS = 8;
// Objects of the converter and its stages.
inline constexpr ULONG DSP_OBJECT_TAG = MakePoolTag('D', 'S', 'P', 'S');

class CChannelConversion : public PoolObject {
public:
    CChannelConversion();
    ~CChannelConversion();

    // FALSE when already initialised.
    BOOL Init();
    // Both formats must be IEEE float with at most MAX_SOFTWARE_DSP_PROCESS_CHANNELS channels; keeps copies.
    BOOL SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat);

    // Mixes ulFromChannels planes down to the first two, in place; every other plane is left as it was. Only a
    // stereo target is mixed; other targets, a frame count of 0 or equal channel counts change nothing.
    static void Process(float** ppPlanes, ULONG ulFromChannels, ULONG ulToChannels, ULONG ulFrames, UCHAR bPlain);

    const WAVEFORMATEXTENSIBLE& GetInFormat() const { return m_InFormat; }
    const WAVEFORMATEXTENSIBLE& GetOutFormat() const { return m_OutFormat; }

private:
    WAVEFORMATEXTENSIBLE m_InFormat;
    WAVEFORMATEXTENSIBLE m_OutFormat;
    UCHAR m_bInitialized;
};
