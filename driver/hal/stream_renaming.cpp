// Control changes and the renaming of stream engines after an output type changed.
#include "core/device_context.h"
#include "function/uac_entity.h"
#include "hal/hal_uac10.h"
#include "stream/istream_engine.h"

namespace {

// Values of GetKind that OnControlChange treats as terminals; these constants are separate from
// the NODE_KIND values used elsewhere.
constexpr ULONG ENTITY_KIND_INPUT_TERMINAL = 2;
constexpr ULONG ENTITY_KIND_OUTPUT_TERMINAL = 3;
// Room for 51 WCHARs, terminator included, for the formatted engine name.
constexpr ULONG STREAM_NAME_BYTES = 102;

}  // namespace

// The entity must be one of this HAL's units, and its OnInterrupt must succeed first. A terminal
// change re-registers the subdevice of every stream engine in index order and stops at the first
// failure. Any other entity has each of its nodes refreshed; when a callback object exists, each
// successful refresh sends one value-change notification carrying the node's id.
NTSTATUS CHalUAC10::OnControlChange(ULONG entityId)
{
    ITopoNode* entity = nullptr;
    NTSTATUS status = FindUnitById(entityId, &entity);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG kind = entity->GetKind();
    auto* unit = static_cast<CUacEntity*>(entity);
    ULONG changedNode = 0;
    status = unit->OnInterrupt(0, 0, &changedNode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (kind == ENTITY_KIND_INPUT_TERMINAL || kind == ENTITY_KIND_OUTPUT_TERMINAL) {
        for (ULONG i = 0; i < GetStreamEngineCount(); ++i) {
            IStreamEngine* engine = nullptr;
            status = GetStreamEngine(i, &engine);
            if (NT_SUCCESS(status)) {
                status = engine->UpdateSubdevice(m_pDeviceObject, nullptr,
                                                 static_cast<PUNKNOWN>(static_cast<IAudioHal*>(this)));
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    ULONG count = 0;
    // The status is not checked; when GetNodeCount fails, count stays 0 and nothing is refreshed.
    unit->GetNodeCount(&count);
    for (ULONG i = 0; i < count; ++i) {
        ITopoNode* node = nullptr;
        if (NT_SUCCESS(unit->GetNode(i, &node)) && NT_SUCCESS(node->Refresh()) && m_pCallbackObject != nullptr) {
            NodeChangeNotification change = {NODE_CHANGE_TYPE, NODE_CHANGE_SUBTYPE_VALUE, node->GetId(), 0};
            ExNotifyCallback(m_pCallbackObject, &change, nullptr);
        }
    }
    return STATUS_SUCCESS;
}

// Only the first output-type selector among the engine's units is consulted. Its change flag is
// cleared as it is read, so a second call returns FALSE until the next change. A GetUnit or
// QueryInterface failure reached before that selector also gives FALSE.
BOOLEAN CHalUAC10::IsOutputTypeChanged(IStreamEngine* engine)
{
    for (ULONG i = 0; i < engine->GetUnitCount(); ++i) {
        ITopoNode* unit = nullptr;
        if (!NT_SUCCESS(engine->GetUnit(i, &unit))) {
            return FALSE;
        }
        if (unit->GetKind() != NODE_KIND_OUTPUT_TYPE_SELECTOR) {
            continue;
        }
        IOutputTypeSelector* selector = nullptr;
        if (!NT_SUCCESS(unit->QueryInterface(IID_IOutputTypeSelector, reinterpret_cast<PVOID*>(&selector)))) {
            return FALSE;
        }
        const BOOLEAN changed = selector->IsChanged() != 0;
        if (changed) {
            selector->ClearChanged();
        }
        selector->Release();
        return changed;
    }
    return FALSE;
}

// The subdevice is unregistered before the name changes; if that fails, the name is left alone.
// The temporary buffer is freed on every path once SetName has returned.
NTSTATUS CHalUAC10::RenameStreamEngine(IStreamEngine* engine)
{
    auto* name = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, STREAM_NAME_BYTES, TEMP_NAME_TAG));
    if (name == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = engine->UnregisterSubdevice(m_pDeviceObject);
    if (NT_SUCCESS(status)) {
        const BOOLEAN capture = engine->IsCapture() != 0;
        const ULONG kind = engine->GetEndpointKind();
        // kind indexes both the label table and the adapter's counters, so it must stay below
        // ENDPOINT_KIND_COUNT.
        if (kind >= ENDPOINT_KIND_COUNT) {
            status = STATUS_INVALID_PARAMETER;  // no label
        } else {
            // The counter is the adapter's: an engine that returns to its start-up kind gets its name back.
            UCHAR n = 0;
            if (m_pDeviceObject != nullptr && m_pDeviceObject->DeviceExtension != nullptr) {
                const DeviceContext* context = GetDeviceContext(m_pDeviceObject);
                n = capture ? context->m_CaptureNameCounter[kind] : context->m_RenderNameCounter[kind];
            }
            // The number printed is the counter minus one: a counter of 3 prints 02 after the
            // label and direction, and counters of 0 and 1 both print 00. A result longer than 50
            // characters makes the call fail, and SetName is then skipped.
            status = RtlStringCchPrintfW(name, STREAM_NAME_BYTES / sizeof(WCHAR), capture ? u"%sIn%02d" : u"%sOut%02d",
                                         g_EndpointKindLabels[kind], static_cast<ULONG>(n != 0 ? n - 1 : 0));
        }
        if (NT_SUCCESS(status)) {
            status = engine->SetName(name);
        }
    }
    ExFreePoolWithTag(name, TEMP_NAME_TAG);
    return status;
}
