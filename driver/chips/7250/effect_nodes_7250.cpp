// The 7250 effect nodes: construction, configuration, parameters and teardown. The processing pass is in
// effect_pass_7250.cpp.
#include "chips/7250/effect_nodes_7250.h"

#include "core/settings_registry.h"
#include "function/node_settings.h"

namespace {

// Wet-path limiter gain of the mixdown node; the dry path of both nodes uses DRY_GAIN.
constexpr float MIXDOWN_WET_GAIN = 2.8183f;
constexpr float VHP_WET_GAIN = 2.0f;
constexpr float DRY_GAIN = 1.0f;
// Highest room SetParameters accepts. The check is unsigned, so a negative room is refused too.
constexpr LONG MAX_ROOM = 2;
// Fixed angles that Init gives the headphone front.
constexpr LONG HEADPHONE_ANGLE = 3;
constexpr LONG SPEAKER_ANGLE = 3;

}  // namespace

// Each free tolerates a null pointer, so a node whose Init stopped early is torn down the same
// way.
CEffectNode7250::~CEffectNode7250()
{
    FreeBufferSet(m_ppDryBuffers);
    FreeBufferSet(m_ppWetBuffers);
    FreeLimiter(m_pWetLimiter);
    FreeLimiter(m_pDryLimiter);
}

// Fills in only what is missing, so a set allocated earlier keeps its planes. A failure partway
// leaves the planes already made for FreeBufferSet. The zeroed array marks each plane not yet
// allocated as null.
BOOLEAN CEffectNode7250::AllocBufferSet(float**& set)
{
    if (set == nullptr) {
        set = static_cast<float**>(
            ExAllocatePoolWithTag(NonPagedPoolNx, EFFECT_PLANES * sizeof(float*), EFFECT_BUFFER_TAG));
        if (set == nullptr) {
            return FALSE;
        }
        RtlZeroMemory(set, EFFECT_PLANES * sizeof(float*));
    }
    for (ULONG i = 0; i < EFFECT_PLANES; ++i) {
        if (set[i] == nullptr) {
            set[i] = static_cast<float*>(
                ExAllocatePoolWithTag(NonPagedPoolNx, EFFECT_PLANE_FLOATS * sizeof(float), EFFECT_BUFFER_TAG));
            if (set[i] == nullptr) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

// Frees each plane and then the array, and nulls the caller's pointer so a second call does
// nothing.
void CEffectNode7250::FreeBufferSet(float**& set)
{
    if (set == nullptr) {
        return;
    }
    for (ULONG i = 0; i < EFFECT_PLANES; ++i) {
        if (set[i] != nullptr) {
            ExFreePoolWithTag(set[i], EFFECT_BUFFER_TAG);
        }
    }
    ExFreePoolWithTag(set, EFFECT_BUFFER_TAG);
    set = nullptr;
}

// The pointer is set even when Allocate fails, so the destructor still frees it. A limiter that
// allocates gets link mode 0, the given gain and a ceiling of 1.0.
BOOLEAN CEffectNode7250::MakeLimiter(CPeakLimiter*& limiter, float gain)
{
    limiter = new (NonPagedPoolNx, EFFECT_LIMITER_TAG) CPeakLimiter();
    if (limiter == nullptr || !limiter->Allocate()) {
        return FALSE;
    }
    limiter->SetLinkMode(0);
    limiter->SetGain(gain);
    limiter->SetCeiling(1.0f);
    return TRUE;
}

// FreeBuffers runs before delete, and then the pointer is nulled.
void CEffectNode7250::FreeLimiter(CPeakLimiter*& limiter)
{
    if (limiter != nullptr) {
        limiter->FreeBuffers();
        delete limiter;
        limiter = nullptr;
    }
}

void CEffectNode7250::SetLimiterFormats(const WAVEFORMATEXTENSIBLE* format)
{
    if (m_pWetLimiter != nullptr) {
        m_pWetLimiter->SetFormat(format);
    }
    if (m_pDryLimiter != nullptr) {
        m_pDryLimiter->SetFormat(format);
    }
}

// Returns the effect node behind a unit only when its custom-node name is the mixdown or headphone
// one. A null unit, a failed query or any other name gives null. The query's reference is released
// before the cast, so the result carries no extra reference.
CEffectNode7250* CEffectNode7250::FromUnit(IStreamProcessingNode* unit)
{
    ICustomNode* custom = nullptr;
    if (unit == nullptr || !NT_SUCCESS(unit->QueryInterface(IID_ICustomNode, reinterpret_cast<PVOID*>(&custom)))) {
        return nullptr;
    }
    GUID name = {};
    custom->GetNodeName(&name);
    custom->Release();
    if (!IsEqualGUID(name, NODE_NAME_MIXDOWN_7250) && !IsEqualGUID(name, NODE_NAME_VHP_7250)) {
        return nullptr;
    }
    return static_cast<CEffectNode7250*>(static_cast<CCustomNode*>(static_cast<CTopoCustomNode*>(custom)));
}

void CEffectNode7250::SetFoldedAfter(BOOLEAN foldedAfter)
{
    // Another stream may be running through this node: its pass reads the flag under the same lock.
    CQueuedNodeLock lock(&m_SpinLock);
    m_bFoldedAfter = foldedAfter;
}

// Only the limiters' state is cleared, and either limiter may be absent.
NTSTATUS CEffectNode7250::Reset()
{
    if (m_pWetLimiter != nullptr) {
        m_pWetLimiter->ResetAll();
    }
    if (m_pDryLimiter != nullptr) {
        m_pDryLimiter->ResetAll();
    }
    return STATUS_SUCCESS;
}

// ---- the mixdown node ------------------------------------------------------------------------------------------

CMixdownNode7250::~CMixdownNode7250()
{
    if (m_pMixdown != nullptr) {
        delete m_pMixdown;
        m_pMixdown = nullptr;
    }
}

// Shared start of both node inits: records the name, runs the base init, and reports through
// buffers whether both buffer sets exist. buffers stays FALSE when the base init fails.
NTSTATUS CEffectNode7250::InitSwitch(const GUID& name, ITopoNode* entity, ULONG controlSelector,
                                     PDEVICE_OBJECT deviceObject, BOOLEAN* buffers)
{
    m_Name = name;
    *buffers = FALSE;
    const NTSTATUS status = CCustomNode::Init(entity, controlSelector, deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The stored value is the one the stream works with from the start.
    m_ulActive = m_bOn;
    // What cannot be had leaves the node incomplete: its on/off control still works, its pass leaves the
    // stream as it is.
    *buffers = AllocBufferSet(m_ppDryBuffers) && AllocBufferSet(m_ppWetBuffers);
    return status;
}

NTSTATUS CMixdownNode7250::Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject)
{
    BOOLEAN buffers = FALSE;
    const NTSTATUS status = InitSwitch(NODE_NAME_MIXDOWN_7250, entity, controlSelector, deviceObject, &buffers);
    // Without buffers the base status is still returned, with no mixdown and no limiters built.
    if (!NT_SUCCESS(status) || !buffers) {
        return status;
    }
    m_pMixdown = new (NonPagedPoolNx, SURROUND_MIXDOWN_TAG) CSurroundMixdown();
    if (m_pMixdown == nullptr) {
        return status;
    }
    m_pMixdown->Init();
    // The dry limiter is made only after the wet one succeeds, and either failure still returns
    // the base status.
    if (MakeLimiter(m_pWetLimiter, MIXDOWN_WET_GAIN)) {
        MakeLimiter(m_pDryLimiter, DRY_GAIN);
    }
    return status;
}

NTSTATUS CMixdownNode7250::SetFormat(const WAVEFORMATEXTENSIBLE* format)
{
    CCustomNode::SetFormat(format);
    // A null format goes only to the base.
    if (format == nullptr) {
        return STATUS_SUCCESS;
    }
    if (m_pMixdown != nullptr) {
        // The mixdown gets the rate and the channel count minus one, so 8 channels give 7.
        m_pMixdown->SetFormat(static_cast<LONG>(format->Format.nSamplesPerSec),
                              static_cast<LONG>(format->Format.nChannels) - 1);
    }
    SetLimiterFormats(format);
    return STATUS_SUCCESS;
}

NTSTATUS CMixdownNode7250::ResetState()
{
    if (m_pMixdown != nullptr) {
        m_pMixdown->Reset();
    }
    // The mixdown is reset before the base state.
    return CEffectNode7250::ResetState();
}

// ---- the headphone node ----------------------------------------------------------------------------------------

CVhpNode7250::~CVhpNode7250()
{
    if (m_pVhp != nullptr) {
        delete m_pVhp;
        m_pVhp = nullptr;
    }
}

// One value drives both the speaker and headphone flags; each setter runs only when its current
// flag differs from the value.
void CVhpNode7250::ApplyFlag(LONG flag)
{
    if (flag != m_pVhp->GetSpeakerFlag()) {
        m_pVhp->SetSpeakerFlag(flag != 0);
    }
    if (flag != m_pVhp->GetHeadphoneFlag()) {
        m_pVhp->SetHeadphoneFlag(flag != 0);
    }
}

// The room goes to the speaker room while the front is in speaker mode, and otherwise to the
// headphone room. Init sets speaker mode 0, so the headphone room applies unless the mode changes.
void CVhpNode7250::ApplyRoom(LONG room)
{
    if (m_pVhp->GetSpeakerMode() != 0) {
        if (room != m_pVhp->GetSpeakerRoom()) {
            m_pVhp->SetSpeakerRoom(room);
        }
    } else if (room != m_pVhp->GetHeadphoneRoom()) {
        m_pVhp->SetHeadphoneRoom(room);
    }
}

NTSTATUS CVhpNode7250::Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject)
{
    // The count is set before InitSwitch, so it holds even when the init stops early.
    m_ulParameterCount = PARAMETER_COUNT;
    BOOLEAN buffers = FALSE;
    const NTSTATUS status = InitSwitch(NODE_NAME_VHP_7250, entity, controlSelector, deviceObject, &buffers);
    if (!NT_SUCCESS(status) || !buffers) {
        return status;
    }
    // Without both limiters, or without the front, m_pVhp stays null; SetParameters then stores
    // and persists values without applying them.
    if (!MakeLimiter(m_pWetLimiter, VHP_WET_GAIN) || !MakeLimiter(m_pDryLimiter, DRY_GAIN)) {
        return status;
    }
    m_pVhp = new (NonPagedPoolNx, EFFECT_LIMITER_TAG) CVhpProcessor();
    if (m_pVhp == nullptr) {
        return status;
    }
    // The front starts as stereo float at 44.1 kHz; the stream's first SetFormat gives it the real format.
    m_FrontFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    m_FrontFormat.nChannels = 2;
    m_FrontFormat.nSamplesPerSec = 44100;
    // 44100 frames of 4 bytes give 176400 bytes per second.
    m_FrontFormat.nAvgBytesPerSec = 176400;
    m_FrontFormat.nBlockAlign = 4;
    m_FrontFormat.wBitsPerSample = 16;
    m_FrontFormat.cbSize = 0;
    m_pVhp->SetFormat(&m_FrontFormat);
    m_pVhp->SetEnable(1);
    m_pVhp->SetSpeakerMode(0);
    m_pVhp->SetHeadphoneAngle(HEADPHONE_ANGLE);
    m_pVhp->SetSpeakerAngle(SPEAKER_ANGLE);
    m_pVhp->SetCancellerAngle(0);
    // The front's own defaults fill the parameters first, and the stored values are then read over
    // them.
    m_Parameters[PARAMETER_ROOM] = m_pVhp->GetHeadphoneRoom();
    m_Parameters[PARAMETER_FLAG] = m_pVhp->GetHeadphoneFlag();
    for (ULONG i = 0; i < PARAMETER_COUNT; ++i) {
        // A value that cannot be read leaves the front's default.
        AccessNodeIndexedSetting(m_pDeviceObject, REGISTRY_READ, GetId(), i, &m_Parameters[i], sizeof(LONG));
    }
    // The stored room goes to the front as it is: the front has its own answer to a room it does not know.
    ApplyFlag(m_Parameters[PARAMETER_FLAG]);
    ApplyRoom(m_Parameters[PARAMETER_ROOM]);
    return status;
}

// first may equal PARAMETER_COUNT only with a count of 0, and the subtraction keeps first + count
// from overflowing. A zero count with null values succeeds and copies nothing.
NTSTATUS CVhpNode7250::GetParameters(ULONG first, ULONG count, LONG* values)
{
    if (first > PARAMETER_COUNT || count > PARAMETER_COUNT - first || (count != 0 && values == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.Lock();
    for (ULONG i = 0; i < count; ++i) {
        values[i] = m_Parameters[first + i];
    }
    m_Lock.Unlock();
    return STATUS_SUCCESS;
}

// Unlike GetParameters, a zero count is refused here.
NTSTATUS CVhpNode7250::SetParameters(ULONG first, ULONG count, const LONG* values)
{
    if (count == 0 || first > PARAMETER_COUNT || count > PARAMETER_COUNT - first || values == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Every element is checked before any reaches the front: a refused call changes nothing.
    for (ULONG i = 0; i < count; ++i) {
        if (first + i == PARAMETER_ROOM && static_cast<ULONG>(values[i]) > MAX_ROOM) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    m_Lock.Lock();
    if (m_pVhp != nullptr) {
        // A stream may be running: the pass never sees a half-rebuilt response set.
        CQueuedNodeLock lock(&m_SpinLock);
        for (ULONG i = 0; i < count; ++i) {
            const ULONG index = first + i;
            // Only values that differ from the stored ones reach the front; the room index applies
            // a room, and every other index applies the flag.
            if (values[i] == m_Parameters[index]) {
                continue;
            }
            if (index == PARAMETER_ROOM) {
                ApplyRoom(values[i]);
            } else {
                ApplyFlag(values[i]);
            }
        }
    }
    // Values are stored and persisted even when there is no front.
    for (ULONG i = 0; i < count; ++i) {
        LONG value = values[i];
        m_Parameters[first + i] = value;
        // What the registry answers does not change the result.
        AccessNodeIndexedSetting(m_pDeviceObject, REGISTRY_WRITE, GetId(), first + i, &value, sizeof(LONG));
    }
    m_Lock.Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS CVhpNode7250::SetFormat(const WAVEFORMATEXTENSIBLE* format)
{
    CCustomNode::SetFormat(format);
    if (format == nullptr) {
        return STATUS_SUCCESS;
    }
    if (m_pVhp != nullptr) {
        // The front is always told float. Its block size is bits times channels over 8, so 32-bit
        // stereo gives 8 bytes, and at 48000 Hz that is 384000 bytes per second.
        m_FrontFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        m_FrontFormat.nChannels = format->Format.nChannels;
        m_FrontFormat.nSamplesPerSec = format->Format.nSamplesPerSec;
        m_FrontFormat.wBitsPerSample = format->Format.wBitsPerSample;
        m_FrontFormat.nBlockAlign = static_cast<WORD>(format->Format.wBitsPerSample * format->Format.nChannels / 8);
        m_FrontFormat.nAvgBytesPerSec = m_FrontFormat.nBlockAlign * format->Format.nSamplesPerSec;
        m_FrontFormat.cbSize = 0;
        m_pVhp->SetFormat(&m_FrontFormat);
    }
    // The limiters use the channel count and the rate alone.
    WAVEFORMATEXTENSIBLE limited = {};
    limited.Format.nChannels = format->Format.nChannels;
    limited.Format.nSamplesPerSec = format->Format.nSamplesPerSec;
    SetLimiterFormats(&limited);
    return STATUS_SUCCESS;
}
