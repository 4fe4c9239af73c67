// CUsbAudioStream: construction, initialisation, interface map, format entries, content forwarding and the
// shared stream state.
#include "stream/usb_audio_stream.h"

#include "core/iusb_device.h"
#include "platform/debug.h"
#include "platform/drmk.h"
#include "stream/streaming_endpoint.h"

// Until a stream opens, m_Transfers is the pool maximum, the 40 ms buffer carries the 1.0 tag, and
// no rate headroom is reserved.
CUsbAudioStream::CUsbAudioStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG TerminalNodeId)
    : CStreamEngine(UnknownOuter, InterfaceNumber), m_pHal(NULL), m_TerminalNodeId(TerminalNodeId), m_FormatEntries(),
      m_pOpenOwner(NULL), m_pOwner(NULL), m_pCallbackObject(NULL), m_pWorkerThread(NULL), m_pPeakLimiter(NULL),
      m_bDeviceGone(FALSE), m_MsPerTransfer(0), m_Transfers(MAX_STREAM_TRANSFERS),
      m_StreamingBufferTag(MakePoolTag('U', 'S', '1', '0')), m_RateHeadroom(0), m_pBuffer(NULL), m_BufferSize(0), m_BufferTag(0),
      m_ReadPosition(0), m_WritePosition(0), m_PacketsPerMs(0), m_FramesPerPacket(0), m_pInterfaceInfo(NULL),
      m_DataPipeIndex(0), m_AlternateSetting(0), m_StartFrame(0), m_bUseStartFrame(FALSE), m_TransfersInFlight(0),
      m_ErrorFlag(0), m_BusyContexts(), m_FreeContexts(), m_UrbList(), m_ContextList(), m_DataList(),
      m_bListsReady(FALSE)
{
    // An empty list head points at itself, the same as InitializeListHead.
    m_FormatEntries.Flink = &m_FormatEntries;
    m_FormatEntries.Blink = &m_FormatEntries;
    KeInitializeSpinLock(&m_SubmitLock);
    KeInitializeSpinLock(&m_PoolLock);
    // All-done starts signalled, so a wait made before any transfer is in flight returns at once.
    // Kick is a synchronization event: each set wakes the worker once and then resets.
    KeInitializeEvent(&m_AllDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_KickEvent, SynchronizationEvent, FALSE);
}

ULONG CUsbAudioStream::NonDelegatingRelease()
{
    const LONG references = InterlockedDecrement(&m_lRefCount);
    if (references != 0) {
        return static_cast<ULONG>(references);
    }
    // Nobody else holds the stream now: the last reference is taken back for the base to drop once the worker,
    // which calls the concrete stream's operations, has ended.
    InterlockedIncrement(&m_lRefCount);
    if (m_pWorkerThread != NULL) {
        StopWorkerThread();
    }
    return CUnknown::NonDelegatingRelease();
}

CUsbAudioStream::~CUsbAudioStream()
{
    // Unlinks from the head and frees each entry in turn. Only Flink moves during the loop, so
    // Blink is reset once the list is empty.
    while (m_FormatEntries.Flink != &m_FormatEntries) {
        LIST_ENTRY* entry = m_FormatEntries.Flink;
        m_FormatEntries.Flink = entry->Flink;
        ExFreePoolWithTag(CONTAINING_RECORD(entry, StreamFormatEntry, Links), USB_STREAM_TAG);
    }
    m_FormatEntries.Blink = &m_FormatEntries;
    // Normally ended by the last release already; only a worker that was created is waited for.
    if (m_pWorkerThread != NULL) {
        StopWorkerThread();
    }
    // A stream released while still open gives its transfers back here.
    ReleaseTransfers();
    // The copy of the selected setting's pipes made by SelectStreamingSetting.
    if (m_pInterfaceInfo != NULL) {
        ExFreePoolWithTag(m_pInterfaceInfo, USB_TRANSFER_TAG);
        m_pInterfaceInfo = NULL;
    }
    if (m_pCallbackObject != NULL) {
        ObDereferenceObject(m_pCallbackObject);
        m_pCallbackObject = NULL;
    }
    if (m_pPeakLimiter != NULL) {
        // FreeBuffers runs before delete even when Init's Allocate failed, so it must cope with
        // buffers that were never allocated.
        m_pPeakLimiter->FreeBuffers();
        delete m_pPeakLimiter;
        m_pPeakLimiter = NULL;
    }
}

NTSTATUS CUsbAudioStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // These two interfaces are answered here and take their reference below. Every other interface
    // goes to the engine base, which returns its own status.
    if (IsEqualGUID(riid, IID_IUsbStreamControl)) {
        *ppvObject = static_cast<IUsbStreamControl*>(this);
    } else if (IsEqualGUID(riid, IID_IContentForward)) {
        *ppvObject = static_cast<IContentForward*>(this);
    } else {
        return CStreamEngine::NonDelegatingQueryInterface(riid, ppvObject);
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::Init(ULONG Capture, PUNKNOWN Hal)
{
    NTSTATUS status = CStreamEngine::Init(Capture);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WCHAR name[64];
    // The name carries this stream's IUsbStreamControl pointer, so each stream publishes on its
    // own callback object.
    RtlStringCchPrintfW(name, ARRAYSIZE(name), u"\\Callback\\CyclicControlAddr%p", static_cast<IUsbStreamControl*>(this));
    UNICODE_STRING objectName;
    RtlInitUnicodeString(&objectName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, NULL, NULL);
    // Create and AllowMultipleCallbacks are both TRUE: the object is made when the name does not
    // yet exist, and any number of clients may register on it.
    status = ExCreateCallback(&m_pCallbackObject, &attributes, TRUE, TRUE);
    if (NT_SUCCESS(status)) {
        status = CreateWorkerThread();
    }
    // A failure here, from either the callback object or the worker, leaves m_pHal unset and drops
    // the callback reference.
    if (!NT_SUCCESS(status)) {
        if (m_pCallbackObject != NULL) {
            ObDereferenceObject(m_pCallbackObject);
            m_pCallbackObject = NULL;
        }
        return status;
    }
    m_pHal = Hal;
    // Written with release semantics so completions on other processors see the cleared flag.
    SetDeviceGone(FALSE);

    // A stream without a limiter, or with one whose buffers are missing, still streams: the audio then
    // passes unlimited.
    m_pPeakLimiter = new (NonPagedPoolNx, USB_STREAM_TAG) CPeakLimiter();
    // Unity gain and a ceiling of 1.0 are the starting settings. They are applied only when
    // Allocate succeeds; otherwise the limiter is kept but left unconfigured.
    if (m_pPeakLimiter != NULL && m_pPeakLimiter->Allocate()) {
        m_pPeakLimiter->SetLinkMode(0);
        m_pPeakLimiter->SetGain(1.0f);
        m_pPeakLimiter->SetCeiling(1.0f);
    }
    return STATUS_SUCCESS;
}

BOOLEAN CUsbAudioStream::ReadSettingEndpoint(UCHAR AlternateSetting, StreamingEndpoint* Endpoint)
{
    *Endpoint = {};
    IUsbDevice* device = QueryUsbDevice();
    if (device == NULL) {
        return FALSE;
    }
    PUSB_CONFIGURATION_DESCRIPTOR config = device->GetConfigurationDescriptor();
    if (config != NULL) {
        // The bus speed is passed because the endpoint's service interval depends on it.
        DescribeStreamingEndpoint(config, m_InterfaceNumber, AlternateSetting, m_Capture, device->IsHighSpeed(),
                                  Endpoint);
    }
    device->Release();
    return config != NULL;
}

BOOLEAN CUsbAudioStream::CarriesFormat(const WAVEFORMATEXTENSIBLE* Format, UCHAR AlternateSetting)
{
    StreamingEndpoint endpoint;
    // The || short-circuits: with no readable descriptors every format is accepted. Otherwise the
    // check uses the nominal rate and DeviceFrameBytes, which a stream may override.
    return !ReadSettingEndpoint(AlternateSetting, &endpoint) ||
           StreamingEndpointCarries(endpoint, Format->Format.nSamplesPerSec, DeviceFrameBytes(*Format));
}

NTSTATUS CUsbAudioStream::AddFormat(const WAVEFORMATEXTENSIBLE* Format, UCHAR AlternateSetting)
{
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!CarriesFormat(Format, AlternateSetting)) {
        // Nothing would reach the device in it: its packets are larger than the endpoint takes.
        DbgPrint("interface %u, alternate setting %u: %u Hz, %u-byte frames left out, its packets do not fit the "
                 "endpoint\n",
                 m_InterfaceNumber, AlternateSetting, Format->Format.nSamplesPerSec, DeviceFrameBytes(*Format));
        return STATUS_SUCCESS;
    }
    StreamFormatEntry* entry =
        static_cast<StreamFormatEntry*>(ExAllocatePoolWithTag(PagedPool, sizeof(StreamFormatEntry), USB_STREAM_TAG));
    if (entry == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The engine lock covers both the base table and the entry list, so the two gain the format
    // together. If the base refuses it, the entry is freed and the list is untouched.
    CKMutexLockHold hold(m_EngineLock);
    NTSTATUS status = CStreamEngine::AddFormat(Format);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(entry, USB_STREAM_TAG);
        return status;
    }
    RtlZeroMemory(entry, sizeof(*entry));
    entry->AlternateSetting = AlternateSetting;
    RtlCopyMemory(&entry->Format, Format, sizeof(WAVEFORMATEXTENSIBLE));
    // Appending at the tail keeps offer order, so the first matching entry is the format offered
    // earliest.
    entry->Links.Flink = &m_FormatEntries;
    entry->Links.Blink = m_FormatEntries.Blink;
    m_FormatEntries.Blink->Flink = &entry->Links;
    m_FormatEntries.Blink = &entry->Links;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioStream::FindUnit(ULONG Id, ITopoNode** Unit)
{
    if (Unit == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unit = NULL;
    // Every unit is scanned; a failed GetUnit is skipped. With no match, *Unit stays NULL and the
    // call fails.
    const ULONG units = GetUnitCount();
    for (ULONG i = 0; i < units; ++i) {
        ITopoNode* unit = NULL;
        if (NT_SUCCESS(GetUnit(i, &unit)) && unit->GetId() == Id) {
            *Unit = unit;  // the last match wins
        }
    }
    return *Unit != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUsbAudioStream::ForwardContent(ULONG ContentId)
{
    if (m_pHal == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = m_pHal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The HAL's lower device object and the current data pipe handle are what content protection
    // is forwarded to. The pipe handle is NULL while no setting is selected.
    DRMFORWARD forward = {};
    forward.CreateFlags = 0;
    forward.DeviceObject = device->GetLowerDevice();
    forward.FileObject = static_cast<PFILE_OBJECT>(GetDataPipeHandle());
    forward.Context = GetDataPipeHandle();
    device->Release();
    return PcForwardContentToDeviceObject(ContentId, NULL, &forward);
}

NTSTATUS CUsbAudioStream::SelectAlternateSetting(UCHAR AlternateSetting, StreamClient* Client)
{
    // Concrete streams override this. The base's SelectZeroBandwidth calls it virtually, so it
    // reaches their override.
    return STATUS_NOT_IMPLEMENTED;
}
