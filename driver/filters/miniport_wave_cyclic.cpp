/*
 * Implements a PortCls WaveCyclic miniport for one stream engine of an audio HAL obtained from the
 * adapter. CreateMiniportWaveCyclic makes the object. Init then takes references on the port, the
 * HAL and the engine, builds the streaming pin's data ranges from the engine's format list, builds
 * a two-pin, one-node filter descriptor on top of them and composes the filter name. Intersection
 * and new-stream requests are checked against the same engine formats, and a stream is created
 * only for the raw signal-processing mode. An open-stream count drives an event that the
 * destructor waits on, under the device mutex, before releasing everything.
 */
#include "filters/miniport_wave_cyclic.h"

#include "core/device_context.h"
#include "filters/miniport_wave_cyclic_stream.h"
#include "function/node_interfaces.h"

namespace {

// This is both the size reported to a size query and the exact number of bytes
// DataRangeIntersection writes.
constexpr ULONG INTERSECTION_SIZE = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);  // 104

// The bridge pin's single range: analog audio.
KSDATARANGE g_BridgeRange = {sizeof(KSDATARANGE),          0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                             KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE g_BridgeRanges[] = {&g_BridgeRange};

const KSPIN_INTERFACE g_StreamingInterface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};

// Every streaming range accepts a signal-processing-mode attribute.
const KSATTRIBUTE g_SignalProcessingModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
// This single attribute follows each streaming range in the pointer table built by
// BuildDataRanges. The KSDATARANGE_ATTRIBUTES flag on each range tells the framework that the next
// pointer is this list.
const KSATTRIBUTE* const g_AttributeItems[] = {&g_SignalProcessingModeAttribute};
const KSATTRIBUTE_LIST g_AttributeList = {1, g_AttributeItems};

// Each list has three entries, matching the CategoryCount of 3 set in BuildDescriptor, so changing
// a list means changing that count too.
const GUID g_RenderCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, GUID_DEVINTERFACE_USBAUDIO_ENUM};
const GUID g_CaptureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, GUID_DEVINTERFACE_USBAUDIO_ENUM};

// The handlers are static members. Each one finds its miniport through MiniportOf and checks its
// own set and id with IsPrivateItem.
const PCPROPERTY_ITEM g_FilterProperties[] = {
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ENDPOINT_INFO, PCPROPERTY_ITEM_FLAG_GET,
     CMiniportWaveCyclic::PropertyEndpointInfo},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_FORMAT_CHECK, PCPROPERTY_ITEM_FLAG_SET,
     CMiniportWaveCyclic::PropertyFormatCheck},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DSP_BYTE, PCPROPERTY_ITEM_FLAG_SET,
     CMiniportWaveCyclic::PropertyDspByte},
};
// Only properties are listed, with no methods or events. The item size gives the framework the
// stride of g_FilterProperties.
const PCAUTOMATION_TABLE g_FilterAutomation = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(g_FilterProperties), g_FilterProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

// The block is zeroed on success, so fields that BuildDataRanges and BuildDescriptor never set
// read as zero or null. On failure the function returns null without zeroing anything.
template <class T>
T* AllocPaged(SIZE_T count)
{
    auto* p = static_cast<T*>(ExAllocatePoolWithTag(PagedPool, sizeof(T) * count, WAVE_MINIPORT_TAG));
    if (p != nullptr) {
        RtlZeroMemory(p, sizeof(T) * count);
    }
    return p;
}

// The pointer is taken by reference and nulled, so a second FreeTables or ReleaseAll call does
// nothing for blocks already freed. This happens when a failed Init is followed by the destructor.
template <class T>
void FreePool(T*& p)
{
    if (p != nullptr) {
        ExFreePoolWithTag(p, WAVE_MINIPORT_TAG);
        p = nullptr;
    }
}

// The miniport behind a property request: its primary interface is the request's major target.
CMiniportWaveCyclic* MiniportOf(PPCPROPERTY_REQUEST Request)
{
    // Casting through the interface first applies the base-class pointer adjustment, which a
    // direct cast from PVOID to the class would not do.
    return static_cast<CMiniportWaveCyclic*>(static_cast<IMiniportWaveCyclic*>(Request->MajorTarget));
}

// Handlers call this first, so a request for another set or id, or one with no item, is refused
// before Value is touched.
bool IsPrivateItem(PPCPROPERTY_REQUEST Request, ULONG Id)
{
    return Request != nullptr && Request->PropertyItem != nullptr && Request->PropertyItem->Set != nullptr &&
           IsEqualGUID(*Request->PropertyItem->Set, KSPROPSETID_UsbAudioPrivate) && Request->PropertyItem->Id == Id;
}

// Rounds up to a multiple of 8. For example, 104 stays 104 and 90 becomes 96.
ULONG RoundUp8(ULONG n) { return (n + 7u) & ~7u; }

}  // namespace

NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                  ULONG EngineIndex)
{
    // On success the caller holds the only reference, taken below on the non-delegating unknown.
    // ClassId is not looked at, and on allocation failure *Unknown stays null.
    UNREFERENCED_PARAMETER(ClassId);
    if (Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = nullptr;
    auto* miniport = new (PoolType, WAVE_MINIPORT_TAG) CMiniportWaveCyclic(UnknownOuter, EngineIndex);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = miniport->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

// Every pointer and count starts null or zero, so ReleaseAll and the destructor skip whatever Init
// never acquired.
CMiniportWaveCyclic::CMiniportWaveCyclic(PUNKNOWN UnknownOuter, ULONG EngineIndex)
    : CUnknown(UnknownOuter),
      m_pFilterDescriptor(nullptr),
      m_pPins(nullptr),
      m_pNode(nullptr),
      m_pConnections(nullptr),
      m_pPort(nullptr),
      m_pName(nullptr),
      m_pHal(nullptr),
      m_pEngine(nullptr),
      m_ulEngineIndex(EngineIndex),
      m_ulStreamPresent(0),
      m_DevicePowerState(PowerDeviceUnspecified),
      m_lOpenStreams(0),
      m_pDataRanges(nullptr),
      m_ppDataRangePointers(nullptr),
      m_ulDataRangePointerCount(0)
{
    // The event starts signalled, so the destructor's wait returns at once when no stream was ever
    // opened. StreamOpened clears it and StreamClosed sets it.
    KeInitializeEvent(&m_NoStreamEvent, NotificationEvent, TRUE);
}

CMiniportWaveCyclic::~CMiniportWaveCyclic()
{
    // The device mutex makes the tear-downs of a device's wave miniports follow one another; each waits for its
    // last stream to be gone.
    PKMUTEX deviceMutex = nullptr;
    // Without a HAL, as when Init failed before QueryInterface succeeded, neither wait happens.
    if (m_pHal != nullptr) {
        PDEVICE_OBJECT device = m_pHal->GetDeviceObject();
        if (device != nullptr) {
            deviceMutex = &GetDeviceContext(device)->m_DeviceMutex;
            KeWaitForSingleObject(deviceMutex, Executive, KernelMode, FALSE, nullptr);
        }
        // This wait happens after taking the mutex, so the mutex stays held until every stream of
        // this miniport has called StreamClosed.
        KeWaitForSingleObject(&m_NoStreamEvent, Executive, KernelMode, FALSE, nullptr);
    }
    ReleaseAll();
    if (deviceMutex != nullptr) {
        KeReleaseMutex(deviceMutex, FALSE);
    }
}

// IID_IMiniport and IID_IMiniportWaveCyclic yield the same pointer. Each success adds a reference
// for the caller, while an unknown IID clears *ppv and returns STATUS_INVALID_PARAMETER.
NTSTATUS CMiniportWaveCyclic::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (ppv == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppv = GetNonDelegatingUnknown();
    } else if (IsEqualGUID(riid, IID_IMiniport) || IsEqualGUID(riid, IID_IMiniportWaveCyclic)) {
        *ppv = static_cast<IMiniportWaveCyclic*>(this);
    } else if (IsEqualGUID(riid, IID_IMiniportAudioSignalProcessing)) {
        *ppv = static_cast<IMiniportAudioSignalProcessing*>(this);
    } else if (IsEqualGUID(riid, IID_ISubdeviceInfo)) {
        *ppv = static_cast<ISubdeviceInfo*>(this);
    } else if (IsEqualGUID(riid, IID_IPowerNotify)) {
        *ppv = static_cast<IPowerNotify*>(this);
    } else {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*ppv)->AddRef();
    return STATUS_SUCCESS;
}

// Releases in reverse of Init's acquisition order: port, tables, engine, HAL, then name. It is
// called both on Init failure and from the destructor.
void CMiniportWaveCyclic::ReleaseAll()
{
    ReleasePort();
    FreeTables();
    if (m_pEngine != nullptr) {
        m_pEngine->Release();
        m_pEngine = nullptr;
    }
    if (m_pHal != nullptr) {
        m_pHal->Release();
        m_pHal = nullptr;
    }
    FreePool(m_pName);
}

void CMiniportWaveCyclic::FreeTables()
{
    FreePool(m_pFilterDescriptor);
    FreePool(m_pConnections);
    FreePool(m_pNode);
    FreePool(m_pPins);
    FreePool(m_pDataRanges);
    FreePool(m_ppDataRangePointers);
    // The count is reset together with the table it describes, so it never describes a freed
    // table.
    m_ulDataRangePointerCount = 0;
}

// ---- Set-up ----

NTSTATUS CMiniportWaveCyclic::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port)
{
    // Order matters here. BuildDescriptor reads the range pointer table and its count, so
    // BuildDataRanges must run first, and the name needs the engine. Any failure releases
    // everything, the port included.
    UNREFERENCED_PARAMETER(ResourceList);
    if (Port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pPort = Port;
    m_pPort->AddRef();
    // The miniport assumes full power from the start, and PowerChangeNotify updates the state
    // later.
    m_DevicePowerState = PowerDeviceD0;

    NTSTATUS status = UnknownAdapter != nullptr
                          ? UnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pHal))
                          : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        // A success that returns a null engine still counts as failure. The engine gets its own
        // reference here, which ReleaseAll drops.
        status = m_pHal->GetStreamEngine(m_ulEngineIndex, &m_pEngine);
        if (NT_SUCCESS(status) && m_pEngine == nullptr) {
            status = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            m_pEngine->AddRef();
        } else {
            m_pEngine = nullptr;
        }
    }
    if (NT_SUCCESS(status)) {
        status = BuildDataRanges();
    }
    if (NT_SUCCESS(status)) {
        status = BuildDescriptor();
    }
    if (NT_SUCCESS(status)) {
        // The engine's name followed by "Wave". The temporary buffer has the room the engine writes into.
        m_pName = AllocPaged<WCHAR>(WAVE_MINIPORT_NAME_CHARS);
        PWSTR engineName = AllocPaged<WCHAR>(STREAM_ENGINE_NAME_CHARS);
        if (m_pName == nullptr || engineName == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = m_pEngine->GetName(engineName);
            // Forces termination in case the engine filled the whole buffer. For an engine named
            // Speaker the result is SpeakerWave. A result that does not fit makes
            // RtlStringCchPrintfW fail, and Init fails with it.
            engineName[STREAM_ENGINE_NAME_CHARS - 1] = 0;
            if (NT_SUCCESS(status)) {
                status = RtlStringCchPrintfW(m_pName, WAVE_MINIPORT_NAME_CHARS, u"%s%s", engineName, u"Wave");
            }
        }
        // The temporary buffer is freed on every path, while m_pName stays owned by the miniport.
        FreePool(engineName);
    }
    if (!NT_SUCCESS(status)) {
        ReleaseAll();
    }
    return status;
}

NTSTATUS CMiniportWaveCyclic::BuildDataRanges()
{
    // Collapses the engine's formats into one KSDATARANGE_AUDIO per sub-format, widening limits to
    // cover every format of that sub-format, and skips DSD formats. For example, PCM 2ch 16-bit
    // 48000, float 2ch 32-bit 44100 and PCM 2ch 24-bit 96000 give two ranges: PCM with 16..24 bits
    // at 48000..96000 Hz, and float with 32 bits at 44100 Hz.
    ULONG count = m_pEngine->GetFormatCount();
    // An engine with no formats, or with no PCM format (checked below), fails with
    // STATUS_INSUFFICIENT_RESOURCES.
    if (count == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // At most one range per format; the slots in use are filled in order of first appearance.
    m_pDataRanges = AllocPaged<KSDATARANGE_AUDIO>(count);
    if (m_pDataRanges == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG ranges = 0;
    LONG pcm = -1;
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE f;
        RtlZeroMemory(&f, sizeof f);
        NTSTATUS status = m_pEngine->GetFormat(i, &f);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_DSD)) {
            continue;
        }
        ULONG r = 0;
        // Linear search for an existing range of this sub-format. Ending with r == ranges means
        // there is none yet.
        while (r < ranges && !IsEqualGUID(m_pDataRanges[r].DataRange.SubFormat, f.SubFormat)) {
            ++r;
        }
        KSDATARANGE_AUDIO& range = m_pDataRanges[r];
        ULONG bits = f.Samples.wValidBitsPerSample;
        // A new range starts at this format's exact values and carries the attribute flag, which
        // says an attribute list pointer follows it in the table.
        if (r == ranges) {
            range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            range.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
            range.DataRange.SampleSize = 0;
            range.DataRange.Reserved = 0;
            range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            range.DataRange.SubFormat = f.SubFormat;
            range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            range.MaximumChannels = f.Format.nChannels;
            range.MinimumBitsPerSample = bits;
            range.MaximumBitsPerSample = bits;
            range.MinimumSampleFrequency = f.Format.nSamplesPerSec;
            range.MaximumSampleFrequency = f.Format.nSamplesPerSec;
            // Remembers the first PCM range so it can be moved to the front later.
            if (pcm < 0 && IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
                pcm = static_cast<LONG>(r);
            }
            ++ranges;
            continue;
        }
        // For an existing range, each limit is widened. Minimum channels are not tracked, so only
        // MaximumChannels grows.
        range.MaximumChannels = range.MaximumChannels > f.Format.nChannels ? range.MaximumChannels : f.Format.nChannels;
        range.MinimumBitsPerSample = range.MinimumBitsPerSample < bits ? range.MinimumBitsPerSample : bits;
        range.MaximumBitsPerSample = range.MaximumBitsPerSample > bits ? range.MaximumBitsPerSample : bits;
        range.MinimumSampleFrequency = range.MinimumSampleFrequency < f.Format.nSamplesPerSec
                                           ? range.MinimumSampleFrequency
                                           : f.Format.nSamplesPerSec;
        range.MaximumSampleFrequency = range.MaximumSampleFrequency > f.Format.nSamplesPerSec
                                           ? range.MaximumSampleFrequency
                                           : f.Format.nSamplesPerSec;
    }
    if (pcm < 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (pcm != 0) {
        // The PCM range is always range 0.
        KSDATARANGE_AUDIO first = m_pDataRanges[0];
        m_pDataRanges[0] = m_pDataRanges[pcm];
        m_pDataRanges[pcm] = first;
    }
    // The table holds two pointers per range: the range, then the shared attribute list.
    // Continuing the example, it holds four entries [PCM, list, float, list] with a count of 4,
    // which BuildDescriptor gives to the streaming pin.
    m_ppDataRangePointers = AllocPaged<PKSDATARANGE>(2 * static_cast<SIZE_T>(ranges));
    if (m_ppDataRangePointers == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG r = 0; r < ranges; ++r) {
        m_ppDataRangePointers[2 * r] = &m_pDataRanges[r].DataRange;
        // The list is stored in a range-pointer slot, hence the casts. The framework reads it as a
        // list only because the preceding range carries KSDATARANGE_ATTRIBUTES.
        m_ppDataRangePointers[2 * r + 1] = reinterpret_cast<PKSDATARANGE>(const_cast<KSATTRIBUTE_LIST*>(&g_AttributeList));
    }
    m_ulDataRangePointerCount = 2 * ranges;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::BuildDescriptor()
{
    // Pin 0 streams and pin 1 is the bridge. The connections below refer to these indices, and
    // GetModes treats pin 0 as the streaming pin.
    const bool capture = m_pEngine->IsCapture() != 0;
    m_pPins = AllocPaged<PCPIN_DESCRIPTOR>(2);
    m_pNode = AllocPaged<PCNODE_DESCRIPTOR>(1);
    m_pConnections = AllocPaged<PCCONNECTION_DESCRIPTOR>(2);
    m_pFilterDescriptor = AllocPaged<PCFILTER_DESCRIPTOR>(1);
    if (m_pPins == nullptr || m_pNode == nullptr || m_pConnections == nullptr || m_pFilterDescriptor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PCPIN_DESCRIPTOR& streaming = m_pPins[0];
    // Only one instance of the streaming pin may exist at a time, globally and per filter.
    streaming.MaxGlobalInstanceCount = 1;
    streaming.MaxFilterInstanceCount = 1;
    streaming.MinFilterInstanceCount = 1;
    streaming.KsPinDescriptor.InterfacesCount = 1;
    streaming.KsPinDescriptor.Interfaces = &g_StreamingInterface;
    streaming.KsPinDescriptor.DataRangesCount = m_ulDataRangePointerCount;
    streaming.KsPinDescriptor.DataRanges = m_ppDataRangePointers;
    // Render data flows into the streaming pin and out of the bridge pin, and capture reverses
    // both.
    streaming.KsPinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    streaming.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    streaming.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

    // The bridge pin's instance counts and interfaces stay zero from AllocPaged.
    PCPIN_DESCRIPTOR& bridge = m_pPins[1];
    bridge.KsPinDescriptor.DataRangesCount = 1;
    bridge.KsPinDescriptor.DataRanges = g_BridgeRanges;
    bridge.KsPinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    bridge.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    bridge.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

    // The single node is an ADC for capture and a DAC for render, and both connections pass
    // through it.
    m_pNode->Type = capture ? &KSNODETYPE_ADC : &KSNODETYPE_DAC;

    // Render: streaming pin -> node input 1, node output 0 -> bridge pin; capture the other way round.
    m_pConnections[0] = {PCFILTER_NODE, capture ? 1u : 0u, 0, 1};
    m_pConnections[1] = {0, 0, PCFILTER_NODE, capture ? 0u : 1u};

    PCFILTER_DESCRIPTOR& d = *m_pFilterDescriptor;
    d.Version = 0;
    d.AutomationTable = &g_FilterAutomation;
    d.PinSize = sizeof(PCPIN_DESCRIPTOR);
    d.PinCount = 2;
    d.Pins = m_pPins;
    d.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    d.NodeCount = 1;
    d.Nodes = m_pNode;
    d.ConnectionCount = 2;
    d.Connections = m_pConnections;
    d.CategoryCount = 3;
    d.Categories = capture ? g_CaptureCategories : g_RenderCategories;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    // Hands out the descriptor built by Init, not a copy. Before a successful Init, or after
    // ReleaseAll, *Description is null and the status is STATUS_DEVICE_CONFIGURATION_ERROR.
    if (Description == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Description = m_pFilterDescriptor;
    return m_pFilterDescriptor != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

// ---- Formats ----

NTSTATUS CMiniportWaveCyclic::ValidateFormat(const KSDATAFORMAT* DataFormat, WAVEFORMATEXTENSIBLE* Format)
{
    // Copies the WAVEFORMATEX or WAVEFORMATEXTENSIBLE body of a KS data format into Format, and
    // accepts it only if the engine supports it.
    if (DataFormat == nullptr || Format == nullptr || m_pEngine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DataFormat->FormatSize < KSDATAFORMAT_WAVEFORMATEX_SIZE ||
        !IsEqualGUID(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG size = DataFormat->FormatSize;
    ULONG offset;
    // The body's offset depends on the total size and on whether an attribute list is flagged, and
    // sizes not in this table give 0 and are rejected. For example, a 104-byte format without
    // attributes puts the body at 64 and leaves 40 bytes, a full WAVEFORMATEXTENSIBLE, while an
    // 82-byte one leaves 18, a bare WAVEFORMATEX.
    if ((DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) == 0) {
        offset = size == 82 || size == 104 ? 64 : size == 90 ? 72 : 0;
    } else {
        offset = size == 88 || size == 104 ? 64 : size == 96 ? 72 : 0;
    }
    if (offset == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only what the format holds is read: its WAVEFORMATEX and as much of cbSize as lies inside FormatSize.
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(DataFormat) + offset);
    ULONG present = size - offset;
    ULONG wanted = sizeof(WAVEFORMATEX) + wfx->cbSize;
    // For example, cbSize 22 wants 40 bytes, so with 40 present all 40 are copied. An 82-byte
    // format claiming cbSize 22 has only 18 present, so 18 are copied and cbSize is cut to 0, and
    // an extensible tag is then rejected.
    ULONG take = wanted < present ? wanted : present;
    take = take < sizeof(WAVEFORMATEXTENSIBLE) ? take : static_cast<ULONG>(sizeof(WAVEFORMATEXTENSIBLE));
    if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && take < sizeof(WAVEFORMATEXTENSIBLE)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(Format, sizeof *Format);
    RtlCopyMemory(Format, wfx, take);
    if (take < wanted) {
        Format->Format.cbSize = static_cast<WORD>(take - sizeof(WAVEFORMATEX));
    }
    // The engine gets a copy, so nothing it does to its argument reaches the caller's Format.
    WAVEFORMATEXTENSIBLE probe = *Format;
    return NT_SUCCESS(m_pEngine->IsFormatSupported(&probe)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CMiniportWaveCyclic::GetSignalProcessingMode(const KSDATAFORMAT* DataFormat, GUID* Mode)
{
    *Mode = AUDIO_SIGNALPROCESSINGMODE_RAW;
    // Mode defaults to raw, which is also the result for a list with Count 0. The attribute list
    // starts at the first 8-byte boundary at or after the format's end, for example at 104 for a
    // 104-byte format or at 96 for a 90-byte one.
    const auto* base = reinterpret_cast<const UCHAR*>(DataFormat) + RoundUp8(DataFormat->FormatSize);
    const auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(base);
    if (list->Size < sizeof(KSMULTIPLE_ITEM)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Example: one mode attribute gives Size 48, an 8-byte header plus a 40-byte attribute, with
    // Count 1. Left starts at 40, the attribute passes both size checks, step is 40, and left ends
    // at 0.
    ULONG left = list->Size - sizeof(KSMULTIPLE_ITEM);
    const UCHAR* at = base + sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < list->Count; ++i) {
        if (left < sizeof(KSATTRIBUTE)) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto* attribute = reinterpret_cast<const KSATTRIBUTE*>(at);
        // Any attribute other than the processing mode fails the whole list with
        // STATUS_NOT_SUPPORTED. When several mode attributes are present, the last one wins.
        if (!IsEqualGUID(attribute->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) {
            return STATUS_NOT_SUPPORTED;
        }
        if (left < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
            attribute->Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE)) {
            return STATUS_INVALID_PARAMETER;
        }
        *Mode = reinterpret_cast<const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE*>(at)->SignalProcessingMode;
        ULONG step = RoundUp8(attribute->Size);
        at += step;
        // Left is clamped to 0 instead of wrapping, so any later item fails the size check.
        left = step < left ? left - step : 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::MatchEngineFormat(WAVEFORMATEXTENSIBLE* Format)
{
    // Finds the first engine format equal in channels, rate, valid bits and sub-format, and
    // replaces Format with it whole. Container size, block align and channel mask therefore come
    // from the engine. Formats the engine fails to return are skipped.
    ULONG count = m_pEngine->GetFormatCount();
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE f;
        if (!NT_SUCCESS(m_pEngine->GetFormat(i, &f))) {
            continue;
        }
        if (f.Format.nChannels == Format->Format.nChannels &&
            f.Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
            f.Samples.wValidBitsPerSample == Format->Samples.wValidBitsPerSample &&
            IsEqualGUID(f.SubFormat, Format->SubFormat)) {
            *Format = f;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CMiniportWaveCyclic::DataRangeIntersection(ULONG PinId, KSDATAFORMAT* DataRange,
                                                    KSDATAFORMAT* MatchingDataRange, ULONG OutputBufferLength,
                                                    PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    UNREFERENCED_PARAMETER(PinId);
    // DataRange is the client's range and MatchingDataRange is one of this filter's ranges. PinId
    // is not consulted.
    if (DataRange == nullptr || MatchingDataRange == nullptr || ResultantFormatLength == nullptr ||
        m_pEngine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only an audio range of the streaming pin can match: the bridge pin's 64-byte range has no audio limits.
    if (!IsEqualGUID(DataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        MatchingDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    // The client's sub-format must appear in at least one engine format.
    bool offered = false;
    ULONG count = m_pEngine->GetFormatCount();
    for (ULONG i = 0; i < count && !offered; ++i) {
        WAVEFORMATEXTENSIBLE f;
        offered = NT_SUCCESS(m_pEngine->GetFormat(i, &f)) && IsEqualGUID(f.SubFormat, DataRange->SubFormat);
    }
    if (!offered) {
        return STATUS_NO_MATCH;
    }
    if (IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        return STATUS_NOT_SUPPORTED;
    }
    // A zero-length buffer is a size query. It gets 104 back with STATUS_BUFFER_OVERFLOW before
    // the client's range limits are checked.
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = INTERSECTION_SIZE;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < INTERSECTION_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const auto* own = reinterpret_cast<const KSDATARANGE_AUDIO*>(MatchingDataRange);
    const bool wildcard = IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD);
    const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(DataRange);
    // A specific range must overlap this one in both rate and bits, and channels are not compared
    // here. For example, a client range of 8000..44100 Hz against 48000..96000 Hz gives
    // STATUS_NO_MATCH.
    if (!wildcard) {
        if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (client->MinimumSampleFrequency > own->MaximumSampleFrequency ||
            client->MaximumSampleFrequency < own->MinimumSampleFrequency ||
            client->MinimumBitsPerSample > own->MaximumBitsPerSample ||
            client->MaximumBitsPerSample < own->MinimumBitsPerSample) {
            return STATUS_NO_MATCH;
        }
    }
    if (ResultantFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    RtlZeroMemory(&result, sizeof result);
    WAVEFORMATEXTENSIBLE& w = result.WaveFormatExt;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // The wildcard takes this range's maxima. For example, 2 channels, 96000 Hz and 24 bits give
    // nBlockAlign 2*24/8 = 6 and nAvgBytesPerSec 576000, values that MatchEngineFormat then
    // replaces with the engine's own.
    if (wildcard) {
        result.DataFormat = own->DataRange;
        w.Format.nChannels = static_cast<WORD>(own->MaximumChannels);
        w.Format.nSamplesPerSec = own->MaximumSampleFrequency;
        w.Format.wBitsPerSample = static_cast<WORD>(own->MaximumBitsPerSample);
        w.Samples.wValidBitsPerSample = static_cast<WORD>(own->MaximumBitsPerSample);
        w.Format.nBlockAlign = static_cast<WORD>(w.Format.nChannels * w.Format.wBitsPerSample / 8);
        w.Format.nAvgBytesPerSec = w.Format.nBlockAlign * w.Format.nSamplesPerSec;
        // The body carries the sub-format its header names, so that the two always agree.
        w.SubFormat = own->DataRange.SubFormat;
    } else {
        // A specific range takes the smaller of each pair of maxima, so a client allowing 8
        // channels at 192000 Hz against 2 channels at 96000 Hz gets 2 channels at 96000 Hz. Of the
        // client's header, only the specifier is changed.
        result.DataFormat = client->DataRange;
        result.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        w.Format.nChannels = static_cast<WORD>(
            client->MaximumChannels < own->MaximumChannels ? client->MaximumChannels : own->MaximumChannels);
        w.Format.nSamplesPerSec = client->MaximumSampleFrequency < own->MaximumSampleFrequency
                                      ? client->MaximumSampleFrequency
                                      : own->MaximumSampleFrequency;
        w.Samples.wValidBitsPerSample = static_cast<WORD>(client->MaximumBitsPerSample < own->MaximumBitsPerSample
                                                               ? client->MaximumBitsPerSample
                                                               : own->MaximumBitsPerSample);
        w.SubFormat = client->DataRange.SubFormat;
    }
    // If no engine format has exactly these channels, rate, valid bits and sub-format, the request
    // ends with STATUS_NO_MATCH and nothing is written.
    NTSTATUS status = MatchEngineFormat(&w);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The result is a plain 104-byte format: no attribute list follows it.
    result.DataFormat.Flags &= ~static_cast<ULONG>(KSDATAFORMAT_ATTRIBUTES);
    // SampleSize comes from the matched engine format's nBlockAlign, except for wildcard requests,
    // where it stays 0.
    result.DataFormat.SampleSize = wildcard ? 0 : w.Format.nBlockAlign;
    result.DataFormat.FormatSize = INTERSECTION_SIZE;
    RtlCopyMemory(ResultantFormat, &result, INTERSECTION_SIZE);
    *ResultantFormatLength = INTERSECTION_SIZE;
    return STATUS_SUCCESS;
}

// ---- Streams ----

NTSTATUS CMiniportWaveCyclic::NewStream(IMiniportWaveCyclicStream** OutStream, PUNKNOWN OuterUnknown,
                                        POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture, KSDATAFORMAT* DataFormat,
                                        IDmaChannel** OutDmaChannel, IServiceGroup** OutServiceGroup)
{
    UNREFERENCED_PARAMETER(PoolType);
    // Every check runs before any allocation: output pointers, the single-stream limit, the
    // format, and, when attributes are flagged, a raw mode. A non-raw mode gives
    // STATUS_INVALID_DEVICE_REQUEST.
    if (OutStream == nullptr || OutDmaChannel == nullptr || OutServiceGroup == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Any nonzero m_ulStreamPresent refuses a new stream.
    if (m_ulStreamPresent != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WAVEFORMATEXTENSIBLE format;
    NTSTATUS status = ValidateFormat(DataFormat, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
        GUID mode;
        status = GetSignalProcessingMode(DataFormat, &mode);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    // The stream always comes from non-paged pool: its receivers run at DISPATCH_LEVEL.
    auto* stream = new (NonPagedPoolNx, WAVE_MINIPORT_TAG) CMiniportWaveCyclicStream(OuterUnknown);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A local reference keeps the stream alive across its Init, which receives this miniport and
    // the engine and fills OutServiceGroup. On success the caller gets two more references to the
    // same object, one through each out pointer.
    PUNKNOWN held = stream->GetNonDelegatingUnknown();
    held->AddRef();
    status = stream->Init(this, Pin, Capture, DataFormat, m_pEngine, OutServiceGroup);
    if (NT_SUCCESS(status)) {
        *OutStream = stream;
        stream->AddRef();
        *OutDmaChannel = stream;
        stream->AddRef();
    }
    held->Release();  // a stream that failed goes here
    return status;
}

void CMiniportWaveCyclic::StreamOpened()
{
    // Only the 0-to-1 transition clears the event, so the destructor blocks while any stream is
    // open.
    if (InterlockedIncrement(&m_lOpenStreams) == 1) {
        KeClearEvent(&m_NoStreamEvent);
    }
}

void CMiniportWaveCyclic::StreamClosed()
{
    // Only the last close signals the event, so each StreamClosed must pair with a StreamOpened or
    // the count and the event drift apart.
    if (InterlockedDecrement(&m_lOpenStreams) == 0) {
        KeSetEvent(&m_NoStreamEvent, 0, FALSE);
    }
}

// ---- Modes, bridge pin, name, power ----

NTSTATUS CMiniportWaveCyclic::GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes)
{
    // Only pin 0, the streaming pin, has modes, and it has exactly one: raw. A null buffer is a
    // count query, and a zero capacity gets the count back with STATUS_BUFFER_TOO_SMALL.
    if (NumSignalProcessingModes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Pin != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (SignalProcessingMode == nullptr) {
        *NumSignalProcessingModes = 1;
        return STATUS_SUCCESS;
    }
    if (*NumSignalProcessingModes == 0) {
        *NumSignalProcessingModes = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    SignalProcessingMode[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    *NumSignalProcessingModes = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::FindBridgePin(ULONG* pin)
{
    // The bridge pin is whatever FindStreamingTerminal reports for this engine, and its status is
    // returned unchanged.
    if (pin == nullptr || m_pEngine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return FindStreamingTerminal(m_pEngine, pin);
}

NTSTATUS CMiniportWaveCyclic::GetName(PWSTR* name)
{
    // Returns the miniport's own buffer, not a copy. It is null before Init composes it and after
    // ReleaseAll.
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *name = m_pName;
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclic::ReleasePort()
{
    // Nulling the pointer makes a later ReleaseAll skip the port.
    if (m_pPort != nullptr) {
        m_pPort->Release();
        m_pPort = nullptr;
    }
}

void CMiniportWaveCyclic::PowerChangeNotify(POWER_STATE PowerState)
{
    // Values outside D0..D3, such as PowerDeviceUnspecified, leave the stored state alone.
    DEVICE_POWER_STATE state = PowerState.DeviceState;
    if (state >= PowerDeviceD0 && state <= PowerDeviceD3 && state != m_DevicePowerState) {
        m_DevicePowerState = state;
    }
}

// ---- Private properties ----

NTSTATUS CMiniportWaveCyclic::PropertyEndpointInfo(PPCPROPERTY_REQUEST Request)
{
    if (!IsPrivateItem(Request, KSPROPERTY_USBAUDIO_ENDPOINT_INFO)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A short or missing buffer gives STATUS_INVALID_DEVICE_REQUEST here, where the other two
    // handlers give STATUS_INVALID_PARAMETER.
    if (Request->ValueSize < sizeof(HalCapabilities) || Request->Value == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The HAL fills the caller's buffer with the capabilities of this miniport's engine index.
    // ValueSize is set to sizeof(HalCapabilities) whatever status the HAL returns.
    CMiniportWaveCyclic* self = MiniportOf(Request);
    NTSTATUS status = self->m_pHal->GetStreamEngineCapabilities(self->m_ulEngineIndex,
                                                                static_cast<HalCapabilities*>(Request->Value));
    Request->ValueSize = sizeof(HalCapabilities);
    return status;
}

NTSTATUS CMiniportWaveCyclic::PropertyFormatCheck(PPCPROPERTY_REQUEST Request)
{
    if (!IsPrivateItem(Request, KSPROPERTY_USBAUDIO_FORMAT_CHECK)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (Request->ValueSize < sizeof(WAVEFORMATEXTENSIBLE) || Request->Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WAVEFORMATEXTENSIBLE format;
    // Only the first sizeof(WAVEFORMATEXTENSIBLE) bytes are read, into a local copy, and the
    // engine's answer becomes the property's status.
    RtlCopyMemory(&format, Request->Value, sizeof format);
    return MiniportOf(Request)->m_pEngine->IsFormatSupported(&format);
}

NTSTATUS CMiniportWaveCyclic::PropertyDspByte(PPCPROPERTY_REQUEST Request)
{
    if (!IsPrivateItem(Request, KSPROPERTY_USBAUDIO_DSP_BYTE)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (Request->ValueSize == 0 || Request->Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the first byte of Value is used, however large ValueSize is.
    const BYTE value = *static_cast<const BYTE*>(Request->Value);
    IAudioHal* hal = MiniportOf(Request)->m_pHal;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    // Engines are tried in HAL index order, and capture engines and failed lookups are skipped.
    // With zero engines the request fails with STATUS_INVALID_DEVICE_REQUEST.
    ULONG engines = hal->GetStreamEngineCount();
    for (ULONG e = 0; e < engines; ++e) {
        IStreamEngine* engine = nullptr;
        status = hal->GetStreamEngine(e, &engine);
        if (!NT_SUCCESS(status) || engine == nullptr || engine->IsCapture()) {
            continue;
        }
        // The first render engine: every DSP unit gets the byte; the last unit's answer is the result.
        status = STATUS_SUCCESS;
        // A render engine with no DSP units, or whose units all fail GetDspUnit, yields
        // STATUS_SUCCESS.
        ULONG units = engine->GetDspUnitCount();
        for (ULONG u = 0; u < units; ++u) {
            IStreamProcessingNode* unit = nullptr;
            if (NT_SUCCESS(engine->GetDspUnit(u, &unit)) && unit != nullptr) {
                status = unit->SetDspByte(value);
            }
        }
        return status;
    }
    return status;
}
