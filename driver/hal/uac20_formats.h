// What a USB Audio Class 2.0 function offers, kept free of requests so each decision can be checked alone: the
// wave formats of one alternate setting over its clock's rates, and the capability record of one endpoint.
#pragma once

#include "core/iaudio_hal.h"
#include "platform/mmreg.h"
#include "platform/ntstatus.h"
#include "platform/types.h"

// The format type codes of the AS general descriptor that carry formats.
constexpr UCHAR kUac20FormatTypeI = 1;
constexpr UCHAR kUac20FormatTypeIII = 3;

// Where the formats of one alternate setting go, and the two questions a raw-data rate needs answered.
struct IUac20FormatSink {
    virtual NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE& format, UCHAR alternate) = 0;
    // Sets the clock to the rate; a refusal only drops the rate.
    virtual NTSTATUS SetClockRate(ULONG hertz) = 0;
    // TRUE when the alternate setting serves the rate the clock runs at.
    virtual bool AlternateServesRate(UCHAR alternate) = 0;
};

// The extensible PCM template of an alternate setting from its AS general (channels, channel configuration) and
// format type (subslot size, bit resolution) descriptors; the rate fields are left 0.
void Uac20FormatTemplate(UCHAR channels, ULONG channelConfig, UCHAR subslotSize, UCHAR bitResolution,
                         WAVEFORMATEXTENSIBLE* format);

// A setting whose only rates are 0 Hz has nothing to play at: it is left out, and the debugger told so.
void ReportSettingOf0Hz(UCHAR alternate);

// Offers the formats of one alternate setting, one rate of the clock after the other in the clock's order; a rate
// of 0 Hz is left out. The first failing AddFormat ends the list with its status; no rate gives no format and
// success.
NTSTATUS AddUac20Formats(const WAVEFORMATEXTENSIBLE& formatTemplate, UCHAR formatType, ULONG bmFormats,
                         UCHAR alternate, const ULONG* rates, ULONG rateCount, IUac20FormatSink* sink);

// The record one endpoint gets from the HAL's words (hal: its feature mask and flags), given the device ids, the
// direction, the endpoint kind and the number of stream engines. STATUS_UNSUCCESSFUL for a NULL record.
NTSTATUS Uac20EndpointCapabilities(const HalCapabilities& hal, USHORT idVendor, USHORT idProduct, bool capture,
                                   ULONG endpointKind, ULONG engineCount, HalCapabilities* out);
