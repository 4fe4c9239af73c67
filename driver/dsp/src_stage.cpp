/*
 * Implements the converter's stages over per-channel memory taken once by AllocBuffers. The by-2
 * and by-4 stages gather input in a ring and feed the kit's multirate filter, the split stage
 * copies samples through, and the 147/160 stage runs its own polyphase loop over a per-channel
 * delay line. Reset must follow AllocBuffers and every SetUp, because it builds each channel's
 * filter state inside the state memory of the current direction. Process refuses a channel whose
 * state is still null. Every Process checks the full output size before it touches the input.
 */
#include "dsp/src_stage.h"

// ---- CSrcStage ----

CSrcStage::CSrcStage()
{
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
        m_pUpState[i] = nullptr;
        m_pDownState[i] = nullptr;
        m_pFilterState[i] = nullptr;
        m_pRing[i] = nullptr;
        m_lPosition[i] = 0;
    }
    // The ring holds the input that has not yet made whole steps. At most down-1 samples are left
    // after each filter call, so even the by-4 stage has room for at least 7677 new samples per
    // pass.
    m_lRingLength = SRC_RING_LENGTH;
    m_bUp = 0;
    m_bAllocated = 0;
}

// Filter states are built inside the up and down state blocks, so only those blocks and the rings
// are freed here. Null entries, such as those left by a failed AllocBuffers, are skipped.
CSrcStage::~CSrcStage()
{
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
        if (m_pDownState[i] != nullptr) {
            ExFreePoolWithTag(m_pDownState[i], SRC_BUFFER_TAG);
        }
        if (m_pUpState[i] != nullptr) {
            ExFreePoolWithTag(m_pUpState[i], SRC_BUFFER_TAG);
        }
        if (m_pRing[i] != nullptr) {
            ExFreePoolWithTag(m_pRing[i], SRC_BUFFER_TAG);
        }
    }
}

BOOL CSrcStage::AllocBuffers()
{
    // A second call would overwrite the pointers of blocks already held, so it is refused.
    if (m_bAllocated != 0) {
        return FALSE;
    }
    ULONG upSize = GetUpStateSize();
    ULONG downSize = GetDownStateSize();
    // Both directions are allocated up front because SetUp can later choose either one without
    // allocating. A size of 0 means the kit refused one of the filters.
    if (upSize == 0 || downSize == 0) {
        return FALSE;
    }
    // On any failure the loop returns with m_bAllocated still 0, so Ready refuses every channel.
    // The blocks already taken stay until the destructor frees them.
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
        m_pDownState[i] = ExAllocatePoolWithTag(NonPagedPoolNx, downSize, SRC_BUFFER_TAG);
        if (m_pDownState[i] == nullptr) {
            return FALSE;
        }
        m_pUpState[i] = ExAllocatePoolWithTag(NonPagedPoolNx, upSize, SRC_BUFFER_TAG);
        if (m_pUpState[i] == nullptr) {
            return FALSE;
        }
        m_pRing[i] = static_cast<float*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(float) * static_cast<SIZE_T>(m_lRingLength), SRC_BUFFER_TAG));
        if (m_pRing[i] == nullptr) {
            return FALSE;
        }
    }
    m_bAllocated = 1;
    return TRUE;
}

bool CSrcStage::Ready(ULONG ulChannel, const ULONG* pulOutFrames) const
{
    // These are only the checks that every Process shares. The pIn and pOut rules differ by stage,
    // so each caller checks them itself.
    return ulChannel < MAX_SOFTWARE_DSP_PROCESS_CHANNELS && pulOutFrames != nullptr && m_bAllocated != 0;
}

ULONG CSrcStage::MultirateStateSize(int taps, int up, int down)
{
    int size = 0;
    // Any status other than KIT_OK maps to 0, which AllocBuffers treats as failure.
    return KitFIRMRGetStateSize_32f(taps, up, down, &size) == KIT_OK ? static_cast<ULONG>(size) : 0;
}

void CSrcStage::ResetMultirate(const float* pBank, int taps, int factor)
{
    // Before AllocBuffers there is no memory to build a state in. The states stay null, so Process
    // answers STATUS_INVALID_DEVICE_STATE.
    if (m_bAllocated == 0) {
        return;
    }
    // Example for the by-4 stage: going up gives up=4, down=1; going down gives up=1, down=4.
    int up = m_bUp ? factor : 1;
    int down = m_bUp ? 1 : factor;
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
        KitFIRState32f* state = nullptr;
        // The memory was sized for this very filter, so the kit cannot refuse it.
        KitFIRMRInit_32f(&state, pBank, taps, up, 0, down, 0, nullptr, StateMemory(i));
        m_pFilterState[i] = state;
        // Setting position 0 drops any input left in the ring. The ring's contents need no
        // clearing, because only its first pos samples are ever read.
        m_lPosition[i] = 0;
    }
}

NTSTATUS CSrcStage::ProcessMultirate(int factor, ULONG ulChannel, const float* pIn, ULONG ulInFrames, float* pOut,
                                     ULONG ulOutFrames, ULONG* pulOutFrames)
{
    // A null pIn is accepted only with 0 input frames, and that call reports 0 outputs.
    if (!Ready(ulChannel, pulOutFrames) || (ulInFrames != 0 && pIn == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulOutFrames = 0;
    KitFIRState32f* state = m_pFilterState[ulChannel];
    if (state == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const ULONG up = m_bUp ? static_cast<ULONG>(factor) : 1;
    const ULONG down = m_bUp ? 1 : static_cast<ULONG>(factor);
    // Outputs count from the waiting samples plus the new ones. Example, by-4 down with 3 waiting
    // and 10 new: 13/4*1 = 3 outputs and 1 left over. Going up, down is 1, so nothing ever waits
    // and 10 inputs give 20 outputs.
    ULONGLONG total = static_cast<ULONGLONG>(m_lPosition[ulChannel]) + ulInFrames;
    ULONGLONG needed = total / down * up;
    // The check runs before any copy, so STATUS_BUFFER_TOO_SMALL leaves the ring and the position
    // as they were.
    if (needed > ulOutFrames || (needed != 0 && pOut == nullptr)) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    // The ring gathers the input so that every filter call sees whole steps; what is left of a step waits.
    float* ring = m_pRing[ulChannel];
    LONG pos = m_lPosition[ulChannel];
    ULONG done = 0;
    while (ulInFrames > 0) {
        // take is bounded by the ring's free room. pos drops below down after each filter call, so
        // every pass has room and the loop ends.
        ULONG take = static_cast<ULONG>(m_lRingLength - pos);
        take = take < ulInFrames ? take : ulInFrames;
        RtlCopyMemory(ring + pos, pIn, sizeof(float) * take);
        pIn += take;
        ulInFrames -= take;
        pos += static_cast<LONG>(take);

        // Each iteration takes down ring samples and yields up outputs. Trace of the example
        // above: take 10, pos 13, iters 3, done 3, used 12; the one leftover sample moves to
        // ring[0] and pos becomes 1.
        int iters = pos / static_cast<LONG>(down);
        if (iters > 0) {
            KitFIR_32f(ring, pOut + done, iters, state);
            done += static_cast<ULONG>(iters) * up;
            LONG used = iters * static_cast<LONG>(down);
            // RtlMoveMemory is used because the remainder and the ring's start can overlap.
            RtlMoveMemory(ring, ring + used, sizeof(float) * static_cast<SIZE_T>(pos - used));
            pos -= used;
        }
    }
    m_lPosition[ulChannel] = pos;
    if (up > 1 && done > 0) {
        // The bank has a DC gain of 1; filling in the zeros between the samples lost the factor.
        KitMulC_32f_I(static_cast<float>(up), pOut, static_cast<int>(done));
    }
    *pulOutFrames = done;
    return STATUS_SUCCESS;
}

// ---- CDspSplitStage ----

CDspSplitStage::CDspSplitStage()
{
    RtlZeroMemory(&m_InFormat, sizeof m_InFormat);
    RtlZeroMemory(&m_OutFormat, sizeof m_OutFormat);
    m_pSplit = nullptr;
}

CDspSplitStage::~CDspSplitStage() { delete m_pSplit; }

// The CChannelConversion is made only once and then reused, while its Init runs on every call.
// Once one Init has fully succeeded, AllocBuffers refuses, so every later Init returns FALSE.
BOOL CDspSplitStage::Init()
{
    if (m_pSplit == nullptr) {
        m_pSplit = new (NonPagedPoolNx, DSP_OBJECT_TAG) CChannelConversion();
        if (m_pSplit == nullptr) {
            return FALSE;
        }
    }
    if (!m_pSplit->Init()) {
        return FALSE;
    }
    // The split stage's fixed 4-byte state sizes still let AllocBuffers succeed, which Ready
    // needs.
    return AllocBuffers();
}

void CDspSplitStage::MakeFloat(WAVEFORMATEXTENSIBLE* pFormat)
{
    WAVEFORMATEX& f = pFormat->Format;
    // An extensible float format is left as it is, even when its bits are not 32. A PCM one gets
    // the float sub-format and 32 valid bits, then falls through to the size fields.
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (pFormat->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
            return;
        }
        pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        pFormat->Samples.wValidBitsPerSample = 32;
    } else if (f.wFormatTag != WAVE_FORMAT_IEEE_FLOAT) {
        f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    } else {
        return;
    }
    // Example: 2 channels at 48000 Hz give nBlockAlign 8 and nAvgBytesPerSec 384000.
    f.wBitsPerSample = 32;
    f.nBlockAlign = static_cast<WORD>(4 * f.nChannels);
    f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
}

BOOL CDspSplitStage::SetFormat(WAVEFORMATEXTENSIBLE InFormat, WAVEFORMATEXTENSIBLE OutFormat)
{
    // The members keep the caller's formats even when m_pSplit is missing or refuses them.
    // MakeFloat changes only the by-value copies.
    m_InFormat = InFormat;
    m_OutFormat = OutFormat;
    if (m_pSplit == nullptr) {
        return FALSE;
    }
    MakeFloat(&InFormat);
    MakeFloat(&OutFormat);
    return m_pSplit->SetFormat(&InFormat, &OutFormat);
}

NTSTATUS CDspSplitStage::Process(ULONG ulChannel, const float* pIn, ULONG ulInFrames, float* pOut, ULONG ulOutFrames,
                                 ULONG* pulOutFrames)
{
    // Both pointers are needed whenever there is input, and pIn may equal pOut.
    if (!Ready(ulChannel, pulOutFrames) || (ulInFrames != 0 && (pIn == nullptr || pOut == nullptr))) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulOutFrames = 0;
    // The output is as long as the input, so the room must hold ulInFrames.
    if (ulInFrames > ulOutFrames) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (ulInFrames != 0 && pIn != pOut) {
        RtlMoveMemory(pOut, pIn, sizeof(float) * ulInFrames);
    }
    *pulOutFrames = ulInFrames;
    return STATUS_SUCCESS;
}

void CDspSplitStage::Reset()
{
    // Only the positions are cleared. The split stage builds no filter state.
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
        m_lPosition[i] = 0;
    }
}

// ---- CSrc147x160 ----

namespace {

// One direction of the 147/160 stage: L phases, stepped by M per output, rows of T taps.
struct PolyphaseBank {
    // Row p starts at rows + p * taps.
    const float* rows;
    LONG phases;
    LONG step;
    LONG taps;
};

// Up: 160 phases stepped by 147, so 147 inputs give 160 outputs. Down: 147 phases stepped by 160,
// so 160 inputs give 147 outputs.
PolyphaseBank BankFor(UCHAR bUp)
{
    if (bUp) {
        return {&SRC_BANK_U[0][0], SRC_BANK_U_PHASES, SRC_BANK_D_PHASES, SRC_BANK_U_TAPS};
    }
    return {&SRC_BANK_D[0][0], SRC_BANK_D_PHASES, SRC_BANK_U_PHASES, SRC_BANK_D_TAPS};
}

ULONG FirStateSize(int taps)
{
    int size = 0;
    return KitFIRGetStateSize_32f(taps, &size) == KIT_OK ? static_cast<ULONG>(size) : 0;
}

}  // namespace

CSrc147x160::CSrc147x160()
{
    // The delay lines start silent, so the first outputs weigh zeros for the samples before the
    // stream.
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
        m_lPhase[i] = 0;
        m_lDelayIndex[i] = 0;
        for (float& v : m_DelayLine[i]) {
            v = 0.0f;
        }
    }
}

ULONG CSrc147x160::GetUpStateSize() { return FirStateSize(SRC_BANK_U_TAPS); }
ULONG CSrc147x160::GetDownStateSize() { return FirStateSize(SRC_BANK_D_TAPS); }

void CSrc147x160::Reset()
{
    if (m_bAllocated == 0) {
        return;
    }
    PolyphaseBank bank = BankFor(m_bUp);
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
        // The kit state carries the phase-0 row; the pass below walks the rows itself, as the phase moves on
        // with every output, over the channel's own delay line.
        KitFIRState32f* state = nullptr;
        KitFIRInit_32f(&state, bank.rows, static_cast<int>(bank.taps), nullptr, StateMemory(i));
        m_pFilterState[i] = state;
        // Reset restarts the stream: both copies of the line are cleared, and the write index and
        // phase go back to 0.
        KitZero_32f(m_DelayLine[i], static_cast<int>(2 * DELAY_LENGTH));
        m_lDelayIndex[i] = 0;
        m_lPhase[i] = 0;
        m_lPosition[i] = 0;
    }
}

NTSTATUS CSrc147x160::Process(ULONG ulChannel, const float* pIn, ULONG ulInFrames, float* pOut, ULONG ulOutFrames,
                              ULONG* pulOutFrames)
{
    if (!Ready(ulChannel, pulOutFrames) || (ulInFrames != 0 && pIn == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulOutFrames = 0;
    // A non-null state shows that Reset has run since AllocBuffers.
    if (m_pFilterState[ulChannel] == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const PolyphaseBank bank = BankFor(m_bUp);
    // Each input sample moves the phase back by L; an output falls at every phase below L, stepping by M.
    LONGLONG phase = m_lPhase[ulChannel];
    LONGLONG span = static_cast<LONGLONG>(ulInFrames) * bank.phases;
    // Outputs fall at phase, phase+M, ... while below span = n*L, which gives ceil((span - phase)
    // / M) of them. Example, up with phase 0 and one input: span 160 and ceil(160/147) = 2
    // outputs.
    ULONGLONG needed = span > phase ? static_cast<ULONGLONG>((span - phase + bank.step - 1) / bank.step) : 0;
    if (needed > ulOutFrames || (needed != 0 && pOut == nullptr)) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    float* line = m_DelayLine[ulChannel];
    LONG index = m_lDelayIndex[ulChannel];
    LONG ph = m_lPhase[ulChannel];
    ULONG done = 0;
    for (ULONG n = 0; n < ulInFrames; ++n) {
        // Each sample sits twice in the line, so the newest DELAY_LENGTH lie contiguous below newest.
        index = index + 1 == static_cast<LONG>(DELAY_LENGTH) ? 0 : index + 1;
        line[index] = pIn[n];
        line[index + DELAY_LENGTH] = pIn[n];
        // index stays in 0..23, and newest[-t] for t up to 23 never goes below line[index + 1].
        const float* newest = line + index + DELAY_LENGTH;
        // Trace, up: phase 0 gives outputs at 0 and 147, then 294 - 160 = 134. The next sample
        // gives one output at 134 and leaves 121. Down: a phase from 147 to 159 gives no output
        // for that sample.
        while (ph < bank.phases) {
            const float* row = bank.rows + static_cast<SIZE_T>(ph) * static_cast<SIZE_T>(bank.taps);
            float acc = 0.0f;
            for (LONG t = 0; t < bank.taps; ++t) {
                acc += row[t] * newest[-t];
            }
            pOut[done++] = acc;
            ph += bank.step;
        }
        // The phase carried on lies in 0..step-1. Because the phase and the delay line persist,
        // splitting the input across calls does not change the outputs.
        ph -= bank.phases;
    }
    m_lDelayIndex[ulChannel] = index;
    m_lPhase[ulChannel] = ph;
    *pulOutFrames = done;
    return STATUS_SUCCESS;
}
