// The clients of a USB stream: priorities, the hand-over between the wave stream and the ASIO service, the
// format messages, and the records' lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/verifier.h"
#include "stream/usb_audio_stream.h"
#include "stream_doubles.h"
#include "support/kernel_fixture.h"

namespace {

constexpr ULONG kCurrentFrame = 100;

// A stream whose open, close, run and stop only change the state and log, and can be made to fail.
class TestStream : public CUsbAudioStream {
public:
    // The two NULL-free constructor arguments are passed as they stand; Init and AddFormat in the
    // fixture finish the set-up.
    TestStream() : CUsbAudioStream(NULL, 1, 9) {}
    // Logs the client's priority, so "Open 5" and "Open 3" in a test's log tell which client the
    // stream was opened for.
    NTSTATUS Open(StreamClient* client, ULONG* frame) override
    {
        log.push_back("Open " + std::to_string(client->Priority));
        // A second Open without a Close is refused, so a test catches any path that opens a stream
        // that is already open or running.
        if (m_StreamState != 0) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // failOpen counts the opens down: set to 1, the very next Open fails and the counter is
        // left at 0. In the failed re-opening test, "Open 5" fails and the following "Open 3"
        // succeeds.
        if (failOpen > 0 && --failOpen == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        // The double's states are 0 closed, 1 open and 2 running; Close, Run and Stop each accept
        // exactly one of them.
        m_StreamState = 1;
        *frame = kCurrentFrame;
        return STATUS_SUCCESS;
    }
    NTSTATUS Close() override
    {
        log.push_back("Close");
        if (m_StreamState != 1) {
            return STATUS_INVALID_PARAMETER;
        }
        m_StreamState = 0;
        return STATUS_SUCCESS;
    }
    // The second argument is ignored; only the start frame is logged.
    NTSTATUS Run(ULONG startFrame, BOOLEAN) override
    {
        log.push_back("Run " + std::to_string(startFrame));
        // failRun makes an open stream's Run fail without changing the state, leaving the stream
        // open (state 1).
        if (m_StreamState != 1 || failRun) {
            return STATUS_UNSUCCESSFUL;
        }
        m_StreamState = 2;
        return STATUS_SUCCESS;
    }
    NTSTATUS Stop() override
    {
        log.push_back("Stop");
        if (m_StreamState != 2) {
            return STATUS_UNSUCCESSFUL;
        }
        m_StreamState = 1;
        return STATUS_SUCCESS;
    }
    // failWorker lets Init fail at its worker thread.
    NTSTATUS CreateWorkerThread() override { return failWorker ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS; }
    // No worker thread ever exists here, so any call to stop one flags the test; a failed Init
    // must not reach it.
    void StopWorkerThread() override { ADD_FAILURE() << "no worker was created"; }

    // Read by the tests to check whether the stream ended closed, open or running.
    ULONG State() const { return m_StreamState; }
    // The format the stream is currently set to, compared by sample rate to tell whose format won.
    const WAVEFORMATEXTENSIBLE& Current() const { return m_CurrentWaveFormat; }

    std::vector<std::string> log;
    int failOpen = 0;  // the n-th Open from now fails
    bool failRun = false;
    bool failWorker = false;
};

// A client as the wave stream or the ASIO service is one: its record and the messages it heard.
struct Client {
    // One received message, reduced to its owner, its type and the format's timing fields.
    struct Heard {
        StreamClient* owner;
        ULONG type, ms, transfers;
    };
    // The callback registered with RegisterClient: the context is the Client itself, argument1 the
    // engine's message; the third argument is unused.
    static void OnMessage(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<Client*>(context);
        auto* m = static_cast<StreamEngineMessage*>(argument1);
        // ms keeps the message's raw MsPerTransfer, including any STREAM_FORMAT_CHANGED bit, so
        // tests compare it with the flag or-ed in.
        self->heard.push_back({m->Owner, m->Type, m->Format.MsPerTransfer, m->Format.Transfers});
    }
    // Filled by RegisterClient; null means not registered, and TearDown skips the client.
    StreamClient* record = nullptr;
    std::vector<Heard> heard;
    // The handle every client call takes; valid only after a successful registration, since record
    // is dereferenced.
    PVOID Handle() const { return record->Registration; }
};

// Builds an extensible PCM format with a stereo mask. For Pcm(2, 48000, 16): block align 2 * 16 /
// 8 = 4 and 48000 * 4 = 192000 bytes per second.
WAVEFORMATEXTENSIBLE Pcm(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    // 22 is the size of the extensible part that follows WAVEFORMATEX.
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

class StreamClientsTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // Held releases the stream at the end of the fixture; the extra AddRef is the reference
        // that release gives back.
        stream.p = new (NonPagedPoolNx, TEST_TAG) TestStream();
        stream->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, stream->Init(0, nullptr));
        // The two formats the stream can serve; a client asking for any other format (six
        // channels, say) is refused with STATUS_NO_MATCH.
        const WAVEFORMATEXTENSIBLE formats[] = {Pcm(2, 48000, 16), Pcm(2, 96000, 24)};
        for (UCHAR i = 0; i < 2; ++i) {
            // The second argument counts from 1, one per format in the order added.
            ASSERT_EQ(STATUS_SUCCESS, stream->AddFormat(&formats[i], static_cast<UCHAR>(i + 1)));
        }
    }
    void TearDown() override
    {
        for (Client* c : {&wave, &asio}) {
            if (c->record != nullptr) {
                // Stop and Close may fail for a client that is not running or not open, so their
                // status is ignored; only the unregistration must succeed.
                stream->StopClient(c->Handle(), NULL);
                stream->CloseClient(c->Handle());
                EXPECT_EQ(STATUS_SUCCESS, stream->UnregisterClient(c->Handle()));
            }
        }
        // Released before KernelTest::TearDown, so the stream is gone before the kernel fixture is
        // torn down.
        stream.reset();
        KernelTest::TearDown();
    }

    // The format is taken by value, so whatever RegisterClient writes back into it never reaches
    // the caller.
    void Register(Client& c, ULONG priority, WAVEFORMATEXTENSIBLE format, ULONG ms, ULONG transfers)
    {
        ASSERT_EQ(STATUS_SUCCESS, stream->RegisterClient(priority, &format, ms, transfers, Client::OnMessage, &c,
                                                         &c.record));
    }
    // The wave stream's road: register, open, run at the handed-out frame + 2.
    void StartWave()
    {
        // Priority, 5 ms per transfer and 3 transfers; OpenClient is expected to return those 5 ms
        // because the wave client is the only one.
        Register(wave, STREAM_CLIENT_PRIORITY_WAVE, Pcm(2, 48000, 16), 5, 3);
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(STATUS_SUCCESS, stream->OpenClient(wave.Handle(), &ms, &frame));
        EXPECT_EQ(5u, ms);
        EXPECT_EQ(kCurrentFrame, frame);
        ASSERT_EQ(STATUS_SUCCESS, stream->RunClient(wave.Handle(), frame + 2, &ms, NULL));
        // The log and the messages are cleared so a test sees only what its own steps cause.
        stream->log.clear();
        wave.heard.clear();
    }

    Held<TestStream> stream;
    Client wave, asio;
};

TEST_F(StreamClientsTest, HigherClientTakesTheStreamWithAFormatChange)
{
    // The wave client runs first; ASIO, with the higher priority, takes over when it opens.
    StartWave();
    Register(asio, STREAM_CLIENT_PRIORITY_ASIO, Pcm(2, 96000, 24), 1, 5);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(STATUS_SUCCESS, stream->OpenClient(asio.Handle(), &ms, &frame));
    // The handover stops and closes the wave client's stream, then opens it again for priority 5.
    EXPECT_EQ((std::vector<std::string>{"Stop", "Close", "Open 5"}), stream->log);
    EXPECT_EQ(1u, ms);
    // The stream switched to the ASIO client's 96000 Hz format on that open.
    EXPECT_EQ(96000u, stream->Current().Format.nSamplesPerSec);

    // Run at frame 100 + 5 is logged as "Run 105".
    ASSERT_EQ(STATUS_SUCCESS, stream->RunClient(asio.Handle(), frame + 5, &ms, NULL));
    EXPECT_EQ("Run 105", stream->log.back());
    ASSERT_EQ(1u, asio.heard.size());
    // Every client hears every message; each decides by the owner named in it.
    ASSERT_EQ(1u, wave.heard.size());
    EXPECT_EQ(asio.record, asio.heard[0].owner);
    EXPECT_EQ(STREAM_ENGINE_MSG_FORMAT, asio.heard[0].type);
    // The format-changed flag rides on the ms field together with ASIO's 1 ms per transfer.
    EXPECT_EQ(1u | STREAM_FORMAT_CHANGED, asio.heard[0].ms);
    EXPECT_EQ(5u, asio.heard[0].transfers);
}

TEST_F(StreamClientsTest, LowerClientRestartsWhenTheHigherOneStops)
{
    StartWave();
    Register(asio, STREAM_CLIENT_PRIORITY_ASIO, Pcm(2, 96000, 24), 1, 5);
    ULONG ms = 0, frame = 0;
    // The set-up steps here go unchecked; the earlier handover test asserts them.
    stream->OpenClient(asio.Handle(), &ms, &frame);
    stream->RunClient(asio.Handle(), frame + 5, &ms, NULL);
    stream->log.clear();
    wave.heard.clear();

    ASSERT_EQ(STATUS_SUCCESS, stream->StopClient(asio.Handle(), NULL));
    // Stopping the owner hands the stream back: it is stopped and closed, then opened for priority
    // 3 and run again at frame 105.
    EXPECT_EQ((std::vector<std::string>{"Stop", "Close", "Open 3", "Run 105"}), stream->log);
    ASSERT_EQ(1u, wave.heard.size());
    EXPECT_EQ(wave.record, wave.heard[0].owner);
    // The wave client is told that it owns the stream again and that the format changed back to
    // its own 5 ms and 3 transfers.
    EXPECT_EQ(5u | STREAM_FORMAT_CHANGED, wave.heard[0].ms);
    EXPECT_EQ(3u, wave.heard[0].transfers);
    EXPECT_EQ(48000u, stream->Current().Format.nSamplesPerSec);

    // The ASIO service closes while the wave stream runs on: nothing is reopened.
    stream->log.clear();
    ASSERT_EQ(STATUS_SUCCESS, stream->CloseClient(asio.Handle()));
    EXPECT_TRUE(stream->log.empty());
    // The wave client keeps running (state 2) after the ASIO client closes.
    EXPECT_EQ(2u, stream->State());
}

TEST_F(StreamClientsTest, LowerClientJoiningLearnsTheOwnersTimingWithoutRestart)
{
    // This time the higher client opens and runs first, with 2 ms and 4 transfers.
    Register(asio, STREAM_CLIENT_PRIORITY_ASIO, Pcm(2, 96000, 24), 2, 4);
    ULONG ms = 0, frame = 0;
    stream->OpenClient(asio.Handle(), &ms, &frame);
    stream->RunClient(asio.Handle(), frame + 5, &ms, NULL);
    Register(wave, STREAM_CLIENT_PRIORITY_WAVE, Pcm(2, 48000, 16), 5, 3);
    stream->log.clear();
    asio.heard.clear();
    // The lower client joins an already running stream instead of taking it over.
    ASSERT_EQ(STATUS_SUCCESS, stream->OpenClient(wave.Handle(), &ms, &frame));
    EXPECT_EQ(2u, ms);      // the open owner's timing
    EXPECT_EQ(0u, frame);   // not reopened
    ASSERT_EQ(STATUS_SUCCESS, stream->RunClient(wave.Handle(), frame + 2, &ms, NULL));
    // Neither the lower client's open nor its run touches the stream.
    EXPECT_TRUE(stream->log.empty());
    ASSERT_EQ(1u, wave.heard.size());
    // The message the joining client hears names the ASIO client as owner and carries that
    // client's 2 ms and 4 transfers, with no format-changed flag.
    EXPECT_EQ(asio.record, wave.heard[0].owner);
    EXPECT_EQ(2u, wave.heard[0].ms);
    EXPECT_EQ(4u, wave.heard[0].transfers);
    EXPECT_EQ(2u, ms);
}

TEST_F(StreamClientsTest, EqualPrioritiesAreRefusedAndTheClientCanStillUnregister)
{
    StartWave();
    Client second;
    // A second client with the same wave priority registers fine; only its open is refused.
    Register(second, STREAM_CLIENT_PRIORITY_WAVE, Pcm(2, 48000, 16), 5, 3);
    ULONG ms = 0, frame = 0;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->OpenClient(second.Handle(), &ms, &frame));
    EXPECT_TRUE(stream->log.empty());
    // Unregistered here because the fixture's TearDown knows only wave and asio.
    EXPECT_EQ(STATUS_SUCCESS, stream->UnregisterClient(second.Handle()));
    // An open client cannot unregister, and nothing changes.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->UnregisterClient(wave.Handle()));
    EXPECT_EQ(2u, stream->State());
    // A handle that no registration handed out is refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->RunClient(reinterpret_cast<PVOID>(1), 0, &ms, NULL));
}

// Closing needs no memory: with the pool exhausted a client still closes, its record and handle stay valid for
// the client's next calls, and it unregisters. A record freed under the client would leave it a dangling handle.
TEST_F(StreamClientsTest, ClosingSucceedsWithThePoolExhaustedAndTheClientCanUnregister)
{
    StartWave();
    ASSERT_EQ(STATUS_SUCCESS, stream->StopClient(wave.Handle(), NULL));
    // Every allocation with PTR_LIST_TAG fails until ClearFaults.
    platform::verifier::FailTag(PTR_LIST_TAG);
    EXPECT_EQ(STATUS_SUCCESS, stream->CloseClient(wave.Handle()));
    platform::verifier::ClearFaults();
    // The stream really closed (state 0) while the pool was failing.
    EXPECT_EQ(0u, stream->State());
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(STATUS_SUCCESS, stream->OpenClient(wave.Handle(), &ms, &frame)) << "the closed client opens again";
    // A second open of the same client is refused while it is already open.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->OpenClient(wave.Handle(), &ms, &frame)) << "but only once";
    EXPECT_EQ(STATUS_SUCCESS, stream->CloseClient(wave.Handle()));
    EXPECT_EQ(STATUS_SUCCESS, stream->UnregisterClient(wave.Handle()));
    // Already unregistered, so TearDown must not touch it again.
    wave.record = nullptr;
}

TEST_F(StreamClientsTest, RegistrationChecksItsArgumentsAndRewritesPlainPcm)
{
    // A plain WAVE_FORMAT_PCM record with a stray cbSize and no block align.
    WAVEFORMATEXTENSIBLE plain = {};
    plain.Format.wFormatTag = WAVE_FORMAT_PCM;
    plain.Format.nChannels = 2;
    plain.Format.nSamplesPerSec = 48000;
    plain.Format.wBitsPerSample = 16;
    plain.Format.cbSize = 22;
    StreamClient* record = nullptr;
    // Zero ms per transfer is refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->RegisterClient(3, &plain, 0, 3, Client::OnMessage, &wave, &record));
    // Eleven transfers are refused, where 3 and 5 are accepted elsewhere.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->RegisterClient(3, &plain, 5, 11, Client::OnMessage, &wave, &record));
    ASSERT_EQ(STATUS_SUCCESS, stream->RegisterClient(3, &plain, 5, 3, Client::OnMessage, &wave, &wave.record));
    // Accepting a plain PCM format rewrites the caller's record: the extension size becomes 0 and
    // the block align is filled in (2 * 16 / 8 = 4).
    EXPECT_EQ(0, plain.Format.cbSize);
    EXPECT_EQ(4, plain.Format.nBlockAlign);
    WAVEFORMATEXTENSIBLE other = Pcm(6, 48000, 16);
    // Six channels match none of the two formats the fixture added.
    EXPECT_EQ(STATUS_NO_MATCH, stream->RegisterClient(5, &other, 1, 5, Client::OnMessage, &asio, &record));
}

TEST_F(StreamClientsTest, ClosingARunningClientStopsItFirst)
{
    StartWave();
    ASSERT_EQ(STATUS_SUCCESS, stream->CloseClient(wave.Handle()));
    // CloseClient on a running client stops the stream itself before closing it.
    EXPECT_EQ((std::vector<std::string>{"Stop", "Close"}), stream->log);
    EXPECT_EQ(0u, stream->State());
    // After the close the client is no longer running, so stopping it is refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->StopClient(wave.Handle(), NULL));
    EXPECT_EQ(STATUS_SUCCESS, stream->UnregisterClient(wave.Handle()));
    wave.record = nullptr;
}

TEST_F(StreamClientsTest, FailedReopeningGivesTheStreamBackToTheRunningClient)
{
    StartWave();
    Register(asio, STREAM_CLIENT_PRIORITY_ASIO, Pcm(2, 96000, 24), 1, 5);
    // Only the ASIO client's open fails; the open that brings the wave client back succeeds.
    stream->failOpen = 1;
    ULONG ms = 0, frame = 0;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->OpenClient(asio.Handle(), &ms, &frame));
    // The log shows the whole failed handover: stop and close for the takeover, the failed "Open
    // 5", then the wave client opened and run again.
    EXPECT_EQ((std::vector<std::string>{"Stop", "Close", "Open 5", "Open 3", "Run 105"}), stream->log);
    // The stream ends running (state 2) in the wave client's 48000 Hz format.
    EXPECT_EQ(2u, stream->State());
    EXPECT_EQ(48000u, stream->Current().Format.nSamplesPerSec);
    ASSERT_EQ(1u, wave.heard.size());
    EXPECT_EQ(5u | STREAM_FORMAT_CHANGED, wave.heard[0].ms);
    // The ASIO client stayed registered only.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->CloseClient(asio.Handle()));
}

TEST_F(StreamClientsTest, FailedRunHandsOwnershipBackAndTheOwnerResumesWhenTheOtherCloses)
{
    StartWave();
    Register(asio, STREAM_CLIENT_PRIORITY_ASIO, Pcm(2, 96000, 24), 1, 5);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(STATUS_SUCCESS, stream->OpenClient(asio.Handle(), &ms, &frame));
    // Only the ASIO client's run fails; the stream is already open for it.
    stream->failRun = true;
    wave.heard.clear();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->RunClient(asio.Handle(), frame + 5, &ms, NULL));
    // A failed run leaves the stream closed (state 0) instead of open.
    EXPECT_EQ(0u, stream->State());
    // Both messages come from the failed run, since the list was cleared just before it; the last
    // one hands ownership back to the wave client.
    ASSERT_EQ(2u, wave.heard.size());
    EXPECT_EQ(wave.record, wave.heard[1].owner);
    EXPECT_EQ(5u, wave.heard[1].ms);  // bit 31 clear: the owner's own format again
    EXPECT_EQ(48000u, stream->Current().Format.nSamplesPerSec);

    stream->failRun = false;
    stream->log.clear();
    ASSERT_EQ(STATUS_SUCCESS, stream->CloseClient(asio.Handle()));
    // Closing the ASIO client reopens the stream for the waiting wave client and runs it again,
    // without a Stop or a Close first because the stream was already closed.
    EXPECT_EQ((std::vector<std::string>{"Open 3", "Run 105"}), stream->log);
    EXPECT_EQ(2u, stream->State());
}

TEST_F(StreamClientsTest, InterfacesAndTheStreamsOwnLimiter)
{
    PVOID p = nullptr;
    // Each interface that is answered holds a reference that the test gives back with Release.
    ASSERT_EQ(STATUS_SUCCESS, stream->QueryInterface(IID_IUsbStreamControl, &p));
    EXPECT_EQ(static_cast<IUsbStreamControl*>(stream.get()), p);
    static_cast<IUnknown*>(p)->Release();
    ASSERT_EQ(STATUS_SUCCESS, stream->QueryInterface(IID_IContentForward, &p));
    static_cast<IUnknown*>(p)->Release();
    ASSERT_EQ(STATUS_SUCCESS, stream->QueryInterface(IID_IStreamEngine, &p));
    EXPECT_EQ(static_cast<IStreamEngine*>(stream.get()), p);
    static_cast<IUnknown*>(p)->Release();
    // An interface the stream does not serve is refused, and the output pointer is set to null.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->QueryInterface(IID_ITopoNode, &p));
    EXPECT_EQ(nullptr, p);

    ASSERT_NE(nullptr, stream->GetPeakLimiter());
    // Init allocated the limiter's state as well as creating the limiter.
    EXPECT_TRUE(stream->GetPeakLimiter()->IsAllocated());

    ITopoNode* unit = nullptr;
    // The stream has no units, so unit 9 is not found.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->FindUnit(9, &unit));
}

TEST_F(StreamClientsTest, FailedInitLeavesNothingToWaitFor)
{
    Held<TestStream> failing(new (NonPagedPoolNx, TEST_TAG) TestStream());
    failing->AddRef();
    failing->failWorker = true;
    // With the worker thread failing, Init reports the failure and leaves no limiter behind.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, failing->Init(0, nullptr));
    EXPECT_EQ(nullptr, failing->GetPeakLimiter());
}

}  // namespace

namespace {

// The shared stream state without transfers: every submission finds the transfers in flight enough.
class StateStream : public CUsbAudioStream {
public:
    StateStream() : CUsbAudioStream(NULL, 1, 9) {}
    NTSTATUS Open(StreamClient*, ULONG* frame) override
    {
        if (m_StreamState != 0) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        m_StreamState = 1;
        *frame = 0;
        m_CurrentWaveFormat.Format.nChannels = 2;
        return STATUS_SUCCESS;
    }
    NTSTATUS SelectAlternateSetting(UCHAR setting, StreamClient*) override
    {
        selected.push_back(setting);
        return STATUS_SUCCESS;
    }
    NTSTATUS SubmitTransfer() override
    {
        ++submissions;
        return failSubmit ? STATUS_UNSUCCESSFUL : STATUS_BUFFER_TOO_SMALL;
    }
    ULONG State() const { return m_StreamState; }

    // Every setting asked for, in order.
    std::vector<UCHAR> selected;
    int submissions = 0;
    bool failSubmit = false;
};

class StreamStateTest : public KernelTest {};

TEST_F(StreamStateTest, RunStopAndCloseMoveTheStateAndDriveTheUnitsAndTheLimiter)
{
    Held<StateStream> stream(new (NonPagedPoolNx, TEST_TAG) StateStream());
    stream->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, stream->Init(0, nullptr));
    // A processing unit that records the channel count it is given and how many times its state is
    // reset.
    auto* unit = new (NonPagedPoolNx, TEST_TAG) TestProcessor(1);
    unit->AddRef();
    stream->AddUnit(unit);

    // Before any Open, both Run and Stop are refused.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->Run(0, TRUE));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->Stop());
    ULONG frame = 0;
    // The base stream takes a null client here; StateStream's Open ignores its client.
    ASSERT_EQ(STATUS_SUCCESS, stream->Open(nullptr, &frame));

    stream->failSubmit = true;
    // A failed submission keeps the stream open (state 1) instead of running.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->Run(0, TRUE));
    EXPECT_EQ(1u, stream->State());

    stream->failSubmit = false;
    stream->submissions = 0;
    ASSERT_EQ(STATUS_SUCCESS, stream->Run(0, TRUE));  // "enough in flight" counts as success
    EXPECT_EQ(2u, stream->State());
    // Run submitted 10 transfers, each answered with the "enough in flight" status.
    EXPECT_EQ(10, stream->submissions);
    EXPECT_EQ(2u, unit->m_FormatChannels);
    // A running stream cannot be closed; it must be stopped first.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->Close());

    // The limiter took the stream's two channels: a loud block comes out delayed and held at full scale.
    std::vector<float> left(512, 3.0f), right(512, 0.0f);
    float* planes[2] = {left.data(), right.data()};
    stream->GetPeakLimiter()->Process(planes, 512);
    // The first 256 output samples are still silent: the limiter delays its output by 256 frames.
    EXPECT_EQ(0.0f, left[255]);
    EXPECT_FLOAT_EQ(1.0f, left[256]);
    // The held level stays within one float step (about 1.2e-7) above full scale.
    EXPECT_LE(left[256], 1.0f + 1.2e-7f);

    ASSERT_EQ(STATUS_SUCCESS, stream->Stop());
    // Stopping resets every unit's state once.
    EXPECT_EQ(1, unit->m_ResetStates);
    ASSERT_EQ(STATUS_SUCCESS, stream->Close());
    EXPECT_EQ(0u, stream->State());
    // The only setting chosen in the whole test is 0, at Close.
    EXPECT_EQ((std::vector<UCHAR>{0}), stream->selected);
    unit->Release();
}

}  // namespace

namespace {

class StreamSetUpFaultTest : public KernelTest {};

// Every allocation of a stream's set-up failing in turn: each failure is reported or absorbed (the limiter),
// and the last release gives everything back.
TEST_F(StreamSetUpFaultTest, EveryFailedAllocationIsCleanedUp)
{
    // The same set-up as in use: Init, two formats, then the scratch buffers.
    const WAVEFORMATEXTENSIBLE formats[] = {Pcm(2, 48000, 16), Pcm(6, 48000, 24)};
    // n counts the allocations of the set-up: for n = 1, 2, ... the n-th allocation fails, until
    // an n is reached at which no allocation failed at all.
    for (uint64_t n = 1; n < 200; ++n) {
        SCOPED_TRACE(n);
        Held<StateStream> stream(new (NonPagedPoolNx, TEST_TAG) StateStream());
        ASSERT_NE(nullptr, stream.get());
        stream->AddRef();
        // Compared after the set-up to learn whether the armed failure was reached at all.
        const uint64_t failedBefore = platform::verifier::FailedAllocations();
        platform::verifier::FailAllocationNumber(n);
        NTSTATUS status = stream->Init(0, nullptr);
        const WAVEFORMATEXTENSIBLE* refused = nullptr;
        for (UCHAR i = 0; i < 2 && NT_SUCCESS(status); ++i) {
            status = stream->AddFormat(&formats[i], static_cast<UCHAR>(i + 1));
            // Remembers the format that was refused, so the set-up can be checked not to offer it.
            refused = NT_SUCCESS(status) ? nullptr : &formats[i];
        }
        if (NT_SUCCESS(status)) {
            status = stream->AllocScratchBuffers();
        }
        const bool failed = platform::verifier::FailedAllocations() > failedBefore;
        platform::verifier::ClearFaults();
        if (refused != nullptr) {
            // A format that could not be added is not offered either: no setting of the stream would serve it.
            WAVEFORMATEXTENSIBLE asked = *refused;
            EXPECT_EQ(STATUS_NO_MATCH, stream->IsFormatSupported(&asked));
        }
        // No allocation failed for this n, so the set-up must succeed, and every n beyond it would
        // fail nothing either.
        if (!failed) {
            EXPECT_EQ(STATUS_SUCCESS, status);
            break;
        }
        if (NT_SUCCESS(status)) {
            // Only the limiter may fail without failing the set-up.
            EXPECT_TRUE(stream->GetPeakLimiter() == nullptr || !stream->GetPeakLimiter()->IsAllocated());
        }
    }
}

}  // namespace
