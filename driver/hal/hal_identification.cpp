/*
 * Turns bytes the caller has already read from a device into decisions: which HAL kind serves it,
 * and which capability words the device and each of its endpoints get. The string helpers decode a
 * string descriptor's UTF-16 text and match ASCII prefixes, and ChooseUac10Hal uses them to pick
 * the kind. The Capabilities functions map vendor ids and vendor-request answers to a feature
 * mask, a value and flags. EndpointCapabilities then derives each endpoint's record from the HAL's
 * words.
 */
#include "hal/hal_identification.h"

#include "platform/debug.h"

namespace {

constexpr ULONG kEndpointKindSpdif = 3;
constexpr ULONG kEndpointKindMic = 7;

}  // namespace

const char* HalKindName(HalKind kind)
{
    switch (kind) {
    case HalKind::Uac10:
        return "CHalUAC10";
    case HalKind::Uac20:
        return "CHalUAC20";
    case HalKind::Chip7242:
        return "CHal7242";
    case HalKind::Chip7241:
        return "CHal7241";
    case HalKind::Chip7243:
        return "CHal7243";
    case HalKind::Chip7250:
        return "CHal7250";
    }
    // Reached only for a value outside the enumeration, since every listed kind returns above.
    return "?";
}

ULONG StringDescriptorText(const UCHAR* d, ULONG bytesRead, char16_t* text, ULONG capacity)
{
    if (!d || !text || capacity == 0) {
        return 0;
    }
    // bLength is used only when both header bytes were read, and is clipped to the bytes read;
    // e.g. a bLength of 20 with 12 bytes read gives 12 bytes, (12 - 2) / 2 = 5 code units.
    ULONG bytes = bytesRead < 2 ? 0 : d[0];
    if (bytes > bytesRead) {
        bytes = bytesRead;
    }
    ULONG count = bytes < 2 ? 0 : (bytes - 2) / 2;
    // One slot is kept for the terminating zero; capacity 0 has already returned, so capacity - 1
    // cannot wrap.
    if (count > capacity - 1) {
        count = capacity - 1;
    }
    for (ULONG i = 0; i < count; ++i) {
        // Each code unit is two little-endian bytes following the two header bytes.
        text[i] = static_cast<char16_t>(d[2 + 2 * i] | (d[3 + 2 * i] << 8));
    }
    text[count] = 0;
    return count;
}

bool TextStartsWith(const char16_t* text, ULONG length, const char* prefix)
{
    ULONG i = 0;
    for (; prefix[i] != 0; ++i) {
        // Each prefix byte is widened without sign extension before the compare; an empty prefix
        // matches any text.
        if (i >= length || text[i] != static_cast<char16_t>(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

HalKind ChooseUac10Hal(const UCHAR* descriptor, ULONG bytesRead)
{
    if (!descriptor) {
        DbgPrint("[Tavo] Create CreateHalUAC10 3\n");
        return HalKind::Uac10;
    }
    char16_t text[kIdentificationBytes / 2];
    const ULONG length = StringDescriptorText(descriptor, bytesRead, text, ARRAYSIZE(text));
    // The first test compares three raw code units rather than text; after it, the prefix tests
    // run in a fixed order and the first match wins.
    if (length >= 3 && text[0] == 0x000B && text[1] == 0x0005 && text[2] == 0x0050) {
        DbgPrint("[Tavo] Create Hal7242\n");
        return HalKind::Chip7242;
    }
    if (TextStartsWith(text, length, "7241")) {
        DbgPrint("[Tavo] Create CreateHal7241\n");
        return HalKind::Chip7241;
    }
    if (TextStartsWith(text, length, "7243")) {
        DbgPrint("[Tavo] Create CreateHal7243\n");
        return HalKind::Chip7243;
    }
    if (TextStartsWith(text, length, "KVQ411")) {
        DbgPrint("[Tavo] Create KVQ411\n");
        DbgPrint("[Tavo] Create CreateHal7250\n");
        return HalKind::Chip7250;
    }
    DbgPrint("[Tavo] Create CreateHalUAC10 2\n");
    return HalKind::Uac10;
}

NTSTATUS ChooseHal(UCHAR protocol, const UCHAR* descriptor, ULONG bytesRead, HalKind* kind)
{
    // Protocol 0x20 decides without looking at the descriptor, so it may be NULL here.
    if (protocol == 0x20) {
        *kind = HalKind::Uac20;
        return STATUS_SUCCESS;
    }
    if (protocol != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    *kind = ChooseUac10Hal(descriptor, bytesRead);
    return STATUS_SUCCESS;
}

bool CapabilitiesFromIds(USHORT idVendor, USHORT idProduct, HalCapabilities* caps)
{
    *caps = {};
    // Without any words, Identify's failed string read stays a failure; only these two id pairs
    // turn it into success.
    if (idVendor == 0x1B1C && idProduct == 0x0A04) {
        caps->FeatureMask = 0x24;
        return true;
    }
    if (idVendor == 0x047F && idProduct == 0xD957) {
        caps->FeatureMask = 0x3C0264;
        caps->Value = 12;
        return true;
    }
    return false;
}

void CapabilitiesFrom7244(UCHAR answer, USHORT idVendor, USHORT idProduct, HalCapabilities* caps)
{
    *caps = {};
    // Any answer other than 31 leaves every word zero. Otherwise the quirks adjust the base words
    // in order; e.g. the last device gets (0x3E10A0 & ~0x1000) | 0x4 = 0x3E00A4 and flags 0x40.
    if (answer != 31) {
        return;
    }
    caps->FeatureMask = 0x3E10A0;
    caps->Flags = 0x41;
    if (idVendor == 0x09DA && idProduct >= 0x2701 && idProduct <= 0x2703) {
        caps->FeatureMask = 0x3E00A5;
    }
    if (idVendor == 0x1A7E && idProduct == 0x0065) {
        caps->FeatureMask &= ~0x1000u;
    }
    if (idVendor == 0x251F && idProduct == 0x3001) {
        caps->FeatureMask = (caps->FeatureMask & ~0x1000u) | 0x4;
        caps->Flags = 0x40;
    }
}

NTSTATUS CapabilitiesFromKvq410(UCHAR answerA, UCHAR answerB, HalCapabilities* caps)
{
    *caps = {};
    // Bit 1 of the second answer refuses the device. Otherwise, bits 1 to 3 of the first answer
    // choose: 0x08 gives plain words and 0x0E adds the ASIO flag. Any other pattern fails; e.g.
    // 0x3A & 0x0E = 0x0A.
    if ((answerB & 0x2) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((answerA & 0x0E) == 0x08) {
        caps->FeatureMask = 0x3E087;
        return STATUS_SUCCESS;
    }
    if ((answerA & 0x0E) == 0x0E) {
        caps->FeatureMask = 0x3E087;
        caps->Flags = HAL_CAPABILITY_ASIO;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS EndpointCapabilities(const HalCapabilities& hal, USHORT idVendor, USHORT idProduct, bool capture,
                              ULONG endpointKind, HalCapabilities* out)
{
    if (!out) {
        return STATUS_UNSUCCESSFUL;
    }
    *out = {};
    // This id pair keeps the mask and flags on every endpoint but never passes Value on. Its Mic
    // capture endpoints also gain bit 0x800000.
    if (idVendor == 0x1A7E && idProduct == 0x0058) {
        out->FeatureMask = hal.FeatureMask;
        if (capture && endpointKind == kEndpointKindMic) {
            out->FeatureMask |= 0x800000;
        }
        out->Flags = hal.Flags;
        return STATUS_SUCCESS;
    }
    // SPDIF endpoints of every other device get all-zero words but still succeed.
    if (endpointKind == kEndpointKindSpdif) {
        return STATUS_SUCCESS;
    }
    out->FeatureMask = hal.FeatureMask;
    out->Value = hal.Value;
    out->Flags = hal.Flags;
    return STATUS_SUCCESS;
}
