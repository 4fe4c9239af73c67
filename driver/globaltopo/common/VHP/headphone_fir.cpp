// CHeadphoneFir: partitioned convolution of up to five loudspeakers with their head responses, a shared room tail
// and the crosstalk-canceller stage.
#include "globaltopo/common/VHP/headphone_fir.h"

#include "globaltopo/common/VHP/headphone_tables.h"
#include "platform/rtl.h"

namespace {

constexpr LONG kLoudspeakers = 5;
// Input channel of each loudspeaker (L, R, C, SL, SR); the LFE (channel 3) feeds L and R.
constexpr LONG kChannelOf[kLoudspeakers] = {0, 1, 2, 4, 5};
constexpr LONG kLfe = 3;
constexpr LONG kBackLeft = 6;
constexpr LONG kBackRight = 7;
constexpr float kOutputGain = 2.0f;
// With eight inputs the back pair folds into the surround pair, with some of each surround on the other side.
constexpr float kFoldSame = 0.95f;
constexpr float kFoldOther = 0.312f;
constexpr LONG kLineHistory = 256;

struct RoomRow {
    LONG roomCode;
    LONG roomSize;
};
// Room codes of the user's choice to room sizes; any other code takes size 2.
constexpr RoomRow kRoomSizes[] = {{0, 3}, {1, 2}, {2, 1}};
constexpr LONG kDefaultRoomSize = 2;
constexpr LONG kDefaultAngleId = 24;

void SwapSlots(float* a, float* b)
{
    for (LONG i = 0; i < HEADPHONEFIR_FFT_LEN; ++i) {
        float t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

}  // namespace

CHeadphoneFir::CHeadphoneFir()
    : m_nRoom(ROOMSIZE_UNDEFINED), m_nAngle(SPEAKERANGLE_UNDEFINED), m_nHeadParts(-1), m_nTailParts(-1),
      m_nCTCAngle(CTCANGLE_UNDEFINED), m_nCTCTaps(1), m_pFftSpec(NULL), m_pFftWork(NULL), m_pSumFilter(NULL),
      m_pDiffFilter(NULL), m_nHeadIndex(0), m_nTailIndex(0)
{
    RtlZeroMemory(m_HeadSpectra, sizeof(m_HeadSpectra));
    RtlZeroMemory(m_TailSpectra, sizeof(m_TailSpectra));
    RtlZeroMemory(m_SumTaps, sizeof(m_SumTaps));
    RtlZeroMemory(m_DiffTaps, sizeof(m_DiffTaps));
    RtlZeroMemory(m_Work, sizeof(m_Work));
    if (KitFFTInitAlloc_R_32f(&m_pFftSpec, HEADPHONEFIR_FFT_ORDER, KIT_FFT_DIV_INV_BY_N) != KIT_OK) {
        m_pFftSpec = NULL;
    }
    Reset();
    SetResponses(1, 29);
    SetCanceller(0);
}

CHeadphoneFir::~CHeadphoneFir()
{
    KitFFTFree_R_32f(m_pFftSpec);
    m_pFftSpec = NULL;
    FreeCanceller();
}

void CHeadphoneFir::FreeCanceller()
{
    KitFIRFree_32f(m_pSumFilter);
    KitFIRFree_32f(m_pDiffFilter);
    m_pSumFilter = NULL;
    m_pDiffFilter = NULL;
}

// Clears every history, so that a restarted stream begins from silence: the input windows and spectra, the tail
// ring, the canceller's delay lines and the pass-through stage's history. The loaded responses and canceller stay.
void CHeadphoneFir::Reset()
{
    RtlZeroMemory(m_History, sizeof(m_History));
    RtlZeroMemory(m_InputRing, sizeof(m_InputRing));
    RtlZeroMemory(m_TailRing, sizeof(m_TailRing));
    RtlZeroMemory(m_OutSpectra, sizeof(m_OutSpectra));
    m_nHeadIndex = 0;
    m_nTailIndex = 0;
    RtlZeroMemory(m_LeftLine, sizeof(m_LeftLine));
    RtlZeroMemory(m_RightLine, sizeof(m_RightLine));
    // A filter's history is its last inputs: a block of zeros as long as the filter clears it.
    RtlZeroMemory(m_Mid, sizeof(m_Mid));
    RtlZeroMemory(m_Side, sizeof(m_Side));
    if (m_pSumFilter != NULL) {
        KitFIR_32f(m_Mid, m_Mid, HEADPHONEFIR_CTC_TAPS, m_pSumFilter);
    }
    if (m_pDiffFilter != NULL) {
        KitFIR_32f(m_Side, m_Side, HEADPHONEFIR_CTC_TAPS, m_pDiffFilter);
    }
    RtlZeroMemory(m_Mid, sizeof(m_Mid));
    RtlZeroMemory(m_Side, sizeof(m_Side));
}

BOOL CHeadphoneFir::SelectResponses(LONG roomCode, LONG angleId)
{
    LONG roomSize = kDefaultRoomSize;
    for (const RoomRow& row : kRoomSizes) {
        if (row.roomCode == roomCode) {
            roomSize = row.roomSize;
        }
    }
    if (VhpFindResponses(roomSize, angleId) == NULL) {
        angleId = kDefaultAngleId;
    }
    return SetResponses(roomSize, angleId);
}

BOOL CHeadphoneFir::SetResponses(LONG roomSize, LONG angleId)
{
    const VhpResponseRow* row = VhpFindResponses(roomSize, angleId);
    if (row == NULL) {
        return FALSE;
    }
    m_nRoom = roomSize;
    m_nAngle = angleId;
    return LoadResponses(row->head, VHP_HEAD_RESPONSES, VHP_HEAD_LEN, row->tail, VHP_TAIL_RESPONSES, row->tailLen);
}

void CHeadphoneFir::Transform(float* window)
{
    KitFFTFwd_RToPack_32f_I(window, m_pFftSpec, m_pFftWork);
}

// Every partition of every response as the spectrum of its 512 samples followed by 512 zeros. When the tail's
// partition count changes, the tail input ring is rearranged so that each slot the new count reads holds the
// block of the age it stands for (blocks older than the ring held are silence).
BOOL CHeadphoneFir::LoadResponses(const LONG* head, LONG nHead, LONG headLen, const LONG* tail, LONG nTail,
                                  LONG tailLen)
{
    const LONG oldTailParts = m_nTailParts;
    m_nHeadParts = -1;
    m_nTailParts = -1;
    const LONG headParts = headLen / HEADPHONEFIR_N;
    const LONG tailParts = tailLen / HEADPHONEFIR_N;
    if (!IsReady() || headLen % HEADPHONEFIR_N != 0 || tailLen % HEADPHONEFIR_N != 0 || nTail != 2 ||
        nHead * headParts > HEADPHONEFIR_HEAD_SLOTS || tailParts > HEADPHONEFIR_TAIL_PARTS_MAX || headParts < 1 ||
        tailParts < 1) {
        return FALSE;
    }
    float* w = m_Work[0];
    for (LONG k = 0; k < nHead; ++k) {
        for (LONG j = 0; j < headParts; ++j) {
            const LONG* src = head + k * headLen + j * HEADPHONEFIR_N;
            for (LONG i = 0; i < HEADPHONEFIR_N; ++i) {
                w[i] = VhpTableValue(src[i]);
            }
            KitZero_32f(w + HEADPHONEFIR_N, HEADPHONEFIR_N);
            Transform(w);
            KitCopy_32f(w, m_HeadSpectra[k * headParts + j], HEADPHONEFIR_FFT_LEN);
        }
    }
    for (LONG ear = 0; ear < nTail; ++ear) {
        for (LONG j = 0; j < tailParts; ++j) {
            const LONG* src = tail + ear * tailLen + j * HEADPHONEFIR_N;
            for (LONG i = 0; i < HEADPHONEFIR_N; ++i) {
                w[i] = VhpTableValue(src[i]);
            }
            KitZero_32f(w + HEADPHONEFIR_N, HEADPHONEFIR_N);
            Transform(w);
            KitCopy_32f(w, m_TailSpectra[ear][j], HEADPHONEFIR_FFT_LEN);
        }
    }
    if (oldTailParts != tailParts) {
        RearrangeTailRing(oldTailParts, tailParts);
    }
    m_nHeadParts = headParts;
    m_nTailParts = tailParts;
    return TRUE;
}

// Between blocks, the block of age a (0 the newest) sits in slot (index + 1 + a) mod count and the slot at the
// index, the oldest, is the next to be overwritten. The ring is turned so that the index becomes 0, then cut or
// extended to the new count.
void CHeadphoneFir::RearrangeTailRing(LONG oldCount, LONG newCount)
{
    if (oldCount < 1 || oldCount > HEADPHONEFIR_TAIL_PARTS_MAX || m_nTailIndex < 0 || m_nTailIndex >= oldCount) {
        RtlZeroMemory(m_TailRing, sizeof(m_TailRing));
        m_nTailIndex = 0;
        return;
    }
    // Slot i takes the old slot (i + index) mod oldCount: three reversals turn the ring in place.
    auto reverse = [this](LONG first, LONG last) {
        while (first < last) {
            SwapSlots(m_TailRing[first], m_TailRing[last]);
            ++first;
            --last;
        }
    };
    const LONG shift = m_nTailIndex;
    reverse(0, shift - 1);
    reverse(shift, oldCount - 1);
    reverse(0, oldCount - 1);
    if (newCount > oldCount) {
        // The oldest block moves to the end of the old ages; the ages the ring never held are silence.
        KitCopy_32f(m_TailRing[0], m_TailRing[oldCount], HEADPHONEFIR_FFT_LEN);
        KitZero_32f(m_TailRing[0], HEADPHONEFIR_FFT_LEN);
        for (LONG i = oldCount + 1; i < newCount; ++i) {
            KitZero_32f(m_TailRing[i], HEADPHONEFIR_FFT_LEN);
        }
    }
    for (LONG i = newCount; i < HEADPHONEFIR_TAIL_PARTS_MAX; ++i) {
        KitZero_32f(m_TailRing[i], HEADPHONEFIR_FFT_LEN);
    }
    m_nTailIndex = 0;
}

BOOL CHeadphoneFir::SetCanceller(LONG angle)
{
    if (angle == m_nCTCAngle) {
        return TRUE;
    }
    FreeCanceller();
    BOOL ok = TRUE;
    const LONG* pair = VhpCancellerPair(angle);
    if (pair != NULL) {
        for (LONG i = 0; i < HEADPHONEFIR_CTC_TAPS; ++i) {
            float a = VhpTableValue(pair[i]);
            float b = VhpTableValue(pair[HEADPHONEFIR_CTC_TAPS + i]);
            m_SumTaps[i] = a + b;
            m_DiffTaps[i] = a - b;
        }
        if (KitFIRInitAlloc_32f(&m_pSumFilter, m_SumTaps, HEADPHONEFIR_CTC_TAPS, NULL) != KIT_OK ||
            KitFIRInitAlloc_32f(&m_pDiffFilter, m_DiffTaps, HEADPHONEFIR_CTC_TAPS, NULL) != KIT_OK) {
            // Without both filters the stage passes the ears through; the angle stays unset so that asking for
            // it again tries again.
            FreeCanceller();
            ok = FALSE;
        }
    }
    if (m_pSumFilter != NULL) {
        m_nCTCTaps = HEADPHONEFIR_CTC_TAPS;
        m_nCTCAngle = angle;
    } else {
        m_nCTCTaps = 1;
        RtlZeroMemory(m_SumTaps, sizeof(m_SumTaps));
        RtlZeroMemory(m_DiffTaps, sizeof(m_DiffTaps));
        m_SumTaps[0] = 1.0f;
        m_DiffTaps[0] = 1.0f;
        m_nCTCAngle = ok ? angle : CTCANGLE_UNDEFINED;
    }
    // The new stage starts from silence, as its new filters do: the pass-through delay must not replay the ears
    // of before the change.
    RtlZeroMemory(m_Mid, sizeof(m_Mid));
    RtlZeroMemory(m_Side, sizeof(m_Side));
    RtlZeroMemory(m_LeftLine, sizeof(m_LeftLine));
    RtlZeroMemory(m_RightLine, sizeof(m_RightLine));
    return ok;
}

// The window of one input channel: its previous 512 samples, then the 512 new ones; the new ones become the
// history.
void CHeadphoneFir::Window(LONG channel, const float* input, float* window)
{
    KitCopy_32f(m_History[channel], window, HEADPHONEFIR_N);
    KitCopy_32f(input, window + HEADPHONEFIR_N, HEADPHONEFIR_N);
}

void CHeadphoneFir::Process(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG len)
{
    const bool shapeOk = nOutCh == 2 && (nInCh == 2 || nInCh == 6 || nInCh == 8) && len == HEADPHONEFIR_N;
    if (!shapeOk || !IsReady() || m_nHeadParts < 1 || m_nTailParts < 1) {
        for (LONG c = 0; c < nOutCh && c < 2; ++c) {
            KitZero_32f(outputs[c], len);
        }
        return;
    }
    const LONG r = m_nHeadIndex;
    const LONG s = m_nTailIndex;
    const LONG H = m_nHeadParts;
    const LONG T = m_nTailParts;
    const LONG speakers = nInCh == 2 ? 2 : kLoudspeakers;

    // 1. The tail's input: the sum of the loudspeakers' windows of two blocks ago, still in slot r.
    float* tailSlot = m_TailRing[s];
    KitAdd_32f(m_InputRing[0][r], m_InputRing[1][r], tailSlot, HEADPHONEFIR_FFT_LEN);
    for (LONG spk = 2; spk < speakers; ++spk) {
        KitAdd_32f_I(m_InputRing[spk][r], tailSlot, HEADPHONEFIR_FFT_LEN);
    }

    // 2. The back pair folds into the surrounds.
    if (nInCh == 8) {
        float* sl = inputs[kChannelOf[3]];
        float* sr = inputs[kChannelOf[4]];
        const float* bl = inputs[kBackLeft];
        const float* br = inputs[kBackRight];
        for (LONG i = 0; i < len; ++i) {
            float l = sl[i];
            float rr = sr[i];
            sl[i] = kFoldSame * l + kFoldOther * rr + bl[i];
            sr[i] = kFoldOther * l + kFoldSame * rr + br[i];
        }
    }

    // 3. This block's windows, with the LFE window added to L and R, and their spectra.
    for (LONG spk = 0; spk < speakers; ++spk) {
        Window(kChannelOf[spk], inputs[kChannelOf[spk]], m_InputRing[spk][r]);
    }
    if (nInCh != 2) {
        float* lfe = m_Work[0];
        Window(kLfe, inputs[kLfe], lfe);
        KitAdd_32f_I(lfe, m_InputRing[0][r], HEADPHONEFIR_FFT_LEN);
        KitAdd_32f_I(lfe, m_InputRing[1][r], HEADPHONEFIR_FFT_LEN);
        KitCopy_32f(inputs[kLfe], m_History[kLfe], HEADPHONEFIR_N);
    }
    for (LONG spk = 0; spk < speakers; ++spk) {
        KitCopy_32f(inputs[kChannelOf[spk]], m_History[kChannelOf[spk]], HEADPHONEFIR_N);
        Transform(m_InputRing[spk][r]);
    }

    // 4, 5. Both ears: every loudspeaker's head partitions, then the tail partitions.
    float* left = m_OutSpectra[0];
    float* right = m_OutSpectra[1];
    KitZero_32f(left, HEADPHONEFIR_FFT_LEN);
    KitZero_32f(right, HEADPHONEFIR_FFT_LEN);
    for (LONG j = 0; j < H; ++j) {
        const LONG slot = (r + j) % H;
        for (LONG spk = 0; spk < speakers; ++spk) {
            const float* in = m_InputRing[spk][slot];
            KitAddProductPack_32f(in, m_HeadSpectra[(2 * spk) * H + j], left, HEADPHONEFIR_FFT_LEN);
            KitAddProductPack_32f(in, m_HeadSpectra[(2 * spk + 1) * H + j], right, HEADPHONEFIR_FFT_LEN);
        }
    }
    for (LONG j = 0; j < T; ++j) {
        const float* in = m_TailRing[(s + j) % T];
        KitAddProductPack_32f(in, m_TailSpectra[0][j], left, HEADPHONEFIR_FFT_LEN);
        KitAddProductPack_32f(in, m_TailSpectra[1][j], right, HEADPHONEFIR_FFT_LEN);
    }

    // 6. Back to time: the second half of each result is this block's output.
    KitFFTInv_PackToR_32f_I(left, m_pFftSpec, m_pFftWork);
    KitFFTInv_PackToR_32f_I(right, m_pFftSpec, m_pFftWork);
    KitMulC_32f(left + HEADPHONEFIR_N, kOutputGain, outputs[0], HEADPHONEFIR_N);
    KitMulC_32f(right + HEADPHONEFIR_N, kOutputGain, outputs[1], HEADPHONEFIR_N);

    // 7. The rings move back one slot.
    m_nHeadIndex = (r + H - 1) % H;
    m_nTailIndex = (s + T - 1) % T;

    // 8.
    Cancel(outputs, 2, outputs, 2, HEADPHONEFIR_N);
}

// The canceller stage on the two ears, in place: mid and side through the sum and difference filters, or, without
// a canceller, a delay of 255 samples.
void CHeadphoneFir::Cancel(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG len)
{
    float* left = outputs[0];
    float* right = outputs[1];
    if (m_nCTCTaps == HEADPHONEFIR_CTC_TAPS && m_pSumFilter != NULL && m_pDiffFilter != NULL) {
        KitAdd_32f(inputs[0], inputs[1], m_Mid, len);
        KitSub_32f(inputs[0], inputs[1], m_Side, len);
        KitFIR_32f(m_Mid, m_Mid, len, m_pSumFilter);
        KitFIR_32f(m_Side, m_Side, len, m_pDiffFilter);
        KitAdd_32f(m_Mid, m_Side, left, len);
        KitSub_32f(m_Mid, m_Side, right, len);
        KitMulC_32f_I(0.5f, left, len);
        KitMulC_32f_I(0.5f, right, len);
        return;
    }
    float* lines[2] = {m_LeftLine, m_RightLine};
    for (LONG c = 0; c < 2; ++c) {
        float* line = lines[c];
        KitCopy_32f(inputs[c], line + kLineHistory, len);
        KitCopy_32f(line + 1, outputs[c], len);
        KitCopy_32f(line + len, line, kLineHistory);
    }
}
