/*
 * Turns one alternate setting's PCM template and its clock's rates into the formats handed to an
 * IUac20FormatSink, and picks each endpoint's capability record from an ordered table.
 * AddUac20Formats stamps each nonzero rate into a copy of the template built by
 * Uac20FormatTemplate, then AddRate chooses sub-formats from bmFormats: IEC 61937 compressed
 * formats for type III, and PCM or raw data for type I. Uac20EndpointCapabilities takes the first
 * row of kCapabilityRows that matches, and that row says where the record's mask and flags come
 * from.
 */
#include "hal/uac20_formats.h"

#include "platform/debug.h"

namespace {

// bmFormats bits of a type I alternate setting and of a type III one.
constexpr ULONG kTypeIPcm = 1u << 0;
constexpr ULONG kTypeIRawData = 1u << 31;
constexpr ULONG kTypeIRawDataAlternate = 1u << 15;
constexpr ULONG kTypeIIIAc3 = 1u << 0;
constexpr ULONG kTypeIIIWmaPro = 1u << 12;

// The sub-format that carries the device's raw data stream.
constexpr GUID kRawDataSubFormat = {0x00001A7E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The format arrives by value, so setting SubFormat here leaves the caller's per-rate copy
// untouched for the next sub-format.
NTSTATUS AddAs(WAVEFORMATEXTENSIBLE format, const GUID& subFormat, UCHAR alternate, IUac20FormatSink* sink)
{
    format.SubFormat = subFormat;
    return sink->AddFormat(format, alternate);
}

NTSTATUS AddRate(const WAVEFORMATEXTENSIBLE& format, UCHAR formatType, ULONG bmFormats, UCHAR alternate,
                 IUac20FormatSink* sink)
{
    // Type III can add two formats for one rate; if the first AddFormat fails, the second is not
    // tried.
    if (formatType == kUac20FormatTypeIII) {
        NTSTATUS status = STATUS_SUCCESS;
        if (bmFormats & kTypeIIIAc3) {
            status = AddAs(format, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, alternate, sink);
        }
        if (NT_SUCCESS(status) && (bmFormats & kTypeIIIWmaPro)) {
            status = AddAs(format, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, alternate, sink);
        }
        return status;
    }
    if (bmFormats & kTypeIPcm) {
        return AddAs(format, KSDATAFORMAT_SUBTYPE_PCM, alternate, sink);
    }
    if ((bmFormats & (kTypeIRawData | kTypeIRawDataAlternate)) == 0) {
        return STATUS_SUCCESS;
    }
    // A rate the clock refuses, or the alternate setting does not serve, is left out.
    if (!NT_SUCCESS(sink->SetClockRate(format.Format.nSamplesPerSec)) || !sink->AlternateServesRate(alternate)) {
        return STATUS_SUCCESS;
    }
    return AddAs(format, kRawDataSubFormat, alternate, sink);
}

// Endpoint kinds the capability rows name.
constexpr ULONG kKindHeadphones = 2;
constexpr ULONG kKindSpdif = 3;
constexpr ULONG kKindMic = 7;
constexpr ULONG kKindFrontMic = 11;
constexpr ULONG kKindRecord = 18;

// RowMatches tests only idVendor against this wildcard, so a row with a real vendor id must also
// give the real product id.
constexpr USHORT kAnyId = 0xFFFF;
constexpr ULONG kAnyKind = 0xFFFFFFFF;
constexpr ULONG kFlagsCaptureAsio = 0x12;
constexpr ULONG kFlagsCaptureNoAsio = 0x10;

enum class Direction { Either, Render, Capture };
enum class Source { Constant, HalMask, HalFlags, CaptureFlags };
enum class Engines { Any, One, NotOne };

// Each Source chooses how Pick builds a value; maskValue and flagsValue are read only as Pick's
// value argument.
struct CapabilityRow {
    USHORT idVendor;
    USHORT idProduct;
    Direction direction;
    ULONG kind;  // kAnyKind: every kind not matched by an earlier row
    Engines engines;
    Source mask;
    ULONG maskValue;  // the constant, or the bits kept of the HAL mask
    Source flags;
    ULONG flagsValue;
};

// First matching row wins.
constexpr CapabilityRow kCapabilityRows[] = {
    {0x0B05, 0x17B1, Direction::Either, kKindHeadphones, Engines::Any, Source::Constant, 0x603F, Source::Constant, 3},
    {0x0B05, 0x17B1, Direction::Either, kKindMic, Engines::Any, Source::Constant, 0x29000, Source::Constant, 0},
    {0x0B05, 0x17B1, Direction::Either, kAnyKind, Engines::Any, Source::Constant, 0, Source::Constant, 0},
    {kAnyId, kAnyId, Direction::Capture, kKindMic, Engines::Any, Source::HalMask, 0x28000, Source::CaptureFlags, 0},
    {kAnyId, kAnyId, Direction::Capture, kKindFrontMic, Engines::Any, Source::HalMask, 0x28000, Source::CaptureFlags,
     0},
    {kAnyId, kAnyId, Direction::Capture, kKindRecord, Engines::Any, Source::HalMask, 0x28000, Source::CaptureFlags, 0},
    {kAnyId, kAnyId, Direction::Capture, kKindSpdif, Engines::Any, Source::Constant, 0, Source::Constant, 0},
    {kAnyId, kAnyId, Direction::Capture, kAnyKind, Engines::Any, Source::Constant, 0, Source::CaptureFlags, 0},
    {kAnyId, kAnyId, Direction::Render, kKindSpdif, Engines::One, Source::Constant, 0, Source::HalFlags, 0},
    {kAnyId, kAnyId, Direction::Render, kKindSpdif, Engines::NotOne, Source::Constant, 0, Source::Constant, 0},
    {kAnyId, kAnyId, Direction::Render, kAnyKind, Engines::Any, Source::HalMask, 0x3FE0FF, Source::HalFlags, 0},
};

// Rows are tried in order, so for device 0x0B05/0x17B1 a headphone endpoint (kind 2) gets mask
// 0x603F and flags 3, while any other kind hits the third row and gets 0 and 0 before the generic
// rows are reached.
bool RowMatches(const CapabilityRow& row, USHORT idVendor, USHORT idProduct, bool capture, ULONG kind,
                ULONG engineCount)
{
    if (row.idVendor != kAnyId && (row.idVendor != idVendor || row.idProduct != idProduct)) {
        return false;
    }
    if ((row.direction == Direction::Render && capture) || (row.direction == Direction::Capture && !capture)) {
        return false;
    }
    if (row.kind != kAnyKind && row.kind != kind) {
        return false;
    }
    // One matches only engineCount 1, and NotOne matches every other count, 0 included; for
    // example, render S/PDIF with 2 engines skips the One row and gets mask and flags 0.
    return row.engines == Engines::Any || (row.engines == Engines::One) == (engineCount == 1);
}

ULONGLONG Pick(Source source, ULONG value, const HalCapabilities& hal, USHORT idVendor, USHORT idProduct)
{
    switch (source) {
    case Source::HalMask:
        // Only the row's bits survive, e.g. a capture microphone keeps just the bits of 0x28000
        // that the HAL also sets.
        return hal.FeatureMask & value;
    case Source::HalFlags:
        return hal.Flags;
    case Source::CaptureFlags:
        // This one device's capture endpoints do not serve the low-latency interface.
        return idVendor == 0x0B05 && idProduct == 0x180F ? kFlagsCaptureNoAsio : kFlagsCaptureAsio;
    case Source::Constant:
    default:
        return value;
    }
}

}  // namespace

// For 2 channels, subslot 3 and resolution 24: wBitsPerSample 24, nBlockAlign 6, valid bits 24.
// The reset leaves the rate fields 0, and cbSize 22 counts the extensible fields after
// WAVEFORMATEX.
void Uac20FormatTemplate(UCHAR channels, ULONG channelConfig, UCHAR subslotSize, UCHAR bitResolution,
                         WAVEFORMATEXTENSIBLE* format)
{
    *format = {};
    format->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format->Format.nChannels = channels;
    format->Format.wBitsPerSample = static_cast<WORD>(8 * subslotSize);
    format->Format.nBlockAlign = static_cast<WORD>(channels * subslotSize);
    format->Format.cbSize = 22;
    format->Samples.wValidBitsPerSample = bitResolution;
    format->dwChannelMask = channelConfig;
    format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

NTSTATUS AddUac20Formats(const WAVEFORMATEXTENSIBLE& formatTemplate, UCHAR formatType, ULONG bmFormats,
                         UCHAR alternate, const ULONG* rates, ULONG rateCount, IUac20FormatSink* sink)
{
    if (sink == nullptr || (rateCount != 0 && rates == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG zero = 0;
    // The loop stops at the first failing status, so later rates are skipped; 0 Hz rates are only
    // counted.
    for (ULONG i = 0; i < rateCount && NT_SUCCESS(status); ++i) {
        if (rates[i] == 0) {
            ++zero;
            continue;
        }
        WAVEFORMATEXTENSIBLE format = formatTemplate;
        format.Format.nSamplesPerSec = rates[i];
        // For example, 48000 Hz with nBlockAlign 6 gives 288000 bytes per second.
        format.Format.nAvgBytesPerSec = rates[i] * format.Format.nBlockAlign;
        status = AddRate(format, formatType, bmFormats, alternate, sink);
    }
    // The report is made only when every rate is 0 Hz; a mix of 0 and real rates, or no rates at
    // all, is not reported.
    if (rateCount != 0 && zero == rateCount) {
        ReportSettingOf0Hz(alternate);
    }
    return status;
}

void ReportSettingOf0Hz(UCHAR alternate)
{
    DbgPrint("alternate setting %u has no sampling rate but 0 Hz: the setting is left out\n", alternate);
}

NTSTATUS Uac20EndpointCapabilities(const HalCapabilities& hal, USHORT idVendor, USHORT idProduct, bool capture,
                                   ULONG endpointKind, ULONG engineCount, HalCapabilities* out)
{
    if (out == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *out = {};
    // The record is zeroed before the search, and the two generic kAnyKind rows catch every
    // capture and every render endpoint that no earlier row took.
    for (const CapabilityRow& row : kCapabilityRows) {
        if (RowMatches(row, idVendor, idProduct, capture, endpointKind, engineCount)) {
            out->FeatureMask = static_cast<ULONG>(Pick(row.mask, row.maskValue, hal, idVendor, idProduct));
            // Pick returns ULONGLONG so Flags is stored whole, while the mask is cut to ULONG
            // above.
            out->Flags = Pick(row.flags, row.flagsValue, hal, idVendor, idProduct);
            break;
        }
    }
    return STATUS_SUCCESS;
}
