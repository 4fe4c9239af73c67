// CStreamEngine: the processing chain. Every transfer's data passes the endpoint's processing units (list A)
// and the processors that clients attached (lists B and C): PCM as float planes in chunks of at most 512 frames,
// every other format as raw bytes.
#include "platform/kit.h"
#include "stream/stream_engine.h"

namespace {

constexpr float kScale16 = 1.0f / 32768.0f;
constexpr float kScale24 = 1.0f / 8388608.0f;  // a power of two: the same as dividing
constexpr float kScale32 = 1.0f / 2147483648.0f;

}  // namespace

BOOLEAN CStreamEngine::IsWholeFrames(ULONG Bytes, ULONG* Frames)
{
    const ULONG blockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    // Without a format there is no frame to count in.
    if (blockAlign == 0 || Bytes % blockAlign != 0) {
        DbgPrint("0 != lBufSize(%d) Div m_CurrentWaveFormat.Format.nBlockAlign(%d) \n", Bytes, blockAlign);
        return FALSE;
    }
    *Frames = Bytes / blockAlign;
    return TRUE;
}

// The planes hold eight channels, and the conversions read nChannels samples of the sample width per frame:
// a PCM format whose frames are laid out otherwise passes the chain unprocessed.
BOOLEAN CStreamEngine::CanProcessPcm() const
{
    const ULONG channels = m_CurrentWaveFormat.Format.nChannels;
    if (channels == 0 || channels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS || m_pFloatBuffer == NULL || m_ppPlanes == NULL) {
        return FALSE;
    }
    const ULONG bits = m_CurrentWaveFormat.Format.wBitsPerSample;
    if (bits == 16 || bits == 24 || bits == 32) {
        return m_CurrentWaveFormat.Format.nBlockAlign == channels * (bits / 8);
    }
    return TRUE;
}

// Lists B and C both run as a processing pass over the data: list C is the second pass after list B.
NTSTATUS CStreamEngine::RunProcessors(CPtrList* List, PVOID Buffers, ULONG Frames)
{
    NTSTATUS status = STATUS_SUCCESS;
    POSITION position = List->GetHeadPosition();
    PVOID data = NULL;
    while (List->GetNext(&position, &data)) {
        status = static_cast<IStreamProcessingNode*>(data)->Process(&m_CurrentWaveFormat, Buffers, Frames);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    return status;
}

NTSTATUS CStreamEngine::RunListA(PUCHAR Data, ULONG Frames, USHORT Tag)
{
    if (m_pDspUnitList == NULL) {
        return STATUS_SUCCESS;
    }
    PVOID buffers = Data;
    if (Tag == WAVE_FORMAT_PCM) {
        if (m_pFloatBuffer == NULL || m_ppPlanes == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        buffers = m_ppPlanes;
    }
    return RunProcessors(m_pDspUnitList, buffers, Frames);
}

NTSTATUS CStreamEngine::RunListBPlanar(ULONG Frames)
{
    return m_pListB != NULL && m_ppPlanes != NULL ? RunProcessors(m_pListB, m_ppPlanes, Frames) : STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::RunListCPlanar(ULONG Frames)
{
    return m_pListC != NULL && m_ppPlanes != NULL ? RunProcessors(m_pListC, m_ppPlanes, Frames) : STATUS_SUCCESS;
}

// A list over the raw PCM bytes of a whole transfer, with the processing float state around it.
NTSTATUS CStreamEngine::RunListPcm(CPtrList* List, PUCHAR Data, ULONG Bytes)
{
    ULONG frames = 0;
    if (!IsWholeFrames(Bytes, &frames)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (List == NULL || List->IsEmpty() || WaveFormatDataTag(m_CurrentWaveFormat) != WAVE_FORMAT_PCM) {
        return STATUS_SUCCESS;
    }
    const ULONG saved = KitEnterProcessingState();
    NTSTATUS status = RunProcessors(List, Data, frames);
    KitLeaveProcessingState(saved);
    return status;
}

NTSTATUS CStreamEngine::RunListBPcm(PUCHAR Data, ULONG Bytes) { return RunListPcm(m_pListB, Data, Bytes); }

NTSTATUS CStreamEngine::RunListCPcm(PUCHAR Data, ULONG Bytes) { return RunListPcm(m_pListC, Data, Bytes); }

void CStreamEngine::PcmToPlanes(const UCHAR* Data, ULONG Frames)
{
    const int channels = static_cast<int>(m_CurrentWaveFormat.Format.nChannels);
    const int frames = static_cast<int>(Frames);
    switch (m_CurrentWaveFormat.Format.wBitsPerSample) {
    case 16:
        KitConvertDeinterleave_16s32f_Scale(reinterpret_cast<const SHORT*>(Data), channels, frames, kScale16, m_ppPlanes);
        break;
    case 24:
        KitConvertDeinterleave_24s32f_Scale(Data, channels, frames, kScale24, m_ppPlanes);
        break;
    case 32:
        KitConvertDeinterleave_32s32f_Scale(reinterpret_cast<const LONG*>(Data), channels, frames, kScale32, m_ppPlanes);
        break;
    default:
        // No conversion: the planes take what the float buffer holds.
        KitDeinterleave_32f(m_pFloatBuffer, channels, frames, m_ppPlanes);
        break;
    }
}

void CStreamEngine::PlanesToPcm(ULONG Frames, UCHAR* Data)
{
    const int channels = static_cast<int>(m_CurrentWaveFormat.Format.nChannels);
    const int frames = static_cast<int>(Frames);
    switch (m_CurrentWaveFormat.Format.wBitsPerSample) {
    case 16:
        KitInterleaveConvert_32f16s_Scale(m_ppPlanes, channels, frames, 32768.0f, reinterpret_cast<SHORT*>(Data));
        break;
    case 24:
        KitInterleaveConvert_32f24s_Scale(m_ppPlanes, channels, frames, 8388608.0f, Data);
        break;
    case 32:
        KitInterleaveConvert_32f32s_Scale(m_ppPlanes, channels, frames, 2147483648.0f, reinterpret_cast<LONG*>(Data));
        break;
    default:
        KitInterleave_32f(m_ppPlanes, channels, frames, m_pFloatBuffer);
        break;
    }
}

NTSTATUS CStreamEngine::ProcessPcmChunk(PUCHAR Data, ULONG Frames, BOOLEAN ListAOnly)
{
    PcmToPlanes(Data, Frames);

    NTSTATUS status = STATUS_SUCCESS;
    if (!m_pDspUnitList->IsEmpty()) {
        status = RunListA(Data, Frames, WAVE_FORMAT_PCM);
    }
    if (NT_SUCCESS(status) && !ListAOnly && !m_pListB->IsEmpty()) {
        status = RunListBPlanar(Frames);
    }
    if (NT_SUCCESS(status) && !ListAOnly && !m_pListC->IsEmpty()) {
        status = RunListCPlanar(Frames);
    }
    if (!NT_SUCCESS(status)) {
        return status;  // the chunk's bytes are not rewritten
    }
    PlanesToPcm(Frames, Data);
    return STATUS_SUCCESS;
}

// One pass of the chain over a whole transfer. ListAOnly: the unlocked form, which runs list A alone.
NTSTATUS CStreamEngine::ProcessChain(PUCHAR Data, ULONG Frames, BOOLEAN ListAOnly)
{
    const USHORT tag = WaveFormatDataTag(m_CurrentWaveFormat);
    const BOOLEAN empty = m_pDspUnitList == NULL || m_pListB == NULL || m_pListC == NULL ||
                          (m_pDspUnitList->IsEmpty() && (ListAOnly || (m_pListB->IsEmpty() && m_pListC->IsEmpty())));
    NTSTATUS status = STATUS_SUCCESS;
    // A PCM format the planes cannot hold passes unprocessed (the format does not change during a pass).
    if (empty || (tag == WAVE_FORMAT_PCM && !CanProcessPcm())) {
        return status;
    }
    for (ULONG done = 0; done < Frames && NT_SUCCESS(status);) {
        const ULONG chunk = Frames - done < STREAM_CHUNK_FRAMES ? Frames - done : STREAM_CHUNK_FRAMES;
        if (tag == WAVE_FORMAT_PCM) {
            status = ProcessPcmChunk(Data, chunk, ListAOnly);
        } else if (!m_pDspUnitList->IsEmpty()) {
            status = RunListA(Data, chunk, tag);
        }
        Data += chunk * m_CurrentWaveFormat.Format.nBlockAlign;
        done += chunk;
    }
    return status;
}

NTSTATUS CStreamEngine::ProcessBuffer(PUCHAR Data, ULONG Bytes)
{
    ULONG frames = 0;
    if (!IsWholeFrames(Bytes, &frames)) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG saved = KitEnterProcessingState();
    // The callers are the submission and completion paths, already at DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&m_EngineSpinLock);
    NTSTATUS status = ProcessChain(Data, frames, FALSE);
    KeReleaseSpinLockFromDpcLevel(&m_EngineSpinLock);
    KitLeaveProcessingState(saved);
    return status;
}

NTSTATUS CStreamEngine::ProcessBufferUnlocked(PUCHAR Data, ULONG Bytes)
{
    ULONG frames = 0;
    if (!IsWholeFrames(Bytes, &frames)) {
        return STATUS_UNSUCCESSFUL;
    }
    return ProcessChain(Data, frames, TRUE);
}

NTSTATUS CStreamEngine::AttachProcessor(CPtrList* List, IStreamProcessingNode* Processor)
{
    if (List == NULL || Processor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    Processor->AddRef();
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    POSITION position = List->AddTail(Processor);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    if (position == NULL) {
        Processor->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::DetachProcessor(CPtrList* List, IStreamProcessingNode* Processor)
{
    if (List == NULL || Processor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!RemoveFromList(List, Processor)) {
        return STATUS_UNSUCCESSFUL;
    }
    Processor->Release();
    return STATUS_SUCCESS;
}

BOOLEAN CStreamEngine::RemoveFromList(CPtrList* List, PVOID Data)
{
    BOOLEAN removed = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    POSITION position = List->GetHeadPosition();
    while (position != NULL && !removed) {
        POSITION current = position;
        PVOID data = NULL;
        List->GetNext(&position, &data);
        if (data == Data) {
            List->RemoveAt(current);
            removed = TRUE;
        }
    }
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return removed;
}
