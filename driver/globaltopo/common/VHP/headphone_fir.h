// CHeadphoneFir: the binaural engine of the headphone virtualiser. Every loudspeaker channel of a stereo, 5.1 or
// 7.1 block is convolved with one stored response per ear (uniformly partitioned overlap-save convolution,
// 1024-point real transforms, 512-sample blocks at 44100 Hz), a shared room tail follows from sample 1024 on, and
// the ear pair goes through a crosstalk-canceller stage (or a 255-sample pass-through delay).
//
// A plain member of its application (which comes zero-filled from non-paged pool); every call is serialised by
// the owner, Process runs at DISPATCH_LEVEL and allocates nothing.
#pragma once

#include "platform/kit_fft.h"
#include "platform/kit_filters.h"
#include "platform/types.h"

inline constexpr LONG HEADPHONEFIR_N = 512;
inline constexpr LONG HEADPHONEFIR_FFT_ORDER = 10;
inline constexpr LONG HEADPHONEFIR_FFT_LEN = 1024;
inline constexpr LONG ROOMSIZE_UNDEFINED = -1;
inline constexpr LONG SPEAKERANGLE_UNDEFINED = -1;
inline constexpr LONG CTCANGLE_UNDEFINED = -1;
inline constexpr LONG HEADPHONEFIR_HEAD_SLOTS = 32;
inline constexpr LONG HEADPHONEFIR_TAIL_PARTS_MAX = 14;
inline constexpr LONG HEADPHONEFIR_CHANNELS = 8;
inline constexpr LONG HEADPHONEFIR_CTC_TAPS = 256;
inline constexpr LONG HEADPHONEFIR_PASS_DELAY = 255;  // samples of the canceller's pass-through stage

class CHeadphoneFir {
public:
    CHeadphoneFir();
    ~CHeadphoneFir();

    // FALSE when the kit could not make the transform set-up: the engine then renders silence.
    BOOLEAN IsReady() const { return m_pFftSpec != NULL; }

    void Reset();
    BOOL SelectResponses(LONG roomCode, LONG angleId);
    BOOL SetResponses(LONG roomSize, LONG angleId);
    BOOL LoadResponses(const LONG* head, LONG nHead, LONG headLen, const LONG* tail, LONG nTail, LONG tailLen);
    BOOL SetCanceller(LONG angle);
    void Process(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG len);
    void Cancel(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG len);

    LONG GetRoomSize() const { return m_nRoom; }
    LONG GetAngleId() const { return m_nAngle; }
    LONG GetHeadPartitions() const { return m_nHeadParts; }
    LONG GetTailPartitions() const { return m_nTailParts; }
    LONG GetCancellerAngle() const { return m_nCTCAngle; }
    LONG GetCancellerTaps() const { return m_nCTCTaps; }

private:
    void FreeCanceller();
    void Transform(float* window);
    void Window(LONG channel, const float* input, float* window);
    void RearrangeTailRing(LONG oldCount, LONG newCount);

    LONG m_nRoom;
    LONG m_nAngle;
    LONG m_nHeadParts;
    LONG m_nTailParts;
    float m_HeadSpectra[HEADPHONEFIR_HEAD_SLOTS][HEADPHONEFIR_FFT_LEN];
    float m_TailSpectra[2][HEADPHONEFIR_TAIL_PARTS_MAX][HEADPHONEFIR_FFT_LEN];
    LONG m_nCTCAngle;
    LONG m_nCTCTaps;
    float m_SumTaps[HEADPHONEFIR_CTC_TAPS];
    float m_DiffTaps[HEADPHONEFIR_CTC_TAPS];
    float m_Mid[768];
    float m_Side[768];
    KitFFTSpec_R_32f* m_pFftSpec;
    UCHAR* m_pFftWork;
    float m_LeftLine[768];
    float m_RightLine[768];
    float m_Work[2][HEADPHONEFIR_FFT_LEN];
    KitFIRState32f* m_pSumFilter;
    KitFIRState32f* m_pDiffFilter;
    float m_History[HEADPHONEFIR_CHANNELS][HEADPHONEFIR_N];
    float m_InputRing[HEADPHONEFIR_CHANNELS][2][HEADPHONEFIR_FFT_LEN];
    float m_TailRing[HEADPHONEFIR_TAIL_PARTS_MAX][HEADPHONEFIR_FFT_LEN];
    float m_OutSpectra[4][HEADPHONEFIR_FFT_LEN];
    LONG m_nHeadIndex;
    LONG m_nTailIndex;
};
