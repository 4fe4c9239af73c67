// CDspInterleaveSrc: the rate and format converter a wave stream keeps for the pair of formats it deals with
// (the format of the client that owns the USB stream, and the stream's own). It holds a chain of at most three
// stages: the split stage, then up to two resampling stages chosen by the two rates.
#pragma once

#include "dsp/src_stage.h"

// The converter object, as its owner allocates it.
inline constexpr ULONG STREAM_CONVERTER_TAG = MakePoolTag('C', 'C', 'S', 'T');
inline constexpr ULONG SRC_WORK_BUFFER_BYTES = 0x1E000;
inline constexpr ULONG SRC_CHAIN_LENGTH = 3;

class CDspInterleaveSrc : public PoolObject {
public:
    CDspInterleaveSrc();
    ~CDspInterleaveSrc();
    CDspInterleaveSrc(const CDspInterleaveSrc&) = delete;
    CDspInterleaveSrc& operator=(const CDspInterleaveSrc&) = delete;

    // Once only (FALSE when already created): makes the stages, their buffers and the work buffer. On FALSE
    // what was made stays with the object until Destroy.
    BOOL Create();
    // Checks both formats, keeps them, resets the stages and selects the chain. Allocates nothing.
    BOOL SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat);
    // Resets the by-2, by-4, 147/160 and split stages, in this order. Always TRUE.
    BOOL Reset();
    // Frees the work buffer and every stage with its buffers.
    void Destroy();

    // The chain: stage ulIndex, NULL past the last.
    CSrcStage* GetChainStage(ULONG ulIndex) const { return ulIndex < SRC_CHAIN_LENGTH ? m_pChain[ulIndex] : nullptr; }
    CDspSplitStage* GetSplitStage() const { return m_pSplitStage; }
    CSrcX2* GetSrcX2() const { return m_pSrcX2; }
    CSrcX4* GetSrcX4() const { return m_pSrcX4; }
    CSrc147x160* GetSrc147x160() const { return m_pSrc147x160; }
    const WAVEFORMATEXTENSIBLE& GetInFormat() const { return m_InFormat; }
    const WAVEFORMATEXTENSIBLE& GetOutFormat() const { return m_OutFormat; }

private:
    WAVEFORMATEXTENSIBLE m_InFormat;
    WAVEFORMATEXTENSIBLE m_OutFormat;
    CDspSplitStage* m_pSplitStage;
    CSrcX2* m_pSrcX2;
    CSrcX4* m_pSrcX4;
    CSrc147x160* m_pSrc147x160;
    void* m_pWorkBuffer;
    UCHAR m_bCreated;
    CSrcStage* m_pChain[SRC_CHAIN_LENGTH];
};
