/*
 * Keeps the two IEEE-float formats of the converter's first stage and mixes planar float audio
 * down to stereo in place. SetFormat accepts only float formats within the channel limit and
 * stores copies for the getters; Init only sets a one-time flag. Process is static and uses no
 * stored state: for 8, 6 or 4 source channels it adds the extra planes into planes 0 and 1, and it
 * leaves any other count untouched.
 */
#include "dsp/channel_conversion.h"

namespace {
// About 1/sqrt(2), a -3 dB gain for the centre plane.
constexpr float CENTRE_GAIN = 0.707f;
}

CChannelConversion::CChannelConversion()
{
    RtlZeroMemory(&m_InFormat, sizeof m_InFormat);
    RtlZeroMemory(&m_OutFormat, sizeof m_OutFormat);
    m_bInitialized = 0;
}

CChannelConversion::~CChannelConversion() = default;

BOOL CChannelConversion::Init()
{
    // Only the first call succeeds; the flag is never cleared.
    if (m_bInitialized != 0) {
        return FALSE;
    }
    m_bInitialized = 1;
    return TRUE;
}

BOOL CChannelConversion::SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat)
{
    static const char* const self = "CChannelConversion::SetFormat";
    if (InFormat == nullptr || OutFormat == nullptr) {
        return FALSE;
    }
    if (WaveFormatDataTag(*InFormat) != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Tag not WAVE_FORMAT_IEEE_FLOAT\n", self);
        return FALSE;
    }
    if (WaveFormatDataTag(*OutFormat) != WAVE_FORMAT_IEEE_FLOAT) {
        DbgPrint("%s Output Tag not WAVE_FORMAT_IEEE_FLOAT\n", self);
        return FALSE;
    }
    if (InFormat->Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS ||
        OutFormat->Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", self);
        return FALSE;
    }
    m_InFormat = *InFormat;
    m_OutFormat = *OutFormat;
    return TRUE;
}

void CChannelConversion::Process(float** ppPlanes, ULONG ulFromChannels, ULONG ulToChannels, ULONG ulFrames,
                                 UCHAR bPlain)
{
    UNREFERENCED_PARAMETER(bPlain);
    // A stereo target with a different source count is the only case mixed.
    if (ppPlanes == nullptr || ulFrames == 0 || ulFromChannels == ulToChannels || ulToChannels != 2) {
        return;
    }
    float* l = ppPlanes[0];
    float* r = ppPlanes[1];
    switch (ulFromChannels) {
    case 8:
        // L, R, C, LFE, SL, SR, BL, BR.
        for (ULONG i = 0; i < ulFrames; ++i) {
            // With C at 0.5 and LFE at 0.1, the shared term is 0.707 × 0.5 + 0.1 = 0.4535, added
            // to both sides.
            float common = CENTRE_GAIN * ppPlanes[2][i] + ppPlanes[3][i];
            l[i] = l[i] + common + ppPlanes[4][i] + ppPlanes[6][i];
            r[i] = r[i] + common + ppPlanes[5][i] + ppPlanes[7][i];
        }
        break;
    case 6:
        // L, R, C, LFE, SL, SR.
        for (ULONG i = 0; i < ulFrames; ++i) {
            float common = CENTRE_GAIN * ppPlanes[2][i] + ppPlanes[3][i];
            // The sums are not scaled down afterwards.
            l[i] = l[i] + common + ppPlanes[4][i];
            r[i] = r[i] + common + ppPlanes[5][i];
        }
        break;
    case 4:
        // The rear pair goes in with opposite signs, left minus, right plus.
        for (ULONG i = 0; i < ulFrames; ++i) {
            l[i] = l[i] - ppPlanes[2][i];
            r[i] = r[i] + ppPlanes[3][i];
        }
        break;
    default:
        // One, two, three, five and seven channels stay as they are.
        break;
    }
}
