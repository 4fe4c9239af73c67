/*
 * Gives the 7250 HAL its chip-specific behaviour. Identify reads the identification string, takes
 * a variant digit from it and uses Capabilities7250 to pick that variant's table and fill
 * m_Capabilities. kTraits7250 has the base HAL build the chip's own feature units and the class
 * terminals. OfferFormat widens every render format to eight channels. NewStreamEngine gives
 * render endpoints CRenderStream7250 and leaves capture to the class engine.
 */
#include "chips/7250/hal_7250.h"

#include "chips/7250/effect_nodes_7250.h"
#include "chips/7250/feature_unit_7250.h"
#include "chips/7250/render_stream_7250.h"
#include "function/uac1/uac1_terminals.h"
#include "hal/hal_creators.h"
#include "hal/hal_identification.h"
#include "stream/usb10_capture_stream.h"

namespace {

// Variant 6: the first row naming the device counts.
constexpr ChipCapabilityRow kCapabilities7250Variant6[] = {
    {0x17EF, 0x6073, 0x6073, 0x3E0084, 0, 0x41},
    {0x264A, 0x7241, 0x7241, 0x3E0084, 0, 0},
    {0x2B0D, 0x0085, 0x0085, 0x3E1080, 0, 0},
    {0x2B0D, 0x0080, 0x008F, 0x3E0084, 0, 0x40},
    {0x1A7E, 0x0161, 0x0161, 0x3E0084, 0, 0x40},
    {0, 0, 0, 0x3E1084, 0, 0},
};

constexpr ChipCapabilityRow kCapabilities7250Variant5[] = {
    {0, 0, 0, 0x20006, 8, 0},
};

struct VariantRows {
    UCHAR variant;
    const ChipCapabilityRow* rows;
    ULONG count;
};

// Only variants 5 and 6 have rows, so any other variant, including 0 (unidentified), gets no
// capabilities.
const VariantRows kVariants[] = {
    {5, kCapabilities7250Variant5, ARRAYSIZE(kCapabilities7250Variant5)},
    {6, kCapabilities7250Variant6, ARRAYSIZE(kCapabilities7250Variant6)},
};

// Nothing has a row in the table: every feature unit is the chip's.
const CChipHal1x::Traits kTraits7250 = {
    CHIP_7250_TAG,
    kCapabilities7250Variant6,
    ARRAYSIZE(kCapabilities7250Variant6),
    nullptr,
    0,
    CChipHal1x::Make<CFeatureUnit7250>,
    CChipHal1x::Make<CUac1InputTerminal>,
    CChipHal1x::Make<CUac1OutputTerminal>,
    0,
};

constexpr char kIdentificationPrefix[] = "KVQ411";
constexpr ULONG kVariantAt = sizeof(kIdentificationPrefix) - 1;
constexpr USHORT kRenderChannels = 8;
constexpr ULONG kRenderChannelMask = 0x63F;

}  // namespace

// A linear search over kVariants that stops at the first matching variant; on FALSE, *caps is left
// as the caller set it.
BOOLEAN Capabilities7250(UCHAR variant, USHORT idVendor, USHORT idProduct, HalCapabilities* caps)
{
    for (const VariantRows& v : kVariants) {
        if (v.variant == variant) {
            *caps = ChipCapabilities(v.rows, v.count, idVendor, idProduct);
            return TRUE;
        }
    }
    return FALSE;
}

CHal7250::CHal7250(PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
    : CChipHal1x(outer, idVendor, idProduct, kTraits7250)
{
}

NTSTATUS CHal7250::Identify(IUsbDevice* usb)
{
    // If either allocation fails, status stays STATUS_INSUFFICIENT_RESOURCES; whichever buffer was
    // obtained is still freed below.
    auto* text = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kIdentificationBytes, IDENTIFICATION_REQUEST_TAG));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), IDENTIFICATION_REQUEST_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (text != nullptr && urb != nullptr) {
        ULONG read = 0;
        status = ReadIdentificationString(usb, text, urb, &read);
        if (NT_SUCCESS(status)) {
            // The descriptor text is UTF-16, so the byte budget halved gives the character count.
            char16_t chars[kIdentificationBytes / 2];
            const ULONG length = StringDescriptorText(text, read, chars, ARRAYSIZE(chars));
            // Reset before parsing so that text without the prefix and digit leaves variant 0,
            // which Capabilities7250 rejects (STATUS_UNSUCCESSFUL).
            m_ChipVariant = 0;
            // kVariantAt is 6 (sizeof counts the terminator), so length > 6 guarantees chars[6]
            // exists; e.g. "KVQ4116…" yields variant 6.
            if (TextStartsWith(chars, length, kIdentificationPrefix) && length > kVariantAt &&
                chars[kVariantAt] >= u'0' && chars[kVariantAt] <= u'9') {
                m_ChipVariant = static_cast<UCHAR>(chars[kVariantAt] - u'0');
            }
            // Cleared first so that a failed lookup leaves no capability words from an earlier
            // identification.
            RtlZeroMemory(&m_Capabilities, sizeof(m_Capabilities));
            status = Capabilities7250(m_ChipVariant, m_VendorId, m_ProductId, &m_Capabilities) ? STATUS_SUCCESS
                                                                                              : STATUS_UNSUCCESSFUL;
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

void CHal7250::OfferFormat(BOOLEAN capture, WAVEFORMATEXTENSIBLE* format)
{
    if (capture) {
        return;
    }
    // The sample size is derived from the offered setting; e.g. block 4 over 2 channels gives 2
    // bytes, so 7.1 gets block 16 and, at 48000 Hz, 768000 bytes per second. Zero channels yields
    // block 0.
    const ULONG sampleBytes = format->Format.nChannels != 0 ? format->Format.nBlockAlign / format->Format.nChannels : 0;
    format->Format.nChannels = kRenderChannels;
    format->Format.nBlockAlign = static_cast<WORD>(kRenderChannels * sampleBytes);
    format->Format.nAvgBytesPerSec = format->Format.nBlockAlign * format->Format.nSamplesPerSec;
    // Only the extensible structure has a channel mask to set.
    if (format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        format->dwChannelMask = kRenderChannelMask;
    }
}

NTSTATUS CHal7250::NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode,
                                   CUsbAudioStream** stream)
{
    if (capture) {
        return CHalUAC10::NewStreamEngine(capture, interfaceNumber, terminalNode, stream);
    }
    // Render streams are built in nonpaged pool with no outer unknown.
    return InitStreamEngine(new (NonPagedPoolNx, UAC1_HAL_TAG) CRenderStream7250(nullptr, interfaceNumber, terminalNode),
                            FALSE, stream);
}

NTSTATUS CreateHal7250(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct)
{
    return CreateDeviceHal<CHal7250>(unknown, outer, idVendor, idProduct, CHIP_7250_TAG);
}
