// CAudioApp: blocks, rate conversion around the core block, and the one-block delay.
#include "globaltopo/common/VHP/audio_app.h"

#include "platform/kit.h"
#include "platform/rtl.h"

namespace {

// A buffer holds samples × 4 bytes and is zeroed, so output read before any block has run is
// silence. The result is NULL when the pool fails.
float* AllocateBuffer(LONG samples)
{
    SIZE_T bytes = static_cast<SIZE_T>(samples) * sizeof(float);
    float* p = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, VHP_POOL_TAG));
    if (p != NULL) {
        RtlZeroMemory(p, bytes);
    }
    return p;
}

// The pointer is taken by reference and set to NULL, so a second FreeBuffers frees nothing again.
void FreeBuffer(float*& p)
{
    if (p != NULL) {
        ExFreePoolWithTag(p, VHP_POOL_TAG);
        p = NULL;
    }
}

// Clamp(10, 0, 8) gives 8; Clamp(-1, 0, 8) gives 0.
LONG Clamp(LONG v, LONG lo, LONG hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Copies count planes of n samples, filling destinations without a source with zeros.
void CopyChannels(float** dst, LONG dstCount, float** src, LONG srcCount, LONG n)
{
    // A plane that is its own source is not copied. Destinations past srcCount are zeroed, though
    // this file always passes equal counts.
    for (LONG i = 0; i < dstCount; ++i) {
        if (i < srcCount) {
            if (dst[i] != src[i]) {
                KitCopy_32f(src[i], dst[i], n);
            }
        } else {
            KitZero_32f(dst[i], n);
        }
    }
}

}  // namespace

// Channel counts are clamped to 0..8. With a stream rate of 0, nothing is allocated and Configure
// refuses until a rate is given.
CAudioApp::CAudioApp(LONG inputCount, LONG outputCount, float inputGain)
    : m_StreamRate(0), m_nRealDataLen(0), m_CoreRate(VHP_CORE_RATE), m_nDataLen(AUDIOAPP_CORE_LEN),
      m_InputCount(Clamp(inputCount, 0, AUDIOAPP_MAX_CHANNELS)),
      m_OutputCount(Clamp(outputCount, 0, AUDIOAPP_MAX_CHANNELS)), m_InputGain(inputGain), m_BlockPos(0),
      m_LinearPhase(1), m_Direction(0), m_nSrcFactor(1), m_Configured(FALSE)
{
    for (LONG c = 0; c < AUDIOAPP_MAX_CHANNELS; ++c) {
        m_pInput[c] = NULL;
        m_pOutput[c] = NULL;
        m_pInCursor[c] = NULL;
        m_pOutCursor[c] = NULL;
        m_pSrc[c] = NULL;
        m_pCoreInput[c] = NULL;
        m_pCoreOutput[c] = NULL;
    }
}

CAudioApp::~CAudioApp() { FreeBuffers(); }

void CAudioApp::Process(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG len) {}

void CAudioApp::Reset() {}

// Configure's status is dropped, and Reset runs whether or not configuration succeeded.
LONG CAudioApp::SetFormat(LONG streamRate, LONG inputCount, LONG outputCount, LONG unused)
{
    m_nDataLen = AUDIOAPP_CORE_LEN;
    m_CoreRate = VHP_CORE_RATE;
    m_StreamRate = streamRate;
    m_InputCount = Clamp(inputCount, 0, AUDIOAPP_MAX_CHANNELS);
    m_OutputCount = Clamp(outputCount, 0, AUDIOAPP_MAX_CHANNELS);
    Configure();
    Reset();
    return 1;
}

NTSTATUS CAudioApp::Configure()
{
    // Freeing first clears m_Configured, so every refused or failed configuration leaves the frame
    // unconfigured.
    FreeBuffers();
    if (m_StreamRate <= 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // For a core rate of 44100 Hz: 88200 Hz gives factor 2 and a block of 1024; 22050 Hz gives
    // factor 2 and a block of 256; 48000 Hz gives factor 1 and a block of 512.
    if (m_StreamRate > m_CoreRate) {
        m_Direction = 1;
        m_nSrcFactor = m_StreamRate / m_CoreRate;
        m_nRealDataLen = m_nDataLen * m_nSrcFactor;
    } else if (m_StreamRate < m_CoreRate) {
        m_Direction = -1;
        m_nSrcFactor = m_CoreRate / m_StreamRate;
        m_nRealDataLen = m_nDataLen / m_nSrcFactor;
    } else {
        m_Direction = 0;
        m_nSrcFactor = 1;
        m_nRealDataLen = m_nDataLen;
    }
    // When converting down, 512 must divide evenly by the factor. A factor of 3 leaves 512 % 3 = 2
    // and is refused.
    if (m_nRealDataLen < 1 || m_nRealDataLen > EachChannelSampleCntMax ||
        (m_Direction < 0 && m_nDataLen % m_nSrcFactor != 0)) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // The loop stops at the first failure. Partial allocations are released by FreeBuffers below.
    for (LONG c = 0; c < m_InputCount && NT_SUCCESS(status); ++c) {
        m_pInput[c] = AllocateBuffer(m_nRealDataLen);
        m_pCoreInput[c] = AllocateBuffer(m_nDataLen);
        m_pCoreOutput[c] = AllocateBuffer(m_nDataLen);
        if (m_pInput[c] == NULL || m_pCoreInput[c] == NULL || m_pCoreOutput[c] == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (m_Direction != 0) {
            // A converter is built for each input channel only when the rates differ; its own
            // status can refuse the configuration.
            m_pSrc[c] = new (NonPagedPoolNx, VHP_POOL_TAG) CSrc(m_StreamRate, m_CoreRate);
            status = m_pSrc[c] == NULL ? STATUS_INSUFFICIENT_RESOURCES : m_pSrc[c]->GetStatus();
        }
    }
    for (LONG c = 0; c < m_OutputCount && NT_SUCCESS(status); ++c) {
        m_pOutput[c] = AllocateBuffer(m_nRealDataLen);
        if (m_pOutput[c] == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Outputs are converted back by the converter of their channel.
    if (NT_SUCCESS(status) && m_Direction != 0 && m_OutputCount > m_InputCount) {
        status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        FreeBuffers();
        return status;
    }
    // The block position restarts, so the first ProcessStream fills a fresh block.
    m_BlockPos = 0;
    m_Configured = TRUE;
    return STATUS_SUCCESS;
}

void CAudioApp::FreeBuffers()
{
    // All eight slots are walked, not the counts, because the counts may have changed since the
    // buffers were allocated.
    for (LONG c = 0; c < AUDIOAPP_MAX_CHANNELS; ++c) {
        FreeBuffer(m_pInput[c]);
        FreeBuffer(m_pOutput[c]);
        FreeBuffer(m_pCoreInput[c]);
        FreeBuffer(m_pCoreOutput[c]);
        delete m_pSrc[c];
        m_pSrc[c] = NULL;
        m_pInCursor[c] = NULL;
        m_pOutCursor[c] = NULL;
    }
    m_BlockPos = 0;
    m_Configured = FALSE;
}

// Inputs are taken before outputs are written, so that both may be the same planes.
void CAudioApp::ProcessStream(float** outputs, LONG nOutCh, float** inputs, LONG nInCh, LONG frames)
{
    // An unconfigured frame leaves the output planes untouched.
    if (!m_Configured) {
        return;
    }
    // Planes beyond the configured counts are ignored.
    nInCh = Clamp(nInCh, 0, m_InputCount);
    nOutCh = Clamp(nOutCh, 0, m_OutputCount);
    // The cursors are copies, so advancing them leaves the caller's pointer arrays unchanged.
    for (LONG c = 0; c < nInCh; ++c) {
        m_pInCursor[c] = inputs[c];
    }
    for (LONG c = 0; c < nOutCh; ++c) {
        m_pOutCursor[c] = outputs[c];
    }
    const float constant = m_InputGain * AUDIOAPP_INPUT_CONSTANT;
    while (frames > 0) {
        // n is the room left in the block, capped by the frames left. With a block of 1024, a
        // position of 900 and 480 frames, n is 124, the block runs, then n is 356.
        LONG n = m_nRealDataLen - m_BlockPos;
        if (n > frames) {
            n = frames;
        }
        for (LONG c = 0; c < nInCh; ++c) {
            const float* src = m_pInCursor[c];
            float* dst = m_pInput[c] + m_BlockPos;
            for (LONG i = 0; i < n; ++i) {
                dst[i] = src[i] + constant;
            }
            m_pInCursor[c] += n;
        }
        for (LONG c = 0; c < nOutCh; ++c) {
            // These samples came from the previous block's run, which gives a latency of one
            // block.
            KitCopy_32f(m_pOutput[c] + m_BlockPos, m_pOutCursor[c], n);
            m_pOutCursor[c] += n;
        }
        m_BlockPos += n;
        frames -= n;
        if (m_BlockPos == m_nRealDataLen) {
            // The whole output block is overwritten only after all its samples have been handed
            // out.
            RunBlock(m_pOutput, nOutCh, m_pInput, nInCh);
            m_BlockPos = 0;
        }
    }
}

void CAudioApp::RunBlock(float** outputs, LONG nOutCh, float** inputs, LONG nInCh)
{
    // Conversion in, the core Process at 512 samples, then conversion out, all on the frame's own
    // buffers.
    ConvertToCore(inputs, nInCh);
    Process(m_pCoreOutput, nOutCh, m_pCoreInput, nInCh, m_nDataLen);
    ConvertFromCore(outputs, nOutCh);
}

void CAudioApp::ConvertToCore(float** inputs, LONG count)
{
    // Each channel's converter turns the m_nRealDataLen stream samples into the core block;
    // ConvertFromCore reuses the same converters for the outputs.
    if (m_Direction > 0) {
        CSrc::DownChannels(m_pSrc, m_pCoreInput, inputs, count, m_nRealDataLen);
    } else if (m_Direction < 0) {
        CSrc::UpChannels(m_pSrc, m_pCoreInput, inputs, count, m_nRealDataLen);
    } else {
        CopyChannels(m_pCoreInput, count, inputs, count, m_nDataLen);
    }
}

void CAudioApp::ConvertFromCore(float** outputs, LONG count)
{
    if (m_Direction > 0) {
        CSrc::UpChannels(m_pSrc, outputs, m_pCoreOutput, count, m_nDataLen);
    } else if (m_Direction < 0) {
        CSrc::DownChannels(m_pSrc, outputs, m_pCoreOutput, count, m_nDataLen);
    } else {
        // With equal rates the stream block is 512 samples, so copying m_nDataLen covers all of
        // it.
        CopyChannels(outputs, count, m_pCoreOutput, count, m_nDataLen);
    }
}
