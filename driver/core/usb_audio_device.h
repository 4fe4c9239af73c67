// CUsbAudioDevice: the one object per started device that owns the USB side (descriptors, the selected
// configuration and copies of its interface records, the USBDI bus interface, the synchronous URB path, the IRPs of
// the streams, the device strings and the ASIO settings) and aggregates the device HAL. Towards PortCls and the
// rest of the driver it is a HAL that forwards most of its operations to the device HAL.
#pragma once

#include "asio/iasio_device.h"
#include "core/audio_hal.h"
#include "core/iusb_device.h"
#include "core/mutex_lock.h"
#include "core/usb_port_recovery.h"
#include "platform/usb.h"

struct IUacHal;
struct IUsbStreamControl;
struct StreamClient;
struct StreamEngineMessage;

inline constexpr ULONG USB_AUDIO_DEVICE_TAG = MakePoolTag('P', 'c', 'C', 'r');
inline constexpr ULONG USB_DESCRIPTOR_TAG = MakePoolTag('U', 'S', 'B', 'd');
inline constexpr ULONG MANUFACTURER_STRING_TAG = MakePoolTag('s', 't', 'r', ' ');

// How long a synchronous URB may take before it is cancelled.
inline constexpr LONG USB_SYNC_REQUEST_TIMEOUT_MS = 500;
// Period of the selective-suspend idle timer.
inline constexpr LONG USB_IDLE_PERIOD_MS = 5000;

// 100 ns units of a relative time-out.
inline LARGE_INTEGER RelativeMs(LONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    return t;
}

// One stream engine's ASIO slot: its shared buffer, the buffer's view in the owner's process, the descriptor of
// that view and the owner's client record on the stream. The buffer is NULL for an engine that is no ASIO stream
// and while no buffers exist.
struct AsioStreamSlot {
    AsioBufferHeader* Buffer;
    PVOID UserAddress;
    PMDL Mdl;
    StreamClient* Client;
};
static_assert(sizeof(AsioStreamSlot) == 32, "an ASIO stream slot is 32 bytes");

// ASIO sample-type codes the device object chooses between.
inline constexpr ULONG ASIO_SAMPLE_TYPE_DEFAULT = 16;
inline constexpr ULONG ASIO_LATENCY_INDEX_DEFAULT = 4;
inline constexpr ULONG ASIO_SAMPLE_RATE_DEFAULT = 48000;

class CUsbAudioDevice : public IUsbDevice, public IAsioDevice, public CAudioHal {
public:
    DECLARE_STD_UNKNOWN()

    // Created zeroed, as every device object is.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void operator delete(void* p) noexcept { PoolObject::operator delete(p); }
    static void operator delete(void* p, POOL_TYPE, ULONG) noexcept { PoolObject::operator delete(p); }

    explicit CUsbAudioDevice(PUNKNOWN pUnknownOuter);
    ~CUsbAudioDevice() override;

    // IUsbDevice
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override;
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override;
    UCHAR GetControlInterfaceNumber() override;
    NTSTATUS SetPresent(BOOLEAN present) override;
    NTSTATUS CallDriver(PIRP irp) override;
    NTSTATUS SubmitUrb(PURB urb) override;
    NTSTATUS GetCurrentFrame(ULONG* frame) override;
    PIRP AllocateIrp() override;
    NTSTATUS FreeIrp(PIRP irp) override;
    BOOLEAN IsHighSpeed() override;
    BOOLEAN CheckPortStatus() override;
    BOOLEAN CyclePort() override;
    static void PortPowerChange(PVOID Context, DEVICE_POWER_STATE State);
    PDEVICE_OBJECT GetLowerDevice() override;
    ULONG AddActivity() override;
    ULONG ReleaseActivity() override;
    // Chooses and aggregates the device HAL: sets m_ControlInterface, m_pHalUnknown, m_pDeviceHal, m_pUacHal and
    // m_pDeviceHalPower.
    virtual NTSTATUS CreateHal();

    // IAudioHal: most operations go to the device HAL.
    NTSTATUS GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities) override;
    NTSTATUS GetComponentId(KSCOMPONENTID* ComponentId) override;
    ULONG GetStreamEngineCount() override;
    NTSTATUS GetStreamEngine(ULONG Index, IStreamEngine** Engine) override;
    ULONG GetNodeCount() override;
    NTSTATUS GetNode(ULONG Index, ITopoNode** Node) override;
    NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT LowerDevice,
                  PDEVICE_OBJECT PhysicalDevice) override;
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration) override;
    NTSTATUS UnregisterCallback(PVOID Registration) override;
    NTSTATUS CancelIdle() override;
    NTSTATUS InitFromDescriptors() override;
    NTSTATUS LinkNodes() override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE NewState) override;

    // IAsioDevice
    NTSTATUS Open(PFILE_OBJECT Key) override;
    NTSTATUS NotSupported(PFILE_OBJECT Key) override;
    NTSTATUS Close(PFILE_OBJECT Key) override;
    NTSTATUS GetDriverName(PFILE_OBJECT Key, char* Buffer, ULONG* Length) override;
    NTSTATUS GetChannels(PFILE_OBJECT Key, AsioChannelCounts* Counts, ULONG Length) override;
    NTSTATUS GetChannelInfo(PFILE_OBJECT Key, AsioChannelInfo* Info, ULONG Length) override;
    NTSTATUS SetNotifyEvent(PFILE_OBJECT Key, HANDLE* Event) override;
    NTSTATUS ReleaseNotifyEvent(PFILE_OBJECT Key) override;
    NTSTATUS GetBuffersCreated(PFILE_OBJECT Key, ULONG* Created) override;
    NTSTATUS GetSampleTypes(PFILE_OBJECT Key, AsioSampleTypeList* List, ULONG* Length) override;
    NTSTATUS GetLatencyTable(PFILE_OBJECT Key, AsioLatencyTable* Table, ULONG* Length) override;
    NTSTATUS SetSampleType(PFILE_OBJECT Key, ULONG SampleType) override;
    NTSTATUS SetLatencyIndex(PFILE_OBJECT Key, ULONG LatencyIndex) override;
    NTSTATUS GetLatencies(PFILE_OBJECT Key, AsioLatencies* Latencies) override;
    NTSTATUS GetSampleRate(PFILE_OBJECT Key, ULONG* Rate) override;
    NTSTATUS CanSampleRate(PFILE_OBJECT Key, ULONG* Rate) override;
    NTSTATUS SetSampleRate(PFILE_OBJECT Key, ULONG* Rate) override;
    NTSTATUS GetBufferSize(PFILE_OBJECT Key, AsioBufferSizes* Sizes) override;
    NTSTATUS CreateBuffers(PFILE_OBJECT Key, AsioCreateBuffersRequest* Request, PVOID Answer, ULONG* Length) override;
    NTSTATUS DisposeBuffers(PFILE_OBJECT Key) override;
    NTSTATUS Start(PFILE_OBJECT Key, HANDLE* RunEvent) override;
    NTSTATUS Stop(PFILE_OBJECT Key, PIRP Irp) override;
    NTSTATUS CanIoFormat(PFILE_OBJECT Key, ULONG* IoFormat) override;
    NTSTATUS SetIoFormat(PFILE_OBJECT Key, ULONG* IoFormat) override;
    NTSTATUS GetIoFormat(PFILE_OBJECT Key, ULONG* IoFormat) override;

    // The receiver of the engine messages of the streams the ASIO owner is registered on.
    static void AsioEngineCallback(PVOID Context, PVOID Argument1, PVOID Argument2);

    // The ASIO settings chosen at start.
    ULONG GetAsioSampleType() const { return m_AsioSampleType; }
    ULONG GetAsioRequestedSampleType() const { return m_AsioRequestedSampleType; }
    ULONG GetAsioLatencyIndex() const { return m_AsioLatencyIndex; }
    ULONG GetAsioSampleRate() const { return m_AsioSampleRate; }
    BOOLEAN IsPresent() const { return m_PortRecovery.IsPresent(); }
    // The ASIO state the tests look at: a slot's shared buffer and the driver's own record of it.
    const AsioStreamSlot* GetAsioSlot(ULONG Index) const { return Index < m_AsioSlotCount ? &m_AsioSlots[Index] : nullptr; }
    // A copy of the record, taken under the ring lock: the streams move it while they run. Zeroed for no slot.
    AsioBufferHeader GetAsioRing(ULONG Index);
    BOOLEAN IsAsioRunning() const { return m_bAsioRunning; }
    BOOLEAN IsAsioStoppedByPower() const { return m_bAsioStoppedByPower; }

protected:
    NTSTATUS ReadDescriptors();
    NTSTATUS SelectConfiguration();
    NTSTATUS QueryBusInterface();
    void PublishDeviceStrings();
    NTSTATUS InitAsioSettings();
    // Reads string descriptor index (language 0x0409) and answers its text without trailing blanks in a
    // NonPagedPoolNx buffer of the tag; the caller frees it.
    NTSTATUS ReadDeviceString(UCHAR index, ULONG tag, PWSTR* text);
    // Imports the settings file into the registry; only an allocation failure of the reader is reported.
    NTSTATUS ImportSettingsFile(PDEVICE_OBJECT FunctionalDevice);
    void FreeInterfaceInfo();
    static void IdleTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
    static void IdleWorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context);
    static void IdleCallback(PVOID Context);
    static NTSTATUS IdleRequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
    static void PowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                            PIO_STATUS_BLOCK IoStatus);
    // Nothing runs on the device object and no stream is active.
    BOOLEAN IsIdle() const { return ReadLongAcquire(&m_BusyCount) == 1 && ReadLongAcquire(&m_ActivityCount) == 0; }
    // Sends the idle notification to the bus; STATUS_POWER_STATE_INVALID outside D0, STATUS_DEVICE_BUSY when one
    // is out.
    NTSTATUS SubmitIdleRequest();
    void ArmIdleTimer();
    // The idle IRP's one hand-over rule. Its slot (m_pIdleIrp) holds it from its submission until one of its
    // users takes it out under m_IdleLock: the completion, the submitter's undo, or a canceller. The completion or
    // undo that finds it still in its slot is its only user and frees it; a canceller that took it first holds
    // one of its two references while it cancels it, the completion or undo the other, and the second drop frees
    // it. The request counts as gone (pending flag cleared, m_IdleIrpDone set) once the IRP is freed.
    void ReleaseIdleIrp(PIRP Irp, BOOLEAN OnlyUser);
    // Takes the idle request from its slot, when it is out, and cancels it.
    void CancelIdleRequest();
    // The ASIO service's steps of a power change (under m_AsioLock but the last).
    void StopAsioForPowerDown();
    void RestartAsioAfterPowerUp();
    void CompleteParkedAsioStop();

    // The ASIO service (under m_AsioLock unless said otherwise).
    void FreeAsioSlots();
    AsioClient* FindClient(PFILE_OBJECT Key);
    void SignalClients();
    BOOLEAN IsAsioStream(ULONG Index);
    // The stream of a slot with a reference, NULL when it cannot be had.
    IUsbStreamControl* GetAsioStreamControl(ULONG Index);
    BOOLEAN StreamSupportsIoFormat(IStreamEngine* Engine, ULONG IoFormat);
    BOOLEAN StreamSupportsRate(IStreamEngine* Engine, ULONG IoFormat, ULONG Rate);
    ULONG GetMaxPcmChannels(IStreamEngine* Engine);
    ULONG GetMaxDsdChannels(IStreamEngine* Engine);
    ULONG GetStreamChannels(IStreamEngine* Engine, ULONG IoFormat);
    ULONG GetStreamSampleTypes(IStreamEngine* Engine);
    // Every ASIO stream passes the check; STATUS_INVALID_PARAMETER when there is none.
    NTSTATUS CheckEveryAsioStream(ULONG IoFormat, ULONG Rate, BOOLEAN RateToo);
    NTSTATUS BuildStreamFormat(ULONG Index, WAVEFORMATEXTENSIBLE* Format);
    NTSTATUS OpenStreams();
    NTSTATUS StartStreams();
    // Stops and closes every slot's stream client after a start that failed.
    void UndoStartStreams();
    void StopStreams();
    void CloseStreams();
    // Unmaps and frees every shared buffer whose stream client is gone.
    void FreeAsioBuffers();
    void FillAsioRings(UCHAR Value);
    void SendAsioVendorRequest(USHORT Value);
    void ReleaseRunEvent(AsioClient* Client);
    void ResetAsioRings(PKEVENT RunEvent);
    void OnAsioEngineMessage(const StreamEngineMessage* Message);
    void AsioRenderCopy(ULONG Index, PUCHAR Data, ULONG Length);
    void AsioCaptureCopy(ULONG Index, PUCHAR Data, ULONG Length);
    void AsioPacketDone(ULONG Index);
    // Stop and dispose on behalf of the owner (a close, a dispose while running).
    void StopOwnerStreams(AsioClient* Client);
    NTSTATUS DisposeOwnerBuffers(AsioClient* Client);

    PUSB_CONFIGURATION_DESCRIPTOR m_pConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE m_hConfiguration;
    PUSBD_INTERFACE_INFORMATION* m_ppInterfaceInfo;
    PUNKNOWN m_pHalUnknown;
    IAudioHal* m_pDeviceHal;
    IAdapterPowerManagement* m_pDeviceHalPower;
    IUacHal* m_pUacHal;
    USHORT m_VendorId;
    USHORT m_ProductId;
    UCHAR m_iManufacturer;
    UCHAR m_iProduct;
    ULONG m_InterfaceCount;
    UCHAR m_ControlInterface;
    BOOLEAN m_bHighSpeed;
    USB_BUS_INTERFACE_USBDI_V1 m_BusInterface;
    CCHAR m_IrpStackSize;
    CKMutexLock m_AsioLock;
    KSPIN_LOCK m_RingLock;
    // The ASIO state.
    LIST_ENTRY m_AsioClients;
    ULONG m_AsioSlotCount;
    AsioClient* m_pAsioOwner;
    ULONG m_bAsioBuffersCreated;
    ULONG m_AsioSampleType;
    ULONG m_AsioRequestedSampleType;
    ULONG m_AsioLatencyIndex;
    ULONG m_AsioSampleRate;
    ULONG m_AsioBytesPerSample;
    // The owner's sample type when it created its buffers: what the rings and their streams hold while they exist.
    ULONG m_AsioBufferSampleType;
    ULONG m_AsioBufferSize;
    AsioStreamSlot* m_AsioSlots;
    // The driver's own record of each shared buffer's header: what the driver reads, never the shared copy,
    // which the process can rewrite at any time. Positions and counts are written from here to the header.
    AsioBufferHeader* m_pAsioRings;
    BOOLEAN m_bAsioRunning;
    BOOLEAN m_bAsioStoppedByPower;
    CUsbPortRecovery m_PortRecovery;  // whether the device is on its port; port checks, resets and the cycle
    CKMutexLock m_PortLock;
    PIRP m_pParkedStopIrp;
    // The idle state.
    KSPIN_LOCK m_IdleLock;
    KDPC m_IdleDpc;
    KTIMER m_IdleTimer;
    KEVENT m_IdleIrpDone;
    KEVENT m_PowerUpDone;
    KEVENT m_IdleWorkDone;
    volatile LONG m_BusyCount;
    volatile LONG m_ActivityCount;
    PUSB_IDLE_CALLBACK_INFO m_pIdleInfo;  // under m_IdleLock
    PIRP m_pIdleIrp;                      // under m_IdleLock
    volatile LONG m_bIdleRequestPending;
    volatile LONG m_IdleIrpRefs;
    volatile LONG m_bIdleWorkQueued;      // one idle work item at a time
    BOOLEAN m_bIdleStopping;              // under m_IdleLock: the destructor runs, the timer stays down
    BOOLEAN m_bSelectiveSuspend;
    BOOLEAN m_bIdleInitialised;
    BOOLEAN m_bTimerResolutionHeld;
};

// Creates the device object; answers its IAudioHal part with one reference.
NTSTATUS NewUsbAudioDevice(PUNKNOWN* Unknown);
