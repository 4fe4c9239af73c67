// CAudioApp: the application frame of the headphone virtualiser. It collects the stream's planes into blocks
// (m_nRealDataLen samples at the stream rate), brings each channel to the 44100 Hz core rate with one CSrc per
// channel, hands the 512-sample core block to the application's Process, brings the result back and returns it
// one block later.
//
// Rates whose factor has no converter filter (3 x 44100 Hz and above, 44100 / 3 Hz and below) and blocks longer
// than EachChannelSampleCntMax are refused by Configure, as is a configuration whose memory cannot be had; an
// unconfigured frame processes nothing (IsConfigured tells the owner to pass the audio on some other way).
#pragma once

#include "globaltopo/common/VHP/src.h"
#include "globaltopo/common/VHP/vhp_common.h"

inline constexpr LONG AUDIOAPP_MAX_CHANNELS = 8;
inline constexpr LONG AUDIOAPP_CORE_LEN = 512;  // HEADPHONEFIR_N
inline constexpr float AUDIOAPP_INPUT_CONSTANT = 1.0e-10f;  // keeps the filters away from denormals

class CAudioApp {
public:
    CAudioApp(LONG inputCount, LONG outputCount, float inputGain);
    ~CAudioApp();

    // One core block, and the application's own reset; the frame's do nothing.
    virtual void Process(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG len);
    virtual void Reset();

    // Configures for a stream and resets the application; returns 1. Whether the frame could be configured is
    // IsConfigured.
    LONG SetFormat(LONG streamRate, LONG inputCount, LONG outputCount, LONG unused = 0);
    NTSTATUS Configure();
    void ProcessStream(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG frames);
    void RunBlock(float** outputs, LONG nOutCh, float** inputs, LONG nInCh);
    void FreeBuffers();

    BOOLEAN IsConfigured() const { return m_Configured; }
    LONG GetStreamRate() const { return m_StreamRate; }
    LONG GetRealDataLen() const { return m_nRealDataLen; }
    LONG GetDirection() const { return m_Direction; }
    LONG GetSrcFactor() const { return m_nSrcFactor; }

protected:
    void ConvertToCore(float** inputs, LONG count);
    void ConvertFromCore(float** outputs, LONG count);

    LONG m_StreamRate;
    LONG m_nRealDataLen;
    LONG m_CoreRate;
    LONG m_nDataLen;
    LONG m_InputCount;
    LONG m_OutputCount;
    float m_InputGain;
    LONG m_BlockPos;
    float* m_pInput[AUDIOAPP_MAX_CHANNELS];
    float* m_pOutput[AUDIOAPP_MAX_CHANNELS];
    float* m_pInCursor[AUDIOAPP_MAX_CHANNELS];
    float* m_pOutCursor[AUDIOAPP_MAX_CHANNELS];
    LONG m_LinearPhase;
    LONG m_Direction;
    LONG m_nSrcFactor;
    CSrc* m_pSrc[AUDIOAPP_MAX_CHANNELS];
    float* m_pCoreInput[AUDIOAPP_MAX_CHANNELS];
    float* m_pCoreOutput[AUDIOAPP_MAX_CHANNELS];
    BOOLEAN m_Configured;
};
