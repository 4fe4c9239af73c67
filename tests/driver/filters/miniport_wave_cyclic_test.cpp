// CMiniportWaveCyclic: data ranges and filter description from the endpoint's formats, format validation,
// signal-processing modes, intersection, the bridge pin, the private properties, and a destructor that waits
// for the last stream.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "filters/miniport_wave_cyclic.h"
#include "platform/host/ks_filter.h"
#include "platform/host/wave_port.h"
#include "support/kernel_fixture.h"
#include "wave_miniport_fakes.h"

using namespace wave_fakes;

namespace {

// Short name for the IEC 61937 Dolby Digital sub-format used by the AC-3 engine formats and ranges
// below.
const GUID AC3 = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;

class WaveMiniport : public KernelTest {
protected:
    // Engine 0 is a render endpoint whose format list begins with non-PCM entries. EngineFormat's
    // arguments read as sub-format, channels, rate, container bits and valid bits, as the 32/24
    // format shows in the intersection test.
    void SetUp() override
    {
        KernelTest::SetUp();
        // The HAL and its engines come from the non-paged pool with FAKE_TAG. The fixture holds
        // one HAL reference, which TearDown releases.
        hal = new (NonPagedPoolNx, FAKE_TAG) FakeHal();
        hal->AddRef();
        render = AddEngine(0, u"SPK01");
        render->formats = {EngineFormat(AC3, 2, 48000, 16, 16),
                           EngineFormat(KSDATAFORMAT_SUBTYPE_VENDOR_DSD, 2, 176400, 32, 32),
                           EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 16, 16),
                           EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 6, 96000, 24, 24),
                           EngineFormat(AC3, 2, 44100, 16, 16),
                           EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 32, 24)};
    }
    void TearDown() override
    {
        // Tests that release the miniport themselves set it to null, so it is not released a
        // second time here.
        if (miniport != nullptr) {
            miniport->Release();
        }
        hal->Release();
        KernelTest::TearDown();
    }
    // The engine's position in hal->engines is the index that Make passes to the miniport. The
    // HAL's vector holds the reference taken here.
    FakeEngine* AddEngine(ULONG capture, const char16_t* name)
    {
        auto* e = new (NonPagedPoolNx, FAKE_TAG) FakeEngine(capture, name);
        e->AddRef();
        hal->engines.push_back(e);
        return e;
    }
    // A miniport for engine `index`, initialised with a WaveCyclic port it keeps.
    NTSTATUS Make(ULONG index)
    {
        PUNKNOWN unknown = nullptr;
        // Creation is expected to succeed for any index; a bad index or an unusable engine shows
        // up only as Init's status.
        EXPECT_EQ(CreateMiniportWaveCyclic(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx, index),
                  STATUS_SUCCESS);
        // The QueryInterface reference is the one kept in wave and in miniport, which point to the
        // same object; the creation reference is dropped right after.
        unknown->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&wave));
        unknown->Release();
        miniport = static_cast<CMiniportWaveCyclic*>(wave);
        PPORTWAVECYCLIC wavePort = NewWavePort();
        NTSTATUS status = wave->Init(static_cast<IAudioHal*>(hal), nullptr, wavePort);
        // The local reference can go because Init keeps its own hold on the port.
        wavePort->Release();
        return status;
    }

    FakeHal* hal = nullptr;
    FakeEngine* render = nullptr;
    IMiniportWaveCyclic* wave = nullptr;
    CMiniportWaveCyclic* miniport = nullptr;
};

// A KS format of `size` bytes with `flags`, holding `body` (bodySize bytes) at `offset`.
std::vector<UCHAR> KsFormat(ULONG size, ULONG flags, ULONG offset, const void* body, size_t bodySize,
                            size_t room = 256)
{
    // The buffer is room bytes of zeros, by default larger than the format, so a read past
    // FormatSize meets zeros and stays inside the vector. Passing room equal to size makes the
    // buffer end exactly where the format does.
    std::vector<UCHAR> bytes(room, 0);
    auto* f = reinterpret_cast<KSDATAFORMAT*>(bytes.data());
    f->FormatSize = size;
    f->Flags = flags;
    f->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // The body is copied at offset, which may lie beyond the 64-byte KSDATAFORMAT header and leave
    // a gap before it.
    std::memcpy(bytes.data() + offset, body, bodySize);
    return bytes;
}

WAVEFORMATEX PlainPcm(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    // For 2 channels of 16 bits, nBlockAlign = 2 * 16 / 8 = 4 and nAvgBytesPerSec = 44100 * 4 =
    // 176400. cbSize stays 0.
    w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
}

// Appends an attribute list after a format of `formatSize` bytes.
void AppendAttributes(std::vector<UCHAR>& bytes, ULONG formatSize, ULONG listSize, ULONG count,
                      std::vector<KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE> attributes)
{
    // The list starts at the format's size rounded up to a multiple of 8: 88 stays 88 and 82
    // becomes 88.
    size_t at = (formatSize + 7) & ~7u;
    // The 8-byte KSMULTIPLE_ITEM header holds the list's byte size and count exactly as passed in,
    // so a test can make them disagree with what follows.
    KSMULTIPLE_ITEM head{listSize, count};
    std::memcpy(bytes.data() + at, &head, sizeof head);
    at += sizeof head;
    for (const auto& a : attributes) {
        std::memcpy(bytes.data() + at, &a, sizeof a);
        // Each attribute takes a fixed 40-byte slot whatever its header's Size says, so a
        // shortened Size still leaves the bytes of a full attribute in place.
        at += 40;
    }
}

}  // namespace

TEST_F(WaveMiniport, BuildsPcmFirstRangesAndARenderDescription)
{
    ASSERT_EQ(Make(0), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(wave->GetDescription(&d), STATUS_SUCCESS);
    ASSERT_EQ(d->PinCount, 2u);
    EXPECT_EQ(d->PinSize, 112u);
    EXPECT_EQ(d->NodeSize, 32u);
    EXPECT_EQ(d->CategoryCount, 3u);
    EXPECT_EQ(d->Categories[1], KSCATEGORY_RENDER);
    EXPECT_EQ(d->Categories[2], GUID_DEVINTERFACE_USBAUDIO_ENUM);
    EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_DAC);
    EXPECT_EQ(d->AutomationTable->PropertyCount, 3u);

    const KSPIN_DESCRIPTOR& pin = d->Pins[0].KsPinDescriptor;
    EXPECT_EQ(d->Pins[0].MaxGlobalInstanceCount, 1u);
    EXPECT_EQ(pin.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(pin.Communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(pin.InterfacesCount, 1u);
    ASSERT_EQ(pin.DataRangesCount, 4u) << "PCM and AC-3, each with its attribute list; the DSD format is skipped";
    // Ranges 1 and 3 are not audio ranges but the attribute list that follows each audio range,
    // which is why the casts pick them by index.
    const auto* pcm = reinterpret_cast<const KSDATARANGE_AUDIO*>(pin.DataRanges[0]);
    const auto* ac3 = reinterpret_cast<const KSDATARANGE_AUDIO*>(pin.DataRanges[2]);
    EXPECT_EQ(pcm->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) << "PCM always comes first";
    // 88 bytes is one KSDATARANGE_AUDIO; the attributes flag says an attribute list follows it.
    EXPECT_EQ(pcm->DataRange.FormatSize, 88u);
    EXPECT_EQ(pcm->DataRange.Flags, static_cast<ULONG>(KSDATARANGE_ATTRIBUTES));
    EXPECT_EQ(pcm->DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    // The PCM range covers all three PCM formats: up to 6 channels, 16 to 24 valid bits and 44100
    // to 96000 Hz. The AC-3 range covers its two rates, 44100 and 48000.
    EXPECT_EQ(pcm->MaximumChannels, 6u);
    EXPECT_EQ(pcm->MinimumBitsPerSample, 16u);
    EXPECT_EQ(pcm->MaximumBitsPerSample, 24u) << "valid bits, not container bits";
    EXPECT_EQ(pcm->MinimumSampleFrequency, 44100u);
    EXPECT_EQ(pcm->MaximumSampleFrequency, 96000u);
    EXPECT_EQ(ac3->DataRange.SubFormat, AC3);
    EXPECT_EQ(ac3->MinimumSampleFrequency, 44100u);
    EXPECT_EQ(ac3->MaximumSampleFrequency, 48000u);
    const auto* attributes = reinterpret_cast<const KSATTRIBUTE_LIST*>(pin.DataRanges[1]);
    // Both audio ranges point to one shared list. It holds a single 24-byte attribute, the bare
    // header of the signal-processing-mode attribute.
    ASSERT_EQ(attributes, reinterpret_cast<const KSATTRIBUTE_LIST*>(pin.DataRanges[3]));
    ASSERT_EQ(attributes->Count, 1u);
    EXPECT_EQ(attributes->Attributes[0]->Size, 24u);
    EXPECT_EQ(attributes->Attributes[0]->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);

    const KSPIN_DESCRIPTOR& bridge = d->Pins[1].KsPinDescriptor;
    EXPECT_EQ(bridge.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(bridge.Communication, KSPIN_COMMUNICATION_NONE);
    EXPECT_EQ(bridge.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    // Streaming pin 0 feeds the DAC's input 1, and the DAC's output goes to bridge pin 1.
    EXPECT_EQ(d->Connections[0].FromNode, PCFILTER_NODE);
    EXPECT_EQ(d->Connections[0].FromNodePin, 0u);
    EXPECT_EQ(d->Connections[0].ToNodePin, 1u);
    EXPECT_EQ(d->Connections[1].ToNode, PCFILTER_NODE);
    EXPECT_EQ(d->Connections[1].ToNodePin, 1u);

    PWSTR name = nullptr;
    ISubdeviceInfo* info = nullptr;
    ASSERT_EQ(wave->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID*>(&info)), STATUS_SUCCESS);
    ASSERT_EQ(info->GetName(&name), STATUS_SUCCESS);
    // The filter name is the engine name with "Wave" appended.
    EXPECT_EQ(std::u16string(name), u"SPK01Wave");
    EXPECT_EQ(info->GetName(nullptr), STATUS_INVALID_PARAMETER);
    info->Release();

    // The out pointer starts non-null, so the check below shows that a refused interface clears
    // it.
    PVOID other = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(wave->QueryInterface(IID_IPortWaveCyclic, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
}

TEST_F(WaveMiniport, ACaptureEndpointFlowsTheOtherWayAndAnEndpointWithoutPcmIsRefused)
{
    FakeEngine* capture = AddEngine(1, u"Mic01");
    capture->formats = {EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 1, 48000, 16, 16)};
    FakeEngine* noPcm = AddEngine(0, u"SPDIF01");
    noPcm->formats = {EngineFormat(AC3, 2, 48000, 16, 16)};
    AddEngine(0, u"Empty");

    // Engine 1 is the capture endpoint. The streaming pin sends data out and the bridge pin brings
    // it in, so the wiring runs from bridge pin 1 into the ADC and from the ADC to pin 0.
    ASSERT_EQ(Make(1), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    wave->GetDescription(&d);
    EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(d->Pins[1].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_ADC);
    EXPECT_EQ(d->Categories[1], KSCATEGORY_CAPTURE);
    EXPECT_EQ(d->Connections[0].FromNodePin, 1u) << "bridge pin into the ADC";
    EXPECT_EQ(d->Connections[1].ToNodePin, 0u) << "ADC out to the streaming pin";
    miniport->Release();
    miniport = nullptr;

    // Index 2 has only AC-3 and index 3 has no formats, and both fail with
    // STATUS_INSUFFICIENT_RESOURCES. Index 9 lies past the four engines and gets
    // STATUS_INVALID_DEVICE_REQUEST. After any failed Init the description is refused.
    for (ULONG index : {2u, 3u, 9u}) {
        NTSTATUS status = Make(index);
        EXPECT_EQ(status, index == 9 ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INSUFFICIENT_RESOURCES) << index;
        EXPECT_EQ(wave->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
        miniport->Release();
        miniport = nullptr;
    }
}

TEST_F(WaveMiniport, ValidatesFormatSizesFlagsAndOffsets)
{
    ASSERT_EQ(Make(0), STATUS_SUCCESS);
    const WAVEFORMATEX pcm = PlainPcm(2, 44100, 16);
    WAVEFORMATEXTENSIBLE ext = EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 32, 24);
    WAVEFORMATEXTENSIBLE unsupported = EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 32000, 16, 16);
    struct Case {
        ULONG size;
        ULONG flags;
        ULONG offset;
        const void* body;
        size_t bodySize;
        NTSTATUS status;
    };
    // Each row gives FormatSize, flags, where the wave format body sits and how long it is. 82 =
    // 64 + 18 and 104 = 64 + 40 match a plain and an extensible body placed right after the
    // header. With the attribute flag, the accepted sizes are the body's end rounded up to 8 (82
    // to 88, 90 to 96), and 90 itself is refused with the flag though accepted without it. The
    // unsupported row is a well-formed extensible PCM at 32000 Hz, a rate the engine lacks.
    const Case cases[] = {
        {82, 0, 64, &pcm, 18, STATUS_SUCCESS},
        {104, 0, 64, &ext, 40, STATUS_SUCCESS},
        {90, 0, 72, &pcm, 18, STATUS_SUCCESS},
        {88, KSDATAFORMAT_ATTRIBUTES, 64, &pcm, 18, STATUS_SUCCESS},
        {104, KSDATAFORMAT_ATTRIBUTES, 64, &ext, 40, STATUS_SUCCESS},
        {96, KSDATAFORMAT_ATTRIBUTES, 72, &pcm, 18, STATUS_SUCCESS},
        {88, 0, 64, &pcm, 18, STATUS_INVALID_PARAMETER},
        {90, KSDATAFORMAT_ATTRIBUTES, 72, &pcm, 18, STATUS_INVALID_PARAMETER},
        {84, 0, 64, &pcm, 18, STATUS_INVALID_PARAMETER},
        {81, 0, 64, &pcm, 17, STATUS_INVALID_PARAMETER},
        {104, 0, 64, &unsupported, 40, STATUS_INVALID_PARAMETER},
        // An extensible header in a format too short for its extension.
        {82, 0, 64, &ext, 18, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> bytes = KsFormat(c.size, c.flags, c.offset, c.body, c.bodySize);
        WAVEFORMATEXTENSIBLE out;
        EXPECT_EQ(miniport->ValidateFormat(reinterpret_cast<KSDATAFORMAT*>(bytes.data()), &out), c.status)
            << "size " << c.size << " flags " << c.flags;
    }
    std::vector<UCHAR> bytes = KsFormat(82, 0, 64, &pcm, 18);
    // A sub-format GUID placed in MajorFormat makes this a non-audio format, which is refused.
    reinterpret_cast<KSDATAFORMAT*>(bytes.data())->MajorFormat = KSDATAFORMAT_SUBTYPE_PCM;
    WAVEFORMATEXTENSIBLE out;
    EXPECT_EQ(miniport->ValidateFormat(reinterpret_cast<KSDATAFORMAT*>(bytes.data()), &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(miniport->ValidateFormat(nullptr, &out), STATUS_INVALID_PARAMETER);

    // A cbSize that claims more than the format holds reads only what is there.
    WAVEFORMATEX liar = pcm;
    liar.cbSize = 200;
    // With room equal to 82 the vector ends at FormatSize, so reading the 200 claimed bytes would
    // run past its end.
    std::vector<UCHAR> exact = KsFormat(82, 0, 64, &liar, 18, 82);
    ASSERT_EQ(miniport->ValidateFormat(reinterpret_cast<KSDATAFORMAT*>(exact.data()), &out), STATUS_SUCCESS);
    EXPECT_EQ(out.Format.cbSize, 0) << "bounded to the bytes present";
    EXPECT_EQ(out.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(out.dwChannelMask, 0u);
}

TEST_F(WaveMiniport, AcceptsOnlyTheRawSignalProcessingMode)
{
    ASSERT_EQ(Make(0), STATUS_SUCCESS);
    const WAVEFORMATEX pcm = PlainPcm(2, 44100, 16);
    // Builds a full 40-byte signal-processing-mode attribute that carries the given mode.
    auto mode = [](const GUID& m) {
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a{};
        a.AttributeHeader = {40, 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
        a.SignalProcessingMode = m;
        return a;
    };
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE other = mode(AUDIO_SIGNALPROCESSINGMODE_RAW);
    other.AttributeHeader.Attribute = KSCATEGORY_AUDIO;
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE shortSize = mode(AUDIO_SIGNALPROCESSINGMODE_RAW);
    shortSize.AttributeHeader.Size = 24;
    struct Case {
        ULONG listSize;
        ULONG count;
        std::vector<KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE> attributes;
        NTSTATUS newStream;
    };
    // List sizes count the 8-byte header plus 40 bytes per attribute: 8 for none, 48 for one, 88
    // for two. A list passes if any entry is RAW, as the DEFAULT-then-RAW row shows. A 4-byte list
    // is smaller than its own header. An attribute ID other than the mode is not supported, while
    // a mode attribute whose Size is 24 counts as malformed.
    const Case cases[] = {
        {8, 0, {}, STATUS_SUCCESS},  // RAW by default
        {48, 1, {mode(AUDIO_SIGNALPROCESSINGMODE_RAW)}, STATUS_SUCCESS},
        {48, 1, {mode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT)}, STATUS_INVALID_DEVICE_REQUEST},
        {88, 2, {mode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT), mode(AUDIO_SIGNALPROCESSINGMODE_RAW)}, STATUS_SUCCESS},
        {4, 0, {}, STATUS_INVALID_PARAMETER},
        {48, 1, {other}, STATUS_NOT_SUPPORTED},
        {48, 1, {shortSize}, STATUS_INVALID_PARAMETER},
        {40, 1, {mode(AUDIO_SIGNALPROCESSINGMODE_RAW)}, STATUS_INVALID_PARAMETER},  // 32 bytes left of 40
        {48, 2, {mode(AUDIO_SIGNALPROCESSINGMODE_RAW)}, STATUS_INVALID_PARAMETER},  // a second one is missing
    };
    for (const Case& c : cases) {
        // Each case uses an 88-byte PCM format with the attribute flag, so the list starts at
        // offset 88 with no padding.
        std::vector<UCHAR> bytes = KsFormat(88, KSDATAFORMAT_ATTRIBUTES, 64, &pcm, 18);
        AppendAttributes(bytes, 88, c.listSize, c.count, c.attributes);
        IMiniportWaveCyclicStream* stream = nullptr;
        IDmaChannel* dma = nullptr;
        IServiceGroup* group = nullptr;
        // Pin 0 of a render filter: a stream is created only when both the format and its mode
        // list pass.
        EXPECT_EQ(wave->NewStream(&stream, nullptr, NonPagedPoolNx, 0, FALSE,
                                  reinterpret_cast<KSDATAFORMAT*>(bytes.data()), &dma, &group),
                  c.newStream)
            << "list of " << c.listSize << " bytes, " << c.count << " attributes";
        if (stream != nullptr) {
            // One stream at a time: it goes before the next case.
            group->Release();
            dma->Release();
            stream->Release();
        }
    }

    // GetModes has modes only for pin 0 and refuses a null count. A null list is a size query that
    // returns a count of 1. A count too small returns STATUS_BUFFER_TOO_SMALL together with the
    // needed count, and a larger count succeeds and is lowered to the number written.
    IMiniportAudioSignalProcessing* modes = nullptr;
    ASSERT_EQ(wave->QueryInterface(IID_IMiniportAudioSignalProcessing, reinterpret_cast<PVOID*>(&modes)),
              STATUS_SUCCESS);
    GUID list[2] = {};
    ULONG count = 0;
    EXPECT_EQ(modes->GetModes(0, list, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(modes->GetModes(1, list, &count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(modes->GetModes(0, nullptr, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    count = 0;
    EXPECT_EQ(modes->GetModes(0, list, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 2;
    EXPECT_EQ(modes->GetModes(0, list, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0], AUDIO_SIGNALPROCESSINGMODE_RAW);
    modes->Release();
}

TEST_F(WaveMiniport, IntersectsToA104ByteFormatOfTheEndpoint)
{
    ASSERT_EQ(Make(0), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    wave->GetDescription(&d);
    auto* ownPcm = reinterpret_cast<KSDATAFORMAT*>(d->Pins[0].KsPinDescriptor.DataRanges[0]);
    auto* ownAc3 = reinterpret_cast<KSDATAFORMAT*>(d->Pins[0].KsPinDescriptor.DataRanges[2]);

    // The client asks for PCM with up to 2 channels, 16 to 32 bits and 8000 to 48000 Hz. The own
    // range allows 6 channels, 16 to 24 bits and 44100 to 96000 Hz.
    KSDATARANGE_AUDIO client{};
    client.DataRange.FormatSize = 88;
    client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    client.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    client.MaximumChannels = 2;
    client.MinimumBitsPerSample = 16;
    client.MaximumBitsPerSample = 32;
    client.MinimumSampleFrequency = 8000;
    client.MaximumSampleFrequency = 48000;
    auto* c = reinterpret_cast<KSDATAFORMAT*>(&client);

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE out{};
    ULONG length = 0;
    // 104 bytes is the 64-byte KSDATAFORMAT plus a 40-byte WAVEFORMATEXTENSIBLE. A zero-length
    // buffer is a size query answered with STATUS_BUFFER_OVERFLOW, 100 bytes is too small, and a
    // null buffer is refused even when the length is large enough.
    EXPECT_EQ(wave->DataRangeIntersection(0, c, ownPcm, 0, &out, &length), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 104u);
    EXPECT_EQ(wave->DataRangeIntersection(0, c, ownPcm, 100, &out, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(wave->DataRangeIntersection(0, c, ownPcm, 104, nullptr, &length), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(wave->DataRangeIntersection(0, c, ownPcm, 104, &out, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 104u);
    EXPECT_EQ(out.DataFormat.FormatSize, 104u);
    EXPECT_EQ(out.DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES, 0u) << "no attribute list follows the result";
    EXPECT_EQ(out.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    // Traced: the rate is the smaller maximum, min(48000, 96000) = 48000, and the valid bits are
    // min(32, 24) = 24. The engine's 2-channel, 48000 Hz format with 24 valid bits uses 32-bit
    // containers, so wBitsPerSample is 32 and SampleSize = 2 * 32 / 8 = 8.
    EXPECT_EQ(out.WaveFormatExt.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(out.WaveFormatExt.Samples.wValidBitsPerSample, 24) << "the smaller maximum, matched to the engine";
    EXPECT_EQ(out.WaveFormatExt.Format.wBitsPerSample, 32);
    EXPECT_EQ(out.DataFormat.SampleSize, 8u);

    // The wildcard asks for the own range's maxima: 6 channels at 96 kHz, 24 bits.
    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD;
    ASSERT_EQ(wave->DataRangeIntersection(0, c, ownPcm, 104, &out, &length), STATUS_SUCCESS);
    EXPECT_EQ(out.WaveFormatExt.Format.nChannels, 6);
    EXPECT_EQ(out.WaveFormatExt.Format.nSamplesPerSec, 96000u);
    // For the wildcard, SampleSize is 0 rather than the block alignment.
    EXPECT_EQ(out.DataFormat.SampleSize, 0u);
    EXPECT_EQ(out.DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES, 0u);
    // The bridge pin's range has no audio limits to intersect with.
    auto* bridge = const_cast<KSDATAFORMAT*>(d->Pins[1].KsPinDescriptor.DataRanges[0]);
    EXPECT_EQ(wave->DataRangeIntersection(1, c, bridge, 104, &out, &length), STATUS_NO_MATCH);
    // Against the AC-3 range the result is AC-3 through and through.
    client.DataRange.SubFormat = AC3;
    ASSERT_EQ(wave->DataRangeIntersection(0, c, ownAc3, 104, &out, &length), STATUS_SUCCESS);
    // The AC-3 sub-format appears both in the KS header and in the extensible format.
    EXPECT_EQ(out.DataFormat.SubFormat, AC3);
    EXPECT_EQ(out.WaveFormatExt.SubFormat, AC3);
    EXPECT_EQ(out.WaveFormatExt.Format.nSamplesPerSec, 48000u);

    struct Refusal {
        const char* what;
        void (*change)(KSDATARANGE_AUDIO&);
        NTSTATUS status;
    };
    // Before each change the copy is reset to PCM and the WAVEFORMATEX specifier, because the
    // steps above left the client at AC-3 with the wildcard specifier.
    const Refusal refusals[] = {
        {"DirectSound", [](KSDATARANGE_AUDIO& r) { r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND; },
         STATUS_NOT_SUPPORTED},
        {"a sub-format the endpoint lacks", [](KSDATARANGE_AUDIO& r) { r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; },
         STATUS_NO_MATCH},
        {"another major format", [](KSDATARANGE_AUDIO& r) { r.DataRange.MajorFormat = KSDATAFORMAT_SUBTYPE_PCM; },
         STATUS_NO_MATCH},
        {"a short range", [](KSDATARANGE_AUDIO& r) { r.DataRange.FormatSize = 84; }, STATUS_INVALID_PARAMETER},
        {"rates apart", [](KSDATARANGE_AUDIO& r) { r.MaximumSampleFrequency = 32000; }, STATUS_NO_MATCH},
        {"bits apart", [](KSDATARANGE_AUDIO& r) { r.MinimumBitsPerSample = r.MaximumBitsPerSample = 8; },
         STATUS_NO_MATCH},
        {"no engine format of those maxima", [](KSDATARANGE_AUDIO& r) { r.MaximumChannels = 1; }, STATUS_NO_MATCH},
    };
    // Traced: a maximum of 32000 Hz lies below the own minimum of 44100, and 8 bits lies below 16.
    // One channel fits within the range, but no engine PCM format is mono, so there is still no
    // match.
    for (const Refusal& r : refusals) {
        KSDATARANGE_AUDIO changed = client;
        changed.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        changed.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.change(changed);
        EXPECT_EQ(wave->DataRangeIntersection(0, reinterpret_cast<KSDATAFORMAT*>(&changed), ownPcm, 104, &out, &length),
                  r.status)
            << r.what;
    }
}

TEST_F(WaveMiniport, FindsTheStreamingTerminalAsBridgePin)
{
    struct Unit {
        ULONG id;
        ULONG kind;
        bool terminal;
        ULONG endpointKind;
    };
    struct Case {
        ULONG capture;
        std::vector<Unit> units;
        NTSTATUS status;
        ULONG pin;
    };
    // For a render engine the bridge is the input terminal of endpoint kind 0; when two qualify,
    // the later one, 7, is returned. An input of kind 2, or a unit that is no terminal, gives
    // STATUS_NOT_FOUND, and an output terminal on a render engine is not taken. A capture engine
    // uses its output terminal instead.
    const Case cases[] = {
        {0, {{3, NODE_KIND_INPUT_TERMINAL, true, 0}, {5, NODE_KIND_VOLUME, false, 0}}, STATUS_SUCCESS, 3},
        {0, {{3, NODE_KIND_INPUT_TERMINAL, true, 0}, {7, NODE_KIND_INPUT_TERMINAL, true, 0}}, STATUS_SUCCESS, 7},
        {0, {{3, NODE_KIND_INPUT_TERMINAL, true, 2}, {4, NODE_KIND_OUTPUT_TERMINAL, true, 0}}, STATUS_NOT_FOUND, 99},
        {0, {{3, NODE_KIND_INPUT_TERMINAL, false, 0}}, STATUS_NOT_FOUND, 99},
        {1, {{3, NODE_KIND_INPUT_TERMINAL, true, 0}, {9, NODE_KIND_OUTPUT_TERMINAL, true, 0}}, STATUS_SUCCESS, 9},
    };
    for (const Case& c : cases) {
        // The fixture's render engine is replaced by a fresh one for each case, so Make(0) builds
        // on this case's units.
        hal->engines[0]->Release();
        hal->engines.clear();
        FakeEngine* e = AddEngine(c.capture, u"X");
        e->formats = {EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 16, 16)};
        for (const Unit& u : c.units) {
            auto* unit = new (NonPagedPoolNx, FAKE_TAG) FakeUnit(u.id, u.kind, u.terminal, u.endpointKind);
            unit->AddRef();
            e->units.push_back(unit);
        }
        ASSERT_EQ(Make(0), STATUS_SUCCESS);
        ISubdeviceInfo* info = nullptr;
        wave->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID*>(&info));
        // 99 marks a value left untouched. For this miniport the value returned is the unit id
        // itself, not a pin index.
        ULONG pin = 99;
        EXPECT_EQ(info->FindBridgePin(&pin), c.status);
        EXPECT_EQ(pin, c.pin);
        info->Release();
        miniport->Release();
        miniport = nullptr;
    }
}

TEST_F(WaveMiniport, AnswersThePrivateProperties)
{
    // The HP engine (index 2) has only a mono format. The render engine (index 0) gets two DSP
    // units that answer STATUS_NOT_IMPLEMENTED and STATUS_SUCCESS, in that order.
    FakeEngine* capture = AddEngine(1, u"Mic01");
    capture->formats = {EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 1, 48000, 16, 16)};
    FakeEngine* second = AddEngine(0, u"HP01");
    second->formats = capture->formats;
    for (NTSTATUS answer : {STATUS_NOT_IMPLEMENTED, STATUS_SUCCESS}) {
        auto* u = new (NonPagedPoolNx, FAKE_TAG) FakeDspUnit(answer);
        u->AddRef();
        render->dspUnits.push_back(u);
    }
    ASSERT_EQ(Make(2), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    wave->GetDescription(&d);
    const PCPROPERTY_ITEM* items = d->AutomationTable->Properties;

    // Builds a request for one item, taking the verb from the item's own flags and using the given
    // value buffer and size.
    auto request = [&](const PCPROPERTY_ITEM& item, PVOID value, ULONG size) {
        PCPROPERTY_REQUEST r{};
        r.MajorTarget = wave;
        r.PropertyItem = &item;
        r.Verb = item.Flags;
        r.Value = value;
        r.ValueSize = size;
        return r;
    };
    HalCapabilities caps{};
    // The capabilities item refuses 31 bytes. With 64 bytes it succeeds and trims ValueSize to the
    // 32 bytes it wrote.
    PCPROPERTY_REQUEST r = request(items[0], &caps, 31);
    EXPECT_EQ(items[0].Handler(&r), STATUS_INVALID_DEVICE_REQUEST);
    r = request(items[0], &caps, 64);
    EXPECT_EQ(items[0].Handler(&r), STATUS_SUCCESS);
    EXPECT_EQ(r.ValueSize, 32u);
    EXPECT_EQ(caps.FeatureMask, 0x102u) << "the capabilities of this miniport's engine";

    WAVEFORMATEXTENSIBLE f = EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 16, 16);
    r = request(items[1], &f, 39);
    EXPECT_EQ(items[1].Handler(&r), STATUS_INVALID_PARAMETER);
    // The handler reads the format through Value, so changing f after building r changes what the
    // same request asks for.
    r = request(items[1], &f, 40);
    EXPECT_EQ(items[1].Handler(&r), STATUS_NOT_SUPPORTED) << "the HP engine has only mono";
    f.Format.nChannels = 1;
    EXPECT_EQ(items[1].Handler(&r), STATUS_SUCCESS);

    // The DSP item needs at least one byte. The byte goes to every DSP unit of engine 0, even
    // though this miniport belongs to engine 2.
    BYTE dsp = 0x5A;
    r = request(items[2], &dsp, 0);
    EXPECT_EQ(items[2].Handler(&r), STATUS_INVALID_PARAMETER);
    r = request(items[2], &dsp, 1);
    EXPECT_EQ(items[2].Handler(&r), STATUS_SUCCESS) << "the last unit's answer, of the first render engine";
    EXPECT_EQ(render->dspUnits[0]->bytes, std::vector<BYTE>{0x5A});
    EXPECT_EQ(render->dspUnits[1]->bytes, std::vector<BYTE>{0x5A});

    // A handler reached for another item refuses.
    r = request(items[1], &dsp, 1);
    // Each handler checks the request's PropertyItem, so the DSP handler refuses a request built
    // for the format item.
    EXPECT_EQ(items[2].Handler(&r), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WaveMiniport, DestructorWaitsUnderTheDeviceMutexForTheLastStream)
{
    ASSERT_EQ(Make(0), STATUS_SUCCESS);
    // Two opens and one close leave one stream counted as open, which the destructor has to wait
    // for.
    miniport->StreamOpened();
    miniport->StreamOpened();
    miniport->StreamClosed();

    std::atomic<bool> gone{false};
    // Release runs on another thread because the destructor blocks while a stream is open.
    std::thread releaser = kernel->StartThread([&] {
        miniport->Release();
        gone = true;
    });
    kernel->Sleep(100);
    EXPECT_FALSE(gone) << "one stream is still open";
    LARGE_INTEGER zero{};
    // A zero timeout makes this a poll: STATUS_TIMEOUT means the blocked destructor is holding the
    // device mutex.
    EXPECT_EQ(KeWaitForSingleObject(hal->DeviceMutex(), Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
        << "it waits holding the device mutex";
    miniport->StreamClosed();
    // Closing the last stream lets the destructor finish within the 100 given to WaitFor.
    EXPECT_TRUE(kernel->WaitFor([&] { return gone.load(); }, 100));
    releaser.join();
    miniport = nullptr;
    // With the destructor done the mutex is free; taking it here must be matched by the
    // KeReleaseMutex that follows.
    ASSERT_EQ(KeWaitForSingleObject(hal->DeviceMutex(), Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeReleaseMutex(hal->DeviceMutex(), FALSE);
}
