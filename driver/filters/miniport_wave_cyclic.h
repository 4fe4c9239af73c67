// CMiniportWaveCyclic: the WaveCyclic miniport of one endpoint. It describes a two-pin filter (the streaming pin
// and the bridge pin towards the topology filter) with one DAC or ADC node, offers data ranges built from the
// endpoint's formats, intersects and validates formats against them, accepts only the RAW signal-processing
// mode, answers the control panel's endpoint properties and makes the one wave stream that may exist at a time.
#pragma once

#include "core/iaudio_hal.h"
#include "filters/isubdevice_info.h"
#include "platform/portcls_topology.h"
#include "platform/portcls_wave.h"
#include "stream/istream_engine.h"

inline constexpr ULONG WAVE_MINIPORT_TAG = MakePoolTag('W', 'A', 'V', 'C');
inline constexpr ULONG WAVE_MINIPORT_NAME_CHARS = 51;

// The control panel's private property set; the wave filter serves ids 1, 5 and 6.
DEFINE_GUID(KSPROPSETID_UsbAudioPrivate, 0x1B4400F0, 0x9627, 0x4EE7, 0xA5, 0x93, 0xB3, 0x7C, 0x03, 0x4E, 0xF0, 0xDE);
#define KSPROPERTY_USBAUDIO_ENDPOINT_INFO 1
#define KSPROPERTY_USBAUDIO_FORMAT_CHECK 5
#define KSPROPERTY_USBAUDIO_DSP_BYTE 6
// The device interface class through which the control panel finds every filter of the device.
DEFINE_GUID(GUID_DEVINTERFACE_USBAUDIO_ENUM, 0xBDF95D27, 0xB92C, 0x4A93, 0xB3, 0x82, 0x2E, 0xFF, 0xB5, 0x4B, 0x9A,
            0xD1);
// The vendor's DSD/raw sub-format (platform/mmreg.h) is never offered by the wave filter.

// The data ranges lie in 88-byte slots, the size of KSDATARANGE_AUDIO with its padding: the attribute list that
// follows each range starts 8-byte aligned.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "a data range slot is 88 bytes");

// The factory the stream engine's wave-subdevice registration calls.
NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                  ULONG EngineIndex);

class CMiniportWaveCyclic : public IMiniportWaveCyclic,
                            public IMiniportAudioSignalProcessing,
                            public ISubdeviceInfo,
                            public IPowerNotify,
                            public CUnknown {
public:
    CMiniportWaveCyclic(PUNKNOWN UnknownOuter, ULONG EngineIndex);
    ~CMiniportWaveCyclic() override;

    DECLARE_STD_UNKNOWN()

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, KSDATAFORMAT* DataRange, KSDATAFORMAT* MatchingDataRange,
                                   ULONG OutputBufferLength, PVOID ResultantFormat,
                                   PULONG ResultantFormatLength) override;
    // IMiniportWaveCyclic
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    NTSTATUS NewStream(IMiniportWaveCyclicStream** OutStream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                       BOOLEAN Capture, KSDATAFORMAT* DataFormat, IDmaChannel** OutDmaChannel,
                       IServiceGroup** OutServiceGroup) override;
    // IMiniportAudioSignalProcessing
    NTSTATUS GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) override;
    // ISubdeviceInfo
    NTSTATUS FindBridgePin(ULONG* pin) override;
    NTSTATUS GetName(PWSTR* name) override;
    void ReleasePort() override;
    // IPowerNotify
    void PowerChangeNotify(POWER_STATE PowerState) override;

    // For the wave stream.
    // Checks a pin's format: its size and layout, the audio major format, and the endpoint's support. On success
    // Format gets the wave format found in it, bounded by what the format really holds (the rest zero).
    NTSTATUS ValidateFormat(const KSDATAFORMAT* DataFormat, WAVEFORMATEXTENSIBLE* Format);
    // The signal-processing mode of a format that carries an attribute list (RAW when it names none).
    static NTSTATUS GetSignalProcessingMode(const KSDATAFORMAT* DataFormat, GUID* Mode);
    void StreamOpened();
    void StreamClosed();
    void SetStreamPresent(ULONG present) { m_ulStreamPresent = present; }
    ULONG IsStreamPresent() const { return m_ulStreamPresent; }
    PPORTWAVECYCLIC GetPort() const { return m_pPort; }
    IStreamEngine* GetEngine() const { return m_pEngine; }

    // The private property handlers.
    static NTSTATUS PropertyEndpointInfo(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyFormatCheck(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyDspByte(PPCPROPERTY_REQUEST Request);

private:
    NTSTATUS BuildDataRanges();
    NTSTATUS BuildDescriptor();
    // The first engine format with Format's channels, rate, valid bits and sub-format, copied over it.
    NTSTATUS MatchEngineFormat(WAVEFORMATEXTENSIBLE* Format);
    void FreeTables();
    // The port, the tables, the engine, the HAL and the name.
    void ReleaseAll();

    PCFILTER_DESCRIPTOR* m_pFilterDescriptor;
    PCPIN_DESCRIPTOR* m_pPins;
    PCNODE_DESCRIPTOR* m_pNode;
    PCCONNECTION_DESCRIPTOR* m_pConnections;
    PPORTWAVECYCLIC m_pPort;
    PWSTR m_pName;
    IAudioHal* m_pHal;
    IStreamEngine* m_pEngine;
    ULONG m_ulEngineIndex;
    volatile ULONG m_ulStreamPresent;
    DEVICE_POWER_STATE m_DevicePowerState;
    KEVENT m_NoStreamEvent;
    volatile LONG m_lOpenStreams;
    KSDATARANGE_AUDIO* m_pDataRanges;
    PKSDATARANGE* m_ppDataRangePointers;
    ULONG m_ulDataRangePointerCount;
};
