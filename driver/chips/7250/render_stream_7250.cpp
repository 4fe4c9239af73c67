#include "chips/7250/render_stream_7250.h"

#include "chips/7250/effect_nodes_7250.h"
#include "platform/kit.h"

NTSTATUS CRenderStream7250::Run(ULONG startFrame, BOOLEAN useStartFrame)
{
    // From the last processing unit to the first, under the lock the base's run reads the units under.
    m_EngineLock.Lock();
    BOOLEAN foldedAfter = FALSE;
    for (ULONG i = GetDspUnitCount(); i-- > 0;) {
        IStreamProcessingNode* unit = NULL;
        CEffectNode7250* node = NT_SUCCESS(GetDspUnit(i, &unit)) ? CEffectNode7250::FromUnit(unit) : NULL;
        if (node != NULL) {
            node->SetFoldedAfter(foldedAfter);
            foldedAfter = foldedAfter || node->IsComplete();
        }
    }
    m_EngineLock.Unlock();
    return CUsb10RenderStream::Run(startFrame, useStartFrame);
}

// The stream's limiter over the whole transfer, in chunks of the engine's planes. Only channels 0 and 1 reach
// the device, so only they drive the limiter: the others are silenced in the planes (their bytes are dropped by
// the packing that follows).
void CRenderStream7250::LimitPcm(PUCHAR data, ULONG bytes)
{
    const ULONG block = m_CurrentWaveFormat.Format.nBlockAlign;
    if (m_pPeakLimiter == NULL || block == 0 || WaveFormatDataTag(m_CurrentWaveFormat) != WAVE_FORMAT_PCM ||
        !CanProcessPcm()) {
        return;
    }
    const ULONG channels = m_CurrentWaveFormat.Format.nChannels;
    const ULONG saved = KitEnterProcessingState();
    KeAcquireSpinLockAtDpcLevel(&m_EngineSpinLock);
    for (ULONG left = bytes / block; left != 0;) {
        const ULONG chunk = left < STREAM_CHUNK_FRAMES ? left : STREAM_CHUNK_FRAMES;
        PcmToPlanes(data, chunk);
        for (ULONG c = 2; c < channels; ++c) {
            KitZero_32f(m_ppPlanes[c], static_cast<int>(chunk));
        }
        m_pPeakLimiter->Process(m_ppPlanes, static_cast<LONG>(chunk));
        PlanesToPcm(chunk, data);
        data += chunk * block;
        left -= chunk;
    }
    KeReleaseSpinLockFromDpcLevel(&m_EngineSpinLock);
    KitLeaveProcessingState(saved);
}

ULONG CRenderStream7250::PackToStereo(PUCHAR data, ULONG bytes)
{
    const ULONG block = m_CurrentWaveFormat.Format.nBlockAlign;
    const ULONG sample = m_CurrentWaveFormat.Format.wBitsPerSample / 8;
    const ULONG pair = 2 * sample;
    if (block == 0 || (sample != 2 && sample != 3 && sample != 4) || pair > block) {
        return bytes;
    }
    const ULONG frames = bytes / block;
    for (ULONG i = 0; i < frames; ++i) {
        RtlMoveMemory(data + i * pair, data + i * block, pair);
    }
    return frames * pair;
}

ULONG CRenderStream7250::FramesPackedBy(const WAVEFORMATEXTENSIBLE& format)
{
    const ULONG divisor = format.Format.nChannels / 2;
    return divisor > 1 ? divisor : 1;
}

ULONG CRenderStream7250::PrepareForDevice(PUCHAR data, _URB_ISOCH_TRANSFER& t, ULONG bytes)
{
    LimitPcm(data, bytes);
    const ULONG divisor = FramesPackedBy(m_CurrentWaveFormat);
    if (divisor == 1) {
        return bytes;
    }
    PackToStereo(data, bytes);
    // Every packet keeps its frames, each frame two samples of its channels.
    for (ULONG k = 0; k < t.NumberOfPackets; ++k) {
        t.IsoPacket[k].Offset /= divisor;
        t.IsoPacket[k].Length /= divisor;
    }
    t.TransferBufferLength = bytes / divisor;
    return t.TransferBufferLength;
}

ULONG CRenderStream7250::ClientBytes(ULONG deviceBytes) const
{
    return deviceBytes * FramesPackedBy(m_CurrentWaveFormat);
}

ULONG CRenderStream7250::DeviceFrameBytes(const WAVEFORMATEXTENSIBLE& format) const
{
    return format.Format.nBlockAlign / FramesPackedBy(format);
}
