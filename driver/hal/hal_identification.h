// Which device HAL serves a device, and the capability words a USB Audio Class 1.0 device's identification
// gives it. The decisions are kept free of requests: callers read the identification string and the vendor
// answers and hand the bytes over.
#pragma once

#include "core/iaudio_hal.h"
#include "platform/ntstatus.h"
#include "platform/types.h"
#include "platform/usb.h"

enum class HalKind { Uac10, Uac20, Chip7242, Chip7241, Chip7243, Chip7250 };

// The class name of a HAL kind ("CHalUAC10", ...), for reports.
const char* HalKindName(HalKind kind);

// String descriptors tried for the identification text, in order, in language 0x0409, read 104 bytes at most.
constexpr UCHAR kIdentificationString = 0x50;
constexpr UCHAR kIdentificationStringAlternate = 0x32;
constexpr USHORT kIdentificationLanguage = 0x0409;
constexpr ULONG kIdentificationBytes = 104;

// The UTF-16 text of a string descriptor as read: the code units behind its two header bytes, bounded by both its
// bLength and the bytes actually read; copied into text (capacity code units) and counted.
ULONG StringDescriptorText(const UCHAR* descriptor, ULONG bytesRead, char16_t* text, ULONG capacity);
// TRUE when the text's first code units are the ASCII prefix, exactly; a shorter text never matches.
bool TextStartsWith(const char16_t* text, ULONG length, const char* prefix);

struct IUsbDevice;
// Reads the identification string into text (kIdentificationBytes) with urb: index 0x50, or 0x32 when the device
// does not answer that one. The status of the last request; *read is the bytes returned.
NTSTATUS ReadIdentificationString(IUsbDevice* usb, PUCHAR text, PURB urb, ULONG* read);

// The HAL factory's choice for an AudioControl interface of protocol 0: from the identification string
// descriptor (NULL when neither index answered). Prints the factory's "[Tavo] Create" lines.
HalKind ChooseUac10Hal(const UCHAR* descriptor, ULONG bytesRead);
// The choice by protocol: 0x20 the 2.0 HAL, 0 the 1.0 choice above (the descriptor is read only then), any
// other protocol STATUS_UNSUCCESSFUL.
NTSTATUS ChooseHal(UCHAR protocol, const UCHAR* descriptor, ULONG bytesRead, HalKind* kind);

// Identification of the generic 1.0 HAL. Without a product text: the two devices known by their ids, TRUE.
bool CapabilitiesFromIds(USHORT idVendor, USHORT idProduct, HalCapabilities* caps);
// The "7244" chip's answer to vendor request 2 (wValue 0x51), with the per-device quirks.
void CapabilitiesFrom7244(UCHAR answer, USHORT idVendor, USHORT idProduct, HalCapabilities* caps);
// The "KVQ410" chip's two answers (wValue 0x1A, then 0x20); STATUS_UNSUCCESSFUL for an unknown pair.
NTSTATUS CapabilitiesFromKvq410(UCHAR answerA, UCHAR answerB, HalCapabilities* caps);
// The record one endpoint gets from the HAL's words (endpoint kinds: 3 "SPDIF", 7 "Mic").
NTSTATUS EndpointCapabilities(const HalCapabilities& hal, USHORT idVendor, USHORT idProduct, bool capture,
                              ULONG endpointKind, HalCapabilities* out);
