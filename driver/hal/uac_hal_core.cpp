/*
 * Shared core of the USB Audio Class HALs. It finds the AudioControl and AudioStreaming interfaces
 * in the configuration descriptor and builds one entity per control descriptor through a walk the
 * class version supplies, which calls BuildEntity. It then links each entity's first node to the
 * output nodes of its sources. Stream engines are initialised, put on the engine list with their
 * signal path, and then either finished or dropped depending on their format count. Power changes
 * re-apply node values and notify the engines, and m_InterruptPipeIndex set to 0xFF marks that no
 * status thread runs. Init must run first, because it creates the unit list.
 */
#include "hal/uac_hal_core.h"

#include "core/iusb_device.h"
#include "function/uac_entity.h"
#include "hal/status_interrupts.h"
#include "hal/stream_path.h"
#include "platform/debug.h"
#include "stream/usb_audio_stream.h"

namespace {

// Most sources LinkEntitySources links per entity; it also sizes that method's stack arrays, and
// an entity with more sources is skipped and left unlinked.
constexpr ULONG MAX_LINKED_SOURCES = 9;
// Kind values compared against GetKind in FindStreamTerminal.
constexpr ULONG ENTITY_KIND_INPUT_TERMINAL = 2;
constexpr ULONG ENTITY_KIND_OUTPUT_TERMINAL = 3;

// Hands every terminal, unit and clock of the walk to the HAL's entity builder.
class CControlBuilder : public uac10::IControlSink {
public:
    explicit CControlBuilder(CUacHalCore* hal) : m_hal(hal) {}
    // The descriptor length is dropped: BuildEntity gets only the subtype and the descriptor
    // start.
    NTSTATUS OnEntity(UCHAR subtype, const UCHAR* d, ULONG) override { return m_hal->BuildEntity(subtype, d); }

private:
    CUacHalCore* m_hal;
};

}  // namespace

// Both pipe indices start at 0xFF, the "no status pipe, no thread" state that StartStatusThread
// and StopStatusThread test.
CUacHalCore::CUacHalCore(PUNKNOWN outer, USHORT idVendor, USHORT idProduct, ULONG tag)
    : CAudioHal(outer), m_Tag(tag), m_AcInterfaceNumber(0), m_InterruptPipeIndex(0xFF), m_BulkPipeIndex(0xFF),
      m_pAcInterfaceInfo(nullptr), m_pStatusThread(nullptr), m_VendorId(idVendor), m_ProductId(idProduct),
      m_pUnitList(nullptr)
{
    // Notification events stay signalled until KeClearEvent, which is why every thread start and
    // stop clears both.
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadExitEvent, NotificationEvent, FALSE);
}

CUacHalCore::~CUacHalCore()
{
    ReleaseStreamEngines();
    ReleaseNodes();
    ReleaseUnits();
    // ReleaseUnits only drops the entities' references; the list itself is freed here with the
    // HAL's tag, and it is still NULL when Init never created it.
    if (m_pUnitList != nullptr) {
        ExFreePoolWithTag(m_pUnitList, m_Tag);
        m_pUnitList = nullptr;
    }
}

NTSTATUS CUacHalCore::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The IUacHal view is handed out with a reference added; every other interface goes to the
    // base class.
    if (IsEqualGUID(riid, IID_IUacHal)) {
        *ppvObject = static_cast<IUacHal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(riid, ppvObject);
}

NTSTATUS CUacHalCore::GetCallbackObject(PVOID* callbackObject)
{
    if (callbackObject == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *callbackObject = m_pCallbackObject;
    return STATUS_SUCCESS;
}

NTSTATUS CUacHalCore::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT LowerDevice,
                           PDEVICE_OBJECT PhysicalDevice)
{
    // The unit list exists before base initialisation; when it cannot be made, CAudioHal::Init
    // never runs.
    m_pUnitList = NewPtrList(m_Tag);
    if (m_pUnitList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CAudioHal::Init(ResourceList, FunctionalDevice, LowerDevice, PhysicalDevice);
}

NTSTATUS CUacHalCore::AddUnit(ITopoNode* entity) { return Append(m_pUnitList, entity); }

NTSTATUS CUacHalCore::FindUnitById(ULONG id, ITopoNode** entity)
{
    *entity = nullptr;
    // The scan never stops early, so a duplicate id yields the last match: with ids 5, 7, 5 on the
    // list, id 5 finds the third entity. The NULL check covers calls before Init.
    for (LONG i = 0; m_pUnitList != nullptr && i < m_pUnitList->GetCount(); ++i) {
        PVOID data = nullptr;
        if (m_pUnitList->GetAt(i, &data) && static_cast<ITopoNode*>(data)->GetId() == id) {
            *entity = static_cast<ITopoNode*>(data);
        }
    }
    return *entity != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void CUacHalCore::ReleaseUnits() { ReleasePtrListReferences(m_pUnitList); }

NTSTATUS CUacHalCore::FindAudioInterface(UCHAR subClass, PUSB_CONFIGURATION_DESCRIPTOR* configuration, LONG* offset)
{
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *configuration = usb->GetConfigurationDescriptor();
    // The device reference from QueryInterface is dropped as soon as the descriptor pointer is
    // read.
    usb->Release();
    // FindInterface then searches from just past the configuration descriptor for an audio
    // interface (class 1) of the subclass; finding none still returns success with a negative
    // offset.
    if (*configuration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *offset = uac10::FindInterface(reinterpret_cast<const UCHAR*>(*configuration), (*configuration)->wTotalLength,
                                   (*configuration)->bLength, 1, subClass);
    return STATUS_SUCCESS;
}

NTSTATUS CUacHalCore::ParseControlDescriptors()
{
    PUSB_CONFIGURATION_DESCRIPTOR config = nullptr;
    LONG at = -1;
    NTSTATUS status = FindAudioInterface(1, &config, &at);
    // No AudioControl interface is not an error: the FindAudioInterface status, success, is
    // returned.
    if (!NT_SUCCESS(status) || at < 0) {
        return status;
    }
    auto* bytes = reinterpret_cast<UCHAR*>(config);
    // Byte 2 of an interface descriptor is bInterfaceNumber, kept so StartStatusThread can select
    // the interface again.
    m_AcInterfaceNumber = bytes[at + 2];
    // The length runs from the interface to the end of the configuration: wTotalLength 200 and
    // offset 18 give 182 bytes.
    return ParseControlInterface(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes + at),
                                 config->wTotalLength - ULONG(at));
}

NTSTATUS CUacHalCore::ParseStreamingDescriptors()
{
    PUSB_CONFIGURATION_DESCRIPTOR config = nullptr;
    LONG at = -1;
    NTSTATUS status = FindAudioInterface(2, &config, &at);
    if (!NT_SUCCESS(status) || at < 0) {
        return status;
    }
    auto* bytes = reinterpret_cast<UCHAR*>(config);
    // The whole configuration goes along with the first AudioStreaming interface and the bytes
    // after it.
    return ParseStreamingInterfaces(config, reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes + at),
                                    config->wTotalLength - ULONG(at));
}

NTSTATUS CUacHalCore::BuildControlEntities(ControlWalk walk, PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length,
                                          BOOLEAN strictSources)
{
    if (descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CControlBuilder builder(this);
    // Linking waits until the walk has built every entity, so a source that appears later in the
    // descriptor is still found by id.
    NTSTATUS status = walk(reinterpret_cast<const UCHAR*>(descriptor), length, &builder);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return LinkEntitySources(strictSources);
}

NTSTATUS CUacHalCore::FindStreamTerminal(ULONG terminalId, ITopoNode** terminal, ULONG* terminalNode,
                                         BOOLEAN* capture)
{
    NTSTATUS status = FindUnitById(terminalId, terminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG kind = (*terminal)->GetKind();
    if (kind != ENTITY_KIND_INPUT_TERMINAL && kind != ENTITY_KIND_OUTPUT_TERMINAL) {
        return STATUS_INVALID_PARAMETER;
    }
    *capture = kind == ENTITY_KIND_OUTPUT_TERMINAL;
    return static_cast<CUacEntity*>(*terminal)->GetLastNodeId(terminalNode);
}

NTSTATUS CUacHalCore::AddEngineWithPath(CUsbAudioStream* stream, ULONG terminalNode, CUsbAudioStream** engine)
{
    NTSTATUS status = AddStreamEngine(static_cast<IStreamEngine*>(stream));
    if (NT_SUCCESS(status)) {
        *engine = stream;  // the engine list holds it from here
        // A path failure still leaves the engine on the list with *engine set.
        status = FindStreamPath(this, stream, terminalNode);
    }
    // The caller's reference is dropped on success and failure alike; after a failed
    // AddStreamEngine, *engine is not written.
    stream->NonDelegatingRelease();
    return status;
}

NTSTATUS CUacHalCore::FinishStreamEngine(CUsbAudioStream* engine, UCHAR interfaceNumber, BOOLEAN mixersAsTerminals)
{
    if (engine == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (engine->GetFormatCount() == 0) {
        // Nothing can play or record through it: the device starts with its other endpoints.
        DbgPrint("AudioStreaming interface %u offers no format its endpoint carries: the endpoint is left out\n",
                 interfaceNumber);
        // Success is returned so the caller's walk continues with the device's other interfaces.
        RemoveStreamEngine(static_cast<IStreamEngine*>(engine));
        return STATUS_SUCCESS;
    }
    NTSTATUS status = CompleteStreamTopology(this, m_pUnitList, engine, m_Tag, mixersAsTerminals);
    if (NT_SUCCESS(status)) {
        // Scratch buffers are allocated only once the topology is complete.
        status = engine->AllocScratchBuffers();
    }
    return status;
}

NTSTATUS CUacHalCore::InitStreamEngine(CUsbAudioStream* made, BOOLEAN capture, CUsbAudioStream** stream)
{
    *stream = nullptr;
    if (made == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference becomes the caller's on success; on Init failure, releasing it drops the
    // stream.
    made->NonDelegatingAddRef();
    // Init takes 1 for capture and 0 for render, with the HAL passed as its IAudioHal unknown.
    const NTSTATUS status = made->Init(capture ? 1 : 0, static_cast<PUNKNOWN>(static_cast<IAudioHal*>(this)));
    if (!NT_SUCCESS(status)) {
        made->NonDelegatingRelease();
        return status;
    }
    *stream = made;
    return STATUS_SUCCESS;
}

NTSTATUS CUacHalCore::LinkEntitySources(BOOLEAN strictSources)
{
    NTSTATUS status = STATUS_SUCCESS;
    // Each entity's first node is fed by the output node of each upstream entity.
    for (LONG i = 0; i < m_pUnitList->GetCount(); ++i) {
        PVOID data = nullptr;
        m_pUnitList->GetAt(i, &data);
        auto* entity = static_cast<CUacEntity*>(static_cast<ITopoNode*>(data));
        ULONG last = 0;
        const ULONG count = entity->GetSourceCount();
        // Entities without a last node, without sources or with more than MAX_LINKED_SOURCES are
        // left unlinked.
        if (!NT_SUCCESS(entity->GetLastNodeId(&last)) || count == 0 || count > MAX_LINKED_SOURCES) {
            continue;
        }
        ULONG sources[MAX_LINKED_SOURCES];
        // In: the room in sources; out: the count GetSources wrote.
        ULONG read = MAX_LINKED_SOURCES;
        if (!NT_SUCCESS(entity->GetSources(&read, sources))) {
            continue;
        }
        ULONG linked[MAX_LINKED_SOURCES];
        ULONG linkedCount = 0;
        for (ULONG s = 0; s < read; ++s) {
            ITopoNode* upstream = nullptr;
            ULONG output = 0;
            const NTSTATUS found = FindUnitById(sources[s], &upstream);
            // With strictSources, the first unknown source fails the whole link pass. Otherwise it
            // is skipped: sources {4, 9} with 9 unknown link only entity 4's output node,
            // linkedCount 1.
            if (!NT_SUCCESS(found) && strictSources) {
                return found;
            }
            if (NT_SUCCESS(found) && NT_SUCCESS(static_cast<CUacEntity*>(upstream)->GetLastNodeId(&output))) {
                linked[linkedCount++] = output;
            }
        }
        // Called even when linkedCount is 0, when no source resolved.
        status = entity->SetInputSources(linkedCount, linked);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return status;
}

NTSTATUS CUacHalCore::GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities)
{
    const ULONG count = GetStreamEngineCount();
    ULONG capture = 0;
    ULONG kind = 0;
    // Walks the engines up to EngineIndex. With an index past the end, the last engine's values
    // are used (3 engines, index 5: engine 2); a failed lookup keeps the previous values, and with
    // no engines both stay 0.
    for (ULONG i = 0; i < count; ++i) {
        IStreamEngine* engine = nullptr;
        if (!NT_SUCCESS(GetStreamEngine(i, &engine))) {
            break;
        }
        capture = engine->IsCapture();
        kind = engine->GetEndpointKind();
        if (i == EngineIndex) {
            break;
        }
    }
    NTSTATUS status = GetCapabilities(capture, kind, Capabilities);
    // Any success code is reported as STATUS_SUCCESS.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

void CUacHalCore::PowerChangeState(POWER_STATE NewState)
{
    const DEVICE_POWER_STATE state = NewState.DeviceState;
    // A repeat of the current state or a value outside D0 to D3 is ignored.
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3) {
        return;
    }
    if (state == PowerDeviceD0) {
        // The hardware is prepared and node values re-applied before any engine hears of D0.
        PrepareForD0();
        ApplyNodes();
    }
    m_PowerState = state;
    for (ULONG i = 0; i < GetStreamEngineCount(); ++i) {
        IStreamEngine* engine = nullptr;
        // The first lookup or notification failure ends the loop; later engines are not notified,
        // but Start or Stop still runs.
        if (!NT_SUCCESS(GetStreamEngine(i, &engine)) || !NT_SUCCESS(engine->NotifyPowerState(state))) {
            break;
        }
        if (state == PowerDeviceD0) {
            engine->UpdateSubdevice(m_pDeviceObject, nullptr, static_cast<PUNKNOWN>(static_cast<IAudioHal*>(this)));
        }
    }
    if (state == PowerDeviceD0) {
        Start();
    } else {
        Stop();
    }
}

NTSTATUS CUacHalCore::StartStatusThread(KPRIORITY priority)
{
    // A valid interrupt pipe index means a thread already runs.
    if (m_InterruptPipeIndex != 0xFF) {
        return STATUS_SUCCESS;  // the thread runs already
    }
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUSBD_INTERFACE_INFORMATION info = nullptr;
    // On success info is a pool copy tagged m_Tag, freed below or kept in m_pAcInterfaceInfo until
    // StopStatusThread.
    status = SelectControlInterface(usb, m_AcInterfaceNumber, m_Tag, &info);
    usb->Release();
    if (!NT_SUCCESS(status) || info == nullptr) {
        return status;
    }
    if (!ChooseStatusPipes(info)) {
        // ChooseStatusPipes may have set one index before failing, so both are reset to the
        // no-pipe state.
        m_InterruptPipeIndex = 0xFF;
        m_BulkPipeIndex = 0xFF;
        ExFreePoolWithTag(info, m_Tag);
        return STATUS_SUCCESS;
    }
    // Stored and the events cleared before creation, so they are in place when the thread starts
    // running.
    m_pAcInterfaceInfo = info;
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadExitEvent);
    HANDLE handle = nullptr;
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StatusThreadEntry, this);
    PVOID thread = nullptr;
    if (NT_SUCCESS(status)) {
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
        if (!NT_SUCCESS(status)) {
            // Without a reference the thread cannot be waited for: have it end now.
            KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&m_ThreadExitEvent, Executive, KernelMode, FALSE, nullptr);
        }
        // The handle is closed on every path; the object reference, when taken, keeps the thread
        // object for StopStatusThread.
        ZwClose(handle);
    }
    // Any failure restores the no-pipe state and clears the events for a later attempt.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(m_pAcInterfaceInfo, m_Tag);
        m_pAcInterfaceInfo = nullptr;
        m_InterruptPipeIndex = 0xFF;
        m_BulkPipeIndex = 0xFF;
        KeClearEvent(&m_StopEvent);
        KeClearEvent(&m_ThreadExitEvent);
        return status;
    }
    m_pStatusThread = static_cast<PKTHREAD>(thread);
    KeSetPriorityThread(m_pStatusThread, priority);
    return STATUS_SUCCESS;
}

void CUacHalCore::StopStatusThread()
{
    // No pipe index, no thread to stop.
    if (m_InterruptPipeIndex == 0xFF) {
        return;
    }
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    // The thread sets m_ThreadExitEvent as it ends, so after this wait the interface copy can be
    // freed.
    KeWaitForSingleObject(&m_ThreadExitEvent, Executive, KernelMode, FALSE, nullptr);
    // Drops the reference ObReferenceObjectByHandle took in StartStatusThread.
    ObDereferenceObject(m_pStatusThread);
    m_pStatusThread = nullptr;
    ExFreePoolWithTag(m_pAcInterfaceInfo, m_Tag);
    m_pAcInterfaceInfo = nullptr;
    m_InterruptPipeIndex = 0xFF;
    m_BulkPipeIndex = 0xFF;
    // Cleared so a thread started later does not see a stale stop request.
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadExitEvent);
}

// Static entry for PsCreateSystemThread, whose context is the HAL.
void CUacHalCore::StatusThreadEntry(PVOID hal) { static_cast<CUacHalCore*>(hal)->StatusThread(); }

void CUacHalCore::NotifyNodeChange(ULONG nodeId)
{
    if (m_pCallbackObject != nullptr) {
        // Without a callback object the change is not published.
        NodeChangeNotification change = {NODE_CHANGE_TYPE, NODE_CHANGE_SUBTYPE_VALUE, nodeId, 0};
        ExNotifyCallback(m_pCallbackObject, &change, nullptr);
    }
}
