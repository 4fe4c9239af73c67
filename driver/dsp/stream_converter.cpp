/*
 * Builds a CDspInterleaveSrc's stages once in Create. Each SetFormat then validates both formats,
 * maps their rates to indices and assembles a chain of the split stage followed by at most two
 * resampling stages taken from CHAINS. There is one stage object per kind, shared by all chains,
 * so SetFormat sets each chosen stage's direction and rebuilds its state before placing it in
 * m_pChain. The chain only borrows stage pointers; Destroy frees the stages themselves.
 */
#include "dsp/stream_converter.h"

namespace {

// The order of this list gives the row and column indices of CHAINS.
const ULONG RATES[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG RATE_COUNT = ARRAYSIZE(RATES);

// A resampling step of a chain: which stage, in which direction.
enum SrcStep : UCHAR { NONE, R147_UP, R147_DOWN, X2_UP, X2_DOWN, X4_UP, X4_DOWN };

// The resampling stages after the split stage, by input rate (row) and output rate (column).
const SrcStep CHAINS[RATE_COUNT][RATE_COUNT][2] = {
    // 44100 in
    {{NONE, NONE}, {R147_UP, NONE}, {X2_UP, NONE}, {R147_UP, X2_UP}, {X4_UP, NONE}, {R147_UP, X4_UP}},
    // 48000 in
    {{R147_DOWN, NONE}, {NONE, NONE}, {R147_DOWN, X2_UP}, {X2_UP, NONE}, {R147_DOWN, X4_UP}, {X4_UP, NONE}},
    // 88200 in
    {{X2_DOWN, NONE}, {X2_DOWN, R147_UP}, {NONE, NONE}, {R147_UP, NONE}, {X2_UP, NONE}, {R147_UP, X2_UP}},
    // 96000 in
    {{X2_DOWN, R147_DOWN}, {X2_DOWN, NONE}, {R147_DOWN, NONE}, {NONE, NONE}, {R147_DOWN, X2_UP}, {X2_UP, NONE}},
    // 176400 in
    {{X4_DOWN, NONE}, {X4_DOWN, R147_UP}, {X2_DOWN, NONE}, {X2_DOWN, R147_UP}, {NONE, NONE}, {R147_UP, NONE}},
    // 192000 in
    {{X4_DOWN, R147_DOWN}, {X4_DOWN, NONE}, {X2_DOWN, R147_DOWN}, {X2_DOWN, NONE}, {R147_DOWN, NONE}, {NONE, NONE}},
};

// Returns -1 for a rate not in RATES, which CheckFormat reports as the rate failure.
LONG RateIndex(ULONG rate)
{
    for (ULONG i = 0; i < RATE_COUNT; ++i) {
        if (RATES[i] == rate) {
            return static_cast<LONG>(i);
        }
    }
    return -1;
}

// The messages of one side's checks, in their order; the output side has none for its sample size.
struct FormatChecks {
    const char* tag;
    const char* channels;
    const char* rate;
    const char* bits;
};
const FormatChecks IN_CHECKS = {
    "%s Tag not PCM\n",
    "%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n",
    "%s InFormat.Format.nSamplesPerSec not in List\n",
    "%s InFormat.Format.wBitsPerSample not in List\n",
};
// With no bits message, an output format with an unlisted sample size is refused without a print.
const FormatChecks OUT_CHECKS = {
    "%s Output Tag not PCM\n",
    "%s Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n",
    "%s OutFormat.Format.nSamplesPerSec not in List\n",
    nullptr,
};

// PCM or float, at most eight channels, a rate of the list, 16, 24 or 32 bits: the rate's index, else -1 after
// the failed check's message.
LONG CheckFormat(const WAVEFORMATEXTENSIBLE& f, const FormatChecks& checks, const char* self)
{
    const char* failed;
    WORD tag = WaveFormatDataTag(f);
    WORD bits = f.Format.wBitsPerSample;
    LONG rate = RateIndex(f.Format.nSamplesPerSec);
    // The checks stop at the first failure, in the order tag, channels, rate, bits.
    if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_IEEE_FLOAT) {
        failed = checks.tag;
    } else if (f.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        failed = checks.channels;
    } else if (rate < 0) {
        failed = checks.rate;
    } else if (bits != 16 && bits != 24 && bits != 32) {
        failed = checks.bits;
    } else {
        return rate;
    }
    if (failed != nullptr) {
        DbgPrint(failed, self);
    }
    return -1;
}

// A resampling stage with its buffers; what was made stays in p when the buffers fail.
template <class T>
bool MakeStage(T*& p)
{
    // p is null when the allocation fails. When the buffers fail, p keeps the stage so Destroy can
    // free it.
    p = new (NonPagedPoolNx, DSP_OBJECT_TAG) T();
    return p != nullptr && p->AllocBuffers();
}

template <class T>
void Free(T*& p)
{
    // Nulling lets Destroy run again, as the destructor does after an explicit Destroy, without
    // freeing twice.
    delete p;
    p = nullptr;
}

}  // namespace

CDspInterleaveSrc::CDspInterleaveSrc()
{
    // All pointers start null, so Destroy from the destructor also works on an object never
    // created.
    RtlZeroMemory(&m_InFormat, sizeof m_InFormat);
    RtlZeroMemory(&m_OutFormat, sizeof m_OutFormat);
    m_pSplitStage = nullptr;
    m_pSrcX2 = nullptr;
    m_pSrcX4 = nullptr;
    m_pSrc147x160 = nullptr;
    m_pWorkBuffer = nullptr;
    m_bCreated = 0;
    for (CSrcStage*& s : m_pChain) {
        s = nullptr;
    }
}

CDspInterleaveSrc::~CDspInterleaveSrc() { Destroy(); }

BOOL CDspInterleaveSrc::Create()
{
    // On any failure below, m_bCreated stays 0 and the objects made so far stay in their members
    // until Destroy.
    if (m_bCreated != 0) {
        return FALSE;
    }
    m_pSplitStage = new (NonPagedPoolNx, DSP_OBJECT_TAG) CDspSplitStage();
    if (m_pSplitStage == nullptr || !m_pSplitStage->Init()) {
        return FALSE;
    }
    if (!MakeStage(m_pSrcX2) || !MakeStage(m_pSrcX4) || !MakeStage(m_pSrc147x160)) {
        return FALSE;
    }
    m_pWorkBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, SRC_WORK_BUFFER_BYTES, DSP_OBJECT_TAG);
    if (m_pWorkBuffer == nullptr) {
        return FALSE;
    }
    m_bCreated = 1;
    return TRUE;
}

BOOL CDspInterleaveSrc::SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat)
{
    static const char* const self = "CDspInterleaveSrc::SetFormat";
    // Both formats are checked before anything is kept, so a refused format leaves the previous
    // formats and chain untouched.
    if (InFormat == nullptr || OutFormat == nullptr || m_bCreated == 0) {
        return FALSE;
    }
    LONG in = CheckFormat(*InFormat, IN_CHECKS, self);
    if (in < 0) {
        return FALSE;
    }
    LONG out = CheckFormat(*OutFormat, OUT_CHECKS, self);
    if (out < 0) {
        return FALSE;
    }

    m_InFormat = *InFormat;
    m_OutFormat = *OutFormat;
    // A failure from here leaves the new formats stored but the previous chain in place.
    if (!m_pSplitStage->SetFormat(*InFormat, *OutFormat)) {
        DbgPrint("%s m_pSplit->SetFormat False\n", self);
        return FALSE;
    }

    // Reset clears every stage, including those about to drop out of the chain.
    Reset();
    for (CSrcStage*& s : m_pChain) {
        s = nullptr;
    }
    m_pChain[0] = m_pSplitStage;
    ULONG n = 1;
    // NONE steps are skipped. An equal-rate pair therefore leaves a chain of only the split stage,
    // with the rest of m_pChain null.
    for (SrcStep step : CHAINS[in][out]) {
        CSrcStage* stage = nullptr;
        switch (step) {
        case R147_UP:
        case R147_DOWN:
            stage = m_pSrc147x160;
            break;
        case X2_UP:
        case X2_DOWN:
            stage = m_pSrcX2;
            break;
        case X4_UP:
        case X4_DOWN:
            stage = m_pSrcX4;
            break;
        case NONE:
            break;
        }
        if (stage == nullptr) {
            continue;
        }
        stage->SetUp(step == R147_UP || step == X2_UP || step == X4_UP ? 1 : 0);
        // Reset runs again after SetUp because it builds the state for the direction set at that
        // moment.
        stage->Reset();
        m_pChain[n++] = stage;
    }
    return TRUE;
}

BOOL CDspInterleaveSrc::Reset()
{
    // The null checks let Reset run before Create or after a failed one.
    CSrcStage* order[] = {m_pSrcX2, m_pSrcX4, m_pSrc147x160, m_pSplitStage};
    for (CSrcStage* stage : order) {
        if (stage != nullptr) {
            stage->Reset();
        }
    }
    return TRUE;
}

void CDspInterleaveSrc::Destroy()
{
    if (m_pWorkBuffer != nullptr) {
        ExFreePoolWithTag(m_pWorkBuffer, DSP_OBJECT_TAG);
        m_pWorkBuffer = nullptr;
    }
    Free(m_pSplitStage);
    Free(m_pSrc147x160);
    Free(m_pSrcX4);
    Free(m_pSrcX2);
    // The chain only borrowed these pointers, so clearing it is enough.
    for (CSrcStage*& s : m_pChain) {
        s = nullptr;
    }
}
