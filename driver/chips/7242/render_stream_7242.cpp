/*
 * Specializes the USB 1.0 render stream for the 7242 chip. Init keeps the chip HAL only after the
 * base stream accepts the HAL. Open then writes the opened format's rate bits and data-type bit
 * into chip register 0. SetName takes the registration lock and then the engine lock. Under them
 * it strips every AC-3 format and every 96 kHz PCM format from the engine's lists and the stream's
 * own entries, then adds back the ones the endpoint kind allows. MakeFormat and RemoveFormats
 * serve SetName only.
 */
#include "chips/7242/render_stream_7242.h"

#include "chips/7242/hal_7242.h"
#include "function/node_kinds.h"

namespace {

constexpr USHORT SAMPLE_TYPE_PCM = 1;
constexpr USHORT SAMPLE_TYPE_AC3 = 0x0092;
// Rate passed to RemoveFormats to drop PCM at 96 kHz only; a rate of 0 there would mean every
// rate.
constexpr ULONG RATE_96K = 96000;

// Register 0: the rate bits and the compressed-data bit.
constexpr ULONG RATE_REGISTER = 0;
// Open masks its rate write with this, so only these bits change; the data-type bit is written in
// a separate call under its own mask.
constexpr USHORT RATE_MASK = 0x7000;
constexpr USHORT DATA_TYPE_MASK = 0x0002;
struct RateBits {
    ULONG Rate;
    USHORT Bits;
};
// A rate with no row here, such as 32000, leaves the rate bits as they were when Open runs.
const RateBits g_RateBits[] = {{44100, 0x0000}, {48000, 0x2000}, {96000, 0x6000}};

// The formats the chip adds beside its descriptor's, with the alternate setting that carries each.
struct AddedFormat {
    ULONG Rate;
    BOOLEAN Ac3;
    UCHAR AlternateSetting;
};
// 96 kHz AC-3 uses alternate setting 5, the same one the added 96 kHz PCM format uses; 44.1 and 48
// kHz AC-3 use setting 2.
const AddedFormat g_Ac3Formats[] = {{44100, TRUE, 2}, {48000, TRUE, 2}, {96000, TRUE, 5}};
const AddedFormat g_Pcm96k = {96000, FALSE, 5};

// Builds a stereo 16-bit extensible format at the row's rate with 4-byte frames, so 48000 Hz gives
// 192000 bytes per second. AC-3 gets cbSize 0 and no channel mask; PCM gets cbSize 22 and the
// front left/right mask 0x3.
WAVEFORMATEXTENSIBLE MakeFormat(const AddedFormat& added)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = added.Rate;
    format.Format.nAvgBytesPerSec = added.Rate * 4;
    format.Format.nBlockAlign = 4;
    format.Format.wBitsPerSample = 16;
    format.Format.cbSize = added.Ac3 ? 0 : 22;
    format.Samples.wValidBitsPerSample = 16;
    format.dwChannelMask = added.Ac3 ? 0 : 0x3;
    format.SubFormat = added.Ac3 ? KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL : KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

// True when the format's data tag equals sampleType and, unless rate is 0, its sample rate equals
// rate as well.
BOOLEAN IsRemoved(const WAVEFORMATEXTENSIBLE* format, USHORT sampleType, ULONG rate)
{
    return WaveFormatDataTag(*format) == sampleType && (rate == 0 || format->Format.nSamplesPerSec == rate);
}

}  // namespace

// The HAL reaches the base as its IUnknown through the CAudioHal and IAudioHal casts. The chip
// pointer is kept only when the base init succeeds, so after a failed init Open writes no
// registers.
NTSTATUS CRenderStream7242::Init(ULONG capture, CHal7242* hal)
{
    const NTSTATUS status =
        CUsbAudioStream::Init(capture, static_cast<PUNKNOWN>(static_cast<IAudioHal*>(static_cast<CAudioHal*>(hal))));
    if (NT_SUCCESS(status)) {
        m_pHal7242 = hal;
    }
    return status;
}

NTSTATUS CRenderStream7242::Open(StreamClient* client, ULONG* currentFrame)
{
    const NTSTATUS status = CUsb10RenderStream::Open(client, currentFrame);
    // A failed base open, or a stream that has no chip HAL, returns the base status with no
    // register written.
    if (!NT_SUCCESS(status) || m_pHal7242 == nullptr) {
        return status;
    }
    // The alternate setting is selected and nothing is sent yet: the chip learns the rate and the data type.
    const WAVEFORMATEXTENSIBLE& format = client->Format;
    // Every row is checked, but at most one can match because the table's rates differ.
    for (const RateBits& row : g_RateBits) {
        if (row.Rate == format.Format.nSamplesPerSec) {
            m_pHal7242->WriteChipRegister(RATE_REGISTER, row.Bits, RATE_MASK);
        }
    }
    // PCM clears the data-type bit; any other data tag, AC-3 included, sets it.
    m_pHal7242->WriteChipRegister(RATE_REGISTER, WaveFormatDataTag(format) == SAMPLE_TYPE_PCM ? 0 : DATA_TYPE_MASK,
                                  DATA_TYPE_MASK);
    return status;
}

void CRenderStream7242::RemoveFormats(USHORT sampleType, ULONG rate)
{
    // The two engine lists hold pointers to pool-allocated formats; a null list is skipped.
    CPtrList* lists[] = {m_pFormatList, m_pStereoFormatList};
    for (CPtrList* list : lists) {
        POSITION position = list != nullptr ? list->GetHeadPosition() : nullptr;
        while (position != nullptr) {
            // The position is saved before GetNext advances it, because RemoveAt needs the
            // position of the element just read.
            POSITION current = position;
            PVOID data = nullptr;
            list->GetNext(&position, &data);
            if (IsRemoved(static_cast<WAVEFORMATEXTENSIBLE*>(data), sampleType, rate)) {
                list->RemoveAt(current);
                ExFreePoolWithTag(data, STREAM_ENGINE_TAG);
            }
        }
    }
    // The stream's own entries form a circular list headed at m_FormatEntries. The next link is
    // taken before the current entry may be unlinked and freed.
    PLIST_ENTRY link = m_FormatEntries.Flink;
    while (link != &m_FormatEntries) {
        auto* entry = CONTAINING_RECORD(link, StreamFormatEntry, Links);
        link = link->Flink;
        if (IsRemoved(&entry->Format, sampleType, rate)) {
            // The neighbours are joined around the entry by hand before its memory is freed.
            entry->Links.Blink->Flink = entry->Links.Flink;
            entry->Links.Flink->Blink = entry->Links.Blink;
            ExFreePoolWithTag(entry, USB_STREAM_TAG);
        }
    }
}

NTSTATUS CRenderStream7242::SetName(PCWSTR name)
{
    // The formats change with the name, as one step for a registration that reads both.
    CKMutexLockHold hold(m_RegistrationLock);
    const NTSTATUS status = CStreamEngine::SetName(name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only speaker, headphone and S/PDIF kinds rebuild the formats; any other kind keeps the lists
    // the base left.
    const ULONG kind = GetEndpointKind();
    if (kind != ENDPOINT_KIND_SPK && kind != ENDPOINT_KIND_HP && kind != ENDPOINT_KIND_SPDIF) {
        return status;
    }
    // The lists are read under the engine's lock (an open looks its format up there while the output type
    // changes): the entries are freed and added under it too.
    CKMutexLockHold engine(m_EngineLock);
    // Both removals run for every handled kind, so a rename never keeps AC-3 or 96 kHz PCM from an
    // earlier kind. Speakers end with neither, headphones gain 96 kHz PCM, and S/PDIF gains AC-3
    // at three rates plus 96 kHz PCM.
    RemoveFormats(SAMPLE_TYPE_AC3, 0);
    RemoveFormats(SAMPLE_TYPE_PCM, RATE_96K);
    if (kind == ENDPOINT_KIND_SPDIF) {
        for (const AddedFormat& added : g_Ac3Formats) {
            const WAVEFORMATEXTENSIBLE format = MakeFormat(added);
            AddFormat(&format, added.AlternateSetting);
        }
    }
    if (kind == ENDPOINT_KIND_HP || kind == ENDPOINT_KIND_SPDIF) {
        const WAVEFORMATEXTENSIBLE format = MakeFormat(g_Pcm96k);
        AddFormat(&format, g_Pcm96k.AlternateSetting);
    }
    return status;
}
