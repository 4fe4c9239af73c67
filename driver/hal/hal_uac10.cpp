#include "hal/hal_uac10.h"

#include "core/iusb_device.h"
#include "function/uac1/uac1_feature_unit.h"
#include "function/uac1/uac1_mixer_selector_units.h"
#include "function/uac1/uac1_terminals.h"
#include "hal/hal_identification.h"
#include "hal/stream_path.h"
#include "stream/usb10_capture_stream.h"
#include "stream/usb10_render_stream.h"

namespace {

constexpr ULONG ENTITY_KIND_INPUT_TERMINAL = 2;
constexpr ULONG ENTITY_KIND_OUTPUT_TERMINAL = 3;
constexpr ULONG MAX_LINKED_SOURCES = 9;

NTSTATUS QueryUsbDevice(IAudioHal* hal, IUsbDevice** usb)
{
    return hal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(usb));
}

// Hands every terminal and unit to the HAL's entity builder.
class CControlBuilder : public uac10::IControlSink {
public:
    explicit CControlBuilder(CHalUAC10* hal) : m_hal(hal) {}
    NTSTATUS OnEntity(UCHAR subtype, const UCHAR* d, ULONG) override { return m_hal->BuildEntity(subtype, d); }

private:
    CHalUAC10* m_hal;
};

// Builds one stream engine per AudioStreaming interface.
class CStreamBuilder : public uac10::IStreamingSink {
public:
    explicit CStreamBuilder(CHalUAC10* hal) : m_hal(hal) {}

    NTSTATUS OnStreamInterface(UCHAR number, UCHAR link, bool* capture) override
    {
        ITopoNode* terminal = nullptr;
        NTSTATUS status = m_hal->FindUnitById(link, &terminal);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const ULONG kind = terminal->GetKind();
        if (kind != ENTITY_KIND_INPUT_TERMINAL && kind != ENTITY_KIND_OUTPUT_TERMINAL) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG terminalNode = 0;
        status = static_cast<CUacEntity*>(terminal)->GetLastNodeId(&terminalNode);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        *capture = kind == ENTITY_KIND_OUTPUT_TERMINAL;
        CUsbAudioStream* stream = nullptr;
        status = m_hal->NewStreamEngine(*capture ? TRUE : FALSE, number, terminalNode, &stream);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = m_hal->AddStreamEngine(static_cast<IStreamEngine*>(stream));
        if (NT_SUCCESS(status)) {
            m_engine = stream;  // the engine list holds it from here
            status = FindStreamPath(m_hal, stream, terminalNode);
        }
        stream->NonDelegatingRelease();
        return status;
    }
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format, UCHAR alternate) override
    {
        return m_engine != nullptr ? m_engine->AddFormat(&format, alternate) : STATUS_UNSUCCESSFUL;
    }
    NTSTATUS OnStreamInterfaceEnd(UCHAR) override
    {
        NTSTATUS status = CompleteStreamTopology(m_hal, m_hal->Units(), m_engine, UAC1_HAL_TAG);
        if (NT_SUCCESS(status)) {
            status = m_engine->AllocScratchBuffers();
        }
        m_engine = nullptr;
        return status;
    }

private:
    CHalUAC10* m_hal;
    CUsbAudioStream* m_engine = nullptr;
};

}  // namespace

NTSTATUS CreateHalUAC10(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
{
    return CreateDeviceHal<CHalUAC10>(unknown, outer, idVendor, idProduct, UAC1_HAL_TAG);
}

CHalUAC10::CHalUAC10(PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
    : CAudioHal(outer), m_AcInterfaceNumber(0), m_InterruptPipeIndex(0xFF), m_pAcInterfaceInfo(nullptr),
      m_pStatusThread(nullptr), m_VendorId(idVendor), m_ProductId(idProduct), m_pUnitList(nullptr)
{
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadExitEvent, NotificationEvent, FALSE);
}

CHalUAC10::~CHalUAC10()
{
    Stop();
    ReleaseStreamEngines();
    ReleaseNodes();
    ReleaseUnits();
    if (m_pUnitList != nullptr) {
        ExFreePoolWithTag(m_pUnitList, UAC1_HAL_TAG);
        m_pUnitList = nullptr;
    }
}

NTSTATUS CHalUAC10::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IUacHal)) {
        *ppvObject = static_cast<IUacHal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(riid, ppvObject);
}

NTSTATUS CHalUAC10::GetCallbackObject(PVOID* callbackObject)
{
    if (callbackObject == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *callbackObject = m_pCallbackObject;
    return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT FunctionalDevice, PDEVICE_OBJECT LowerDevice,
                         PDEVICE_OBJECT PhysicalDevice)
{
    m_pUnitList = NewPtrList(UAC1_HAL_TAG);
    if (m_pUnitList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CAudioHal::Init(ResourceList, FunctionalDevice, LowerDevice, PhysicalDevice);
}

NTSTATUS CHalUAC10::AddUnit(ITopoNode* entity) { return Append(m_pUnitList, entity); }

NTSTATUS CHalUAC10::FindUnitById(ULONG id, ITopoNode** entity)
{
    *entity = nullptr;
    for (LONG i = 0; m_pUnitList != nullptr && i < m_pUnitList->GetCount(); ++i) {
        PVOID data = nullptr;
        if (m_pUnitList->GetAt(i, &data) && static_cast<ITopoNode*>(data)->GetId() == id) {
            *entity = static_cast<ITopoNode*>(data);
        }
    }
    return *entity != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CHalUAC10::BuildEntity(UCHAR subtype, const UCHAR* d)
{
    const ULONG provisional = static_cast<ULONG>(m_pUnitList->GetCount());
    IAudioHal* hal = static_cast<IAudioHal*>(this);
    auto init = [&](auto* entity) { return entity->InitFromDescriptor(d, hal, hal); };
    switch (subtype) {
    case uac10::kAcInputTerminal:
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1InputTerminal(nullptr, provisional), init);
    case uac10::kAcOutputTerminal:
        // This maker's headset reports its headphone terminal as a speaker.
        if (m_VendorId == 0x1B1C && d[3] == 16 && d[4] == 0x01 && d[5] == 0x03) {
            const_cast<UCHAR*>(d)[4] = 0x02;
        }
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1OutputTerminal(nullptr, provisional), init);
    case uac10::kAcMixerUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1MixerUnit(nullptr, provisional), init);
    case uac10::kAcSelectorUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1SelectorUnit(nullptr, provisional), init);
    case uac10::kAcFeatureUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1FeatureUnit(nullptr, provisional), init);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CHalUAC10::NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode,
                                    CUsbAudioStream** stream)
{
    *stream = capture ? static_cast<CUsbAudioStream*>(new (NonPagedPoolNx, UAC1_HAL_TAG)
                                                          CUsb10CaptureStream(nullptr, interfaceNumber, terminalNode))
                      : static_cast<CUsbAudioStream*>(new (NonPagedPoolNx, UAC1_HAL_TAG)
                                                          CUsb10RenderStream(nullptr, interfaceNumber, terminalNode));
    if (*stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    (*stream)->NonDelegatingAddRef();
    const NTSTATUS status = (*stream)->Init(capture ? 1 : 0, static_cast<PUNKNOWN>(static_cast<IAudioHal*>(this)));
    if (!NT_SUCCESS(status)) {
        (*stream)->NonDelegatingRelease();
        *stream = nullptr;
    }
    return status;
}

void CHalUAC10::ReleaseUnits() { ReleasePtrListReferences(m_pUnitList); }

NTSTATUS CHalUAC10::VendorByte(IUsbDevice* usb, PURB urb, UCHAR request, USHORT value, UCHAR* answer)
{
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_OTHER, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, request, value, 0, answer, nullptr,
                          1, nullptr);
    return usb->SubmitUrb(urb);
}

NTSTATUS CHalUAC10::Identify(IUsbDevice* usb)
{
    auto* text = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kIdentificationBytes, IDENTIFICATION_REQUEST_TAG));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), IDENTIFICATION_REQUEST_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (text != nullptr && urb != nullptr) {
        ULONG read = 0;
        status = ReadIdentificationString(usb, text, urb, &read);
        RtlZeroMemory(&m_Capabilities, sizeof(m_Capabilities));
        if (!NT_SUCCESS(status)) {
            if (CapabilitiesFromIds(m_VendorId, m_ProductId, &m_Capabilities)) {
                status = STATUS_SUCCESS;
            }
        } else {
            char16_t chars[kIdentificationBytes / 2];
            const ULONG length = StringDescriptorText(text, read, chars, ARRAYSIZE(chars));
            UCHAR a = 0;
            UCHAR b = 0;
            if (TextStartsWith(chars, length, "7244")) {
                status = VendorByte(usb, urb, 2, 0x0051, &a);
                if (NT_SUCCESS(status)) {
                    CapabilitiesFrom7244(a, m_VendorId, m_ProductId, &m_Capabilities);
                }
            } else if (TextStartsWith(chars, length, "KVQ410")) {
                status = VendorByte(usb, urb, 0, 0x001A, &a);
                if (NT_SUCCESS(status)) {
                    status = VendorByte(usb, urb, 0, 0x0020, &b);
                }
                if (NT_SUCCESS(status)) {
                    status = CapabilitiesFromKvq410(a, b, &m_Capabilities);
                }
            }
        }
    }
    if (urb != nullptr) {
        ExFreePoolWithTag(urb, IDENTIFICATION_REQUEST_TAG);
    }
    if (text != nullptr) {
        ExFreePoolWithTag(text, IDENTIFICATION_REQUEST_TAG);
    }
    return status;
}

NTSTATUS CHalUAC10::InitFromDescriptors()
{
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryUsbDevice(this, &usb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Identify(usb);
    usb->Release();
    if (NT_SUCCESS(status)) {
        status = ParseControlDescriptors();
    }
    if (NT_SUCCESS(status)) {
        status = ParseStreamingDescriptors();
    }
    return status;
}

NTSTATUS CHalUAC10::FindAudioInterface(UCHAR subClass, PUSB_CONFIGURATION_DESCRIPTOR* configuration, LONG* offset)
{
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryUsbDevice(this, &usb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *configuration = usb->GetConfigurationDescriptor();
    usb->Release();
    if (*configuration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *offset = uac10::FindInterface(reinterpret_cast<const UCHAR*>(*configuration), (*configuration)->wTotalLength,
                                   (*configuration)->bLength, 1, subClass);
    return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::ParseControlDescriptors()
{
    PUSB_CONFIGURATION_DESCRIPTOR config = nullptr;
    LONG at = -1;
    NTSTATUS status = FindAudioInterface(1, &config, &at);
    if (!NT_SUCCESS(status) || at < 0) {
        return status;
    }
    auto* bytes = reinterpret_cast<UCHAR*>(config);
    m_AcInterfaceNumber = bytes[at + 2];
    return ParseControlInterface(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes + at),
                                 config->wTotalLength - ULONG(at));
}

NTSTATUS CHalUAC10::ParseStreamingDescriptors()
{
    PUSB_CONFIGURATION_DESCRIPTOR config = nullptr;
    LONG at = -1;
    NTSTATUS status = FindAudioInterface(2, &config, &at);
    if (!NT_SUCCESS(status) || at < 0) {
        return status;
    }
    auto* bytes = reinterpret_cast<UCHAR*>(config);
    return ParseStreamingInterfaces(config, reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes + at),
                                    config->wTotalLength - ULONG(at));
}

NTSTATUS CHalUAC10::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length)
{
    NTSTATUS status = ParseControlEntities(descriptor, length, FALSE);
    if (NT_SUCCESS(status) && m_VendorId == 0x1B1C && m_ProductId == 0x0A04) {
        const ULONG required[] = {16, 64};
        for (ULONG id : required) {
            ITopoNode* terminal = nullptr;
            status = FindUnitById(id, &terminal);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            if (terminal->GetKind() != ENTITY_KIND_OUTPUT_TERMINAL) {
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    return status;
}

NTSTATUS CHalUAC10::ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length, BOOLEAN strictSources)
{
    CControlBuilder builder(this);
    NTSTATUS status = uac10::WalkControlInterface(reinterpret_cast<const UCHAR*>(descriptor), length, &builder);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Each entity's first node is fed by the output node of each upstream entity.
    for (LONG i = 0; i < m_pUnitList->GetCount(); ++i) {
        PVOID data = nullptr;
        m_pUnitList->GetAt(i, &data);
        auto* entity = static_cast<CUacEntity*>(static_cast<ITopoNode*>(data));
        ULONG last = 0;
        const ULONG count = entity->GetSourceCount();
        if (!NT_SUCCESS(entity->GetLastNodeId(&last)) || count == 0 || count > MAX_LINKED_SOURCES) {
            continue;
        }
        ULONG sources[MAX_LINKED_SOURCES];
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
            if (!NT_SUCCESS(found) && strictSources) {
                return found;
            }
            if (NT_SUCCESS(found) && NT_SUCCESS(static_cast<CUacEntity*>(upstream)->GetLastNodeId(&output))) {
                linked[linkedCount++] = output;
            }
        }
        status = entity->SetInputSources(linkedCount, linked);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return status;
}

NTSTATUS CHalUAC10::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                             PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length)
{
    if (configuration == nullptr || descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(configuration);
    const ULONG offset = ULONG(reinterpret_cast<const UCHAR*>(descriptor) - bytes);
    CStreamBuilder builder(this);
    NTSTATUS status = uac10::WalkStreamingInterfaces(bytes, offset + length, offset, &builder);
    if (NT_SUCCESS(status)) {
        LinkOutputTypeSelectors(this);
    }
    return status;
}

NTSTATUS CHalUAC10::GetCapabilities(ULONG Capture, ULONG EndpointKind, HalCapabilities* Capabilities)
{
    return EndpointCapabilities(m_Capabilities, m_VendorId, m_ProductId, Capture != 0, EndpointKind, Capabilities);
}

NTSTATUS CHalUAC10::GetStreamEngineCapabilities(ULONG EngineIndex, HalCapabilities* Capabilities)
{
    const ULONG count = GetStreamEngineCount();
    ULONG capture = 0;
    ULONG kind = 0;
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
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

void CHalUAC10::PowerChangeState(POWER_STATE NewState)
{
    const DEVICE_POWER_STATE state = NewState.DeviceState;
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3) {
        return;
    }
    if (state == PowerDeviceD0) {
        InitHardware();
        ApplyNodes();
    }
    m_PowerState = state;
    for (ULONG i = 0; i < GetStreamEngineCount(); ++i) {
        IStreamEngine* engine = nullptr;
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
