/*
 * The generic USB Audio Class 1.0 HAL, built on the shared core: it identifies the device to get
 * its capability words, builds one topology entity per AudioControl descriptor and one stream
 * engine per AudioStreaming interface. InitFromDescriptors fixes the order: Identify through the
 * device's USB interface, then the control descriptors, then the streaming ones, stopping at the
 * first failure. The streaming walk drives CStreamBuilder with an interface start, that
 * interface's formats and an interface end, and the builder holds the current engine between these
 * calls. GetCapabilities answers each endpoint from the words Identify stored.
 */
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

// The kind GetKind reports for an output terminal, checked for the two terminals one device must
// have.
constexpr ULONG ENTITY_KIND_OUTPUT_TERMINAL = 3;

// On success the caller holds a reference and must Release it, as InitFromDescriptors does.
NTSTATUS QueryUsbDevice(IAudioHal* hal, IUsbDevice** usb)
{
    return hal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(usb));
}

// Builds one stream engine per AudioStreaming interface.
class CStreamBuilder : public uac10::IStreamingSink {
public:
    explicit CStreamBuilder(CHalUAC10* hal) : m_hal(hal) {}

    // The terminal the interface links to also tells capture from render. The engine made for it
    // is registered with its path and kept for the formats and the end call that follow.
    NTSTATUS OnStreamInterface(UCHAR number, UCHAR link, bool* capture) override
    {
        ITopoNode* terminal = nullptr;
        ULONG terminalNode = 0;
        BOOLEAN in = FALSE;
        NTSTATUS status = m_hal->FindStreamTerminal(link, &terminal, &terminalNode, &in);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        *capture = in != FALSE;
        CUsbAudioStream* stream = nullptr;
        status = m_hal->NewStreamEngine(in, number, terminalNode, &stream);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return m_hal->AddEngineWithPath(stream, terminalNode, &m_engine);
    }
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format, UCHAR alternate) override
    {
        // A format that arrives while no engine is held, such as one after a failed interface
        // start, is refused.
        if (m_engine == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        // The HAL adjusts a copy, so the walker's format stays as it was while the engine records
        // the offered one with its alternate setting.
        WAVEFORMATEXTENSIBLE offered = format;
        m_hal->OfferFormat(m_engine->IsCapture() != 0, &offered);
        return m_engine->AddFormat(&offered, alternate);
    }
    NTSTATUS OnStreamInterfaceEnd(UCHAR number) override
    {
        const NTSTATUS status = m_hal->FinishStreamEngine(m_engine, number, FALSE);
        // Clearing the engine makes stray formats before the next interface start fail instead of
        // landing on the finished engine.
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
    : CUacHalCore(outer, idVendor, idProduct, UAC1_HAL_TAG)
{
}

CHalUAC10::~CHalUAC10() { Stop(); }

NTSTATUS CHalUAC10::BuildEntity(UCHAR subtype, const UCHAR* d)
{
    // The unit list's current count becomes the provisional index of the entity made now.
    const ULONG provisional = static_cast<ULONG>(m_pUnitList->GetCount());
    IAudioHal* hal = static_cast<IAudioHal*>(this);
    auto init = [&](auto* entity) { return entity->InitFromDescriptor(d, hal, hal); };
    switch (subtype) {
    case uac10::kAcInputTerminal:
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1InputTerminal(nullptr, provisional), init);
    case uac10::kAcOutputTerminal:
        // This maker's headset reports its headphone terminal as a speaker.
        if (m_VendorId == 0x1B1C && d[3] == 16 && d[4] == 0x01 && d[5] == 0x03) {
            // The patch is made in the descriptor bytes before the terminal parses them: for
            // terminal id 16, type 0x0301 becomes 0x0302. Other ids and types pass unchanged.
            const_cast<UCHAR*>(d)[4] = 0x02;
        }
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1OutputTerminal(nullptr, provisional), init);
    case uac10::kAcMixerUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1MixerUnit(nullptr, provisional), init);
    case uac10::kAcSelectorUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1SelectorUnit(nullptr, provisional), init);
    case uac10::kAcFeatureUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC1_HAL_TAG) CUac1FeatureUnit(nullptr, provisional), init);
    // Any other subtype returns STATUS_UNSUCCESSFUL to the control walk.
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CHalUAC10::NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode,
                                    CUsbAudioStream** stream)
{
    CUsbAudioStream* made = nullptr;
    // The direction picks the 1.0 capture or render engine, each given the interface number and
    // terminal node. Both then go through the core's InitStreamEngine, which hands the stream
    // back.
    if (capture) {
        made = new (NonPagedPoolNx, UAC1_HAL_TAG) CUsb10CaptureStream(nullptr, interfaceNumber, terminalNode);
    } else {
        made = new (NonPagedPoolNx, UAC1_HAL_TAG) CUsb10RenderStream(nullptr, interfaceNumber, terminalNode);
    }
    return InitStreamEngine(made, capture, stream);
}

NTSTATUS CHalUAC10::VendorByte(IUsbDevice* usb, PURB urb, UCHAR request, USHORT value, UCHAR* answer)
{
    // The URB is cleared on every call because Identify reuses one URB for the string read and for
    // up to two vendor requests.
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    // A one-byte IN vendor request to the "other" recipient with wIndex 0; a short answer is
    // accepted.
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_OTHER, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, request, value, 0, answer, nullptr,
                          1, nullptr);
    return usb->SubmitUrb(urb);
}

NTSTATUS CHalUAC10::Identify(IUsbDevice* usb)
{
    // Both buffers are freed below on every path, including when only one of the allocations
    // succeeded.
    auto* text = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kIdentificationBytes, IDENTIFICATION_REQUEST_TAG));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), IDENTIFICATION_REQUEST_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (text != nullptr && urb != nullptr) {
        ULONG read = 0;
        status = ReadIdentificationString(usb, text, urb, &read);
        // The words are cleared before any decision, so a readable string that names no known chip
        // gives success with all-zero words.
        RtlZeroMemory(&m_Capabilities, sizeof(m_Capabilities));
        if (!NT_SUCCESS(status)) {
            // A failed string read becomes success only for the id pairs CapabilitiesFromIds
            // knows; otherwise its status stops InitFromDescriptors.
            if (CapabilitiesFromIds(m_VendorId, m_ProductId, &m_Capabilities)) {
                status = STATUS_SUCCESS;
            }
        } else {
            char16_t chars[kIdentificationBytes / 2];
            const ULONG length = StringDescriptorText(text, read, chars, ARRAYSIZE(chars));
            UCHAR a = 0;
            UCHAR b = 0;
            // "7244" needs one vendor answer. "KVQ410" needs two, the second asked only after the
            // first succeeds; a failed request or an unknown pair fails identification.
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
    // The USB reference is released right after identification; the parse steps that follow are
    // not given this pointer.
    status = Identify(usb);
    usb->Release();
    // Each step runs only when every step before it succeeded, so a device that fails
    // identification gets no entities or engines.
    if (NT_SUCCESS(status)) {
        status = ParseControlDescriptors();
    }
    if (NT_SUCCESS(status)) {
        status = ParseStreamingDescriptors();
    }
    return status;
}

NTSTATUS CHalUAC10::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length)
{
    NTSTATUS status = ParseControlEntities(descriptor, length, FALSE);
    // For this id pair, the control parse must have produced entities 16 and 64 as output
    // terminals; a missing or differently typed one fails the parse.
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
    return BuildControlEntities(uac10::WalkControlInterface, descriptor, length, strictSources);
}

NTSTATUS CHalUAC10::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                             PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length)
{
    if (configuration == nullptr || descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(configuration);
    // The interface descriptor must lie inside the configuration. The walk starts at its offset
    // and ends after its bytes; e.g. offset 9 with length 200 walks bytes 9 to 208.
    const ULONG offset = ULONG(reinterpret_cast<const UCHAR*>(descriptor) - bytes);
    CStreamBuilder builder(this);
    NTSTATUS status = uac10::WalkStreamingInterfaces(bytes, offset + length, offset, &builder);
    if (NT_SUCCESS(status)) {
        // Output type selectors are linked only after the walk has made every stream engine.
        LinkOutputTypeSelectors(this);
    }
    return status;
}

NTSTATUS CHalUAC10::GetCapabilities(ULONG Capture, ULONG EndpointKind, HalCapabilities* Capabilities)
{
    // The endpoint's record comes from the words Identify stored and the device ids; see
    // EndpointCapabilities for the per-kind rules.
    return EndpointCapabilities(m_Capabilities, m_VendorId, m_ProductId, Capture != 0, EndpointKind, Capabilities);
}


