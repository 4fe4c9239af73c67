// The two effect nodes of the 7250 chip's render path. Each is the custom node of one vendor on/off control of a
// feature unit (0x8B the surround mixdown, 0x8C the headphone virtualiser) that also owns its effect: on every
// chunk of a render packet it computes a dry result (the input folded to stereo and limited) and a wet one (the
// input through the effect and a limiter), hands back one of them and crossfades between the two when the
// effect is switched. The headphone node adds two parameters, the room and the response set, persisted in the
// registry.
#pragma once

#include "dsp/peak_limiter.h"
#include "dsp/surround_mixdown.h"
#include "function/custom_node.h"
#include "globaltopo/common/VHP/vhp_processor.h"

// The nodes themselves.
inline constexpr ULONG CHIP_7250_TAG = MakePoolTag('7', '2', '5', '0');
// The limiters and the virtualiser front.
inline constexpr ULONG EFFECT_LIMITER_TAG = MakePoolTag('O', 'R', 'V', 'A');
// The mixdown and both nodes' channel buffers.
inline constexpr ULONG EFFECT_BUFFER_TAG = MakePoolTag('D', 'o', 'H', 'P');

inline constexpr ULONG EFFECT_PLANES = 8;
inline constexpr ULONG EFFECT_PLANE_FLOATS = 512;
static_assert(EFFECT_PLANES * sizeof(float*) == 64 && EFFECT_PLANE_FLOATS * sizeof(float) == 2048,
              "a buffer set: 64 bytes of pointers to 2048-byte planes");

DEFINE_GUID(NODE_NAME_MIXDOWN_7250, 0xAC02E636, 0xCB62, 0x42EF, 0xA9, 0x7C, 0x5F, 0x4C, 0x1C, 0xDF, 0xEC, 0x13);
DEFINE_GUID(NODE_NAME_VHP_7250, 0xC7600B33, 0x1AA6, 0x4383, 0x91, 0x8D, 0x30, 0xD8, 0x48, 0xBB, 0xAD, 0x3E);

// What both nodes share: the buffer sets, the two limiters and the processing pass around an effect.
class CEffectNode7250 : public CCustomNode {
public:
    NTSTATUS Reset() override;
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;
    NTSTATUS ResetState() override;

    // The 7250 effect node behind one of a stream's processing units, borrowed; NULL for any other unit.
    static CEffectNode7250* FromUnit(IStreamProcessingNode* unit);
    // Both buffer sets with all their planes, both limiters and the effect: what the pass needs to run.
    BOOLEAN IsComplete() const;
    // Whether another effect node that can run comes after this one in the stream's processing chain (the
    // stream says so before it runs, at PASSIVE_LEVEL). That node folds or takes in whatever reaches it, so this
    // node's dry result is then its input as it came, every channel: the other effect still gets the channels
    // this one leaves alone.
    void SetFoldedAfter(BOOLEAN foldedAfter);

    // For inspection: the fade state, the objects and the sets.
    LONG FadeState() const { return m_lFadeState; }
    CPeakLimiter* WetLimiter() const { return m_pWetLimiter; }
    CPeakLimiter* DryLimiter() const { return m_pDryLimiter; }
    float** DryBuffers() const { return m_ppDryBuffers; }
    float** WetBuffers() const { return m_ppWetBuffers; }

protected:
    CEffectNode7250(PUNKNOWN outer, ULONG id) : CCustomNode(outer, id) {}
    ~CEffectNode7250() override;

    // The custom node's Init under the node's name, then the two buffer sets (*buffers: both complete).
    NTSTATUS InitSwitch(const GUID& name, ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject,
                        BOOLEAN* buffers);
    // Allocates the 8 pointers and each missing 512-float plane of a set; FALSE at the first that fails.
    static BOOLEAN AllocBufferSet(float**& set);
    static void FreeBufferSet(float**& set);
    // A limiter of the given make-up gain and a ceiling of 1.0; FALSE when the object is missing or its buffers
    // could not be had (the object then stays, unconfigured).
    static BOOLEAN MakeLimiter(CPeakLimiter*& limiter, float gain);
    static void FreeLimiter(CPeakLimiter*& limiter);
    void SetLimiterFormats(const WAVEFORMATEXTENSIBLE* format);

    // The effect's own part of the pass.
    virtual BOOLEAN HasEffect() const = 0;
    virtual void AddDenormalGuard(float** planes, ULONG channels, ULONG frames);
    virtual void RunEffect(float** wet, ULONG frames) = 0;

    float** m_ppDryBuffers = nullptr;
    float** m_ppWetBuffers = nullptr;
    CPeakLimiter* m_pWetLimiter = nullptr;
    CPeakLimiter* m_pDryLimiter = nullptr;

private:
    void Fade(float** out, ULONG channels, ULONG frames, ULONG perMs);

    BOOLEAN m_bFoldedAfter = FALSE;
};

class CMixdownNode7250 : public CEffectNode7250 {
public:
    CMixdownNode7250(PUNKNOWN outer, ULONG id) : CEffectNode7250(outer, id) { m_pMixdown = nullptr; }
    ~CMixdownNode7250() override;

    NTSTATUS Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);
    NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) override;
    NTSTATUS ResetState() override;

    CSurroundMixdown* Mixdown() const { return m_pMixdown; }

protected:
    BOOLEAN HasEffect() const override { return m_pMixdown != nullptr; }
    void AddDenormalGuard(float** planes, ULONG channels, ULONG frames) override;
    void RunEffect(float** wet, ULONG frames) override;

private:
    CSurroundMixdown* m_pMixdown;
};

class CVhpNode7250 : public CEffectNode7250 {
public:
    enum : ULONG { PARAMETER_ROOM = 0, PARAMETER_FLAG = 1, PARAMETER_COUNT = 2 };

    CVhpNode7250(PUNKNOWN outer, ULONG id) : CEffectNode7250(outer, id) { m_pVhp = nullptr; }
    ~CVhpNode7250() override;

    NTSTATUS Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);
    NTSTATUS GetParameters(ULONG first, ULONG count, LONG* values) override;
    NTSTATUS SetParameters(ULONG first, ULONG count, const LONG* values) override;
    NTSTATUS SetFormat(const WAVEFORMATEXTENSIBLE* format) override;

    CVhpProcessor* Front() const { return m_pVhp; }
    const WAVEFORMATEX& FrontFormat() const { return m_FrontFormat; }

protected:
    BOOLEAN HasEffect() const override { return m_pVhp != nullptr; }
    void RunEffect(float** wet, ULONG frames) override;

private:
    // The front follows a flag or a room of the set in use (the caller holds the node spin lock).
    void ApplyFlag(LONG flag);
    void ApplyRoom(LONG room);

    CVhpProcessor* m_pVhp;
    WAVEFORMATEX m_FrontFormat = {};
    LONG m_Parameters[PARAMETER_COUNT] = {};
};
