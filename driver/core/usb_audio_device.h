// CUsbAudioDevice: the one object per started device that owns the USB side (descriptors, the selected
// configuration and copies of its interface records, the USBDI bus interface, the synchronous URB path, the IRPs of
// the streams, the device strings and the ASIO settings) and aggregates the device HAL. Towards PortCls and the
// rest of the driver it is a HAL that forwards most of its operations to the device HAL.
#pragma once

#include "core/audio_hal.h"
#include "core/iusb_device.h"
#include "core/mutex_lock.h"
#include "core/usb_port_recovery.h"
#include "platform/usb.h"

struct IUacHal;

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

// One stream engine's ASIO slot.
struct AsioStreamSlot {
    UCHAR Reserved[32];
};
static_assert(sizeof(AsioStreamSlot) == 32, "an ASIO stream slot is 32 bytes");

// ASIO sample-type codes the device object chooses between.
inline constexpr ULONG ASIO_SAMPLE_TYPE_DEFAULT = 16;
inline constexpr ULONG ASIO_LATENCY_INDEX_DEFAULT = 4;
inline constexpr ULONG ASIO_SAMPLE_RATE_DEFAULT = 48000;

class CUsbAudioDevice : public IUsbDevice, public CAudioHal {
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

    // The ASIO settings chosen at start.
    ULONG GetAsioSampleType() const { return m_AsioSampleType; }
    ULONG GetAsioRequestedSampleType() const { return m_AsioRequestedSampleType; }
    ULONG GetAsioLatencyIndex() const { return m_AsioLatencyIndex; }
    ULONG GetAsioSampleRate() const { return m_AsioSampleRate; }
    BOOLEAN IsPresent() const { return m_PortRecovery.IsPresent(); }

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
    // Frees the idle IRP once both its completion and a canceller are done with it.
    void DropIdleIrpReference(PIRP Irp);
    // Takes the idle request from its slot, when it is out, and cancels it.
    void CancelIdleRequest();
    // The ASIO service's steps of a power change (under m_AsioLock but the last).
    void StopAsioForPowerDown();
    void RestartAsioAfterPowerUp();
    void CompleteParkedAsioStop();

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
    LIST_ENTRY m_AsioClients;
    // The ASIO state.
    ULONG m_AsioSampleType;
    ULONG m_AsioRequestedSampleType;
    ULONG m_AsioLatencyIndex;
    ULONG m_AsioSampleRate;
    AsioStreamSlot* m_pAsioStreamSlots;
    ULONG m_AsioStreamSlotCount;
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
