// CStreamEngine: naming, endpoint kind, format lists, units and the wave-subdevice registration of an endpoint.
#include "stream/stream_engine.h"

namespace {

constexpr LONGLONG kClientPollInterval = -50 * 10000LL;  // 50 ms, relative

// Whether the zero-terminated Current is exactly the Length characters of Name.
BOOLEAN NamesEqual(PCWSTR Current, PCWSTR Name, SIZE_T Length)
{
    // The loop stops at the first differing character. A shorter Current fails when its terminator
    // meets a character of Name: "ab" against "abc" with Length 3 fails at index 2. A longer
    // Current fails the terminator test after the loop: "abc" against "ab" with Length 2 finds 'c'
    // at index 2.
    for (SIZE_T i = 0; i < Length; ++i) {
        if (Current[i] != Name[i]) {
            return FALSE;
        }
    }
    return Current[Length] == 0;
}

}  // namespace

// Every pointer member starts NULL and every list pointer stays NULL until Init, so the
// destructor's NULL checks let it run on an engine whose Init never ran or failed part way.
CStreamEngine::CStreamEngine(PUNKNOWN UnknownOuter, ULONG InterfaceNumber)
    : CUnknown(UnknownOuter), m_InterfaceNumber(InterfaceNumber), m_Capture(0), m_pName(NULL), m_pWavePort(NULL),
      m_MiniportClassId(), m_pMiniportFactory(NULL), m_pTopologyPort(NULL), m_pTopologyInfo(NULL), m_BridgePin(0),
      m_pDspUnitList(NULL), m_pUnitList(NULL), m_pFormatList(NULL), m_pRegisteredClients(NULL),
      m_pOpenClients(NULL), m_pRunningClients(NULL), m_pListB(NULL), m_pListC(NULL), m_pStereoFormatList(NULL),
      m_pFloatBuffer(NULL), m_ppPlanes(NULL), m_StreamState(0), m_EngineSpinLock(0), m_pEngineCallback(NULL),
      m_CurrentWaveFormat(), m_bConnected(FALSE), m_bRegisteredNameStale(FALSE)
{
    KeInitializeSpinLock(&m_EngineSpinLock);
}

// Frees each entry with the engine tag and leaves the list empty but allocated. It suits lists
// whose entries are raw pool copies, such as the format lists filled by AddFormat. Lists of
// interface pointers must not pass through here.
void CStreamEngine::FreeAll(CPtrList* List)
{
    PVOID data = NULL;
    while (List != NULL && List->RemoveHead(&data)) {
        if (data != NULL) {
            ExFreePoolWithTag(data, STREAM_ENGINE_TAG);
        }
    }
}

// Frees only the list object, not its entries, and clears the caller's pointer through the
// reference. Callers empty or release the entries first, as the destructor does.
void CStreamEngine::DeleteList(CPtrList*& List)
{
    if (List != NULL) {
        ExFreePoolWithTag(List, STREAM_ENGINE_TAG);
        List = NULL;
    }
}

CStreamEngine::~CStreamEngine()
{
    // Unit lists hold interface pointers and go through ReleasePtrListReferences. The format lists
    // hold pool copies and go through FreeAll, so each list is emptied by the matching routine
    // before DeleteList.
    ReleasePtrListReferences(m_pDspUnitList);
    DeleteList(m_pDspUnitList);
    if (m_ppPlanes != NULL) {
        for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
            if (m_ppPlanes[i] != NULL) {
                ExFreePoolWithTag(m_ppPlanes[i], STREAM_ENGINE_TAG);
            }
        }
        ExFreePoolWithTag(m_ppPlanes, STREAM_ENGINE_TAG);
        m_ppPlanes = NULL;
    }
    if (m_pFloatBuffer != NULL) {
        ExFreePoolWithTag(m_pFloatBuffer, STREAM_ENGINE_TAG);
        m_pFloatBuffer = NULL;
    }
    ReleasePtrListReferences(m_pUnitList);
    DeleteList(m_pUnitList);
    FreeAll(m_pFormatList);
    DeleteList(m_pFormatList);
    FreeAll(m_pStereoFormatList);
    DeleteList(m_pStereoFormatList);

    // Clients must stop, close and unregister before the last release; wait for the stragglers.
    CPtrList* clientLists[] = {m_pRunningClients, m_pOpenClients, m_pRegisteredClients};
    // Polls every 50 ms with no upper bound: destruction does not go on until the running, open
    // and registered lists are all empty, in that order.
    for (CPtrList* list : clientLists) {
        while (list != NULL && !list->IsEmpty()) {
            LARGE_INTEGER interval;
            interval.QuadPart = kClientPollInterval;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
    DeleteList(m_pRunningClients);
    DeleteList(m_pOpenClients);
    DeleteList(m_pRegisteredClients);

    KIRQL irql;
    // Both processor lists are taken and cleared under the spin lock, so code reading m_pListB or
    // m_pListC under that lock sees NULL. Their entries are then released after the lock is
    // dropped, at the caller's IRQL rather than at DISPATCH_LEVEL.
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    CPtrList* listB = m_pListB;
    CPtrList* listC = m_pListC;
    m_pListB = NULL;
    m_pListC = NULL;
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    ReleasePtrListReferences(listB);
    DeleteList(listB);
    ReleasePtrListReferences(listC);
    DeleteList(listC);

    if (m_pName != NULL) {
        ExFreePoolWithTag(m_pName, STREAM_ENGINE_TAG);
        m_pName = NULL;
    }
    if (m_pEngineCallback != NULL) {
        // ExCreateCallback hands back a referenced object; this drops that reference.
        ObDereferenceObject(m_pEngineCallback);
        m_pEngineCallback = NULL;
    }
    if (m_pWavePort != NULL) {
        m_pWavePort->Release();
        m_pWavePort = NULL;
    }
    if (m_pTopologyPort != NULL) {
        m_pTopologyPort->Release();
        m_pTopologyPort = NULL;
    }
}

NTSTATUS CStreamEngine::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // IUnknown and IStreamEngine both yield the same IStreamEngine pointer with one AddRef. Any
    // other IID clears the output and fails with STATUS_INVALID_PARAMETER.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IStreamEngine)) {
        *ppvObject = static_cast<IStreamEngine*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppvObject = NULL;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CStreamEngine::Init(ULONG Capture)
{
    m_Capture = Capture;
    CPtrList** lists[] = {&m_pDspUnitList,   &m_pUnitList,    &m_pFormatList,     &m_pStereoFormatList, &m_pRegisteredClients,
                          &m_pOpenClients, &m_pRunningClients, &m_pListB, &m_pListC};
    NTSTATUS status = STATUS_SUCCESS;
    // Lists are created in array order and creation stops at the first failure. The cleanup below
    // deletes every entry, since DeleteList skips NULL.
    for (CPtrList** list : lists) {
        *list = NewPtrList(STREAM_ENGINE_TAG);
        if (*list == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        m_pName = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, STREAM_ENGINE_NAME_BYTES, STREAM_ENGINE_TAG));
        if (m_pName == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(m_pName, STREAM_ENGINE_NAME_BYTES);
        }
    }
    if (NT_SUCCESS(status)) {
        WCHAR name[64];
        // The callback object name embeds this engine's IStreamEngine pointer, so each engine gets
        // its own object. With Create TRUE and AllowMultipleCallbacks TRUE, several clients can
        // each register a callback on it through RegisterCallback.
        RtlStringCchPrintfW(name, ARRAYSIZE(name), u"\\Callback\\StreamEngineAddr%p", static_cast<IStreamEngine*>(this));
        UNICODE_STRING objectName;
        RtlInitUnicodeString(&objectName, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &objectName, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, NULL, NULL);
        status = ExCreateCallback(&m_pEngineCallback, &attributes, TRUE, TRUE);
        if (!NT_SUCCESS(status)) {
            m_pEngineCallback = NULL;
        }
    }
    KeInitializeSpinLock(&m_EngineSpinLock);
    // On any failure the lists and the name buffer are freed and their pointers cleared.
    // m_pEngineCallback is NULL here too, since it is either never created or reset above, so the
    // object returns to its constructed state apart from m_Capture.
    if (!NT_SUCCESS(status)) {
        for (CPtrList** list : lists) {
            DeleteList(*list);
        }
        if (m_pName != NULL) {
            ExFreePoolWithTag(m_pName, STREAM_ENGINE_TAG);
            m_pName = NULL;
        }
    }
    return status;
}

ULONG CStreamEngine::IsCapture() { return m_Capture; }

// Render: the first output-type selector that answers its interface decides at once, even over
// terminals seen earlier. Otherwise the kind comes from the last output terminal whose GetKind
// succeeds. Capture counts input terminals reporting a kind other than ENDPOINT_KIND_STREAM: none
// gives ENDPOINT_KIND_STREAM, one gives its kind, and two or more give ENDPOINT_KIND_REC.
ULONG CStreamEngine::GetEndpointKind()
{
    if (m_pUnitList == NULL) {
        return static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    }
    ULONG kind = ENDPOINT_KIND_STREAM;
    ULONG counted = 0;
    POSITION position = m_pUnitList->GetHeadPosition();
    PVOID data = NULL;
    while (m_pUnitList->GetNext(&position, &data)) {
        ITopoNode* unit = static_cast<ITopoNode*>(data);
        const ULONG nodeKind = unit->GetKind();
        if (!m_Capture && nodeKind == NODE_KIND_OUTPUT_TYPE_SELECTOR) {
            IOutputTypeSelector* selector = NULL;
            if (NT_SUCCESS(unit->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)))) {
                // current starts at ENDPOINT_KIND_STREAM, so that is the result unless the
                // selector's GetKind writes another; its status is not checked.
                ULONG current = ENDPOINT_KIND_STREAM;
                selector->GetKind(&current);
                selector->Release();
                return current;
            }
        }
        const ULONG terminalKind = m_Capture ? NODE_KIND_INPUT_TERMINAL : NODE_KIND_OUTPUT_TERMINAL;
        if (nodeKind != terminalKind) {
            continue;
        }
        ITerminalNode* terminal = NULL;
        if (!NT_SUCCESS(unit->QueryInterface(IID_ITerminalNode, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG endpoint = ENDPOINT_KIND_STREAM;
        NTSTATUS status = terminal->GetKind(&endpoint);
        terminal->Release();
        if (!m_Capture) {
            // The last output terminal wins.
            if (NT_SUCCESS(status)) {
                kind = endpoint;
            }
        } else if (NT_SUCCESS(status) && endpoint != ENDPOINT_KIND_STREAM) {
            kind = endpoint;
            ++counted;
        }
    }
    if (m_Capture) {
        return counted == 0 ? ENDPOINT_KIND_STREAM : (counted == 1 ? kind : ENDPOINT_KIND_REC);
    }
    return kind;
}

NTSTATUS CStreamEngine::SetName(PCWSTR Name)
{
    if (Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pName == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    SIZE_T length = 0;
    // RtlStringCchLengthW fails when no terminator appears within MAX+1 characters, so only names
    // of at most STREAM_ENGINE_NAME_MAX_CHARS characters reach the copy.
    if (!NT_SUCCESS(RtlStringCchLengthW(Name, STREAM_ENGINE_NAME_MAX_CHARS + 1, &length)) ||
        length > STREAM_ENGINE_NAME_MAX_CHARS) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_RegistrationLock);
    // The flag is raised only once a wave port exists and the text actually changes; setting the
    // same name again leaves it untouched, and nothing here lowers it.
    if (m_pWavePort != NULL && !NamesEqual(m_pName, Name, length)) {
        m_bRegisteredNameStale = TRUE;
    }
    RtlCopyMemory(m_pName, Name, length * sizeof(WCHAR));
    m_pName[length] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::GetName(PWSTR Buffer)
{
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    CKMutexLockHold hold(m_RegistrationLock);
    // Buffer must hold STREAM_ENGINE_NAME_CHARS characters. A longer name is truncated, and
    // RtlStringCchPrintfW then returns STATUS_BUFFER_OVERFLOW.
    return RtlStringCchPrintfW(Buffer, STREAM_ENGINE_NAME_CHARS, u"%s", m_pName != NULL ? m_pName : u"");
}

CPtrList* CStreamEngine::VisibleFormatList()
{
    // Both callers hold m_EngineLock and use this same choice, so an index taken from
    // GetFormatCount addresses the same list in GetFormat while the endpoint kind is unchanged.
    if (!m_Capture) {
        switch (GetEndpointKind()) {
        case ENDPOINT_KIND_HP:
        case ENDPOINT_KIND_SPDIF:
        case ENDPOINT_KIND_HEADSET:
        case ENDPOINT_KIND_FHP:
            // Headphones take stereo; a device that streams to them only in more channels keeps its formats
            // (with none to show, the endpoint would fail to register and the device to start).
            if (m_pStereoFormatList != NULL && m_pStereoFormatList->GetCount() != 0) {
                return m_pStereoFormatList;
            }
            break;
        default:
            break;
        }
    }
    return m_pFormatList;
}

ULONG CStreamEngine::GetFormatCount()
{
    CKMutexLockHold hold(m_EngineLock);
    CPtrList* list = VisibleFormatList();
    return list != NULL ? static_cast<ULONG>(list->GetCount()) : 0;
}

NTSTATUS CStreamEngine::GetFormat(ULONG Index, WAVEFORMATEXTENSIBLE* Format)
{
    CKMutexLockHold hold(m_EngineLock);
    CPtrList* list = VisibleFormatList();
    if (list == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Format == NULL || Index >= static_cast<ULONG>(list->GetCount())) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID entry = NULL;
    if (!list->GetAt(static_cast<LONG>(Index), &entry) || entry == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Format, entry, sizeof(WAVEFORMATEXTENSIBLE));
    return STATUS_SUCCESS;
}

ULONG CStreamEngine::GetUnitCount() { return m_pUnitList != NULL ? static_cast<ULONG>(m_pUnitList->GetCount()) : 0; }

NTSTATUS CStreamEngine::GetUnit(ULONG Index, ITopoNode** Unit)
{
    if (m_pUnitList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Unit == NULL || Index >= static_cast<ULONG>(m_pUnitList->GetCount())) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID data = NULL;
    // No AddRef is taken; the caller receives the list's pointer without a reference of its own,
    // and no lock guards the lookup.
    m_pUnitList->GetAt(static_cast<LONG>(Index), &data);
    *Unit = static_cast<ITopoNode*>(data);
    return STATUS_SUCCESS;
}

ULONG CStreamEngine::GetDspUnitCount()
{
    return m_pDspUnitList != NULL ? static_cast<ULONG>(m_pDspUnitList->GetCount()) : 0;
}

NTSTATUS CStreamEngine::GetDspUnit(ULONG Index, IStreamProcessingNode** Unit)
{
    if (m_pDspUnitList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Unit == NULL || Index >= static_cast<ULONG>(m_pDspUnitList->GetCount())) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID data = NULL;
    m_pDspUnitList->GetAt(static_cast<LONG>(Index), &data);
    *Unit = static_cast<IStreamProcessingNode*>(data);
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AddUnit(ITopoNode* Unit)
{
    if (Unit == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pUnitList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Units are keyed by GetId: a second unit with an id already listed is dropped and the call
    // still succeeds.
    const ULONG id = Unit->GetId();
    POSITION position = m_pUnitList->GetHeadPosition();
    PVOID data = NULL;
    while (m_pUnitList->GetNext(&position, &data)) {
        if (static_cast<ITopoNode*>(data)->GetId() == id) {
            return STATUS_SUCCESS;
        }
    }
    // The unit list owns the reference taken here. A unit that is also a processing node gets a
    // second reference from AddDspUnit, while the QueryInterface reference is released right
    // after.
    Unit->AddRef();
    POSITION added = m_pUnitList->AddTail(Unit);
    if (added == NULL) {
        Unit->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A processing unit that cannot join the chain would stand in the path doing nothing to the audio (a mute
    // that does not mute): it is not added at all.
    IStreamProcessingNode* processing = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    if (NT_SUCCESS(Unit->QueryInterface(IID_IStreamProcessingNode, reinterpret_cast<PVOID*>(&processing)))) {
        status = AddDspUnit(processing);
        processing->Release();
    }
    if (!NT_SUCCESS(status)) {
        // Undoes the AddTail and its AddRef, so a unit that failed to join the processing list
        // leaves neither list holding it.
        m_pUnitList->RemoveAt(added);
        Unit->Release();
    }
    return status;
}

NTSTATUS CStreamEngine::AddDspUnit(IStreamProcessingNode* Unit)
{
    if (Unit == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pDspUnitList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Unit->AddRef();
    if (m_pDspUnitList->AddTail(Unit) == NULL) {
        Unit->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AddFormat(const WAVEFORMATEXTENSIBLE* Format)
{
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pFormatList == NULL || m_pStereoFormatList == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    CKMutexLockHold hold(m_EngineLock);
    // A two-channel format is copied into both the full and the stereo list (i indexes lists), and
    // any other count only into the full list. Example: nChannels 2 gives copies 2; nChannels 6
    // gives copies 1.
    const ULONG copies = Format->Format.nChannels == 2 ? 2 : 1;
    CPtrList* lists[] = {m_pFormatList, m_pStereoFormatList};
    POSITION added[2] = {NULL, NULL};
    for (ULONG i = 0; i < copies; ++i) {
        PVOID copy = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEXTENSIBLE), STREAM_ENGINE_TAG);
        if (copy != NULL) {
            RtlCopyMemory(copy, Format, sizeof(WAVEFORMATEXTENSIBLE));
            added[i] = lists[i]->AddTail(copy);
            if (added[i] == NULL) {
                ExFreePoolWithTag(copy, STREAM_ENGINE_TAG);
            }
        }
        if (added[i] == NULL) {
            // All or nothing: a format left on the full list would be accepted with no setting behind it.
            for (ULONG j = 0; j < i; ++j) {
                // Only the copies already added before index i are removed and freed; the failing
                // copy was either never allocated or freed above.
                PVOID listed = added[j]->data;
                lists[j]->RemoveAt(added[j]);
                ExFreePoolWithTag(listed, STREAM_ENGINE_TAG);
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

// Allocates only the pieces still missing, so a call after a partial failure retries just those.
// Whatever was obtained stays for the destructor to free, and success needs the float buffer and
// all MAX_SOFTWARE_DSP_PROCESS_CHANNELS planes.
NTSTATUS CStreamEngine::AllocScratchBuffers()
{
    if (m_pFloatBuffer == NULL) {
        m_pFloatBuffer = static_cast<float*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, STREAM_ENGINE_FLOAT_BUFFER_BYTES, STREAM_ENGINE_TAG));
    }
    if (m_ppPlanes == NULL) {
        const SIZE_T bytes = MAX_SOFTWARE_DSP_PROCESS_CHANNELS * sizeof(float*);
        m_ppPlanes = static_cast<float**>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, STREAM_ENGINE_TAG));
        if (m_ppPlanes != NULL) {
            RtlZeroMemory(m_ppPlanes, bytes);
        }
    }
    if (m_ppPlanes == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG planes = 0;
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i) {
        if (m_ppPlanes[i] == NULL) {
            m_ppPlanes[i] =
                static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, STREAM_ENGINE_PLANE_BYTES, STREAM_ENGINE_TAG));
        }
        planes += m_ppPlanes[i] != NULL ? 1 : 0;
    }
    return planes == MAX_SOFTWARE_DSP_PROCESS_CHANNELS && m_pFloatBuffer != NULL ? STATUS_SUCCESS
                                                                                 : STATUS_INSUFFICIENT_RESOURCES;
}

BOOLEAN CStreamEngine::FormatMatches(const WAVEFORMATEXTENSIBLE* Entry, const WAVEFORMATEXTENSIBLE* Format)
{
    const USHORT tag = Format->Format.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // An extensible format matches an entry it equals over its own extent; one that claims more than
        // the 40 bytes of an entry can equal none.
        const SIZE_T extent = sizeof(WAVEFORMATEX) + Format->Format.cbSize;
        return extent <= sizeof(WAVEFORMATEXTENSIBLE) && RtlCompareMemory(Entry, Format, extent) == extent;
    }
    // A plain tag matches through the low 16 bits of the entry's SubFormat Data1, where the
    // standard wave subformat GUIDs carry the tag: WAVE_FORMAT_PCM (1) matches an entry whose
    // Data1 is 1. Channels, rate and bit depth must also agree.
    return Entry->Format.nChannels == Format->Format.nChannels &&
           Entry->Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
           Entry->Format.wBitsPerSample == Format->Format.wBitsPerSample &&
           static_cast<USHORT>(Entry->SubFormat.Data1 & 0xFFFF) == tag;
}

NTSTATUS CStreamEngine::IsFormatSupported(WAVEFORMATEXTENSIBLE* Format)
{
    if (Format == NULL || m_pFormatList == NULL) {
        return STATUS_NO_MATCH;
    }
    CKMutexLockHold hold(m_EngineLock);
    const USHORT tag = Format->Format.wFormatTag;
    POSITION position = m_pFormatList->GetHeadPosition();
    PVOID data = NULL;
    // The first matching entry decides. An extensible Format is left as given, while a plain one
    // is rewritten in place, so callers see the adjusted fields afterwards.
    while (m_pFormatList->GetNext(&position, &data)) {
        const WAVEFORMATEXTENSIBLE* entry = static_cast<const WAVEFORMATEXTENSIBLE*>(data);
        if (!FormatMatches(entry, Format)) {
            continue;
        }
        if (tag != WAVE_FORMAT_EXTENSIBLE) {
            // A plain format takes the entry's timing fields and keeps its own tag, without an extension.
            RtlCopyMemory(Format, entry, 16);
            Format->Format.wFormatTag = tag;
            Format->Format.cbSize = 0;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CStreamEngine::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID* Registration)
{
    if (m_pEngineCallback == NULL || Registration == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Registration = ExRegisterCallback(m_pEngineCallback, Callback, Context);
    return *Registration != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void CStreamEngine::UnregisterCallback(PVOID Registration)
{
    if (Registration != NULL) {
        ExUnregisterCallback(Registration);
    }
}

// Every device state is accepted with success and nothing in the engine changes.
NTSTATUS CStreamEngine::NotifyPowerState(ULONG NewDeviceState) { return STATUS_SUCCESS; }
