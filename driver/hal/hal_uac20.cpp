/*
 * Builds the topology of a 2.0 function. BuildEntity makes each AudioControl entity by its
 * descriptor subtype. The streaming walk drives a CStreamBuilder that makes one engine per
 * AudioStreaming interface, on the clock node its terminal names. For each alternate setting,
 * AddFormats reads that clock node's sample rates and passes them, with a CEngineFormats sink, to
 * AddUac20Formats. InitFromDescriptors sets the capability words first, then parses control before
 * streaming, because the stream walk looks up terminals and clock entities by id.
 */
#include "hal/hal_uac20.h"

#include "function/node_interfaces.h"
#include "function/uac2/iuac_clocked_terminal.h"
#include "function/uac2/uac2_clock_entity.h"
#include "function/uac2/uac2_feature_unit.h"
#include "function/uac2/uac2_terminals.h"
#include "function/uac2/uac2_units.h"
#include "hal/hal_uac10.h"
#include "hal/stream_path.h"
#include "hal/uac10_descriptors.h"
#include "hal/uac20_formats.h"
#include "stream/usb_audio_stream.h"

namespace {

// The capability words of a 2.0 function: no feature bits, and render endpoints may serve the low-latency
// interface as its capture endpoints do, except on the one device whose capture endpoints do not.
constexpr ULONG UAC20_FEATURE_MASK = 0;
constexpr ULONGLONG UAC20_FLAGS = 0x12;
constexpr ULONGLONG UAC20_FLAGS_NO_ASIO = 0x10;

// Builds one stream engine per AudioStreaming interface, on the clock of the terminal it links to.
class CStreamBuilder : public uac20::IStreamingSink {
public:
    // m_engine and m_clockNode carry one interface's engine and clock node from OnStreamInterface
    // through its AddFormats calls to OnStreamInterfaceEnd.
    explicit CStreamBuilder(CHalUAC20* hal) : m_hal(hal) {}

    // Finds the terminal the interface links to and asks it for its clock source id. It then finds
    // that clock entity and takes its last node as the clock node, makes the engine and adds it
    // with its path. Any failure returns at once, so no engine is made or added.
    NTSTATUS OnStreamInterface(UCHAR number, UCHAR link) override
    {
        ITopoNode* terminal = nullptr;
        ULONG terminalNode = 0;
        BOOLEAN capture = FALSE;
        NTSTATUS status = m_hal->FindStreamTerminal(link, &terminal, &terminalNode, &capture);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The engine runs off the clock source its terminal names.
        IUacClockedTerminal* clocked = nullptr;
        status = terminal->QueryInterface(IID_IUacClockedTerminal, reinterpret_cast<PVOID*>(&clocked));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG clockId = 0;
        status = clocked->GetClockSourceId(&clockId);
        // The clocked-terminal interface is released as soon as the id has been read, whether or
        // not the read succeeded.
        clocked->Release();
        ITopoNode* clock = nullptr;
        if (NT_SUCCESS(status)) {
            status = m_hal->FindUnitById(clockId, &clock);
        }
        if (NT_SUCCESS(status)) {
            // The clock node is kept so that this interface's AddFormats calls take their rates
            // from it.
            status = static_cast<CUacEntity*>(clock)->GetLastNodeId(&m_clockNode);
        }
        CUsbAudioStream* stream = nullptr;
        if (NT_SUCCESS(status)) {
            status = m_hal->NewStreamEngine(capture, number, terminalNode, m_clockNode, &stream);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return m_hal->AddEngineWithPath(stream, terminalNode, &m_engine);
    }
    NTSTATUS AddFormats(const WAVEFORMATEXTENSIBLE& formatTemplate, UCHAR formatType, ULONG bmFormats,
                        UCHAR alternate) override
    {
        // Formats that arrive when no engine was added for the interface, for example after
        // OnStreamInterface failed, fail with STATUS_UNSUCCESSFUL.
        if (m_engine == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        return m_hal->AddFormats(m_engine, m_clockNode, formatType, bmFormats, alternate, formatTemplate);
    }
    NTSTATUS OnStreamInterfaceEnd(UCHAR number) override
    {
        // A mixer on a capture path records what the device mixes: it becomes a stereo-mix input terminal.
        const NTSTATUS status = m_hal->FinishStreamEngine(m_engine, number, TRUE);
        // Resetting m_engine stops the next interface's formats from reaching this engine, even
        // when finishing failed.
        m_engine = nullptr;
        return status;
    }

private:
    CHalUAC20* m_hal;
    CUsbAudioStream* m_engine = nullptr;
    ULONG m_clockNode = 0;
};

// Where the formats of one alternate setting go: the engine's list, with the clock and the stream answering
// for the rates of raw data.
class CEngineFormats : public IUac20FormatSink {
public:
    // Holds both pointers without taking a reference; the sink only lives inside
    // CHalUAC20::AddFormats, which holds the clock reference meanwhile.
    CEngineFormats(CUsbAudioStream* engine, IClockNode* clock) : m_engine(engine), m_clock(clock) {}

    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format, UCHAR alternate) override
    {
        return m_engine->AddFormat(&format, alternate);
    }
    // Forwarded to the clock node unchecked; the clock's result is the sink's result.
    NTSTATUS SetClockRate(ULONG hertz) override { return m_clock->SetSampleRate(hertz); }
    bool AlternateServesRate(UCHAR alternate) override
    {
        return static_cast<IUsbStreamControl*>(m_engine)->IsAlternateSettingValid(alternate) != FALSE;
    }

private:
    CUsbAudioStream* m_engine;
    IClockNode* m_clock;
};

}  // namespace

NTSTATUS CreateHalUAC20(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
{
    return CreateDeviceHal<CHalUAC20>(unknown, outer, idVendor, idProduct, UAC2_HAL_TAG);
}

CHalUAC20::CHalUAC20(PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
    : CUacHalCore(outer, idVendor, idProduct, UAC2_HAL_TAG)
{
}

CHalUAC20::~CHalUAC20() { StopStatusThread(); }

// The provisional id is the unit count before this entity is added. The shared init passes the
// descriptor and this HAL as both IAudioHal arguments. Mixer and extension units share
// CUac2GenericEntity and differ only in the init call. Any other subtype fails with
// STATUS_UNSUCCESSFUL.
NTSTATUS CHalUAC20::BuildEntity(UCHAR subtype, const UCHAR* d)
{
    const ULONG provisional = static_cast<ULONG>(m_pUnitList->GetCount());
    IAudioHal* hal = static_cast<IAudioHal*>(this);
    auto init = [&](auto* entity) { return entity->Init(d, hal, hal); };
    switch (subtype) {
    case uac10::kAcInputTerminal:
        return AdoptUnit(new (NonPagedPoolNx, UAC2_HAL_TAG) CUac2InputTerminal(nullptr, provisional), init);
    case uac10::kAcOutputTerminal:
        return AdoptUnit(new (NonPagedPoolNx, UAC2_HAL_TAG) CUac2OutputTerminal(nullptr, provisional), init);
    case uac10::kAcMixerUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC2_HAL_TAG) CUac2GenericEntity(nullptr, provisional),
                         [&](CUac2GenericEntity* entity) { return entity->InitMixerUnit(d, hal, hal); });
    case uac20::kAcExtensionUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC2_HAL_TAG) CUac2GenericEntity(nullptr, provisional),
                         [&](CUac2GenericEntity* entity) { return entity->InitExtensionUnit(d, hal, hal); });
    case uac10::kAcSelectorUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC2_HAL_TAG) CUac2SelectorUnit(nullptr, provisional), init);
    case uac10::kAcFeatureUnit:
        return AdoptUnit(new (NonPagedPoolNx, UAC2_HAL_TAG) CUac2FeatureUnit(nullptr, provisional), init);
    case uac20::kAcClockSource:
        return AdoptUnit(new (NonPagedPoolNx, UAC2_HAL_TAG) CUac2ClockEntity(nullptr, provisional), init);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CHalUAC20::InitFromDescriptors()
{
    RtlZeroMemory(&m_Capabilities, sizeof(m_Capabilities));
    m_Capabilities.FeatureMask = UAC20_FEATURE_MASK;
    // Only the one vendor and product id pair gets UAC20_FLAGS_NO_ASIO; every other device gets
    // UAC20_FLAGS. The structure was zeroed first, so no earlier value survives.
    m_Capabilities.Flags = m_VendorId == 0x0B05 && m_ProductId == 0x180F ? UAC20_FLAGS_NO_ASIO : UAC20_FLAGS;
    NTSTATUS status = ParseControlDescriptors();
    if (NT_SUCCESS(status)) {
        status = ParseStreamingDescriptors();
    }
    return status;
}

NTSTATUS CHalUAC20::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length)
{
    return BuildControlEntities(uac10::WalkUac20ControlInterface, descriptor, length, FALSE);
}

NTSTATUS CHalUAC20::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                             PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length)
{
    if (configuration == nullptr || descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(configuration);
    // The offset of the first AudioStreaming interface in the configuration. The walk runs from
    // there to offset + length, the end of the configuration. For example, a descriptor 120 bytes
    // in with length 200 gives a walk over bytes 120 to 320.
    const ULONG offset = ULONG(reinterpret_cast<const UCHAR*>(descriptor) - bytes);
    CStreamBuilder builder(this);
    NTSTATUS status = uac20::WalkStreamingInterfaces(bytes, offset + length, offset, &builder);
    if (NT_SUCCESS(status)) {
        // Selectors are linked only when the whole walk succeeded, so every engine exists by then.
        LinkOutputTypeSelectors(this);
    }
    return status;
}

NTSTATUS CHalUAC20::AddFormats(CUsbAudioStream* engine, ULONG clockNodeId, UCHAR formatType, ULONG bmFormats,
                               UCHAR alternateSetting, const WAVEFORMATEXTENSIBLE& formatTemplate)
{
    ITopoNode* node = nullptr;
    // The clock is found by node id, not unit id. Once obtained, its IClockNode reference is held
    // to the end and released on every path.
    NTSTATUS status = FindNodeById(clockNodeId, &node);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IClockNode* clock = nullptr;
    status = node->QueryInterface(IID_IClockNode, reinterpret_cast<PVOID*>(&clock));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0;
    status = clock->GetSampleRateCount(&count);
    ULONG* rates = nullptr;
    // A clock with no rates passes a null list and a count of 0 on. Otherwise GetSampleRates takes
    // count by pointer, and the value it leaves is the one used.
    if (NT_SUCCESS(status) && count != 0) {
        rates = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), UAC2_HAL_TAG));
        status = rates != nullptr ? clock->GetSampleRates(&count, rates) : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        CEngineFormats sink(engine, clock);
        status = AddUac20Formats(formatTemplate, formatType, bmFormats, alternateSetting, rates, count, &sink);
    }
    if (rates != nullptr) {
        ExFreePoolWithTag(rates, UAC2_HAL_TAG);
    }
    clock->Release();
    return status;
}

NTSTATUS CHalUAC20::GetCapabilities(ULONG Capture, ULONG EndpointKind, HalCapabilities* Capabilities)
{
    // The answer is derived from the capability words, the device ids, the direction and the
    // current engine count.
    return Uac20EndpointCapabilities(m_Capabilities, m_VendorId, m_ProductId, Capture != 0, EndpointKind,
                                     GetStreamEngineCount(), Capabilities);
}
