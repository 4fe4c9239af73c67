// CMiniportWaveCyclicStream: the WaveCyclic stream of one endpoint's wave filter. Its DMA channel is its own
// cyclic buffer in non-paged pool; no hardware reads it. The stream is a client of the endpoint's USB stream:
// on the USB stream's engine messages it copies render packets out of the cyclic buffer, copies captured data
// into it, and advances the position after every finished transfer, notifying the port each time. Between
// completions the position is interpolated from the performance counter.
#pragma once

#include "dsp/stream_converter.h"
#include "platform/portcls_wave.h"
#include "stream/istream_engine.h"
#include "stream/iusb_stream_control.h"

class CMiniportWaveCyclic;

inline constexpr ULONG WAVE_STREAM_TAG = MakePoolTag('W', 'A', 'V', 'C');
inline constexpr ULONG WAVE_BUFFER_TAG = MakePoolTag('C', 'C', 'S', 'T');
inline constexpr ULONG WAVE_STREAM_NOTIFICATION_MS = 10;
inline constexpr ULONG WAVE_STREAM_MS_PER_TRANSFER = 5;
inline constexpr ULONG WAVE_STREAM_TRANSFERS = 3;
inline constexpr ULONG WAVE_STREAM_START_FRAMES = 2;  // frames after the current one at which the stream starts
inline constexpr ULONG WAVE_STREAM_MAX_BUFFER = 307200;
inline constexpr ULONG WAVE_STREAM_SIZE_RING = 10;

class CMiniportWaveCyclicStream : public IMiniportWaveCyclicStream,
                                  public IDmaChannel,
                                  public IDrmAudioStream,
                                  public CUnknown {
public:
    explicit CMiniportWaveCyclicStream(PUNKNOWN UnknownOuter);
    ~CMiniportWaveCyclicStream() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS Init(CMiniportWaveCyclic* Miniport, ULONG Pin, BOOLEAN Capture, KSDATAFORMAT* DataFormat,
                  IStreamEngine* Engine, IServiceGroup** OutServiceGroup);

    // IMiniportWaveCyclicStream
    NTSTATUS SetFormat(KSDATAFORMAT* DataFormat) override;
    ULONG SetNotificationFreq(ULONG Interval, PULONG FramingSize) override;
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PULONG Position) override;
    NTSTATUS NormalizePhysicalPosition(LONGLONG* PhysicalPosition) override;
    void Silence(PVOID Buffer, ULONG ByteCount) override;

    // IDmaChannel
    NTSTATUS AllocateBuffer(ULONG BufferSize, PHYSICAL_ADDRESS* PhysicalAddressConstraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override;
    ULONG MaximumBufferSize() override;
    ULONG AllocatedBufferSize() override;
    ULONG BufferSize() override;
    void SetBufferSize(ULONG BufferSize) override;
    PVOID SystemAddress() override;
    PHYSICAL_ADDRESS PhysicalAddress() override;
    PADAPTER_OBJECT GetAdapterObject() override;
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    // IDrmAudioStream
    NTSTATUS SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

    // The callback registered with the USB stream: Argument1 is the StreamEngineMessage.
    static void EngineCallback(PVOID Context, PVOID Argument1, PVOID Argument2);
    void OnEngineMessage(const StreamEngineMessage* Message);

    // What the tests look at.
    KSSTATE GetState() const { return m_State; }
    ULONG GetCopyOffset() const { return m_ulCopyOffset; }
    ULONG GetInFlightSize() const { return m_ulInFlightSize; }
    const WAVEFORMATEXTENSIBLE& GetStreamFormat() const { return m_StreamFormat; }
    const WAVEFORMATEXTENSIBLE& GetDeviceFormat() const { return m_DeviceFormat; }
    const CDspInterleaveSrc* GetConverter() const { return m_pConverter; }
    PKSPIN_LOCK GetSpinLock() { return &m_SpinLock; }
    IServiceGroup* GetServiceGroup() const { return m_pServiceGroup; }

private:
    void SetDeviceRate(ULONG MsPerTransfer, ULONG Transfers, const WAVEFORMATEXTENSIBLE* DeviceFormat);
    void OnPacketDone(ULONG Bytes, const WAVEFORMATEXTENSIBLE* DeviceFormat);
    void OnRenderPacket(PUCHAR Data, ULONG Length, BOOLEAN IsOwner, const WAVEFORMATEXTENSIBLE* DeviceFormat);
    void OnCapturePacket(PUCHAR Data, ULONG Length, const WAVEFORMATEXTENSIBLE* DeviceFormat);
    void OnFormat(const StreamEngineMessage* Message);
    // Device bytes into stream bytes by the two byte rates, carrying the remainders (spin lock held).
    ULONG DeviceToStreamBytes(ULONG DeviceBytes);
    bool SameByteRate(const WAVEFORMATEXTENSIBLE* DeviceFormat) const
    {
        return DeviceFormat->Format.nAvgBytesPerSec == m_StreamFormat.Format.nAvgBytesPerSec;
    }
    void PushInFlight(ULONG Bytes);
    void ResetPositions();
    // Into or out of the cyclic buffer at the copy offset, in two pieces across its end (spin lock held).
    void CopyCyclic(PUCHAR Data, ULONG Length, bool IntoBuffer);
    // ByteCount bytes at At lie within the buffer size that the port uses.
    bool InsideBuffer(const UCHAR* At, ULONG ByteCount);
    // The performance counter in 10-microsecond units.
    static LONGLONG Now();
    // The stream leaves the USB stream: stop, close, unregister.
    NTSTATUS LeaveUsbStream(IUsbStreamControl* Control);
    NTSTATUS EnterUsbStream(IUsbStreamControl* Control);

    CMiniportWaveCyclic* m_pMiniport;
    IStreamEngine* m_pEngine;
    KSSTATE m_State;
    ULONG m_ulNotificationInterval;
    PVOID m_ClientHandle;
    StreamClient* m_pClient;
    IServiceGroup* m_pServiceGroup;
    WAVEFORMATEXTENSIBLE m_StreamFormat;
    PUCHAR m_pDmaBuffer;
    ULONG m_ulAllocatedSize;
    ULONG m_ulBufferSize;
    ULONG m_ulPosition;
    ULONG m_ulLastReportedPosition;
    ULONG m_ulCopyOffset;
    ULONG m_ulInFlightSize;
    LONGLONG m_llCompletionTime;
    KSPIN_LOCK m_SpinLock;
    BOOLEAN m_bCapture;
    BOOLEAN m_bOpened;
    ULONG m_SizeRing[WAVE_STREAM_SIZE_RING];
    ULONG m_ulRingRead;
    ULONG m_ulRingWrite;
    ULONG m_ulStreamBytesPerMs;      // Sq
    ULONG m_ulStreamBytesRemainder;  // Sr
    ULONG m_ulStreamCarry;           // Fs
    ULONG m_ulDeviceBytesPerMs;      // Dq
    ULONG m_ulDeviceBytesRemainder;  // Dr
    ULONG m_ulDeviceCarry;           // Fd
    LONG m_lDeviceRemainder;         // R
    CDspInterleaveSrc* m_pConverter;
    WAVEFORMATEXTENSIBLE m_DeviceFormat;
};
