// The 7242 chip's stream processing nodes: the feature-unit mute and volume that also act on the data while
// S/PDIF is the output, the software mute, the mute of the capture selector's S/PDIF input, and the two
// processing objects of the render streams (the surround channel swap and the jack-notify attenuation). The
// builders that make them and the chip HAL that drives the jack state come with the chip's units.
#pragma once

#include "function/stream_processing_part.h"
#include "function/uac_level_node.h"
#include "function/uac_switch_node.h"

// Mutes the data while the output is S/PDIF and channel 0 is muted.
class CMuteNode7242 : public CStreamProcessingPart, public CMuteNode {
public:
    DECLARE_STD_UNKNOWN();
    CMuteNode7242(PUNKNOWN outer, ULONG id) : CMuteNode(outer, id) {}
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;
};

// A mute done in software only: cached and persisted, never sent to the device.
class CMuteNode7242Soft : public CStreamProcessingPart, public CMuteNode {
public:
    DECLARE_STD_UNKNOWN();
    CMuteNode7242Soft(PUNKNOWN outer, ULONG id) : CMuteNode(outer, id) {}
    NTSTATUS SetValue(ULONG channel, BYTE value) override;
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;
};

inline constexpr ULONG VOLUME_7242_GAINS = 8;

// Keeps the linear gain of each channel beside its level, and applies the gains to the data while the output
// is S/PDIF.
class CVolumeNode7242 : public CStreamProcessingPart, public CVolumeNode {
public:
    DECLARE_STD_UNKNOWN();
    CVolumeNode7242(PUNKNOWN outer, ULONG id) : CVolumeNode(outer, id) {}

    // The volume bound to the entity's control, then the gains of the reported channels.
    NTSTATUS Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject);
    NTSTATUS SetValue(ULONG channel, LONG value) override;
    NTSTATUS OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject) override;
    NTSTATUS Refresh() override;
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;

protected:
    // The gains of the channels the node reports now; a failure to read the count is returned.
    NTSTATUS ComputeGains();
    void ComputeGain(ULONG channel);
    // The gains of count channels from first (those the node has room for), each raised from its level with the
    // kit's vector operations.
    void ComputeGains(ULONG first, ULONG count);
    // The 16.16 dB level of a tenfold gain (20 dB): a level over it is the power of 10 that gives its gain.
    static constexpr float LEVEL_PER_GAIN_DECADE = 1310720.0f;

    float m_Gains[VOLUME_7242_GAINS] = {};  // read by Process at DISPATCH_LEVEL; the object is non-paged
};

// The mute on the capture selector's S/PDIF input: mutes the data while its selector selects input 3.
class CStreamMuteNode7242 : public CStreamProcessingPart, public CStreamMuteNode {
public:
    DECLARE_STD_UNKNOWN();
    CStreamMuteNode7242(PUNKNOWN outer, ULONG id) : CStreamMuteNode(outer, id) {}
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;
};

inline constexpr ULONG STREAM_MUTE_7242_SPDIF_INPUT = 3;

// Exchanges the plane pointers of the side and back pairs (4 with 6, 5 with 7) of an eight-channel PCM stream.
class CChannelSwap7242 : public CStreamProcessingPart, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CChannelSwap7242(PUNKNOWN outer) : CUnknown(outer) {}
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;
};

enum JACK_NOTIFY_STATE : LONG {
    JACK_NOTIFY_NONE = 0,
    JACK_NOTIFY_ATTENUATE = 1,  // every plane at a quarter
    JACK_NOTIFY_SILENCE = 2,    // every plane zeroed
};

// Attenuates or silences a PCM stream while the jack-poll thread says so.
class CJackNotify7242 : public CStreamProcessingPart, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CJackNotify7242(PUNKNOWN outer) : CUnknown(outer) {}
    NTSTATUS Init();
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override;

    // Written by the jack-poll thread, read by Process with plain loads.
    volatile LONG m_lJackState = JACK_NOTIFY_NONE;
};
