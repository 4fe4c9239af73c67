// CMiniportWaveCyclicStream against a double of the USB stream: creation through the miniport, the client
// registration on the way to RUN and back, the render lead, packets, completions and the size ring, the
// interpolated position on render and capture, other owners, and the DMA channel's bounds.
#include <gtest/gtest.h>

#include <numeric>

#include "filters/miniport_wave_cyclic.h"
#include "filters/miniport_wave_cyclic_stream.h"
#include "platform/host/verifier.h"
#include "platform/host/wave_port.h"
#include "support/kernel_fixture.h"
#include "usb_stream_double.h"

using namespace wave_fakes;

namespace {

// Fixture holding one fake HAL, one USB stream double, the miniport and at most one open stream
// with its DMA channel and service group; the miniport is built lazily by Open or MakeMiniport,
// and TearDown unwinds in reverse order.
class WaveStream : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The HAL is reference counted; this AddRef is matched by the Release in TearDown.
        hal = new (NonPagedPoolNx, FAKE_TAG) FakeHal();
        hal->AddRef();
    }
    void TearDown() override
    {
        // The stream with its channel and group goes before the miniport, and the miniport goes
        // before the HAL its Init was given.
        Close();
        if (wave != nullptr) {
            wave->Release();
        }
        hal->Release();
        KernelTest::TearDown();
    }
    // A miniport over one endpoint (render or capture) with 8-bit, 16-bit and 44.1 kHz PCM formats.
    void MakeMiniport(ULONG capture)
    {
        usb = new (NonPagedPoolNx, FAKE_TAG) UsbStreamDouble(capture);
        // The test's own reference; the HAL's engine list holds the same pointer.
        usb->AddRef();
        // The 96 kHz 24-bit entry is the format a higher-priority client takes in a later test,
        // and 32 kHz is absent so that Open with it fails.
        usb->formats = {EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 48000, 16, 16),
                        EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 44100, 16, 16),
                        EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 1, 48000, 8, 8),
                        EngineFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 96000, 24, 24)};
        hal->engines.push_back(usb);
        PUNKNOWN unknown = nullptr;
        // Creation yields an IUnknown; the miniport interface is queried from it and the IUnknown
        // reference dropped, leaving wave with the test's only reference.
        ASSERT_EQ(CreateMiniportWaveCyclic(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx, 0), STATUS_SUCCESS);
        unknown->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&wave));
        unknown->Release();
        // The concrete class gives access to IsStreamPresent.
        miniport = static_cast<CMiniportWaveCyclic*>(wave);
        PPORTWAVECYCLIC wavePort = NewWavePort();
        // Init gets the HAL that already lists the double; the port reference is dropped right
        // after.
        ASSERT_EQ(wave->Init(static_cast<IAudioHal*>(hal), nullptr, wavePort), STATUS_SUCCESS);
        wavePort->Release();
    }
    NTSTATUS Open(std::vector<UCHAR> format, ULONG capture = 0)
    {
        // The miniport is built on the first Open only, so the capture flag picks the endpoint
        // direction only then; later Opens reuse it.
        if (wave == nullptr) {
            MakeMiniport(capture);
        }
        // The format vector lives for the whole call; NewStream fills stream, dma and group.
        return wave->NewStream(&stream, nullptr, NonPagedPoolNx, 0, static_cast<BOOLEAN>(capture),
                               reinterpret_cast<KSDATAFORMAT*>(format.data()), &dma, &group);
    }
    CMiniportWaveCyclicStream* Stream() { return static_cast<CMiniportWaveCyclicStream*>(stream); }
    void Close()
    {
        // Nulling stream makes a second Close, as from TearDown after a test's own Close, do
        // nothing.
        if (stream != nullptr) {
            // Group and channel are released before the stream itself.
            group->Release();
            dma->Release();
            stream->Release();
            stream = nullptr;
        }
    }
    void Run()
    {
        // Each state is entered in turn from STOP; an ASSERT failure returns from this helper
        // only, not from the calling test.
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
        }
    }
    ULONG Position()
    {
        ULONG p = 0;
        // EXPECT rather than ASSERT, so a failing call yields 0 and the test goes on.
        EXPECT_EQ(stream->GetPosition(&p), STATUS_SUCCESS);
        return p;
    }
    // The cyclic buffer as the port sees it, at the channel's system address.
    PUCHAR Buffer() { return static_cast<PUCHAR>(dma->SystemAddress()); }

    FakeHal* hal = nullptr;
    UsbStreamDouble* usb = nullptr;
    IMiniportWaveCyclic* wave = nullptr;
    CMiniportWaveCyclic* miniport = nullptr;
    IMiniportWaveCyclicStream* stream = nullptr;
    IDmaChannel* dma = nullptr;
    IServiceGroup* group = nullptr;
};

}  // namespace

TEST_F(WaveStream, IsMadeOneAtATimeWithItsOwnBufferAndLetsTheMiniportGo)
{
    // 16-bit stereo at 48 kHz is 192000 bytes per second, so 50 ms is 9600 bytes.
    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_SUCCESS);
    EXPECT_EQ(dma->AllocatedBufferSize(), 9600u) << "50 ms of the pin's format";
    EXPECT_EQ(dma->BufferSize(), 9600u);
    EXPECT_EQ(dma->MaximumBufferSize(), 307200u);
    // The buffer reports no physical address and no adapter object.
    EXPECT_EQ(dma->PhysicalAddress().QuadPart, 0);
    EXPECT_EQ(dma->GetAdapterObject(), nullptr);
    EXPECT_NE(group, nullptr);
    EXPECT_EQ(Stream()->GetState(), KSSTATE_STOP);
    // 40 bytes cover a WAVEFORMATEXTENSIBLE: a new stream's device format is its stream format.
    EXPECT_EQ(std::memcmp(&Stream()->GetDeviceFormat(), &Stream()->GetStreamFormat(), 40), 0);
    ASSERT_NE(Stream()->GetConverter(), nullptr);

    IDrmAudioStream* drm = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<PVOID*>(&drm)), STATUS_SUCCESS);
    // The content id reaches the USB stream double unchanged.
    EXPECT_EQ(drm->SetContentId(7, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(usb->forwarded, std::vector<ULONG>{7});
    drm->Release();
    // Points at itself so the check below proves the failing QueryInterface clears the out
    // pointer.
    PVOID other = &other;
    EXPECT_EQ(stream->QueryInterface(IID_IServiceGroup, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);

    IMiniportWaveCyclicStream* second = nullptr;
    IDmaChannel* secondDma = nullptr;
    IServiceGroup* secondGroup = nullptr;
    std::vector<UCHAR> format = KsPinFormat(2, 48000, 16);
    // With one stream open, a second NewStream on the same miniport is refused.
    EXPECT_EQ(wave->NewStream(&second, nullptr, NonPagedPoolNx, 0, FALSE,
                              reinterpret_cast<KSDATAFORMAT*>(format.data()), &secondDma, &secondGroup),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(miniport->IsStreamPresent(), 0u);
    Close();
    EXPECT_EQ(miniport->IsStreamPresent(), 0u);
    // With the last stream gone the miniport's destructor does not wait.
    EXPECT_EQ(Open(KsPinFormat(1, 48000, 8)), STATUS_SUCCESS);
    Close();
}

TEST_F(WaveStream, AFailedInitGivesBackWhatItTookOnce)
{
    MakeMiniport(0);
    // Each tag's allocation fails once; after each failure no stream is handed out and the
    // miniport counts none.
    for (ULONG tag : {STREAM_CONVERTER_TAG, WAVE_BUFFER_TAG}) {
        platform::verifier::FailTag(tag);
        EXPECT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_INSUFFICIENT_RESOURCES);
        // Faults are cleared before the checks so nothing later in the loop fails by accident.
        platform::verifier::ClearFaults();
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(miniport->IsStreamPresent(), 0u);
    }
    EXPECT_EQ(Open(KsPinFormat(2, 32000, 16)), STATUS_INVALID_PARAMETER) << "a format the endpoint lacks";
    // Succeeds only if the failed Opens left no stream counted, since an open stream makes
    // NewStream fail.
    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_SUCCESS) << "nothing of the failures stayed counted";
}

TEST_F(WaveStream, RegistersOnTheWayToRunAndLeavesOnTheWayBack)
{
    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_SUCCESS);
    // Run passes through ACQUIRE and PAUSE; the double's log shows register, open and run all came
    // on the way to RUN.
    Run();
    EXPECT_EQ(usb->log, (std::vector<std::string>{"register 3 5x3", "open", "run 102"}));
    // 48000 Hz × 2 channels × 2 bytes = 192000 bytes per second in the registered client's format.
    EXPECT_EQ(usb->client->Format.Format.nAvgBytesPerSec, 192000u);
    usb->log.clear();
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(usb->log.empty()) << "already running";
    std::vector<UCHAR> format = KsPinFormat(2, 44100, 16);
    // A format change is refused while running.
    EXPECT_EQ(stream->SetFormat(reinterpret_cast<KSDATAFORMAT*>(format.data())), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    // Stepping down to PAUSE undoes the three calls in reverse order.
    EXPECT_EQ(usb->log, (std::vector<std::string>{"stop", "close", "unregister"}));
    EXPECT_EQ(stream->SetFormat(reinterpret_cast<KSDATAFORMAT*>(format.data())), STATUS_SUCCESS);
    // 44100 Hz × 4 bytes × 50 ms = 8820 bytes: the allocated size follows the new format.
    EXPECT_EQ(dma->AllocatedBufferSize(), 8820u);

    // A failing client call is undone step by step; the stream stays paused.
    struct Case {
        // Pointer to the double's member that, when set to an error, makes that call fail.
        NTSTATUS UsbStreamDouble::*fail;
        std::vector<std::string> calls;
    };
    // Each case lists the calls made up to the failing one, followed by the undoing calls in
    // reverse.
    const Case cases[] = {
        {&UsbStreamDouble::failRegister, {"register 3 5x3"}},
        {&UsbStreamDouble::failOpen, {"register 3 5x3", "open", "unregister"}},
        {&UsbStreamDouble::failRun, {"register 3 5x3", "open", "run 102", "close", "unregister"}},
    };
    for (const Case& c : cases) {
        usb->log.clear();
        // Sets the named member through the pointer; it is reset below so the next case starts
        // from a working double.
        usb->*c.fail = STATUS_DEVICE_DATA_ERROR;
        EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(usb->log, c.calls);
        EXPECT_EQ(Stream()->GetState(), KSSTATE_PAUSE);
        usb->*c.fail = STATUS_SUCCESS;
    }

    // Released while running, the stream steps down and leaves the USB stream first.
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    usb->log.clear();
    Close();
    // Close from RUN produces the same stop, close, unregister as stepping to PAUSE.
    EXPECT_EQ(usb->log, (std::vector<std::string>{"stop", "close", "unregister"}));
}

TEST_F(WaveStream, RenderLeadPacketsAndTheSizeRing)
{
    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_SUCCESS);
    // After Run the copy offset sits 48 frames × 4 bytes × 5 ms × 3 transfers = 2880 bytes before
    // the end, at 6720.
    Run();
    // The owner's format message of RunClient: 5 ms x 3 transfers are read from the buffer's end.
    EXPECT_EQ(Stream()->GetCopyOffset(), 9600u - 48 * 4 * 5 * 3);

    // Each byte holds the low byte of its own offset, so a copied byte tells where it came from.
    std::iota(Buffer(), Buffer() + 9600, 0);
    StreamClient* me = usb->client.get();
    // Three packets of different sizes, so entries of the size ring can be told apart.
    std::vector<UCHAR> packets[3] = {std::vector<UCHAR>(960), std::vector<UCHAR>(964), std::vector<UCHAR>(956)};
    for (auto& p : packets) {
        usb->Packet(me, STREAM_ENGINE_MSG_RENDER, p.data(), static_cast<ULONG>(p.size()));
        // The first packet stays unfinished, so the size reported is its 960 each time.
        EXPECT_EQ(Stream()->GetInFlightSize(), 960u) << "the oldest transfer in flight";
    }
    // 6720 truncated to a byte: the value stored at offset 6720.
    EXPECT_EQ(packets[0][0], static_cast<UCHAR>(6720));
    EXPECT_EQ(packets[2][956 - 1], static_cast<UCHAR>(6720 + 960 + 964 + 955)) << "copied across the end";
    // 6720 + 960 + 964 + 956 = 9600, which wraps to 0.
    EXPECT_EQ(Stream()->GetCopyOffset(), (6720u + 960 + 964 + 956) % 9600);

    // Each completion removes the oldest size from the ring: 960 goes out and 964 becomes the
    // oldest.
    usb->Done(me, 960);
    EXPECT_EQ(Stream()->GetInFlightSize(), 964u);
    EXPECT_EQ(Position(), 960u);
    usb->Done(me, 964);
    usb->Done(me, 956);
    EXPECT_EQ(Stream()->GetInFlightSize(), 0u) << "nothing is left in flight";
    kernel->Sleep(3);
    // 960 + 964 + 956 = 2880; with nothing in flight, 3 ms of sleep adds nothing.
    EXPECT_EQ(Position(), 2880u) << "no interpolation past the data really moved";

    // A packet as large as the buffer is dropped.
    std::vector<UCHAR> huge(9600, 0xEE);
    // 9600 bytes is the whole buffer; nothing is copied into the packet and nothing is counted in
    // flight.
    usb->Packet(me, STREAM_ENGINE_MSG_RENDER, huge.data(), 9600);
    EXPECT_EQ(huge[0], 0xEE);
    EXPECT_EQ(Stream()->GetInFlightSize(), 0u);
}

TEST_F(WaveStream, RenderPositionIsInterpolatedUpToTheTransferInFlight)
{
    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_SUCCESS);
    Run();
    StreamClient* me = usb->client.get();
    std::vector<UCHAR> packet(960);
    // Two transfers go out and the first completes, leaving 960 bytes in flight.
    usb->Packet(me, STREAM_ENGINE_MSG_RENDER, packet.data(), 960);
    usb->Packet(me, STREAM_ENGINE_MSG_RENDER, packet.data(), 960);
    usb->Done(me, 960);
    EXPECT_EQ(Position(), 960u);
    kernel->Sleep(2);
    // 2 ms at 192 bytes per ms adds 384 bytes.
    EXPECT_EQ(Position(), 960u + 384);
    kernel->Sleep(8);
    // 10 ms would add 1920 bytes, but interpolation stops at the 960 bytes in flight.
    EXPECT_EQ(Position(), 960u + 960) << "capped at the transfer in flight";
    ULONG before = Position();
    EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(Position(), 960u) << "paused: the position of the finished transfers";
    EXPECT_LE(Position(), before);
    EXPECT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // ACQUIRE resets the position to 0.
    EXPECT_EQ(Position(), 0u);
}

TEST_F(WaveStream, CapturePositionTrailsTheLastTransferAndDataLandsAtTheCopyOffset)
{
    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16), 1), STATUS_SUCCESS);
    Run();
    EXPECT_EQ(Stream()->GetCopyOffset(), 0u);
    StreamClient* me = usb->client.get();
    std::vector<UCHAR> data(960);
    // Each block is filled with its number, 1 to 11; ten blocks fill the 9600 bytes and the
    // eleventh lands at offset 0.
    for (int i = 0; i < 11; ++i) {
        std::fill(data.begin(), data.end(), static_cast<UCHAR>(i + 1));
        usb->Packet(me, STREAM_ENGINE_MSG_CAPTURE, data.data(), 960);
        usb->Done(me, 960);
    }
    EXPECT_EQ(Buffer()[0], 11) << "the eleventh block wrapped to the start";
    EXPECT_EQ(Buffer()[9599], 10);
    // 11 × 960 = 10560, which is 960 past the wrap; the last transfer's 960 bytes are not yet
    // counted, leaving 0.
    EXPECT_EQ(Position(), 960u - 960u) << "the last transfer is still being handed over";
    kernel->Sleep(2);
    // 2 ms at 192 bytes per ms.
    EXPECT_EQ(Position(), 384u);
    kernel->Sleep(10);
    // Capped at the 960 bytes of the last transfer.
    EXPECT_EQ(Position(), 960u);
}

TEST_F(WaveStream, AnotherOwnerAtAnotherRateOrTheSameRate)
{
    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_SUCCESS);
    Run();
    // A higher-priority client owns the stream at 96 kHz 24-bit: 576000 bytes per second.
    StreamClient asio{};
    // 96000 Hz × 2 channels × 3 bytes = 576000 bytes per second.
    asio.Priority = STREAM_CLIENT_PRIORITY_ASIO;
    asio.Format = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 96000, 24, 24);
    asio.MsPerTransfer = 1;
    asio.Transfers = 4;
    usb->Format(&asio, 1 | STREAM_FORMAT_CHANGED, 4);
    EXPECT_EQ(Stream()->GetDeviceFormat().Format.nAvgBytesPerSec, 576000u);
    // The converter's input now takes the owner's rate.
    EXPECT_EQ(Stream()->GetConverter()->GetInFormat().Format.nSamplesPerSec, 96000u);
    const ULONG offset = Stream()->GetCopyOffset();
    // 576 bytes is 1 ms at 576000 bytes per second.
    std::vector<UCHAR> packet(576, 0x55);
    std::memset(Buffer(), 0x11, 9600);
    for (int i = 0; i < 10; ++i) {
        usb->Packet(&asio, STREAM_ENGINE_MSG_RENDER, packet.data(), 576);
        usb->Done(&asio, 576);
    }
    // The packet keeps its fill, so nothing from the stream's buffer was read into it.
    EXPECT_EQ(packet[0], 0x55) << "nothing copied";
    EXPECT_EQ(Stream()->GetCopyOffset(), offset);
    // Ten packets of 1 ms each: 10 ms × 192 bytes per ms = 1920.
    EXPECT_EQ(Position(), 1920u) << "10 ms at the stream's own byte rate";

    // The same byte rate with another owner: nothing copied, the copy offset still moves.
    StreamClient other = asio;
    // The stream's own format, so the byte rate is the same.
    other.Format = Stream()->GetStreamFormat();
    usb->Format(&other, 5 | STREAM_FORMAT_CHANGED, 3);
    const ULONG lead = Stream()->GetCopyOffset();
    std::vector<UCHAR> same(960, 0x55);
    usb->Packet(&other, STREAM_ENGINE_MSG_RENDER, same.data(), 960);
    EXPECT_EQ(same[0], 0x55);
    // The offset moves by the packet's 960 bytes even though none are copied.
    EXPECT_EQ(Stream()->GetCopyOffset(), (lead + 960) % 9600);
}

TEST_F(WaveStream, FormatTimingAndBufferEdges)
{
    // 44100 Hz × 4 bytes = 176400 bytes per second.
    ASSERT_EQ(Open(KsPinFormat(2, 44100, 16)), STATUS_SUCCESS);
    ULONG framing = 0;
    // A request for 3 ms comes back as 10 ms, and the framing is 10 ms of data: 176400 × 0.01 =
    // 1764 bytes.
    EXPECT_EQ(stream->SetNotificationFreq(3, &framing), 10u);
    EXPECT_EQ(framing, 1764u);
    Close();

    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_SUCCESS);
    LONGLONG position = 48000;
    EXPECT_EQ(stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
    // 48000 bytes at 192000 bytes per second is 0.25 s, which is 2,500,000 in 100-ns units.
    EXPECT_EQ(position, 2500000);

    // Shrinks the usable part to 4800 bytes; the allocation stays 9600.
    dma->SetBufferSize(4800);
    dma->SetBufferSize(9601);
    EXPECT_EQ(dma->BufferSize(), 4800u) << "larger than allocated: ignored";

    // CopyTo and CopyFrom only inside the buffer size, as the port calls them at DISPATCH_LEVEL.
    UCHAR bytes[16];
    std::memset(bytes, 0xAB, sizeof bytes);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Fits exactly, covering offsets 4784 to 4799.
    dma->CopyTo(Buffer() + 4800 - 16, bytes, 16);
    // Would run 8 bytes past the buffer size, so it is dropped.
    dma->CopyTo(Buffer() + 4800 - 8, bytes, 16);
    // Starts before the buffer, so it is dropped.
    dma->CopyTo(Buffer() - 1, bytes, 16);
    UCHAR out[16] = {};
    // Reads back the 16 bytes the first CopyTo wrote.
    dma->CopyFrom(out, Buffer() + 4800 - 16, 16);
    KeLowerIrql(old);
    EXPECT_EQ(out[15], 0xAB);
    // Offset 4783, just before the first copy, and offset 4800, just past the buffer size, keep
    // their zero.
    EXPECT_EQ(Buffer()[4800 - 17], 0);
    EXPECT_EQ(Buffer()[4800], 0);

    stream->Silence(Buffer() + 4784, 16);
    // 16-bit silence is zero, overwriting the 0xAB the first CopyTo left there.
    EXPECT_EQ(Buffer()[4790], 0);
    Close();

    ASSERT_EQ(Open(KsPinFormat(1, 48000, 8)), STATUS_SUCCESS);
    // 8-bit PCM is unsigned, so its silence is 0x80.
    stream->Silence(Buffer(), 8);
    // Starting 4 bytes before the end with a length of 8 runs past the allocation.
    stream->Silence(Buffer() + dma->AllocatedBufferSize() - 4, 8);
    EXPECT_EQ(Buffer()[7], 0x80);
    EXPECT_EQ(Buffer()[dma->AllocatedBufferSize() - 1], 0) << "past the end: ignored";
}

TEST_F(WaveStream, PositionNeverRunsBackwardsWhenTheUsbStreamChangesOwner)
{
    ASSERT_EQ(Open(KsPinFormat(2, 48000, 16)), STATUS_SUCCESS);
    Run();
    StreamClient* me = usb->client.get();
    std::vector<UCHAR> packet(960);
    // Four transfers of 960 go out; two complete below.
    for (int i = 0; i < 4; ++i) {
        usb->Packet(me, STREAM_ENGINE_MSG_RENDER, packet.data(), 960);
    }
    usb->Done(me, 960);
    usb->Done(me, 960);
    kernel->Sleep(2);
    const ULONG before = Position();
    // 2 × 960 = 1920 finished, plus 2 ms × 192 = 384 interpolated.
    EXPECT_EQ(before, 1920u + 384);

    // A higher client takes the stream at the same byte rate, and later hands it back: each hand-over is a
    // format message with the changed bit, and the position goes on from the last one the port saw.
    StreamClient asio{};
    asio.Priority = STREAM_CLIENT_PRIORITY_ASIO;
    asio.Format = Stream()->GetStreamFormat();
    // The hand-over keeps the interpolated value rather than falling back to the 1920 of the
    // finished transfers.
    usb->Format(&asio, 2 | STREAM_FORMAT_CHANGED, 4);
    EXPECT_EQ(Position(), before);
    usb->Packet(&asio, STREAM_ENGINE_MSG_RENDER, packet.data(), 384);
    usb->Done(&asio, 384);
    // 384 bytes at the stream's own byte rate add 384 to the position.
    EXPECT_EQ(Position(), before + 384);
    kernel->Sleep(5);
    const ULONG handBack = Position();
    // Handing back to the stream's own client derives the 2880-byte lead again from the kept
    // position, wrapped into the 9600-byte buffer.
    usb->Format(me, 5 | STREAM_FORMAT_CHANGED, 3);
    EXPECT_EQ(Position(), handBack);
    // The first packets of the new run are read from before the position, as at the start.
    EXPECT_EQ(Stream()->GetCopyOffset(), (handBack + 9600 - 48 * 4 * 5 * 3) % 9600);
    usb->Packet(me, STREAM_ENGINE_MSG_RENDER, packet.data(), 960);
    usb->Done(me, 960);
    // The first completion after the hand-back adds its 960 bytes, wrapped.
    EXPECT_EQ(Position(), (handBack + 960) % 9600);
}
