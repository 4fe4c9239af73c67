// CHal7242: identification by the device rules and the chip answers, the switches, the descriptor rewrite, the
// chip registers and the chip's entities and streams.
#include "chips/7242/hal_7242.h"

#include "chips/7242/descriptor_rewrite_7242.h"
#include "chips/7242/render_stream_7242.h"
#include "chips/7242/stream_nodes_7242.h"
#include "chips/7242/terminals_7242.h"
#include "core/iusb_device.h"
#include "core/settings_registry.h"
#include "hal/status_interrupts.h"
#include "hal/uac10_descriptors.h"
#include "stream/usb_audio_stream.h"

namespace {

// Every preset carries CHIP_REGISTER_AT_START, so InitHardware resends registers 0 to 4 from here.
// Register 5 is reached only through its reset pulse. A device rule may replace the value of
// register 1 before InitHardware runs.
const ChipRegister7242 g_RegisterPresets[CHIP_7242_REGISTERS] = {
    {0x2004, CHIP_REGISTER_AT_START}, {0x3002, CHIP_REGISTER_AT_START}, {0xF800, CHIP_REGISTER_AT_START},
    {0x143F, CHIP_REGISTER_AT_START}, {0x0000, CHIP_REGISTER_AT_START}, {0x3000, CHIP_REGISTER_AT_START},
};

// The feature mask that every device starts with in ApplyDeviceRules. A matching rule replaces it
// unless the rule's FeatureMask is KEEP_FEATURE_MASK.
constexpr ULONG DEFAULT_FEATURE_MASK = 0x3FE08F;
// A sentinel in DeviceRule7242::FeatureMask: the mask already set stays. A rule can therefore
// never set the mask to all ones.
constexpr ULONG KEEP_FEATURE_MASK = 0xFFFFFFFF;

// A mask with only bit sw set. Switch index i maps to bit i of SwitchesOn and SwitchesOff.
ULONG Bit(ULONG sw) { return 1u << sw; }

// The device rules, first match wins. A rule that needs the answers applies only to the chip revision that
// answers D = 0x9F and B = 3.
struct DeviceRule7242 {
    // When Vendor is 0 the rule matches every device and Product is not compared.
    USHORT Vendor;   // 0: any device
    USHORT Product;
    // Set when the rule applies only if the chip answers match CHIP_7242_ANSWER_D and
    // CHIP_7242_ANSWER_B.
    BOOLEAN NeedsAnswers;
    // A switch whose bit is in both SwitchesOn and SwitchesOff ends up on, because
    // ApplyDeviceRules tests SwitchesOn first.
    ULONG SwitchesOn;
    ULONG SwitchesOff;
    // Copied into m_bJackPollEnabled by the matching rule, so Start polls the jack only for a rule
    // that sets it.
    BOOLEAN JackPoll;
    USHORT Register1Preset;  // 0: the preset stays
    ULONG FeatureMask;       // KEEP_FEATURE_MASK: stays
};

// Switches that the listed devices force off, taking the headphone and S/PDIF output types away
// from the output terminal.
const ULONG NO_OUTPUT_TYPES = Bit(SW7242_SUPPORT_HP_OUT) | Bit(SW7242_SUPPORT_SPDIF_OUT);
// Switches that remove the line-in and S/PDIF-in terminals.
const ULONG NO_LINE_NO_SPDIF = Bit(SW7242_DISABLE_LINE_IN_TERMINAL) | Bit(SW7242_DISABLE_SPDIF_IN_TERMINAL);

// Order matters: the scan stops at the first rule that matches. The catch-all entry with Vendor 0
// is last, and it still needs the answers. A device that matches no rule keeps the switches as
// read, the default feature mask and a disabled jack poll.
const DeviceRule7242 g_DeviceRules[] = {
    {0x1E7D, 0x3750, TRUE,
     Bit(SW7242_DISABLE_LINE_IN_REC_UNIT) | Bit(SW7242_DISABLE_STEREO_MIX_REC_UNIT) |
         Bit(SW7242_DISABLE_SPDIF_IN_TERMINAL) | Bit(SW7242_DISABLE_4CH_OUT) | Bit(SW7242_DISABLE_8CH_OUT),
     NO_OUTPUT_TYPES, TRUE, 0x3032, 0x3E0084},
    {0x5131, 0x001C, TRUE,
     Bit(SW7242_DISABLE_STEREO_MIX_REC_UNIT) | Bit(SW7242_DISABLE_SPDIF_IN_TERMINAL) | Bit(SW7242_DISABLE_2CH_OUT) |
         Bit(SW7242_DISABLE_4CH_OUT) | Bit(SW7242_DISABLE_8CH_OUT),
     NO_OUTPUT_TYPES, FALSE, 0, 0},
    {0x28DA, 0x268E, FALSE, NO_LINE_NO_SPDIF, NO_OUTPUT_TYPES, FALSE, 0, 0x3E09F},
    {0x1A7E, 0x0163, FALSE, NO_LINE_NO_SPDIF, NO_OUTPUT_TYPES, FALSE, 0, KEEP_FEATURE_MASK},
    {0x1A7E, 0x0053, TRUE, NO_LINE_NO_SPDIF | Bit(SW7242_DISABLE_8CH_OUT), NO_OUTPUT_TYPES, FALSE, 0,
     KEEP_FEATURE_MASK},
    {0x1A7E, 0x0078, TRUE, NO_LINE_NO_SPDIF | Bit(SW7242_DISABLE_8CH_OUT), NO_OUTPUT_TYPES, FALSE, 0,
     KEEP_FEATURE_MASK},
    {0x0A1B, 0x0110, FALSE, NO_LINE_NO_SPDIF | Bit(SW7242_DISABLE_8CH_OUT), NO_OUTPUT_TYPES, FALSE, 0,
     KEEP_FEATURE_MASK},
    {0x0A6A, 0x0160, FALSE, NO_LINE_NO_SPDIF | Bit(SW7242_DISABLE_8CH_OUT), NO_OUTPUT_TYPES, FALSE, 0,
     KEEP_FEATURE_MASK},
    {0, 0, TRUE, Bit(SW7242_DISABLE_8CH_OUT), 0, FALSE, 0, KEEP_FEATURE_MASK},
};

// The chip's HID interface and reports.
constexpr USHORT HID_INTERFACE = 3;
// The standard HID class request codes GET_REPORT and SET_REPORT.
constexpr UCHAR HID_GET_REPORT = 0x01;
constexpr UCHAR HID_SET_REPORT = 0x09;
// A HID wValue holds the report type in its high byte (1 input, 2 output) and the report ID in its
// low byte. Both of these use report ID 0.
constexpr USHORT HID_INPUT_REPORT_0 = 0x0100;
constexpr USHORT HID_OUTPUT_REPORT_0 = 0x0200;
// The first byte of every register report, placed ahead of the value and the index.
constexpr UCHAR REGISTER_REPORT = 0x20;
// Tag, value low byte, value high byte, register index.
constexpr ULONG REGISTER_REPORT_BYTES = 4;
constexpr ULONG JACK_REPORT_BYTES = 3;
// Bit 4 of the first byte of the jack report. ReadJackSample counts a clear bit as plugged.
constexpr UCHAR JACK_REPORT_UNPLUGGED = 0x10;
// The chip's vendor read of one answer byte.
constexpr UCHAR CHIP_READ_REQUEST = 0x81;
// The wIndex values of the two vendor reads. D is read first, then B.
constexpr USHORT CHIP_ANSWER_D_INDEX = 9;
constexpr USHORT CHIP_ANSWER_B_INDEX = 8;
// The bits of the B answer that are kept before it is compared with CHIP_7242_ANSWER_B.
constexpr UCHAR CHIP_ANSWER_B_MASK = 0x63;
// Set on the poll thread once its object is referenced.
constexpr KPRIORITY JACK_POLL_PRIORITY = 16;

// A request block with its data behind it, from non-paged pool.
struct ChipRequest {
    // The URB and its transfer buffer sit in one non-paged allocation, so a single free releases
    // both.
    URB Urb;
    // Eight bytes cover the largest payload used here, the four-byte register report.
    UCHAR Data[8];
};

// A class request to HID_INTERFACE. Only the IN direction adds USBD_SHORT_TRANSFER_OK, so a report
// shorter than length does not fail the transfer.
void BuildClassInterfaceRequest(PURB urb, BOOLEAN in, UCHAR request, USHORT value, PVOID data, ULONG length)
{
    // Only the vendor/class part of the URB is zeroed. That is the size the request is built with.
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, 0,
                          request, value, HID_INTERFACE, data, nullptr, length, nullptr);
}

}  // namespace

// Creates the HAL through the shared template, with the chip's pool tag.
NTSTATUS CreateHal7242(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
{
    return CreateDeviceHal<CHal7242>(unknown, outer, idVendor, idProduct, CHIP_7242_TAG);
}

// Every shadow, switch and pointer starts at zero. The jack poll stays disabled until
// ApplyDeviceRules enables it.
CHal7242::CHal7242(PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
    : CHalUAC10(outer, idVendor, idProduct), m_ChipRegister{}, m_Switches{}, m_bJackPollEnabled(0),
      m_bJackPollRunning(0), m_pJackPollThread(nullptr), m_pJackNotify(nullptr), m_pHpSense(nullptr), m_lJackState(0)
{
    // A synchronization timer resets after it wakes one waiter, so each period releases the poll
    // thread exactly once.
    KeInitializeTimerEx(&m_JackPollTimer, SynchronizationTimer);
    // Notification events stay signalled until they are cleared, which Stop does after each stop.
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadExitEvent, NotificationEvent, FALSE);
}

CHal7242::~CHal7242()
{
    // Stop waits for the poll thread first, because that thread reads m_pJackNotify, which is
    // released next.
    Stop();
    if (m_pJackNotify != nullptr) {
        m_pJackNotify->Release();
        m_pJackNotify = nullptr;
    }
}

// Both arrays have CHIP_7242_REGISTERS entries, so the copy restores every shadow value and flag.
void CHal7242::LoadRegisterPresets() { RtlCopyMemory(m_ChipRegister, g_RegisterPresets, sizeof(m_ChipRegister)); }

// D and B are zeroed first, so an answer whose read failed stays 0.
NTSTATUS CHal7242::ReadChipAnswers(IUsbDevice* usb, UCHAR* d, UCHAR* b)
{
    *d = 0;
    *b = 0;
    auto* request = static_cast<ChipRequest*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ChipRequest), CHIP_7242_TAG));
    if (request == nullptr) {
        // Answers taken as 0 would apply another device's rules: the start fails instead.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const USHORT indexes[2] = {CHIP_ANSWER_D_INDEX, CHIP_ANSWER_B_INDEX};
    UCHAR* answers[2] = {d, b};
    NTSTATUS status = STATUS_SUCCESS;
    // Both reads run even when the first one fails. The status left at the end belongs to the
    // second read.
    for (ULONG i = 0; i < 2; ++i) {
        RtlZeroMemory(request, sizeof(*request));
        UsbBuildVendorRequest(&request->Urb, URB_FUNCTION_VENDOR_OTHER, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, CHIP_READ_REQUEST, 0,
                              indexes[i], request->Data, nullptr, 1, nullptr);
        status = usb->SubmitUrb(&request->Urb);
        if (NT_SUCCESS(status)) {
            *answers[i] = request->Data[0];
        }
    }
    ExFreePoolWithTag(request, CHIP_7242_TAG);
    // B is masked only when the last read succeeded. Otherwise the caller fails the start and the
    // answers are not used.
    if (NT_SUCCESS(status)) {
        *b &= CHIP_ANSWER_B_MASK;
    }
    return status;
}

// Each value starts at its table default before the "Settings" read. It is stored in a byte, so
// only its low eight bits are kept.
void CHal7242::ReadSwitches()
{
    for (ULONG i = 0; i < SW7242_COUNT; ++i) {
        ULONG value = g_Switches7242[i].Default;
        RegistryAccessSettings(m_pDeviceObject, REGISTRY_READ, &value, sizeof(value), g_Switches7242[i].Name);
        m_Switches[i] = static_cast<BYTE>(value);
    }
}

// For example, device 0x1A7E/0x0163 skips the first three rules and matches the fourth without the
// answers. The line-in and S/PDIF-in terminals are removed, the output types are cleared, the jack
// poll stays off, and register 1 and the default feature mask stay.
void CHal7242::ApplyDeviceRules(UCHAR d, UCHAR b)
{
    // The default is set before the scan, so a rule that keeps the mask, or no match at all,
    // leaves this value.
    m_Capabilities.FeatureMask = DEFAULT_FEATURE_MASK;
    const BOOLEAN answersMatch = d == CHIP_7242_ANSWER_D && b == CHIP_7242_ANSWER_B;
    for (const DeviceRule7242& rule : g_DeviceRules) {
        const BOOLEAN device = rule.Vendor == 0 || (rule.Vendor == m_VendorId && rule.Product == m_ProductId);
        if (!device) {
            continue;
        }
        if (rule.NeedsAnswers && !answersMatch) {
            continue;
        }
        for (ULONG i = 0; i < SW7242_COUNT; ++i) {
            // Bits in neither mask leave the switch as ReadSwitches set it.
            m_Switches[i] = (rule.SwitchesOn & Bit(i)) != 0 ? 1 : (rule.SwitchesOff & Bit(i)) != 0 ? 0 : m_Switches[i];
        }
        m_bJackPollEnabled = rule.JackPoll ? 1 : 0;
        if (rule.Register1Preset != 0) {
            m_ChipRegister[1].Value = rule.Register1Preset;
        }
        if (rule.FeatureMask != KEEP_FEATURE_MASK) {
            m_Capabilities.FeatureMask = rule.FeatureMask;
        }
        break;
    }
    // This runs after any rule, or none. Disabling the two-channel output always takes both output
    // types with it.
    if (m_Switches[SW7242_DISABLE_2CH_OUT]) {
        m_Switches[SW7242_SUPPORT_HP_OUT] = 0;
        m_Switches[SW7242_SUPPORT_SPDIF_OUT] = 0;
    }
}

NTSTATUS CHal7242::InitFromDescriptors()
{
    // The presets load before ApplyDeviceRules, which may overwrite register 1.
    LoadRegisterPresets();
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR d = 0;
    UCHAR b = 0;
    // The answers must be read before the rules are applied. The configuration descriptor is taken
    // before the device interface is released.
    status = ReadChipAnswers(usb, &d, &b);
    PUSB_CONFIGURATION_DESCRIPTOR configuration = usb->GetConfigurationDescriptor();
    usb->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Switches come from the settings first, so the matching rule overrides them.
    ReadSwitches();
    ApplyDeviceRules(d, b);
    // The descriptor is rewritten in place before the control and streaming parses run.
    // InitHardware runs only after every earlier step succeeded.
    status = RewriteControlDescriptor(configuration);
    if (NT_SUCCESS(status)) {
        status = ParseControlDescriptors();
    }
    if (NT_SUCCESS(status)) {
        status = ParseStreamingDescriptors();
    }
    if (NT_SUCCESS(status)) {
        status = InitHardware();
    }
    return status;
}

NTSTATUS CHal7242::RewriteControlDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration)
{
    if (configuration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The paged scratch buffer lives only for the duration of the rewrite and is freed whatever
    // the result.
    auto* scratch = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, REWRITE_7242_BUFFER_BYTES, CHIP_7242_TAG));
    if (scratch == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The rewrite is driven by the switches after the device rules have adjusted them.
    const NTSTATUS status = RewriteConfiguration7242(reinterpret_cast<UCHAR*>(configuration), &m_Switches, scratch);
    ExFreePoolWithTag(scratch, CHIP_7242_TAG);
    return status;
}

NTSTATUS CHal7242::WriteChipRegister(ULONG index, USHORT value, USHORT mask)
{
    // An index out of range fails before the lock is taken.
    if (index >= CHIP_7242_REGISTERS) {
        return STATUS_UNSUCCESSFUL;
    }
    // An empty mask changes no bit, so nothing is sent and success is returned.
    if (mask == 0) {
        return STATUS_SUCCESS;
    }
    // The callers (a stream's open, the output type, the LED and the switch) come on different threads and change
    // other bits of the same registers: the shadow is read, merged, sent and updated as one step.
    CKMutexLockHold hold(m_RegisterLock);
    // For example, a shadow of 0x3000 written with value 0 under mask 0x3000 sends 0x0000. A full
    // mask sends the value as it is.
    if (mask != 0xFFFF) {
        value = static_cast<USHORT>((value & mask) | (m_ChipRegister[index].Value & ~mask));
    }
    return SendChipRegister(index, value);
}

NTSTATUS CHal7242::SendChipRegister(ULONG index, USHORT value)
{
    // The allocation happens first, so on failure the shadow stays unchanged.
    auto* request = static_cast<ChipRequest*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ChipRequest), CHIP_7242_TAG));
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IUsbDevice* usb = nullptr;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb));
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(request, sizeof(*request));
        // For value 0x3032 at index 1 the report reads 20 32 30 01.
        request->Data[0] = REGISTER_REPORT;
        request->Data[1] = static_cast<UCHAR>(value);
        request->Data[2] = static_cast<UCHAR>(value >> 8);
        request->Data[3] = static_cast<UCHAR>(index);
        BuildClassInterfaceRequest(&request->Urb, FALSE, HID_SET_REPORT, HID_OUTPUT_REPORT_0, request->Data,
                                   REGISTER_REPORT_BYTES);
        status = usb->SubmitUrb(&request->Urb);
        usb->Release();
    }
    ExFreePoolWithTag(request, CHIP_7242_TAG);
    if (NT_SUCCESS(status)) {
        // The shadow and the flags change only after the chip accepted the report. A failed send
        // leaves the old value and the dirty flag.
        m_ChipRegister[index].Value = value;
        m_ChipRegister[index].Flags &= static_cast<UCHAR>(~CHIP_REGISTER_DIRTY);
    }
    return status;
}

NTSTATUS CHal7242::InitHardware()
{
    // Bits 12 and 13 of register 5 pulse low for a millisecond.
    constexpr ULONG RESET_REGISTER = 5;
    constexpr USHORT RESET_MASK = 0x3000;
    // The pulse: bits 12 and 13 are cleared, then set again after the delay, each merged with the
    // other bits of register 5. The status of the two writes is not checked.
    WriteChipRegister(RESET_REGISTER, 0, RESET_MASK);
    LARGE_INTEGER delay;
    // A relative time in 100 ns units, so -10000 is 1 ms.
    delay.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    WriteChipRegister(RESET_REGISTER, RESET_MASK, RESET_MASK);
    NTSTATUS first = STATUS_SUCCESS;
    NTSTATUS last = STATUS_SUCCESS;
    // Registers 0 to 4 only. The lock is taken for each register, not for the whole loop.
    for (ULONG i = 0; i < RESET_REGISTER; ++i) {
        CKMutexLockHold hold(m_RegisterLock);
        if ((m_ChipRegister[i].Flags & CHIP_REGISTER_AT_START) == 0) {
            continue;
        }
        last = SendChipRegister(i, m_ChipRegister[i].Value);
        if (!NT_SUCCESS(last) && NT_SUCCESS(first)) {
            first = last;
        }
    }
    // Returns the first failure if any, otherwise the status of the last send.
    return NT_SUCCESS(first) ? last : first;
}

// ---------------------------------------------------------------------------------------------------------------
// Entities and streams

NTSTATUS CHal7242::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length)
{
    // Cleared before each parse, so it only ever points to a unit built by this parse.
    m_pHpSense = nullptr;
    return ParseControlEntities(descriptor, length, TRUE);
}

NTSTATUS CHal7242::BuildEntity(UCHAR subtype, const UCHAR* d)
{
    // The new entity's id is the number of units adopted so far, so ids follow creation order.
    const ULONG id = static_cast<ULONG>(Units()->GetCount());
    IAudioHal* hal = static_cast<IAudioHal*>(this);
    // The HAL is handed to each entity twice, as both of its HAL arguments.
    auto init = [&](auto* entity) { return entity->InitFromDescriptor(d, hal, hal); };
    auto initShort = [&](auto* entity) { return entity->InitShort(d, hal, hal); };
    switch (subtype) {
    case uac10::kAcInputTerminal:
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CInputTerminal7242(nullptr, id), init);
    case uac10::kAcOutputTerminal:
        // Byte 3 of a UAC 1.0 terminal or unit descriptor is its ID. Only the chip's own output
        // terminal gets the class that takes the output switches.
        if (d[3] == ID7242_OUTPUT_TERMINAL) {
            return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) COutputTerminal7242(nullptr, id),
                             [&](COutputTerminal7242* terminal) {
                                 // The eight-channel layout is offered while the disabling switch
                                 // is off.
                                 return terminal->Init7242(d, hal, hal, m_Switches[SW7242_SUPPORT_SPDIF_OUT] != 0,
                                                           m_Switches[SW7242_SUPPORT_HP_OUT] != 0,
                                                           m_Switches[SW7242_DISABLE_8CH_OUT] == 0);
                             });
        }
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CUac1OutputTerminal(nullptr, id), init);
    case uac10::kAcMixerUnit:
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CUac1MixerUnit(nullptr, id), init);
    case uac10::kAcSelectorUnit:
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CSelectorUnit7242(nullptr, id), init);
    case uac10::kAcFeatureUnit:
        // Feature units are chosen by their unit ID in the second switch.
        break;
    default:
        return STATUS_UNSUCCESSFUL;
    }
    switch (d[3]) {
    case ID7242_STEREO_MIX_REC_UNIT:
    case ID7242_MIC_REC_UNIT:
    case ID7242_LINE_REC_UNIT:
        // Two products get their own feature unit for the three recording units. Every other
        // device gets CFeatureUnit7242B.
        if (m_VendorId == 0x1A7E && m_ProductId == 0x0053) {
            return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CFeatureUnit7242BSoftMute(nullptr, id), initShort);
        }
        if (m_VendorId == 0x28DA && m_ProductId == 0x268E) {
            return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CFeatureUnit7242BSwitch(nullptr, id),
                             [&](CFeatureUnit7242BSwitch* unit) { return unit->InitSwitch(d, hal, hal); });
        }
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CFeatureUnit7242B(nullptr, id), init);
    case ID7242_MIC_AA_UNIT:
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CFeatureUnit7242A(nullptr, id), init);
    case ID7242_LINE_AA_UNIT:
        if (m_VendorId == 0x1E7D && m_ProductId == 0x3750) {
            return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CFeatureUnit7242HpSense(nullptr, id),
                             [&](CFeatureUnit7242HpSense* unit) {
                                 const NTSTATUS status = unit->InitFromDescriptor(d, hal, hal);
                                 // Only a unit that initialised is kept as the headphone sense. It
                                 // stays a borrowed pointer into the unit list.
                                 m_pHpSense = NT_SUCCESS(status) ? unit : m_pHpSense;
                                 return status;
                             });
        }
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CFeatureUnit7242A(nullptr, id), init);
    case ID7242_RENDER_UNIT:
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CFeatureUnit7242Led(nullptr, id),
                         [&](CFeatureUnit7242Led* unit) { return unit->InitLed(d, hal, hal); });
    case ID7242_SPDIF_IN_UNIT:
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CFeatureUnit7242StreamMute(nullptr, id), initShort);
    default:
        return AdoptUnit(new (NonPagedPoolNx, CHIP_7242_TAG) CUac1FeatureUnit(nullptr, id), init);
    }
}

NTSTATUS CHal7242::NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode,
                                   CUsbAudioStream** stream)
{
    if (capture) {
        // Capture engines are built by the base class. Only render engines take the chip's own
        // stream.
        return CHalUAC10::NewStreamEngine(capture, interfaceNumber, terminalNode, stream);
    }
    // *stream is set before the null check, so the caller sees null on allocation failure.
    auto* render = new (NonPagedPoolNx, CHIP_7242_TAG) CRenderStream7242(nullptr, interfaceNumber, terminalNode);
    *stream = render;
    if (render == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The reference taken here is dropped again if Init fails, and *stream is cleared with it.
    render->NonDelegatingAddRef();
    const NTSTATUS status = render->Init(0, this);
    if (!NT_SUCCESS(status)) {
        render->NonDelegatingRelease();
        *stream = nullptr;
    }
    return status;
}

NTSTATUS CHal7242::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                            PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length)
{
    NTSTATUS status = CHalUAC10::ParseStreamingInterfaces(configuration, descriptor, length);
    // Render engines are completed only after the base parse has created every engine.
    return NT_SUCCESS(status) ? CompleteRenderEngines() : status;
}

NTSTATUS CHal7242::CompleteRenderEngines()
{
    // The only product whose device rule turns the jack poll on.
    const BOOLEAN jackNotify = m_VendorId == 0x1E7D && m_ProductId == 0x3750;
    const BOOLEAN channelSwap =
        m_VendorId != 0x28DA && m_ProductId != 0x268E && m_Switches[SW7242_DISABLE_8CH_OUT] == 0;
    for (ULONG i = 0; i < GetStreamEngineCount(); ++i) {
        IStreamEngine* engine = nullptr;
        NTSTATUS status = GetStreamEngine(i, &engine);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (engine->IsCapture()) {
            continue;
        }
        // The cast holds only for render engines built as CRenderStream7242 by NewStreamEngine.
        auto* stream = static_cast<CRenderStream7242*>(static_cast<CUsbAudioStream*>(engine));
        // The path walk stops at the analog mixer, whose first input is the stream's own terminal: the terminal
        // joins the engine's units so that its wave filter finds its bridge pin.
        ITopoNode* terminal = nullptr;
        // The terminal is looked up among the HAL's nodes and added only when the engine lacks it.
        if (!NT_SUCCESS(stream->FindUnit(stream->TerminalNodeId(), &terminal))) {
            status = FindNodeById(stream->TerminalNodeId(), &terminal);
            if (NT_SUCCESS(status)) {
                status = stream->AddUnit(terminal);
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (jackNotify) {
            auto* notify = new (NonPagedPoolNx, CHIP_7242_TAG) CJackNotify7242(nullptr);
            if (notify == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // This reference becomes the one that m_pJackNotify owns. On a failed add it is
            // dropped again.
            notify->AddRef();
            notify->Init();
            status = stream->AddDspUnit(notify);
            if (NT_SUCCESS(status)) {
                // With several render engines the last one follows the jack.
                if (m_pJackNotify != nullptr) {
                    // The reference of the previous engine's follower is dropped, so the HAL holds
                    // one follower at a time.
                    m_pJackNotify->Release();
                }
                m_pJackNotify = notify;
                // Scratch buffers are allocated after each DSP unit is added, so they are sized
                // with that unit in place.
                status = stream->AllocScratchBuffers();
            } else {
                notify->Release();
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (channelSwap) {
            auto* swap = new (NonPagedPoolNx, CHIP_7242_TAG) CChannelSwap7242(nullptr);
            if (swap == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // The HAL keeps no reference to the swap unit after Release.
            swap->AddRef();
            status = stream->AddDspUnit(swap);
            swap->Release();
            if (NT_SUCCESS(status)) {
                status = stream->AllocScratchBuffers();
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

namespace {

// The context handed through StreamRenaming to RegisterByTerminalChange.
struct ChipRenaming {
    CHal7242* Hal;
    ULONG TerminalId;
};

// In place of UpdateSubdevice: the output terminal's change registers every engine again by the presence of its
// endpoint; its status is not used.
NTSTATUS RegisterByTerminalChange(PVOID Context, IStreamEngine*)
{
    // The engine argument is ignored. Every call reports a change on the same terminal.
    auto* renaming = static_cast<ChipRenaming*>(Context);
    renaming->Hal->OnControlChange(renaming->TerminalId);
    return STATUS_SUCCESS;
}

}  // namespace

// The renaming context lives on this stack, so RenameChangedStreams must finish its callbacks
// before returning.
NTSTATUS CHal7242::NameStreams(ULONG terminalId)
{
    ChipRenaming renaming{this, terminalId};
    StreamRenaming steps;
    steps.Context = &renaming;
    steps.Register = RegisterByTerminalChange;
    return RenameChangedStreams(this, steps);
}

// ---------------------------------------------------------------------------------------------------------------
// Jack poll

NTSTATUS CHal7242::Start()
{
    // Does nothing unless a device rule enabled the poll and no thread is running, so a repeated
    // Start adds no thread.
    if (!m_bJackPollEnabled || m_bJackPollRunning) {
        return STATUS_SUCCESS;
    }
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // The thread receives this HAL as its context.
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                           JackPollThreadEntry, this);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID thread = nullptr;
    // The reference lets Stop release the thread object. The handle itself is closed at once.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (NT_SUCCESS(status)) {
        m_pJackPollThread = static_cast<PKTHREAD>(thread);
        KeSetPriorityThread(m_pJackPollThread, JACK_POLL_PRIORITY);
    }
    // Without the thread object the thread still runs until it is told to stop.
    m_bJackPollRunning = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CHal7242::Stop()
{
    if (!m_bJackPollRunning) {
        return STATUS_SUCCESS;
    }
    // The stop event wakes the thread's wait. The exit event is signalled only after the thread
    // has freed its resources.
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_ThreadExitEvent, Executive, KernelMode, FALSE, nullptr);
    if (m_pJackPollThread != nullptr) {
        ObDereferenceObject(m_pJackPollThread);
        m_pJackPollThread = nullptr;
    }
    m_bJackPollRunning = 0;
    // Both events are cleared so that a later Start begins with them unsignalled.
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadExitEvent);
    return STATUS_SUCCESS;
}

void CHal7242::JackPollThreadEntry(PVOID context)
{
    // The thread ends itself after the poll loop returns.
    static_cast<CHal7242*>(context)->JackPollThread();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS CHal7242::ReadJackSample(IUsbDevice* usb, PURB urb, UCHAR* report, UCHAR* sample)
{
    // The report is zeroed before each read, so bytes the device does not send read as 0.
    RtlZeroMemory(report, JACK_REPORT_BYTES);
    BuildClassInterfaceRequest(urb, TRUE, HID_GET_REPORT, HID_INPUT_REPORT_0, report, JACK_REPORT_BYTES);
    const NTSTATUS status = usb->SubmitUrb(urb);
    *sample = (report[0] & JACK_REPORT_UNPLUGGED) == 0 ? 1 : 0;
    return status;
}

void CHal7242::SetJackState(LONG state, BYTE forcedMute)
{
    // Unit 11 is there unless a switch removed it.
    if (m_pHpSense != nullptr) {
        // The forced mute is set before the states change, so a consumer that sees the new state
        // already finds the mute applied.
        m_pHpSense->SetForcedMute(forcedMute);
    }
    // The same state is stored in both the HAL and the follower.
    InterlockedExchange(&m_lJackState, state);
    InterlockedExchange(&m_pJackNotify->m_lJackState, state);
}

void CHal7242::JackPollThread()
{
    IUsbDevice* usb = nullptr;
    ChipRequest* request = nullptr;
    // Without the interface or the request the loop never runs, but the exit event is still set
    // below, so Stop does not hang.
    if (NT_SUCCESS(QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb)))) {
        request = static_cast<ChipRequest*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ChipRequest), CHIP_7242_TAG));
    }
    UCHAR samples[JACK_POLL_SAMPLES] = {};
    UCHAR sample = 0;
    BOOLEAN timerSet = FALSE;
    // The first sample is read before the timer starts. A failure here ends the thread at once.
    if (request != nullptr && NT_SUCCESS(ReadJackSample(usb, &request->Urb, request->Data, &sample))) {
        samples[0] = sample;
        LONG position = 1;
        // The state starts at none, and the headphone sense is muted until the samples decide
        // otherwise.
        InterlockedExchange(&m_lJackState, JACK_NOTIFY_NONE);
        LARGE_INTEGER due;
        // 50 ms as a relative due time is -500000 units of 100 ns. The period argument is in
        // milliseconds.
        due.QuadPart = -LONGLONG(JACK_POLL_PERIOD_MS) * 10000;
        KeSetTimerEx(&m_JackPollTimer, due, JACK_POLL_PERIOD_MS, nullptr);
        timerSet = TRUE;
        if (m_pJackNotify != nullptr && m_pHpSense != nullptr) {
            m_pHpSense->SetForcedMute(1);
        }
        PVOID objects[2] = {&m_JackPollTimer, &m_StopEvent};
        KWAIT_BLOCK blocks[2];
        for (;;) {
            const NTSTATUS wait =
                KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
            // STATUS_WAIT_1 means the stop event was set. That, or a failed read, ends the loop.
            if (wait != STATUS_WAIT_0 || !NT_SUCCESS(ReadJackSample(usb, &request->Urb, request->Data, &sample))) {
                break;
            }
            // A ring of 30 samples, taken 50 ms apart, covers the last 1.5 s.
            samples[position] = sample;
            position = (position + 1) % JACK_POLL_SAMPLES;
            // Samples are still collected without a follower, but no state changes.
            if (m_pJackNotify == nullptr) {
                continue;
            }
            // The count of plugged samples in the window, from 0 to JACK_POLL_SAMPLES.
            LONG plugged = 0;
            for (LONG i = 0; i < JACK_POLL_SAMPLES; ++i) {
                plugged += samples[i];
            }
            // On a plug-in, one plugged sample moves the state from none to attenuate. After 30
            // plugged samples in a row it becomes silence. On removal, silence holds until the
            // count drops to 0, and then none comes back with the forced mute.
            if (plugged == 0 && m_lJackState != JACK_NOTIFY_NONE) {
                SetJackState(JACK_NOTIFY_NONE, 1);
            } else if (plugged == JACK_POLL_SAMPLES && m_lJackState != JACK_NOTIFY_SILENCE) {
                SetJackState(JACK_NOTIFY_SILENCE, 0);
            } else if (plugged != 0 && plugged != JACK_POLL_SAMPLES && m_lJackState == JACK_NOTIFY_NONE) {
                SetJackState(JACK_NOTIFY_ATTENUATE, 0);
            }
        }
    }
    // Cleanup runs in reverse order of setup. The exit event is set last, so Stop returns only
    // after the timer, request and interface are released.
    if (timerSet) {
        KeCancelTimer(&m_JackPollTimer);
    }
    if (request != nullptr) {
        ExFreePoolWithTag(request, CHIP_7242_TAG);
    }
    if (usb != nullptr) {
        usb->Release();
    }
    KeSetEvent(&m_ThreadExitEvent, IO_NO_INCREMENT, FALSE);
}
